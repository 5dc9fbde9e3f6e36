#pragma once
// One large body fetched as several byte ranges at once over separate connections: the
// ranges' requests, each held by If-Range to the body the first answer named, their retries
// one range at a time, each range written at its place, and the bytes handed on in order as
// the ranges complete.

#include "app/error.h"
#include "app/http.h"

#include <cstdint>
#include <string>

namespace corvane {

// The most ranges one body is fetched in.
inline constexpr int kMaxRanges = 8;

// What the first answer said of the body.
struct RangedBody {
  std::string url;
  uint64_t total = 0;
  std::string validator;  // its ETag, or failing that its Last-Modified date
  bool validatorIsETag = false;
  // A zip archive read as it arrives: its last bytes, where its directory lies, come first as
  // a short range of their own, and the rest in chunks from the front, each connection taking
  // the next once its own is in, so that the bytes come in about in order.
  bool tailFirst = false;
};

// How a ranged fetch ended: nothing, or the error that stopped it.
struct RangedOutcome {
  Result error;
  // The server answered a range from another body than the one named (a whole answer to a
  // range, or another validator or length): the bytes handed on so far are void.
  bool changed = false;
};

// Where the ranges' bytes go.
struct RangeTarget {
  PositionalSink writeAt;  // each chunk at its place in the body
  ReadBack readBack;       // what is in, read back to be handed on in order
  BodySink inOrder;        // every byte once, in order
};

// Fetches bytes 0 to body.total of `body.url` as `parts` (1 to kMaxRanges) ranges at once (more
// ranges than that for a tailFirst body, `parts` of them at a time), over one connection each, each
// chunk written at its place as it arrives. The bytes go to `inOrder` in order: those of the range
// the order has reached as they arrive, those a later range wrote read back once the ranges before
// it are in, a little at a time between the transfers' turns. A range that fails in passing is
// tried again alone from its first missing byte, as the settings' retries allow, each retry told
// through settings.onRetry; one that fails for good ends the fetch with its error. Runs on the
// calling thread; once settings.stop stops it ends with an error.
RangedOutcome FetchRanges(const RangedBody& body,
                          int parts,
                          const HttpSettings& settings,
                          const RangeTarget& target);

}  // namespace corvane
