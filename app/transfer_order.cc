#include "app/transfer_order.h"

#include "app/paths.h"

#include <algorithm>
#include <functional>

namespace corvane {

namespace {

struct NameHash {
  using is_transparent = void;

  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// The components of a cleaned path below the root's children, which tell rooted paths, paths
// relative to "." and paths that climb out of it ("..", "../..") apart: "/" for a rooted path,
// the run of leading ".." parts, or "" for the rest. "." has no component after its top.
std::vector<std::string_view> componentsOf(std::string_view clean) {
  std::vector<std::string_view> out;
  if (clean.front() == '/') {
    out.push_back("/");
    clean.remove_prefix(1);
  } else {
    size_t climb = 0;
    while (climb < clean.size() && clean.substr(climb).starts_with("..")
           && (clean.size() == climb + 2 || clean[climb + 2] == '/')) {
      climb += 3;
    }
    const size_t top = std::min(climb, clean.size() + 1);
    out.push_back(top == 0 ? std::string_view() : clean.substr(0, top - 1));
    clean.remove_prefix(std::min(top, clean.size()));
    if (clean == ".") {
      clean = {};
    }
  }
  while (!clean.empty()) {
    const size_t slash = clean.find('/');
    out.push_back(clean.substr(0, slash));
    clean.remove_prefix(slash == std::string_view::npos ? clean.size() : slash + 1);
  }
  return out;
}

void sortUnique(std::vector<TransferOrder::Id>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

// One path component. A node stays only while a job touches it or a path beneath it, so a
// subtree holds no more nodes than its jobs' components.
struct TransferOrder::Node {
  Node* parent = nullptr;
  std::string name;
  std::unordered_map<std::string, std::unique_ptr<Node>, NameHash, std::equal_to<>> children;
  std::vector<Id> jobs;  // the jobs that touch this very path

  // Adds the jobs of this node and of every node beneath it to `out`.
  void CollectBeneath(std::vector<Id>& out) const {
    std::vector<const Node*> pending{this};
    while (!pending.empty()) {
      const Node* node = pending.back();
      pending.pop_back();
      out.insert(out.end(), node->jobs.begin(), node->jobs.end());
      for (const auto& [name, child] : node->children) {
        pending.push_back(child.get());
      }
    }
  }
};

TransferOrder::TransferOrder() : root_(std::make_unique<Node>()) {}

TransferOrder::~TransferOrder() = default;

std::vector<TransferOrder::Id> TransferOrder::Add(Id id, const std::vector<std::string>& paths) {
  std::vector<Id> out;
  std::vector<Node*>& mine = nodes_[id];
  for (const std::string& path : paths) {
    const std::string clean = CleanPath(path);
    Node* node = root_.get();
    for (std::string_view name : componentsOf(clean)) {
      auto it = node->children.find(name);
      if (it == node->children.end()) {
        auto child = std::make_unique<Node>();
        child->parent = node;
        child->name = std::string(name);
        it = node->children.emplace(child->name, std::move(child)).first;
      }
      node = it->second.get();
      // Above the path, or the path itself.
      out.insert(out.end(), node->jobs.begin(), node->jobs.end());
    }
    for (const auto& [name, child] : node->children) {
      child->CollectBeneath(out);
    }
    if (node->jobs.empty() || node->jobs.back() != id) {
      node->jobs.push_back(id);
      mine.push_back(node);
    }
  }
  std::erase(out, id);
  sortUnique(out);
  return out;
}

void TransferOrder::Remove(Id id) {
  auto found = nodes_.find(id);
  if (found == nodes_.end()) {
    return;
  }
  // Each node still listed holds `id`, so pruning an earlier one never frees a later one.
  for (Node* node : found->second) {
    std::erase(node->jobs, id);
    while (node != root_.get() && node->jobs.empty() && node->children.empty()) {
      Node* parent = node->parent;
      parent->children.erase(node->name);
      node = parent;
    }
  }
  nodes_.erase(found);
}

std::vector<TransferOrder::Id> TransferOrder::Touching(std::string_view path) const {
  std::vector<Id> out;
  const std::string clean = CleanPath(path);
  const Node* node = root_.get();
  for (std::string_view name : componentsOf(clean)) {
    auto it = node->children.find(name);
    if (it == node->children.end()) {
      sortUnique(out);
      return out;
    }
    node = it->second.get();
    out.insert(out.end(), node->jobs.begin(), node->jobs.end());
  }
  for (const auto& [name, child] : node->children) {
    child->CollectBeneath(out);
  }
  sortUnique(out);
  return out;
}

}  // namespace corvane
