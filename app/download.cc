#include "app/download.h"

#include "app/http.h"

#include <utility>

namespace corvane {

namespace {

constexpr mode_t kDownloadMode = 0666;

// Appends each chunk of a body to the still uncommitted `body`.
BodySink sinkInto(AtomicFile& body) {
  return [&body](std::string_view chunk) { return body.Write(chunk); };
}

// Opens the temporary file for `dest` and streams `url` into it, leaving it uncommitted; on
// failure nothing of it remains.
Result fetchInto(const std::string& url, const std::string& dest, AtomicFile& body) {
  if (Result err = body.Open(dest, kDownloadMode)) {
    return err;
  }
  HttpRequest request(url, sinkInto(body));
  Result err = request.Prepare();
  if (!err) {
    err = request.Finish(curl_easy_perform(request.Easy()));
  }
  if (err) {
    body.Discard();
  }
  return err;
}

}  // namespace

Result downloadFile(const std::string& url, const std::string& saveTo) {
  AtomicFile body;
  if (Result err = fetchInto(url, saveTo, body)) {
    return err;
  }
  return body.Commit();
}

struct Transfers::Impl {};

Transfers::Transfers() : impl_(std::make_unique<Impl>()) {}

Transfers::~Transfers() = default;

void Transfers::Fetch(std::string url, std::string dest, Done done) {
  AtomicFile body;
  Result err = fetchInto(url, dest, body);
  if (done) {
    done(std::move(err), body);
  }
}

// Each Fetch has finished, its `done` included, before it returns.
void Transfers::Barrier() {}

void Transfers::Wait() {}

}  // namespace corvane
