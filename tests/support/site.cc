/*
 * Answers HTTP requests from maps that tests may change while the server runs, one mutex guarding
 * them all. The handler set up in the constructor looks for a path among the scripted answers
 * first, then among the plain bodies, and otherwise replies 404. The number of Range values
 * recorded for a path picks its next answer, so that record is also the request counter.
 */
#include "tests/support/site.h"

#include <algorithm>

namespace corvane::testing_support {

namespace {

// Sends `answer`, a 206 from the first byte of `range` when it is "bytes=FIRST-".
void send(const Answer& answer, const std::string& range, httplib::Response& res) {
  for (const auto& [name, value] :
       {std::pair{"ETag", &answer.etag}, std::pair{"Last-Modified", &answer.lastModified},
        std::pair{"Content-Encoding", &answer.encoding}}) {
    if (!value->empty()) {
      res.set_header(name, *value);
    }
  }
  // The providers below run after this function has returned, so they capture a copy of the body.
  const std::string body = answer.body;
  if (range.starts_with("bytes=")) {
    // stoull stops at the "-", and an end after it is ignored. With a 10-byte body, "bytes=4-"
    // gives "bytes 4-9/10" and the last 6 bytes.
    const size_t first = std::min<size_t>(std::stoull(range.substr(6)), body.size());
    res.status = 206;
    res.set_header("Content-Range", answer.contentRange.empty()
                                        ? "bytes " + std::to_string(first) + "-"
                                              + std::to_string(body.size() - 1) + "/"
                                              + std::to_string(body.size())
                                        : answer.contentRange);
    // Without a length, which keeps the server from cutting a range of its own.
    res.set_chunked_content_provider("application/octet-stream",
                                     [body, first](size_t, httplib::DataSink& sink) {
                                       sink.write(body.data() + first, body.size() - first);
                                       sink.done();
                                       return true;
                                     });
    return;
  }
  // With a 10-byte body and cutAfter 4, a call for all 10 bytes writes 4 and returns false, which
  // makes httplib drop the connection short of the promised length.
  const size_t end = std::min(answer.cutAfter.value_or(body.size()), body.size());
  res.set_content_provider(body.size(), "application/octet-stream",
                           [body, end](size_t offset, size_t length, httplib::DataSink& sink) {
                             const size_t to = std::min(end, offset + length);
                             if (offset < to) {
                               sink.write(body.data() + offset, to - offset);
                             }
                             return to == offset + length;
                           });
}

}  // namespace

Site::Site() {
  server_.server().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string path = "/" + std::string(req.matches[1]);
    std::string body;
    {
      std::lock_guard lock(mu_);
      if (auto at = answers_.find(path); at != answers_.end()) {
        std::vector<std::string>& ranges = ranges_[path];
        // The size before the push is this request's number: with two answers, requests 0, 1 and 2
        // get answers 0, 1 and 1. The list must not be empty.
        const Answer answer = at->second[std::min(ranges.size(), at->second.size() - 1)];
        ranges.push_back(req.get_header_value("Range"));
        send(answer, ranges.back(), res);
        return;
      }
      auto it = bodies_.find("/" + std::string(req.matches[1]));
      if (it == bodies_.end()) {
        res.status = 404;
        res.set_content("<html>not found</html>", "text/html");
        return;
      }
      body = it->second;
    }
    const std::string base = server_.Url("");
    // The search resumes where the address was put in, so several marks in one body are all
    // replaced; 8 is the length of the mark.
    for (size_t at = body.find("{{BASE}}"); at != std::string::npos;
         at = body.find("{{BASE}}", at)) {
      body.replace(at, 8, base);
    }
    res.set_content(body, "application/octet-stream");
  });
  server_.Start();
}

// `path` needs its leading "/", as the handler looks it up with one.
void Site::Put(const std::string& path, std::string body) {
  std::lock_guard lock(mu_);
  bodies_[path] = std::move(body);
}

void Site::Erase(const std::string& path) {
  std::lock_guard lock(mu_);
  bodies_.erase(path);
}

void Site::PutAnswers(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(answers);
  // Forgetting the old requests makes the new list start from its first answer.
  ranges_.erase(path);
}

std::vector<std::string> Site::Ranges(const std::string& path) {
  std::lock_guard lock(mu_);
  return ranges_[path];
}

}  // namespace corvane::testing_support
