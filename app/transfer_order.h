#pragma once
// The ordering of a walk's transfers by the paths they touch: which unfinished jobs a new one
// must wait for. Pure: no disk, no network, no threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane {

// Unfinished jobs indexed by the cleaned components of the paths they touch (a trie), so that
// adding a job, removing one or asking about a path costs the path's depth plus the number of
// jobs in the answer, however many jobs are unfinished. Two paths meet when they are the same
// or one lies beneath the other, as IsWithin compares them.
class TransferOrder {
 public:
  using Id = uint64_t;

  TransferOrder();
  ~TransferOrder();
  TransferOrder(const TransferOrder&) = delete;
  TransferOrder& operator=(const TransferOrder&) = delete;

  // Records job `id` (not recorded yet) as touching `paths`, and returns the recorded jobs
  // that touch one of them, a path above one or a path beneath one, in ascending id order,
  // each once. Each path is cleaned here, once.
  std::vector<Id> Add(Id id, const std::vector<std::string>& paths);

  // Forgets job `id`; nothing when it is not recorded.
  void Remove(Id id);

  // The recorded jobs that touch `path`, a path above it or a path beneath it, in ascending
  // id order, each once.
  std::vector<Id> Touching(std::string_view path) const;

  // How many jobs are recorded.
  size_t Size() const { return nodes_.size(); }

 private:
  struct Node;

  std::unique_ptr<Node> root_;
  std::unordered_map<Id, std::vector<Node*>> nodes_;  // where each recorded job sits
};

}  // namespace corvane
