/*
 * Cross-checks the zip directory reader against libzip on the same bytes. The input goes into a
 * scratch file because both sides open it by path, and the run ends quietly when the directory
 * reader declines it. Otherwise libzip has to open the file, count as many members and agree on
 * each one, index by index. The check runs one way: an archive that libzip would open but the
 * directory reader declines passes.
 */
#include "app/zipdir.h"

#include "app/fs.h"
#include "fuzz/targets.h"

#include <zip.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace corvane::fuzz {

namespace {

// zip_discard frees the handle without writing anything and returns no error, which suits a
// deleter; zip_close can fail and leave the archive open.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

using ZipReader = std::unique_ptr<zip_t, ZipDiscard>;

// The bytes as a file of their own, removed with it.
class ScratchZip {
 public:
  ScratchZip(const uint8_t* data, size_t size) {
    path_ = (std::filesystem::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
    UniqueFd file = CreateNewFile(path_, NewName::Template);
    if (!file.Valid()) {
      throw std::runtime_error("create a scratch file for " + path_);
    }
    if (Result err = WriteAll(file.Get(), {reinterpret_cast<const char*>(data), size}, path_)) {
      throw std::runtime_error(err->message);
    }
    // Closed before either side opens the path, so that a late write error shows up here and not
    // as a difference between the two readers.
    if (Result err = file.Close()) {
      throw std::runtime_error(err->message);
    }
  }

  ~ScratchZip() { (void)RemoveFileIfPresent(path_); }

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

[[noreturn]] void differs(size_t index, const std::string& what) {
  throw std::logic_error("member " + std::to_string(index) + ": " + what);
}

}  // namespace

int FuzzZipDir(const uint8_t* data, size_t size) {
  const ScratchZip file(data, size);
  const std::optional<ZipDirectory> dir = ZipDirectory::Read(file.Path());
  if (!dir) {
    return 0;
  }
  int code = 0;
  // Declared after file, so the handle is discarded before the scratch file is removed.
  ZipReader zip(zip_open(file.Path().c_str(), ZIP_RDONLY, &code));
  if (!zip) {
    throw std::logic_error("the directory reader takes an archive libzip refuses (error "
                           + std::to_string(code) + ")");
  }
  if (zip_get_num_entries(zip.get(), 0) != static_cast<zip_int64_t>(dir->Size())) {
    throw std::logic_error("libzip counts " + std::to_string(zip_get_num_entries(zip.get(), 0))
                           + " members, the directory reader " + std::to_string(dir->Size()));
  }
  for (size_t i = 0; i < dir->Size(); ++i) {
    const ZipDirectoryEntry& entry = dir->Entry(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), i, 0, &st) != 0) {
      differs(i, "libzip cannot stat it");
    }
    // st.valid carries one bit for each field libzip filled in. Here and below the bit is tested
    // first, because a field without it holds nothing to compare.
    if ((st.valid & ZIP_STAT_NAME) == 0 || std::string(st.name) != dir->Name(i)) {
      differs(i, "names differ");
    }
    if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size != entry.size) {
      differs(i, "sizes differ");
    }
    if ((st.valid & ZIP_STAT_COMP_SIZE) == 0 || st.comp_size != entry.compressedSize) {
      differs(i, "compressed sizes differ");
    }
    if ((st.valid & ZIP_STAT_CRC) == 0 || st.crc != entry.crc) {
      differs(i, "CRCs differ");
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) == 0 || st.comp_method != entry.method) {
      differs(i, "methods differ");
    }
    // Compared with a constant and not with a field of entry: an archive the directory reader
    // takes may hold no encrypted member.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0 || st.encryption_method != ZIP_EM_NONE) {
      differs(i, "libzip sees it encrypted");
    }
    zip_uint8_t madeBy = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip.get(), i, 0, &madeBy, &attributes) != 0
        || madeBy != entry.madeBy || attributes != entry.attributes) {
      differs(i, "attributes differ");
    }
  }
  return 0;
}

}  // namespace corvane::fuzz
