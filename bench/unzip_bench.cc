// The extraction benchmark's helper, driven by bench/unzip_bench.sh:
//   corvane_unzip_bench resources OUT.zip   writes a resource-pack-like archive: about 8,000
//                                           members, 100 MiB of them, textures and sounds
//                                           stored, models and texts deflated
//   corvane_unzip_bench tiny OUT.zip N      writes N tiny deflated text members in 100 folders
//   corvane_unzip_bench texts OUT.zip       writes 2,000 deflated text members of 1 KiB to
//                                           1 MiB, where inflating is most of the work
//   corvane_unzip_bench unzip ARCHIVE TARGET THREADS [stream|landing]
//                                           unpacks with unzip(); "stream" sends every
//                                           member through libzip's stream, "landing"
//                                           lands each member through a hook that does
//                                           nothing, in order, as an install does
// The archives are the same every time.

#include "app/archive.h"

#include <fmt/core.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

struct Member {
  std::string name;
  std::string data;
  bool store = false;
};

// Text that deflates about as well as JSON models and language files do.
std::string text(std::mt19937_64& rng, size_t size) {
  static const char* words[] = {"\"parent\"",
                                "\"textures\"",
                                "\"elements\"",
                                "\"from\"",
                                "\"to\"",
                                "\"faces\"",
                                "\"north\"",
                                "\"uv\"",
                                "\"texture\"",
                                "\"#all\"",
                                "\"rotation\"",
                                "\"block/\"",
                                "\"item/\"",
                                "{",
                                "}",
                                "[",
                                "]",
                                ":",
                                ",",
                                "\n  "};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    if (rng() % 4 == 0) {
      out += std::to_string(rng() % 64);
    } else {
      out += words[rng() % std::size(words)];
    }
    out += ' ';
  }
  out.resize(size);
  return out;
}

std::string noise(std::mt19937_64& rng, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = rng();
    for (size_t j = 0; j < 8 && i + j < size; ++j) {
      out[i + j] = static_cast<char>(v >> (8 * j));
    }
  }
  return out;
}

// A size from a log-normal spread around `median`, within [low, high].
size_t spread(std::mt19937_64& rng, double median, size_t low, size_t high) {
  std::lognormal_distribution<double> d(std::log(median), 1.0);
  return std::clamp(static_cast<size_t>(d(rng)), low, high);
}

int write(const std::string& path, const std::vector<Member>& members) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) {
    fmt::print(stderr, "cannot create {}\n", path);
    return 1;
  }
  for (const Member& m : members) {
    zip_source_t* source = zip_source_buffer(zip, m.data.data(), m.data.size(), 0);
    zip_int64_t at = zip_file_add(zip, m.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (at < 0) {
      fmt::print(stderr, "{}: {}\n", m.name, zip_strerror(zip));
      return 1;
    }
    zip_set_file_compression(zip, at, m.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    zip_file_set_external_attributes(zip, at, 0, ZIP_OPSYS_UNIX, 0100644u << 16);
  }
  if (zip_close(zip) != 0) {
    fmt::print(stderr, "{}: {}\n", path, zip_strerror(zip));
    return 1;
  }
  return 0;
}

int resources(const std::string& path) {
  std::mt19937_64 rng(20240607);
  std::vector<Member> members;
  const char* kinds[] = {"textures/block", "textures/item", "textures/entity",
                         "models/block",   "models/item",   "sounds/ambient",
                         "sounds/mob",     "lang",          "blockstates"};
  for (int i = 0; i < 8091; ++i) {
    const std::string kind = kinds[rng() % std::size(kinds)];
    const std::string folder = fmt::format("assets/pack/{}/set{:02}", kind, rng() % 12);
    Member m;
    if (kind.starts_with("textures")) {
      m.name = fmt::format("{}/t{:05}.png", folder, i);
      m.data = noise(rng, spread(rng, 4000, 200, 1 << 20));
      m.store = true;
    } else if (kind.starts_with("sounds")) {
      m.name = fmt::format("{}/s{:05}.ogg", folder, i);
      m.data = noise(rng, spread(rng, 26000, 4000, 2 << 20));
      m.store = true;
    } else {
      m.name = fmt::format("{}/m{:05}.json", folder, i);
      m.data = text(rng, spread(rng, 3000, 100, 4 << 20));
    }
    members.push_back(std::move(m));
  }
  return write(path, members);
}

int tiny(const std::string& path, int count) {
  std::mt19937_64 rng(7);
  std::vector<Member> members;
  for (int i = 0; i < count; ++i) {
    members.push_back(
        {fmt::format("data/d{:02}/f{:06}.txt", i % 100, i), text(rng, 40 + rng() % 160)});
  }
  return write(path, members);
}

int texts(const std::string& path) {
  std::mt19937_64 rng(11);
  std::vector<Member> members;
  for (int i = 0; i < 2000; ++i) {
    members.push_back({fmt::format("texts/t{:02}/x{:04}.json", i % 20, i),
                       text(rng, spread(rng, 40000, 1024, 1 << 20))});
  }
  return write(path, members);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "resources") {
    return resources(args[1]);
  }
  if (args.size() == 2 && args[0] == "texts") {
    return texts(args[1]);
  }
  if (args.size() == 3 && args[0] == "tiny") {
    return tiny(args[1], std::atoi(args[2].c_str()));
  }
  if ((args.size() == 4 || args.size() == 5) && args[0] == "unzip") {
    corvane::UnzipOptions options;
    options.threads = static_cast<unsigned>(std::atoi(args[3].c_str()));
    options.fastInflate = args.size() == 4 || args[4] == "landing";
    if (args.size() == 5 && args[4] == "landing") {
      options.landing = [](const std::string&, const corvane::FileStamp&, bool) {
        return corvane::Result();
      };
    }
    if (corvane::Result err = corvane::unzip(args[1], args[2], options)) {
      fmt::print(stderr, "{}\n", err->message);
      return 1;
    }
    return 0;
  }
  fmt::print(stderr, "usage: see bench/unzip_bench.cc\n");
  return 2;
}
