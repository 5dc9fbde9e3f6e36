// Serves a folder on 127.0.0.1 for the demo: `corvane_example_server ROOT SECONDS`.
// Prints its base URL on the first line of standard output, replaces "{{BASE}}" in the .json
// files it serves with that URL, and stops on SIGINT, SIGTERM or after SECONDS.

#include <httplib.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

httplib::Server* running = nullptr;

void stopServer(int) {
  if (running != nullptr) {
    running->stop();
  }
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: corvane_example_server ROOT SECONDS\n";
    return 2;
  }
  const std::string root = argv[1];
  const int seconds = std::stoi(argv[2]);

  httplib::Server server;
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "cannot bind 127.0.0.1\n";
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  server.Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string rel = req.matches[1];
    std::string body;
    if (rel.find("..") != std::string::npos || !readFile(root + "/" + rel, body)) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    if (rel.size() > 5 && rel.substr(rel.size() - 5) == ".json") {
      for (size_t at = body.find("{{BASE}}"); at != std::string::npos;
           at = body.find("{{BASE}}", at)) {
        body.replace(at, 8, base);
      }
      res.set_content(body, "application/json");
      return;
    }
    res.set_content(body, "application/octet-stream");
  });

  running = &server;
  signal(SIGINT, stopServer);
  signal(SIGTERM, stopServer);
  std::thread timer([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end && !server.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (std::chrono::steady_clock::now() < end && server.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    server.stop();
  });

  std::cout << base << std::endl;
  server.listen_after_bind();
  timer.join();
  return 0;
}
