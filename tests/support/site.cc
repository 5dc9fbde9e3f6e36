#include "tests/support/site.h"

namespace corvane::testing_support {

Site::Site() {
  server_.server().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string body;
    {
      std::lock_guard lock(mu_);
      auto it = bodies_.find("/" + std::string(req.matches[1]));
      if (it == bodies_.end()) {
        res.status = 404;
        res.set_content("<html>not found</html>", "text/html");
        return;
      }
      body = it->second;
    }
    const std::string base = server_.Url("");
    for (size_t at = body.find("{{BASE}}"); at != std::string::npos;
         at = body.find("{{BASE}}", at)) {
      body.replace(at, 8, base);
    }
    res.set_content(body, "application/octet-stream");
  });
  server_.Start();
}

void Site::Put(const std::string& path, std::string body) {
  std::lock_guard lock(mu_);
  bodies_[path] = std::move(body);
}

void Site::Erase(const std::string& path) {
  std::lock_guard lock(mu_);
  bodies_.erase(path);
}

}  // namespace corvane::testing_support
