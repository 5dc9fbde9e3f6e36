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

// The keys of a cleaned path's components in the trie: first its root ("/", "C:\", ...), the
// run of its leading ".." parts ("..", "../..") or "" for a path below ".", which tell rooted
// paths, paths below "." and paths that climb out of it apart; then its names. On Windows
// names are keyed without regard to ASCII case, as IsWithin compares them there.
std::vector<std::string> componentsOf(std::string_view clean) {
  PathParts parts = SplitCleanPath(clean);
  std::vector<std::string> out;
  size_t first = 0;
  if (!parts.root.empty()) {
    out.push_back(std::move(parts.root));
  } else {
    std::string climb;
    for (; first < parts.names.size() && parts.names[first] == ".."; ++first) {
      climb.append(climb.empty() ? ".." : "/..");
    }
    out.push_back(std::move(climb));
  }
  for (size_t i = first; i < parts.names.size(); ++i) {
    out.emplace_back(parts.names[i]);
  }
  if constexpr (kNativePathStyle == PathStyle::Windows) {
    for (std::string& name : out) {
      std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      });
    }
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
    for (std::string& name : componentsOf(clean)) {
      auto it = node->children.find(name);
      if (it == node->children.end()) {
        auto child = std::make_unique<Node>();
        child->parent = node;
        child->name = std::move(name);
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
  for (const std::string& name : componentsOf(clean)) {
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
