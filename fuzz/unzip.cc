#include "app/archive.h"
#include "app/fs.h"
#include "app/paths.h"
#include "fuzz/targets.h"

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::fuzz {

namespace {

namespace fs = std::filesystem;

// The target folder sits this deep below the sandbox so that a member climbing out with up
// to this many ".." lands inside the sandbox, where the check sees it.
constexpr int kDepth = 16;

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

using ZipReader = std::unique_ptr<zip_t, ZipDiscard>;

// Makes every folder below `dir` writable and searchable so that a member's odd permissions
// cannot stop the clean-up.
void unlock(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      unlock(it->path());
    }
  }
}

// A sandbox folder made once per process and removed at its exit.
class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "corvane-fuzz-unzip-XXXXXX").string();
    if (!MakeTempFolder(pattern)) {
      throw std::runtime_error("cannot make a sandbox folder in " + pattern);
    }
    root_ = pattern;
    target_ = root_;
    for (int i = 0; i < kDepth; ++i) {
      target_ /= "d";
    }
    target_ /= "target";
    archive_ = root_ / "input.zip";
  }

  ~Sandbox() {
    unlock(root_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const fs::path& root() const { return root_; }

  const fs::path& target() const { return target_; }

  const fs::path& archive() const { return archive_; }

  // Empties the target folder, leaving the chain of folders above it.
  void Reset() {
    std::error_code ec;
    if (fs::exists(target_, ec)) {
      unlock(target_);
      fs::remove_all(target_, ec);
    }
    fs::create_directories(target_, ec);
    if (ec) {
      throw std::runtime_error("cannot make " + target_.string() + ": " + ec.message());
    }
  }

 private:
  fs::path root_, target_, archive_;
};

// Removes everything below `dir`, so that what a failed input left cannot count against the
// next one.
void clear(const fs::path& dir) {
  unlock(dir);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// Fails on anything below `dir` that is not a plain file or folder.
void checkKinds(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    PathInfo info;
    if (StatPath(it->path().string(), Links::Refuse, info) != 0) {
      continue;
    }
    if (info.kind == PathKind::Folder) {
      checkKinds(it->path());
    } else if (info.kind != PathKind::File) {
      throw std::logic_error("unzip made something that is not a file or folder: "
                             + it->path().string());
    }
  }
}

// Fails when the sandbox holds anything but the archive and the chain down to the target.
void checkNothingOutside(const Sandbox& box) {
  fs::path dir = box.root();
  for (int level = 0; level <= kDepth; ++level) {
    const fs::path next = level < kDepth ? dir / "d" : box.target();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path() != next && it->path() != box.archive()) {
        throw std::logic_error("unzip wrote outside its target folder: " + it->path().string());
      }
    }
    dir = next;
  }
}

// The places outside the sandbox that members would reach if their names were taken as
// they are (absolute, or climbing further than the sandbox is deep).
std::vector<std::string> farDestinations(const Sandbox& box, const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
  zip_error_fini(&error);
  if (source == nullptr) {
    return out;
  }
  ZipReader zip(zip_open_from_source(source, ZIP_RDONLY, nullptr));
  if (!zip) {
    zip_source_free(source);
    return out;
  }
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count && i < 64; ++i) {
    const char* name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr || *name == '\0') {
      continue;
    }
    const std::string joined =
        *name == '/' ? CleanPath(name) : CleanPath(box.target().string() + "/" + name);
    if (!IsWithin(box.root().string(), joined)) {
      out.push_back(joined);
    }
  }
  return out;
}

bool exists(const std::string& path) {
  PathInfo info;
  return StatPath(path, Links::Refuse, info) == 0;
}

}  // namespace

int FuzzUnzip(const uint8_t* data, size_t size) {
  static Sandbox box;
  box.Reset();
  {
    std::ofstream out(box.archive(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush()) {
      throw std::runtime_error("cannot write " + box.archive().string());
    }
  }
  std::vector<std::string> far = farDestinations(box, data, size);
  std::erase_if(far, exists);  // only what unzip could newly make counts

  (void)unzip(box.archive().string(), box.target().string());

  try {
    checkKinds(box.root());
    checkNothingOutside(box);
  } catch (const std::logic_error&) {
    clear(box.root());
    throw;
  }
  for (const std::string& path : far) {
    if (exists(path)) {
      throw std::logic_error("unzip wrote outside its sandbox: " + path);
    }
  }
  return 0;
}

}  // namespace corvane::fuzz
