#include "app/http.h"

namespace corvane {

CurlGlobal::CurlGlobal() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

CurlGlobal::~CurlGlobal() {
  curl_global_cleanup();
}

void ConfigureEasy(CURL*) {}

Result HttpGet(const std::string&, const BodySink&) {
  return Error{"not implemented"};
}

Result HttpGetString(const std::string&, std::string&) {
  return Error{"not implemented"};
}

}  // namespace corvane
