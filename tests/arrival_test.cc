// Which bytes of a body are in while its ranges arrive out of order, and waits for a stretch
// of them that end once it is written or once the fetch is over without it.

#include "app/arrival.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace corvane {
namespace {

TEST(BodyArrival, StretchesWrittenInAnyOrderJoinAndOnlyWholeOnesCount) {
  using Writes = std::vector<std::pair<uint64_t, uint64_t>>;  // offset, length

  const struct {
    const char* name;
    Writes writes;
    uint64_t first, end;
    bool in;
  } cases[] = {
      {"one range on from its start", {{0, 4}, {4, 4}, {8, 2}}, 0, 10, true},
      {"a gap between two ranges", {{0, 10}, {20, 10}}, 5, 25, false},
      {"the gap filled last", {{20, 10}, {0, 10}, {10, 10}}, 0, 30, true},
      {"a write over two stretches", {{0, 5}, {8, 5}, {3, 8}}, 0, 13, true},
      {"overlapping writes", {{10, 10}, {5, 10}, {0, 6}}, 0, 20, true},
      {"past what is written", {{0, 10}}, 0, 11, false},
      {"beyond the total counts as in", {{90, 10}}, 95, 200, true},
      {"an empty stretch", {}, 7, 7, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyArrival arrival(100);
    for (const auto& [offset, length] : c.writes) {
      arrival.Written(offset, length);
    }
    arrival.End();  // the waits answer at once
    EXPECT_EQ(arrival.WaitFor(c.first, c.end), c.in);
  }
}

TEST(BodyArrival, AWaitEndsOnceItsBytesAreWrittenOrTheFetchEnds) {
  BodyArrival arrival(1000);
  bool in = false;
  std::thread waiter([&] { in = arrival.WaitFor(100, 300); });
  arrival.Written(0, 150);
  arrival.Written(200, 800);
  arrival.Written(150, 50);
  waiter.join();
  EXPECT_TRUE(in);

  bool whole = false;
  std::thread late([&] { whole = arrival.WaitFor(0, 2000) && arrival.WaitFor(0, 1000); });
  late.join();
  EXPECT_TRUE(whole);  // what lies past the total never holds a wait up

  BodyArrival cut(1000);
  cut.Written(0, 500);
  bool got = true;
  std::thread cutWaiter([&] { got = cut.WaitFor(400, 600); });
  cut.End();
  cutWaiter.join();
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace corvane
