#include "app/archive.h"

#include "app/fs.h"
#include "app/paths.h"

#include <zip.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

namespace {

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

using ZipReader = std::unique_ptr<zip_t, ZipDiscard>;  // opened read-only

struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

using ZipMemberReader = std::unique_ptr<zip_file_t, ZipFileClose>;

struct FreeDelete {
  void operator()(char* p) const { ::free(p); }
};

constexpr size_t kChunkSize = 64 * 1024;
constexpr mode_t kParentMode = 0755;
constexpr mode_t kFileModeWhenNone = 0666;
constexpr mode_t kFolderModeWhenNone = 0755;

// What the central directory says about a member.
struct MemberKind {
  bool folder = false;
  mode_t permissions = 0;  // 0 when the archive records none
};

// The version made by names the system whose attributes the member carries.
MemberKind memberKind(std::string_view name, zip_uint8_t madeBy, zip_uint32_t attributes) {
  MemberKind kind;
  kind.folder = !name.empty() && name.back() == '/';
  switch (madeBy) {
  case 0:     // MS-DOS and FAT
  case 11:    // Windows NTFS, as Info-ZIP numbers it
  case 14: {  // VFAT
    const bool readOnly = (attributes & 0x01) != 0;
    if ((attributes & 0x10) != 0) {
      kind.folder = true;
    }
    if (kind.folder) {
      kind.permissions = readOnly ? 0555 : 0777;
    } else {
      kind.permissions = readOnly ? 0444 : 0666;
    }
    break;
  }
  case 3:     // Unix
  case 19: {  // macOS
    const mode_t mode = attributes >> 16;
    if (S_ISDIR(mode)) {
      kind.folder = true;
    }
    // Set-user-ID, set-group-ID and sticky bits from an archive are never applied.
    kind.permissions = mode & 0777;
    break;
  }
  default:
    break;
  }
  return kind;
}

std::string zipOpenError(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The paths from the first component beneath `base` down to `path`, which lies within it;
// both are clean.
std::vector<std::string> pathsBelow(const std::string& base, const std::string& path) {
  std::vector<std::string> out;
  if (path == base) {
    return out;
  }
  std::string_view rel = path;
  if (base == "/") {
    rel.remove_prefix(1);
  } else if (base != ".") {  // a clean path beneath "." has no "./" in front
    rel.remove_prefix(base.size() + 1);
  }
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    out.push_back(JoinPath({base, rel.substr(0, slash)}));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  return out;
}

// One run of unzip over an open archive.
class Extraction {
 public:
  Extraction(zip_t* zip, const std::string& archive, const std::string& target)
      : zip_(zip), archive_(archive), target_(CleanPath(target)) {}

  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  // Folders whose own bits would keep their members out get those bits on every way out.
  ~Extraction() {
    for (auto it = lateModes_.rbegin(); it != lateModes_.rend(); ++it) {
      struct stat st {};

      if (::lstat(it->first.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        ::chmod(it->first.c_str(), it->second);
      }
    }
  }

  Result Run() {
    std::unique_ptr<char, FreeDelete> real(::realpath(target_.c_str(), nullptr));
    if (!real) {
      return Error{fmt::format("unzip {} into {}: {}", archive_, target_, std::strerror(errno))};
    }
    realTarget_ = real.get();
    buffer_.resize(kChunkSize);

    const zip_int64_t count = zip_get_num_entries(zip_, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      if (Result err = member(static_cast<zip_uint64_t>(i))) {
        return err;
      }
    }
    return std::nullopt;
  }

 private:
  Error memberError(std::string_view name, std::string_view cause) const {
    return Error{fmt::format("unzip {}: member \"{}\": {}", archive_, name, cause)};
  }

  Result member(zip_uint64_t index) {
    const char* rawName = zip_get_name(zip_, index, 0);
    if (rawName == nullptr) {
      return Error{fmt::format("unzip {}: member {}: {}", archive_, index,
                               zip_error_strerror(zip_get_error(zip_)))};
    }
    const std::string name = rawName;

    zip_uint8_t madeBy = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip_, index, 0, &madeBy, &attributes) != 0) {
      return memberError(name, zip_error_strerror(zip_get_error(zip_)));
    }
    const MemberKind kind = memberKind(name, madeBy, attributes);

    const std::string dest = JoinPath({target_, name});
    if (!IsWithin(target_, dest)) {
      return memberError(name, fmt::format("{} lies outside {}", dest, target_));
    }
    if (kind.folder) {
      return folder(name, dest, kind.permissions);
    }
    return file(index, name, dest, kind.permissions);
  }

  // Lets a symbolic link on the way to a destination stand only if it leads to a place
  // inside the target.
  Result checkLink(std::string_view name, const std::string& path) const {
    std::unique_ptr<char, FreeDelete> real(::realpath(path.c_str(), nullptr));
    if (!real || !IsWithin(realTarget_, real.get())) {
      return memberError(
          name, fmt::format("{} is a symbolic link that does not lead inside {}", path, target_));
    }
    return std::nullopt;
  }

  // A folder member is made with its parents; a folder that cannot be made is passed over.
  Result folder(std::string_view name, const std::string& dest, mode_t permissions) {
    if (permissions == 0) {
      permissions = kFolderModeWhenNone;
    }
    const std::vector<std::string> chain = pathsBelow(target_, dest);
    for (size_t i = 0; i < chain.size(); ++i) {
      const std::string& path = chain[i];
      const bool last = i + 1 == chain.size();

      struct stat st {};

      if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
          if (Result err = checkLink(name, path)) {
            return err;
          }
          continue;
        }
        if (S_ISDIR(st.st_mode)) {
          continue;
        }
        return std::nullopt;
      }
      if (errno != ENOENT) {
        return std::nullopt;
      }
      if (!last) {
        if (::mkdir(path.c_str(), kParentMode) != 0) {
          return std::nullopt;
        }
        continue;
      }
      // Made open to its owner for the members that follow; its own bits come at the end.
      const bool late = (permissions & 0700) != 0700;
      if (::mkdir(path.c_str(), late ? permissions | 0700 : permissions) == 0 && late) {
        lateModes_.emplace_back(path, permissions & ~ProcessUmask() & 0777);
      }
    }
    return std::nullopt;
  }

  // Makes the missing folders above a file member; an error when one cannot be made.
  Result parents(std::string_view name, const std::string& dest) {
    std::vector<std::string> chain = pathsBelow(target_, dest);
    chain.pop_back();
    for (const std::string& path : chain) {
      struct stat st {};

      if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
          if (Result err = checkLink(name, path)) {
            return err;
          }
          continue;
        }
        if (S_ISDIR(st.st_mode)) {
          continue;
        }
        return memberError(name, fmt::format("{} is not a folder", path));
      }
      if (errno != ENOENT || ::mkdir(path.c_str(), kParentMode) != 0) {
        return memberError(name, fmt::format("create folder {}: {}", path, std::strerror(errno)));
      }
    }
    return std::nullopt;
  }

  // The member's bytes go to a temporary file that replaces the destination once they are
  // all there and their checksum matched, so a failed member leaves the old file as it was.
  Result file(zip_uint64_t index, std::string_view name, const std::string& dest, mode_t mode) {
    if (dest == target_) {
      return memberError(name, "a file cannot take the place of the target folder");
    }
    if (Result err = parents(name, dest)) {
      return err;
    }

    struct stat st {};

    if (::lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (Result err = checkLink(name, dest)) {
        return err;
      }
    }
    ZipMemberReader reader(zip_fopen_index(zip_, index, 0));
    if (!reader) {
      return memberError(name, zip_error_strerror(zip_get_error(zip_)));
    }
    AtomicFile out;
    if (Result err = out.Open(dest, mode == 0 ? kFileModeWhenNone : mode)) {
      return memberError(name, err->message);
    }
    for (;;) {
      zip_int64_t n = zip_fread(reader.get(), buffer_.data(), buffer_.size());
      if (n < 0) {
        return memberError(name, zip_error_strerror(zip_file_get_error(reader.get())));
      }
      if (n == 0) {
        break;
      }
      if (Result err = out.Write(std::string_view(buffer_.data(), static_cast<size_t>(n)))) {
        return memberError(name, err->message);
      }
    }
    if (Result err = out.Commit()) {
      return memberError(name, err->message);
    }
    return std::nullopt;
  }

  zip_t* zip_;
  const std::string& archive_;
  std::string target_;
  std::string realTarget_;
  std::vector<char> buffer_;
  std::vector<std::pair<std::string, mode_t>> lateModes_;  // deepest last
};

}  // namespace

Result unzip(const std::string& archive, const std::string& target) {
  int code = 0;
  ZipReader zip(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!zip) {
    return Error{fmt::format("unzip {}: {}", archive, zipOpenError(code))};
  }
  Extraction extraction(zip.get(), archive, target);
  return extraction.Run();
}

}  // namespace corvane
