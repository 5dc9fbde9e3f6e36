#pragma once
// What the transfer engine tells a progress display about a walk's transfers. The display is
// made above the engine and handed to it; with none the engine tells nothing.

#include <cstdint>
#include <string_view>

namespace corvane {

// Every call may come from any of the engine's threads.
class TransferProgress {
 public:
  virtual ~TransferProgress() = default;

  // The number of files the run will fetch, counted before it starts.
  virtual void SetTotal(uint64_t files) = 0;

  // One more file queued.
  virtual void AddFile() = 0;

  // One file's expected size (its Content-Length, or its declared size), once per file.
  virtual void AddExpectedBytes(uint64_t n) = 0;

  // `n` more bytes of a file's body arrived.
  virtual void AddBytes(uint64_t n) = 0;

  // A file's body starts again from its first byte: the `n` bytes it had are no longer done.
  virtual void DropBytes(uint64_t n) = 0;

  virtual void FileDone() = 0;

  // `done` of `total` members of the archive `name` are unpacked; done == total ends it.
  virtual void Unpacking(std::string_view name, uint64_t done, uint64_t total) = 0;

  // A moment to redraw, if the display redraws.
  virtual void Tick() = 0;

  // The walk's transfers have ended for now: the display goes from the terminal.
  virtual void Clear() = 0;
};

}  // namespace corvane
