#include "app/fetcher.h"

#include <utility>

namespace corvane {

namespace {

// The verdict of a body whose checks were over before its completion ran.
class Settled : public Fetcher::Verdict {
 public:
  Result Wait() override { return std::nullopt; }

  bool Retried() const override { return false; }
};

}  // namespace

void Fetcher::FetchArchive(std::string url,
                           std::string dest,
                           ArchiveDone done,
                           std::vector<std::string> alsoTouches,
                           Expect expect) {
  Fetch(
      std::move(url), std::move(dest),
      [done = std::move(done)](Result error, AtomicFile& body) {
        Settled verdict;
        done(std::move(error), body, verdict);
      },
      std::move(alsoTouches), std::move(expect), AfterDownload::Unpack);
}

}  // namespace corvane
