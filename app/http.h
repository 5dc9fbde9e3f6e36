#pragma once
// The HTTP client every network call goes through: GET over http and https only, verified
// TLS, at most 10 redirects, a connect time-out and a stall time-out; and the single-file
// download.

#include "app/digest.h"
#include "app/error.h"
#include "app/fs.h"
#include "app/retry.h"
#include "app/stop.h"
#include "app/version_info.h"

#include <curl/curl.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kUserAgent = "corvane/" CORVANE_VERSION;

// A downloaded file's mode, less the umask, when it replaces none.
inline constexpr mode_t kDownloadMode = 0666;

struct CurlEasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

// Which HTTP versions a request may speak.
enum class HttpVersion {
  Negotiate,  // HTTP/2 where a TLS server offers it, else HTTP/1.1
  Http11,     // HTTP/1.1 only
};

// Hears the line that tells of a retry ("Retrying URL in 1.0 s (attempt 2 of 4): why"), on
// the thread that runs the download; the owner of the run logs it.
using RetryNotice = std::function<void(const std::string& line)>;

// The settings every request is made with, read once at start-up, and the hooks of the run's
// owner.
struct HttpSettings {
  long connectTimeoutSeconds = 30;  // to wait for a connection before giving up
  long stallTimeoutSeconds = 60;    // a transfer may receive nothing for before it is abandoned
  RetrySettings retry;              // how failed requests are tried again
  StopToken stop;                   // once it stops, transfers end with an error, retries too
  RetryNotice onRetry;              // nothing hears retries when empty
  HttpVersion version = HttpVersion::Negotiate;
  // Set once a transfer of the run has fallen back to HTTP/1.1 and said so through onRetry;
  // the copies of one run's settings share it. Without one, every fallback says so.
  std::shared_ptr<std::atomic<bool>> http11Warned;
};

// Whether a transfer that ended with `code`, made as `version` says, is tried again at once
// over HTTP/1.1: HTTP/2 framing and stream errors are, since some servers and CDNs break
// HTTP/2 streams that HTTP/1.1 carries well.
bool FallsBackToHttp11(CURLcode code, HttpVersion version);

// Runs curl_global_init once for the process; main holds one.
class CurlGlobal {
 public:
  CurlGlobal();
  ~CurlGlobal();
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

// Receives body bytes as they arrive; an error stops the transfer and is returned.
using BodySink = std::function<Result(std::string_view chunk)>;

// Applies the program's common settings to an easy handle: protocols, redirects, time-outs,
// TLS verification, User-Agent.
void ConfigureEasy(CURL* easy, const HttpSettings& settings);

// What a successful response says of its body, known once its headers are in.
struct BodyHead {
  bool partial = false;  // a 206
  // Where the body starts in the whole: 0, or the first byte of the range a partial answer
  // sent; nothing for a partial answer that names no range.
  std::optional<uint64_t> offset;
  // The body's length as its bytes arrive, when the server gave it.
  std::optional<uint64_t> length;
  // The whole's length: the total of a partial answer's Content-Range, when it names one and
  // its range runs to the end, or else the length of a whole body.
  std::optional<uint64_t> total;
  // A partial answer's whole length as its Content-Range names it, wherever its range ends.
  std::optional<uint64_t> rangeTotal;
  bool acceptsRanges = false;  // Accept-Ranges: bytes
  // What names the body; both empty when it comes encoded, whose bytes a range does not
  // count.
  std::string etag;
  std::string lastModified;
};

// Called once, when the headers of a successful response are in (or at the first body byte
// when curl passes no headers on), with what they say of the body. An error stops the
// transfer before its first body byte.
using BodyStart = std::function<Result(const BodyHead& head)>;

// One GET: the easy handle set up for `url` and what its callbacks record. HttpGet runs it
// with curl_easy_perform; a multi handle can run Easy() as well. curl holds the object's
// address from Prepare() until the transfer ends, so it never moves.
class HttpRequest {
 public:
  HttpRequest(std::string url, BodySink sink, const HttpSettings& settings);
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Before Prepare: asks for the body from byte `offset` on, if it is still the one that
  // `validator` (an ETag or a Last-Modified date) names; the server may send it whole instead.
  void ResumeFrom(uint64_t offset, std::string validator);

  // Before Prepare: asks for bytes `first` to `last` (to the end without it), guarded by
  // If-Range with `validator` when one is given.
  void RequestRange(uint64_t first, std::optional<uint64_t> last, std::string validator);

  // Before Prepare: the body may come gzip-encoded, unless a range is asked for. Otherwise the
  // request asks for the body as it is, and a body a server encodes all the same is decoded.
  void AcceptGzip() { acceptGzip_ = true; }

  // Before Prepare: `start` hears where the body starts.
  void OnBodyStart(BodyStart start) { start_ = std::move(start); }

  // Creates the easy handle with ConfigureEasy's settings, the URL and the callbacks. An
  // error when curl cannot make one.
  [[nodiscard]] Result Prepare();

  CURL* Easy() const { return easy_.get(); }

  // True once the transfer has received nothing for the stall time since it connected or
  // since its last byte; the outcome is then the stall error (or the status of an error page
  // that stalls). The multi loop asks this between socket events; curl asks it through the
  // progress callback.
  bool CheckStall();

  // The transfer's outcome once curl reports `code` for it, or once the caller abandons it
  // after CheckStall: the sink's error, the stall, curl's error, a final status outside 2xx,
  // or nothing.
  [[nodiscard]] Result Finish(CURLcode code);

  // After a failed Finish: whether another attempt may succeed.
  FailureKind Kind() const { return kind_; }

  // After Finish: the final status when it was outside 2xx; 0 otherwise.
  long Status() const { return status_; }

  // After Finish: the wait the server's Retry-After asked for, in seconds, when it sent one.
  std::optional<double> RetryAfter() const { return retryAfter_; }

  // After Finish: what names the body that arrived, for resuming it (its ETag, or failing that
  // its Last-Modified date); empty when it had none or was sent encoded, whose bytes a range
  // does not count.
  std::string Validator() const;

  // After Finish: whether Validator() is the body's ETag, not its date.
  bool ValidatorIsETag() const { return !encoded_ && !etag_.empty(); }

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static int onConnected(void* self, char* connIp, char* localIp, int connPort, int localPort);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  Error statusError(long status) const;
  [[nodiscard]] Result startBody();
  void fail(Error error, FailureKind kind);
  void failStatus(long status);

  struct CurlSlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  std::string url_;
  BodySink sink_;
  BodyStart start_;
  HttpSettings settings_;
  CurlEasy easy_;
  std::unique_ptr<curl_slist, CurlSlistFree> headers_;
  uint64_t resumeFrom_ = 0;
  std::optional<uint64_t> rangeLast_;
  bool ranged_ = false;  // a Range header goes with the request
  std::string resumeValidator_;
  std::string range_;
  Result failure_;  // what a callback ran into, or the stall; it stopped the transfer
  FailureKind kind_ = FailureKind::Final;
  long status_ = 0;
  std::optional<double> retryAfter_;
  // The latest response's headers that a retry or a resume reads.
  std::string etag_;
  std::string lastModified_;
  std::string contentRange_;
  std::string acceptRanges_;
  std::string retryAfterText_;
  bool acceptGzip_ = false;
  bool encoded_ = false;
  bool stalled_ = false;
  int64_t lastReceivedNs_ = 0;  // steady clock; 0 until connected
  bool bodyStarted_ = false;
  bool discarding_ = false;  // the body is an error page, read only to keep the connection
  size_t discarded_ = 0;
  long lineStatus_ = 0;  // the latest status line's code and reason phrase
  std::string lineReason_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

// Puts a chunk of a body at byte `offset` of where it goes.
using PositionalSink = std::function<Result(uint64_t offset, std::string_view chunk)>;

// Reads up to `n` bytes of what a body was written into back from byte `offset`, `got` set to
// the count (0 at its end).
using ReadBack = std::function<Result(uint64_t offset, char* out, size_t n, size_t& got)>;

// Where a download's bytes go: `write` appends a chunk; `restart` drops everything written,
// for a body that starts again from its first byte. A body fetched in ranges goes through the
// other three instead, and only a target that has them gets one: `writeAt` puts each range's
// chunks at their place, `readBack` reads what is in, and `inOrder` hears every byte once, in
// order, as the ranges before it complete.
struct BodyTarget {
  BodySink write;
  std::function<Result()> restart;
  PositionalSink writeAt;
  ReadBack readBack;
  BodySink inOrder;
};

// The smallest body that a Download allowed ranges fetches in ranges.
inline constexpr uint64_t kRangedMinBytes = uint64_t{16} << 20;

// One download's attempts, each an HttpRequest, up to the settings' retries: the body is
// checked against `expect` as it streams, across a resumed attempt too; a transient failure
// waits and tries again, with one warning line before each wait. A body cut after bytes the
// server named (ETag, Last-Modified) and whose whole length it gave is resumed with a range
// request. The rest is taken only from a 206 named as the body was, from the byte asked for to
// the end of a whole of the same length; any other answer starts it again from its first
// byte. curl holds the request's address while it runs.
class Download {
 public:
  Download(std::string url, Expect expect, BodyTarget target, const HttpSettings& settings);
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // Before Begin: the body may come gzip-encoded (a resumed attempt asks for it as it is).
  void AcceptGzip() { acceptGzip_ = true; }

  // Before Begin: a body of at least kRangedMinBytes from a server that answers ranges comes
  // as up to `parts` ranges at once, fetched by Verify into a target that has writeAt; 1, the
  // default, fetches every body whole. A body whose size the Expect names that large is asked
  // for with "Range: bytes=0-", so that a 206 tells a server that answers ranges without
  // saying so.
  void AllowRanges(int parts) { rangeParts_ = parts; }

  // Before Begin: the body is a zip archive, read from its directory at its end: its last
  // bytes come as a range of their own when it comes in ranges, so that they arrive first.
  void DirectoryFirst() { directoryFirst_ = true; }

  // After End: whether Verify fetches the body in ranges first, and the whole's length then.
  bool RangesPending() const { return rangesPending_; }

  uint64_t RangedTotal() const { return total_.value_or(0); }

  // Makes the request of the next attempt; an error when curl cannot make one.
  [[nodiscard]] Result Begin();

  CURL* Easy() const { return request_ ? request_->Easy() : nullptr; }

  bool CheckStall() { return request_ && request_->CheckStall(); }

  // What follows the attempt that curl reported `code` for (or that was abandoned after
  // CheckStall): the download's end, with its error or nothing; another attempt after
  // `retryIn` seconds, whose warning line has been written; or, when the whole body has
  // arrived, Verify, which any thread may run.
  struct Outcome {
    Result error;
    std::optional<double> retryIn;
    bool verify = false;
  };

  Outcome End(CURLcode code);

  // After End asked for Verify: fetches the ranges of a body that is to come in ranges, on the
  // calling thread. Nothing once the whole body is in, its checks left to Verify; else the
  // outcome Verify would give.
  std::optional<Outcome> FetchRanged();

  // After a whole body: waits for its digests and compares them and its size with what was
  // expected. A mismatch is tried once more, from the first byte. A body that is to come in
  // ranges is fetched here first, on the calling thread; one that changed under its ranges
  // starts again from its first byte as the next attempt.
  Outcome Verify();

  // Runs every attempt on this thread with curl_easy_perform, sleeping through the waits.
  [[nodiscard]] Result Run();

 private:
  [[nodiscard]] Result started(const BodyHead& head);
  [[nodiscard]] Result checkResumed(const BodyHead& head) const;
  [[nodiscard]] Result received(std::string_view chunk);
  [[nodiscard]] Result receivedAt(uint64_t offset, std::string_view chunk);
  [[nodiscard]] Result inOrder(std::string_view chunk);
  Outcome retryOrEnd(Error err, FailureKind kind, std::optional<double> retryAfter);

  std::string url_;
  BodyCheck check_;
  BodyTarget target_;
  HttpSettings settings_;
  RetryPlan plan_;
  std::unique_ptr<HttpRequest> request_;
  uint64_t held_ = 0;  // bytes of the body the target holds
  uint64_t resumeFrom_ = 0;
  std::string validator_;
  bool validatorIsETag_ = false;
  std::optional<uint64_t> total_;  // the whole's length, as the answer that began it named it
  bool bodyThisAttempt_ = false;   // the attempt's response got as far as its body
  bool rangeRefused_ = false;      // it sent another part than the one asked for
  int rangeParts_ = 1;
  bool rangesPending_ = false;  // the first answer was stopped at its head: ranges follow
  bool directoryFirst_ = false;
  bool acceptGzip_ = false;
};

// Streams the body of one GET of `url` into `sink`, with no retries. A transport failure or a
// final status outside 2xx is an error ("HTTP 404 Not Found", of kind NotFound).
[[nodiscard]] Result HttpGet(const std::string& url,
                             const HttpSettings& settings,
                             const BodySink& sink);

// The whole body of a GET of `url`, tried again as the settings say; it may come
// gzip-encoded, while other downloads ask for the body as it is.
[[nodiscard]] Result HttpGetString(const std::string& url,
                                   const HttpSettings& settings,
                                   std::string& body);

// The same into a scratch file (OpenScratchFile), `out` open at its start: a large body is not
// held in memory.
[[nodiscard]] Result HttpGetFile(const std::string& url,
                                 const HttpSettings& settings,
                                 UniqueFd& out);

// Saves what `url` returns as `saveTo`, tried again as the settings say and checked against
// `expect`: the body streams into a temporary file beside it, which replaces `saveTo` only
// once complete. On failure `saveTo` is left as it was and no temporary file remains. A new
// file gets 0666 less the umask.
[[nodiscard]] Result downloadFile(const std::string& url,
                                  const std::string& saveTo,
                                  const HttpSettings& http,
                                  const Expect& expect = {});

}  // namespace corvane
