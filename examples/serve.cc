// The loopback server of the demo and the benchmark: `corvane_example_server [--rate BYTES]
// ROOT SECONDS [DELAY_MS]` serves the files below ROOT on 127.0.0.1, holding every response
// back by DELAY_MS (default 0) to stand in for a distant server, and with --rate sending each
// response's body at no more than BYTES a second, as hosts that cap every connection do. It
// prints its base URL on the first line of standard output, replaces "{{BASE}}" in the .json
// files it serves with that URL, streams bodies from disk with an ETag and byte ranges, and
// stops on SIGINT, SIGTERM or after SECONDS.

#include "tests/support/fast_server.h"

#include <httplib.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

httplib::Server* running = nullptr;

void stopServer(int) {
  if (running != nullptr) {
    running->stop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  uint64_t rate = 0;  // bytes a second per response; 0 for no cap
  if (args.size() >= 2 && args[0] == "--rate") {
    rate = std::stoull(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 2 && args.size() != 3) {
    std::cerr << "usage: corvane_example_server [--rate BYTES] ROOT SECONDS [DELAY_MS]\n";
    return 2;
  }
  const std::string root = args[0];
  const int seconds = std::stoi(args[1]);
  const auto delay = std::chrono::milliseconds(args.size() == 3 ? std::stoi(args[2]) : 0);

  corvane::testing_support::FastServer server;
  // Enough threads that the clients, not the server, set how many requests run at once.
  server.new_task_queue = [] { return new httplib::ThreadPool(96); };
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(30);
  const int port = server.BindLoopback();
  if (port <= 0) {
    std::cerr << "cannot bind and listen on 127.0.0.1\n";
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  server.Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(delay);
    const std::string rel = req.matches[1];
    const std::string path = root + "/" + rel;
    if (rel.find("..") != std::string::npos) {
      res.status = 404;
      return;
    }
    if (rel.ends_with(".json")) {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        res.status = 404;
        return;
      }
      std::stringstream ss;
      ss << in.rdbuf();
      // One pass: replacing in place moves the rest of a large definition once per entry.
      const std::string text = ss.str();
      constexpr std::string_view kMarker = "{{BASE}}";
      std::string body;
      size_t from = 0;
      for (size_t at = text.find(kMarker); at != std::string::npos; at = text.find(kMarker, from)) {
        body.append(text, from, at - from);
        body += base;
        from = at + kMarker.size();
      }
      body.append(text, from);
      res.set_content(body, "application/json");
      return;
    }
    std::error_code ec;
    const auto size = std::filesystem::is_regular_file(path, ec)
                          ? std::filesystem::file_size(path, ec)
                          : static_cast<std::uintmax_t>(-1);
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    if (ec || size == static_cast<std::uintmax_t>(-1) || !*file) {
      res.status = 404;
      return;
    }
    // The files do not change while the server runs: their size names them well enough.
    res.set_header("ETag", "\"" + std::to_string(size) + "\"");
    res.set_header("Accept-Ranges", "bytes");
    // httplib asks for one response's chunks in order, from one thread, and cuts them to the
    // range a request names.
    const auto began = std::chrono::steady_clock::now();
    auto sent = std::make_shared<uint64_t>(0);
    res.set_content_provider(
        static_cast<size_t>(size), "application/octet-stream",
        [file, rate, began, sent](size_t offset, size_t length, httplib::DataSink& sink) {
          std::vector<char> chunk(std::min<size_t>(length, rate > 0 ? 16 << 10 : 1 << 16));
          if (rate > 0) {
            // Each chunk leaves once the time its bytes take at the rate has passed.
            std::this_thread::sleep_until(
                began + std::chrono::microseconds((*sent + chunk.size()) * 1'000'000 / rate));
            *sent += chunk.size();
          }
          file->seekg(static_cast<std::streamoff>(offset));
          file->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
          const std::streamsize n = file->gcount();
          return n > 0 && sink.write(chunk.data(), static_cast<size_t>(n));
        });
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
