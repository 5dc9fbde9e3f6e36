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
// `clean` is first folded to lower case in place, as IsWithin compares names there. The keys
// view `clean` and `parts`, which hold them.
std::vector<std::string_view> componentsOf(std::string& clean, PathParts& parts) {
  if constexpr (kNativePathStyle == PathStyle::Windows) {
    std::transform(clean.begin(), clean.end(), clean.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
  }
  parts = SplitCleanPath(clean);
  const std::vector<std::string_view>& names = parts.names;
  std::vector<std::string_view> out;
  size_t first = 0;
  if (!parts.root.empty()) {
    out.push_back(parts.root);
  } else {
    while (first < names.size() && names[first] == "..") {
      ++first;
    }
    // The run as the path spells it: from its start to the end of its last "..".
    out.push_back(first == 0 ? std::string_view()
                             : std::string_view(clean).substr(
                                 0, static_cast<size_t>(names[first - 1].data()
                                                        + names[first - 1].size() - clean.data())));
  }
  out.insert(out.end(), names.begin() + static_cast<ptrdiff_t>(first), names.end());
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
    std::string clean = CleanPath(path);
    PathParts parts;
    Node* node = root_.get();
    for (std::string_view name : componentsOf(clean, parts)) {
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
  std::string clean = CleanPath(path);
  PathParts parts;
  const Node* node = root_.get();
  for (std::string_view name : componentsOf(clean, parts)) {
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
