// The ordering piece on its own: what a Fetch pays to learn which unfinished jobs it waits
// for, and what a finished job pays to leave, with 1k, 10k and 100k jobs unfinished. The
// index keeps both flat; the scan it replaced grows with the number of jobs.

#include "app/paths.h"
#include "app/transfer_order.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

namespace corvane {
namespace {

// A pack's layout: folders of a few hundred files under an absolute install path.
std::string jobPath(uint64_t i) {
  return "/home/player/.minecraft/packs/big/mods/group" + std::to_string(i / 500) + "/file"
         + std::to_string(i) + ".jar";
}

// With `range(0)` jobs unfinished, each iteration adds one more and removes the oldest: the
// steady state of a walk that runs that far ahead of its transfers.
void BM_AddAndRemoveWithUnfinished(benchmark::State& state) {
  const auto unfinished = static_cast<uint64_t>(state.range(0));
  TransferOrder order;
  std::vector<std::vector<std::string>> paths;
  for (uint64_t i = 0; i < unfinished * 2; ++i) {
    paths.push_back({jobPath(i)});
  }
  uint64_t next = 0;
  for (; next < unfinished; ++next) {
    benchmark::DoNotOptimize(order.Add(next, paths[next]));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(order.Add(next, paths[next % paths.size()]));
    order.Remove(next - unfinished);
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AddAndRemoveWithUnfinished)->Arg(1'000)->Arg(10'000)->Arg(100'000);

// A whole walk: `range(0)` jobs added one after the other, then all finished in order. The
// time per job stays flat as the walk grows.
void BM_WholeWalk(benchmark::State& state) {
  const auto count = static_cast<uint64_t>(state.range(0));
  std::vector<std::vector<std::string>> paths;
  for (uint64_t i = 0; i < count; ++i) {
    paths.push_back({jobPath(i)});
  }
  for (auto _ : state) {
    TransferOrder order;
    for (uint64_t i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(order.Add(i, paths[i]));
    }
    for (uint64_t i = 0; i < count; ++i) {
      order.Remove(i);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}

BENCHMARK(BM_WholeWalk)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// For comparison, the check the index replaced: each new job compared with every unfinished
// one by IsWithin both ways.
void BM_ScanAllUnfinished(benchmark::State& state) {
  const auto unfinished = static_cast<uint64_t>(state.range(0));
  std::deque<std::string> active;
  for (uint64_t i = 0; i < unfinished; ++i) {
    active.push_back(jobPath(i));
  }
  uint64_t next = unfinished;
  for (auto _ : state) {
    const std::string added = jobPath(next++);
    size_t meets = 0;
    for (const std::string& earlier : active) {
      meets += IsWithin(earlier, added) || IsWithin(added, earlier) ? 1 : 0;
    }
    benchmark::DoNotOptimize(meets);
    active.pop_front();
    active.push_back(added);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ScanAllUnfinished)->Arg(1'000)->Arg(10'000)->Arg(100'000);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
