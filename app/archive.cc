#include "app/archive.h"

#include "app/arrival.h"
#include "app/fs.h"
#include "app/names.h"
#include "app/paths.h"
#include "app/pool.h"
#include "app/zipdir.h"

#include <zip.h>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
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

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

using Decompressor = std::unique_ptr<libdeflate_decompressor, DecompressorFree>;

constexpr size_t kChunkSize = 64 * 1024;
// A deflated member whose compressed and inflated bytes together stay within this inflates
// in one call; the bound keeps each thread's two buffers small.
constexpr uint64_t kWholeBufferLimit = 4 << 20;
constexpr unsigned kMaxThreads = 8;
// Members a worker may stage ahead of the member being committed, per thread.
constexpr size_t kStagedAheadPerThread = 16;
// Members staged ahead as a tree, named files all of them, whatever the threads.
constexpr size_t kTreeStagedAhead = 8192;
// Real resource packs compress 2 to 10 times; far more than this is a zip bomb's shape, once
// what it unpacks to is more than the floor.
constexpr uint64_t kBombRatio = 1000;
constexpr uint64_t kBombFloor = uint64_t{1} << 30;
constexpr FileMode kParentMode = 0755;
constexpr FileMode kFileModeWhenNone = 0666;
constexpr FileMode kFolderModeWhenNone = 0755;
// The separator JoinPath writes between a destination's parts.
constexpr char kSeparator = kNativePathStyle == PathStyle::Windows ? '\\' : '/';
// The file-type bits of a Unix mode, and their value for a folder.
constexpr FileMode kUnixTypeBits = 0170000;
constexpr FileMode kUnixFolder = 0040000;

// What the central directory says about a member.
struct MemberKind {
  bool folder = false;
  FileMode permissions = 0;  // 0 when the archive records none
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
    const FileMode mode = attributes >> 16;
    if ((mode & kUnixTypeBits) == kUnixFolder) {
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
    size_t slash = rel.find(kSeparator, start);
    out.push_back(JoinPath({base, rel.substr(0, slash)}));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  return out;
}

std::string zipErrorText(int code) {
  return zipOpenError(code);
}

std::string errnoCause(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// A byte count for people: "512 bytes", "3.0 KiB", "1.5 MiB", "9.0 GiB".
std::string sizeText(uint64_t bytes) {
  if (bytes < 1024) {
    return fmt::format("{} bytes", bytes);
  }
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

[[nodiscard]] Result writeAll(int fd, std::string_view data) {
  return WriteAll(fd, data, {});
}

// A reusable buffer that grows without clearing its bytes.
class Buffer {
 public:
  char* Get(size_t size) {
    if (size > capacity_ || !bytes_) {
      capacity_ = std::max<size_t>(size, 1);
      bytes_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
    return bytes_.get();
  }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
};

using Sink = std::function<Result(std::string_view)>;

// A member of an archive still arriving whose bytes its download never brought.
Error arrivalError() {
  return Error{"its bytes never arrived: the download failed"};
}

// The archive as the threads that read members share it: its one libzip handle, or its
// directory read without libzip. libzip handles are not thread-safe, so every call on one
// holds the lock; the work on the bytes (inflate, CRC, writes) happens outside it. Without
// libzip the members' bytes are read by position, with no lock.
struct SharedArchive {
  zip_t* zip = nullptr;
  const ZipDirectory* directory = nullptr;
  const BodyArrival* arriving = nullptr;  // with `directory` only
  std::mutex mutex;
};

struct InflateEnd {
  void operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
  }
};

using RawInflate = std::unique_ptr<z_stream, InflateEnd>;  // raw deflate, no zlib header

// Reads one member's bytes. Stored and deflated members come out of libzip raw and are
// inflated and checked here: small deflated members in one libdeflate call, larger ones
// through zlib's stream. Encrypted members and other methods go through libzip's own stream.
// Either way no more bytes come out than the entry declares, a member that ends short fails,
// and the CRC is checked. Errors carry the reason only, in libzip's words where libzip has
// them.
class MemberCopier {
 public:
  MemberCopier(SharedArchive& archive, bool raw) : archive_(archive), rawAllowed_(raw) {}

  MemberCopier(const MemberCopier&) = delete;
  MemberCopier& operator=(const MemberCopier&) = delete;

  ~MemberCopier() { close(); }

  [[nodiscard]] Result Open(zip_uint64_t index) {
    close();
    if (archive_.directory != nullptr) {
      return openDirect(index);
    }
    std::lock_guard lock(archive_.mutex);
    zip_stat_init(&stat_);
    if (zip_stat_index(archive_.zip, index, 0, &stat_) != 0) {
      return Error{zip_error_strerror(zip_get_error(archive_.zip))};
    }
    chooseWay();
    reader_.reset(
        zip_fopen_index(archive_.zip, index, way_ == Way::Library ? 0 : ZIP_FL_COMPRESSED));
    if (!reader_) {
      return Error{zip_error_strerror(zip_get_error(archive_.zip))};
    }
    // A small member's raw bytes are read at once, in the same hold of the lock.
    if (way_ == Way::Whole || way_ == Way::StoredWhole) {
      const auto compressed = static_cast<size_t>(stat_.comp_size);
      char* in = in_.Get(compressed);
      for (size_t got = 0; got < compressed;) {
        zip_int64_t n = zip_fread(reader_.get(), in + got, compressed - got);
        if (n <= 0) {
          rawError_ = n < 0 ? Error{zip_error_strerror(zip_file_get_error(reader_.get()))}
                            : Error{zipErrorText(ZIP_ER_EOF)};
          break;
        }
        got += static_cast<size_t>(n);
      }
      reader_.reset();
    }
    return std::nullopt;
  }

  // Hands the member's bytes to `sink`; a set `stop` abandons the copy between chunks.
  [[nodiscard]] Result CopyTo(const Sink& sink, const std::atomic<bool>* stop = nullptr) {
    Result err;
    switch (way_) {
    case Way::Whole:
      err = rawError_ ? rawError_ : copyWhole(sink);
      break;
    case Way::StoredWhole:
      written_ = 0;
      crc_ = 0;
      err = rawError_ ? rawError_ : emit(sink, in_.Get(0), static_cast<size_t>(stat_.comp_size));
      if (!err) {
        err = finish();
      }
      break;
    case Way::Stored:
    case Way::Inflate:
    case Way::Library:
      err = copyStream(sink, stop);
      break;
    }
    close();
    return err;
  }

 private:
  enum class Way {
    Whole,        // deflated, read at once and inflated in one libdeflate call
    StoredWhole,  // stored, read at once
    Stored,       // stored, read a chunk at a time
    Inflate,      // deflated, inflated by zlib a chunk at a time
    Library,      // libzip decrypts, inflates and checks
  };

  void close() {
    rawError_.reset();
    if (reader_) {
      std::lock_guard lock(archive_.mutex);
      reader_.reset();
    }
  }

  void chooseWay() {
    declared_ = (stat_.valid & ZIP_STAT_SIZE) != 0 ? stat_.size : UINT64_MAX;
    constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD
                                     | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_CRC;
    way_ = Way::Library;
    if (rawAllowed_ && (stat_.valid & kNeeded) == kNeeded
        && stat_.encryption_method == ZIP_EM_NONE) {
      const bool small =
          stat_.comp_size <= kWholeBufferLimit && stat_.size <= kWholeBufferLimit - stat_.comp_size;
      if (stat_.comp_method == ZIP_CM_STORE) {
        way_ = stat_.comp_size <= kWholeBufferLimit ? Way::StoredWhole : Way::Stored;
      } else if (stat_.comp_method == ZIP_CM_DEFLATE) {
        way_ = small ? Way::Whole : Way::Inflate;
      }
    }
  }

  // Opens a member of an archive read without libzip, which holds only stored and deflated
  // members without encryption. Its bytes are found as libzip finds them: after the local
  // header's names and fields, whose lengths alone are read, and the same failures stop it
  // with libzip's words. A member of no stored bytes has no local header to read.
  [[nodiscard]] Result openDirect(zip_uint64_t index) {
    const ZipDirectory& dir = *archive_.directory;
    const ZipDirectoryEntry& entry = dir.Entry(index);
    stat_ = zip_stat_t{};
    stat_.valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD
                  | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_CRC;
    stat_.size = entry.size;
    stat_.comp_size = entry.compressedSize;
    stat_.comp_method = entry.method;
    stat_.encryption_method = ZIP_EM_NONE;
    stat_.crc = entry.crc;
    chooseWay();
    rawAt_ = 0;
    rawEnd_ = 0;
    if (entry.compressedSize > 0) {
      const uint64_t header = entry.headerOffset;
      const uint64_t fileSize = dir.FileSize();
      if (header > fileSize || fileSize - header < 26) {
        return Error{zipErrorText(ZIP_ER_INVAL)};
      }
      if (!bytesIn(header, header + 30)) {
        return arrivalError();
      }
      unsigned char lengths[4];
      const int64_t got = ReadAt(dir.Fd(), lengths, sizeof lengths, header + 26);
      if (got != static_cast<int64_t>(sizeof lengths)) {
        return got < 0 ? readError() : Error{zipErrorText(ZIP_ER_EOF)};
      }
      rawAt_ = header + 30 + (lengths[0] | lengths[1] << 8) + (lengths[2] | lengths[3] << 8);
      rawEnd_ = rawAt_ + entry.compressedSize;
      if (rawEnd_ < rawAt_) {
        return Error{zipErrorText(ZIP_ER_INCONS)};
      }
    }
    if (way_ == Way::Whole || way_ == Way::StoredWhole) {
      const auto compressed = static_cast<size_t>(stat_.comp_size);
      char* in = in_.Get(compressed);
      for (size_t got = 0; got < compressed;) {
        Result err;
        const zip_int64_t n = read(in + got, compressed - got, err);
        if (n <= 0) {
          rawError_ = n < 0 ? err : Error{zipErrorText(ZIP_ER_EOF)};
          break;
        }
        got += static_cast<size_t>(n);
      }
    }
    return std::nullopt;
  }

  // Waits for bytes `first` to `end` of an archive still arriving; false when they never come.
  bool bytesIn(uint64_t first, uint64_t end) const {
    return archive_.arriving == nullptr || archive_.arriving->WaitFor(first, end);
  }

  // A failed read of the archive, as libzip words it.
  static Error readError() {
    const int code = errno;
    zip_error_t error;
    zip_error_init(&error);
    zip_error_set(&error, ZIP_ER_READ, code);
    Error out{zip_error_strerror(&error)};
    zip_error_fini(&error);
    return out;
  }

  // Reads up to `n` raw bytes of a member of an archive read without libzip, as libzip's
  // reads of a part of the file go: what the file holds of them, then a premature end.
  zip_int64_t readDirect(char* out, size_t n, Result& err) {
    const ZipDirectory& dir = *archive_.directory;
    n = static_cast<size_t>(std::min<uint64_t>(n, rawEnd_ - rawAt_));
    if (n == 0) {
      return 0;
    }
    if (rawAt_ > dir.FileSize()) {
      err = Error{zipErrorText(ZIP_ER_INVAL)};
      return -1;
    }
    if (!bytesIn(rawAt_, rawAt_ + n)) {
      err = arrivalError();
      return -1;
    }
    size_t got = 0;
    while (got < n) {
      const int64_t m = ReadAt(dir.Fd(), out + got, n - got, rawAt_ + got);
      if (m <= 0) {
        break;
      }
      got += static_cast<size_t>(m);
    }
    rawAt_ += got;
    if (got == 0) {
      err = Error{zipErrorText(ZIP_ER_EOF)};
      return -1;
    }
    return static_cast<zip_int64_t>(got);
  }

  // Reads up to `n` bytes from libzip; 0 at the end.
  zip_int64_t read(char* out, size_t n, Result& err) {
    if (archive_.directory != nullptr) {
      return readDirect(out, n, err);
    }
    std::lock_guard lock(archive_.mutex);
    zip_int64_t got = zip_fread(reader_.get(), out, n);
    if (got < 0) {
      err = Error{zip_error_strerror(zip_file_get_error(reader_.get()))};
    }
    return got;
  }

  Error tooLarge() const {
    return Error{fmt::format("inflates to more than the {} bytes its entry declares", declared_)};
  }

  // Counted before writing, so a lying entry never puts more than it declares on disk.
  [[nodiscard]] Result emit(const Sink& sink, const char* data, size_t n) {
    if (n > declared_ - written_) {
      return tooLarge();
    }
    written_ += n;
    if (way_ != Way::Library) {
      crc_ = libdeflate_crc32(crc_, data, n);
    }
    return sink(std::string_view(data, n));
  }

  // What libzip's stream would say at the end of a member it did not check itself.
  [[nodiscard]] Result finish() const {
    if (way_ == Way::Library) {
      return std::nullopt;
    }
    if (written_ != stat_.size) {
      return Error{zipErrorText(ZIP_ER_INCONS)};
    }
    if (crc_ != stat_.crc) {
      return Error{zipErrorText(ZIP_ER_CRC)};
    }
    return std::nullopt;
  }

  [[nodiscard]] Result copyStream(const Sink& sink, const std::atomic<bool>* stop) {
    written_ = 0;
    crc_ = 0;
    char* chunk = chunk_.Get(kChunkSize);
    char* out = nullptr;
    if (way_ == Way::Inflate) {
      out = out_.Get(kChunkSize);
      if (!inflate_) {
        inflate_.reset(new z_stream{});
        if (inflateInit2(inflate_.get(), -MAX_WBITS) != Z_OK) {
          inflate_.reset();
          return Error{zipErrorText(ZIP_ER_MEMORY)};
        }
      } else if (inflateReset(inflate_.get()) != Z_OK) {
        return Error{zipErrorText(ZIP_ER_MEMORY)};
      }
    }
    for (;;) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
        return Error{"abandoned"};
      }
      Result err;
      const zip_int64_t n = read(chunk, kChunkSize, err);
      if (n < 0) {
        return err;
      }
      if (way_ != Way::Inflate) {
        if (n == 0) {
          return finish();
        }
        if (Result emitted = emit(sink, chunk, static_cast<size_t>(n))) {
          return emitted;
        }
        continue;
      }
      if (n == 0) {
        return Error{zipErrorText(ZIP_ER_EOF)};
      }
      z_stream& z = *inflate_;
      z.next_in = reinterpret_cast<Bytef*>(chunk);
      z.avail_in = static_cast<uInt>(n);
      while (z.avail_in > 0) {
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = kChunkSize;
        const int status = ::inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
          return Error{zipErrorText(ZIP_ER_COMPRESSED_DATA)};
        }
        const size_t produced = kChunkSize - z.avail_out;
        if (Result emitted = emit(sink, out, produced)) {
          return emitted;
        }
        if (status == Z_STREAM_END) {
          return finish();
        }
        if (status == Z_BUF_ERROR && produced == 0) {
          break;
        }
      }
    }
  }

  [[nodiscard]] Result copyWhole(const Sink& sink) {
    const auto compressed = static_cast<size_t>(stat_.comp_size);
    const auto size = static_cast<size_t>(stat_.size);
    const char* in = in_.Get(0);
    if (!decompressor_) {
      decompressor_.reset(libdeflate_alloc_decompressor());
      if (!decompressor_) {
        return Error{zipErrorText(ZIP_ER_MEMORY)};
      }
    }
    char* out = out_.Get(size);
    size_t actual = 0;
    switch (
        libdeflate_deflate_decompress(decompressor_.get(), in, compressed, out, size, &actual)) {
    case LIBDEFLATE_SUCCESS:
      break;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return tooLarge();
    default:
      return Error{zipErrorText(ZIP_ER_COMPRESSED_DATA)};
    }
    if (actual != size) {
      return Error{zipErrorText(ZIP_ER_INCONS)};
    }
    if (libdeflate_crc32(0, out, actual) != stat_.crc) {
      return Error{zipErrorText(ZIP_ER_CRC)};
    }
    return sink(std::string_view(out, actual));
  }

  SharedArchive& archive_;
  const bool rawAllowed_;
  Decompressor decompressor_;
  RawInflate inflate_;
  ZipMemberReader reader_;  // closed under the lock
  zip_stat_t stat_{};
  uint64_t rawAt_ = 0;   // without libzip: where the member's next raw byte lies
  uint64_t rawEnd_ = 0;  // and where they end
  Way way_ = Way::Library;
  Result rawError_;  // what reading a small member's raw bytes met
  uint64_t declared_ = UINT64_MAX;
  uint64_t written_ = 0;
  uint32_t crc_ = 0;
  Buffer chunk_;
  Buffer in_;
  Buffer out_;
};

// A file member as the workers see it: its index and the mode a new file gets.
struct StagedMember {
  zip_uint64_t index = 0;
  FileMode mode = 0;
  // The member's name, when its worker may put it in place; see Stager.
  const char* early = nullptr;
  // The member's name, which is its place below the staged tree's root, when the archive is
  // staged as a tree.
  const char* tree = nullptr;
};

// Inflates file members on worker threads into staged copies, each worker in its own folder
// inside a private folder in the target, at most a window of members ahead of the committer,
// which takes them in central-directory order and renames them into place. Each member has
// its own staged copy, so repeated names never share one. Where the file system allows, a
// staged copy is a file with no name, held open in its slot (so at most a window of
// descriptors) until it is linked in under its destination's name: one change to the
// destination's folder instead of a creation and a rename.
//
// A member whose destination no other member touches, in a target without links, may be
// renamed into place by its worker, without replacing anything, once its folder is known
// to the committer: no earlier member can see it, so only the rule that nothing after a
// failing member stays needs care, and a file that did not exist is simply removed again.
// An archive that waits for its approval may instead be staged as a tree: each member a named
// file at its own path below `tree`, whose folders the caller has made, any number of them
// ahead, so that once approved the whole tree goes in place a top folder at a time.
//
// The destructor stops the workers and removes whatever was staged or placed early and not
// taken, the staged tree, and the folders.
class Stager {
 public:
  Stager(SharedArchive& archive,
         std::string target,
         std::string folder,
         std::vector<StagedMember> members,
         unsigned threads,
         bool fastInflate,
         StopToken stop,
         std::function<void(uint64_t staged)> onStaged,
         std::string tree = "")
      : archive_(archive),
        target_(std::move(target)),
        folder_(std::move(folder)),
        members_(std::move(members)),
        tree_(std::move(tree)),
        window_(tree_.empty() ? threads * kStagedAheadPerThread
                              : std::clamp<size_t>(members_.size(), 1, kTreeStagedAhead)),
        fastInflate_(fastInflate),
        stopToken_(stop),
        onStaged_(std::move(onStaged)),
        slots_(window_) {
    for (unsigned i = 0; i < threads; ++i) {
      ThreadPool::Shared().Post(gate_.Guard([this, i] { work(i); }));
    }
    workers_ = threads;
  }

  Stager(const Stager&) = delete;
  Stager& operator=(const Stager&) = delete;

  ~Stager() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopCopies_ = true;
    room_.notify_all();
    gate_.Close();
    for (size_t k = taken_; k < next_; ++k) {
      if (!slots_[k % window_].path.empty()) {
        (void)RemoveFileIfPresent(slots_[k % window_].path);
      }
    }
    if (!tree_.empty()) {
      (void)RemoveTree(tree_);
    }
    for (size_t i = 0; i < workers_; ++i) {
      (void)RemoveEmptyFolder(workerFolder(i));
    }
    (void)RemoveEmptyFolder(folder_);
  }

  // Tells the workers that `path` is a folder made or checked by the committer.
  void AddFolder(const std::string& path) {
    std::lock_guard lock(mutex_);
    folders_.insert(path);
  }

  // Waits for the staged copy of `index`, the next file member in order, and gives its path,
  // which the caller renames away or removes, or the open unnamed file `fd` the caller links
  // in or closes; or sets `placed` when the worker has put the member in place already; or
  // returns the reason the member failed. A member no worker has taken yet the caller stages
  // itself with `copier`: the pool's threads may all be busy elsewhere.
  [[nodiscard]] Result Take(zip_uint64_t index,
                            MemberCopier& copier,
                            std::string& path,
                            UniqueFd& fd,
                            bool& placed,
                            FileStamp* stamp = nullptr) {
    std::unique_lock lock(mutex_);
    const size_t k = taken_;
    if (k >= members_.size() || members_[k].index != index) {
      return Error{"member out of order"};
    }
    Slot& slot = slots_[k % window_];
    if (!slot.done && next_ == k) {
      ++next_;
      lock.unlock();
      stageMember(k, copier, folder_);
      lock.lock();
    }
    if (!slot.done) {
      awaited_ = k;
      ready_.wait(lock, [&] { return slot.done; });
      awaited_ = SIZE_MAX;
    }
    Result err = std::move(slot.error);
    path = std::move(slot.path);
    fd = std::move(slot.fd);
    placed = slot.placed;
    if (stamp != nullptr) {
      *stamp = slot.stamp;
    }
    slot = Slot{};
    ++taken_;
    // Waiting workers wake once half the window is free, not for every member taken.
    const bool wake = idle_ > 0 && next_ - taken_ <= window_ / 2;
    lock.unlock();
    if (wake) {
      room_.notify_all();
    }
    return err;
  }

  // Gives the unnamed staged copy `fd` of `index` a name in the private folder, which `path`
  // then holds: 0, or the errno.
  int Name(zip_uint64_t index, int fd, std::string& path) const {
    std::string named = fmt::format("{}/n{}", folder_, index);
    const int err = LinkUnnamedFile(fd, named);
    if (err == 0) {
      path = std::move(named);
    }
    return err;
  }

 private:
  struct Slot {
    bool done = false;
    Result error;
    std::string path;  // the staged copy, or the destination when placed
    UniqueFd fd;       // the staged copy when it has no name
    bool placed = false;
    FileStamp stamp;  // of the staged copy
  };

  std::string workerFolder(size_t worker) const { return fmt::format("{}/{}", folder_, worker); }

  void work(size_t worker) {
    MemberCopier copier(archive_, fastInflate_);
    // Files made in one folder by many threads queue on that folder's lock.
    std::string folder = workerFolder(worker);
    if (MakeFolder(folder, 0700) != 0) {
      folder = folder_;
    }
    for (;;) {
      size_t k = 0;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        room_.wait(lock,
                   [&] { return stop_ || next_ == members_.size() || next_ < taken_ + window_; });
        --idle_;
        if (stop_ || next_ == members_.size()) {
          return;
        }
        k = next_++;
      }
      stageMember(k, copier, folder);
    }
  }

  // Stages member k, taken from the queue by the caller, into `folder` (or the tree) and
  // fills its slot.
  void stageMember(size_t k, MemberCopier& copier, const std::string& folder) {
    if (!tree_.empty()) {
      std::string path = JoinPath({tree_, members_[k].tree});
      FileStamp stamp;
      Result err = stage(copier, members_[k], path, false, stamp);
      if (err) {
        path.clear();
      }
      fill(k, std::move(err), std::move(path), UniqueFd(), false, stamp);
      return;
    }
    // A member may go in place early once the committer knows its folder. A named staged
    // copy of it is made beside its destination, so that the rename stays within one
    // folder.
    std::string dest;
    bool beside = false;
    if (members_[k].early != nullptr) {
      dest = JoinPath({target_, members_[k].early});
      std::lock_guard lock(mutex_);
      beside = folders_.contains(DirName(dest));
    }
    UniqueFd fd;
    if (unnamed_.load(std::memory_order_relaxed)) {
      fd = OpenUnnamedFile(folder);
      if (!fd.Valid()) {
        // The file system has no unnamed files: named copies from here on.
        unnamed_.store(false, std::memory_order_relaxed);
      }
    }
    std::string path;
    FileStamp stamp;
    Result err;
    bool placed = false;
    if (fd.Valid()) {
      err = stageUnnamed(copier, members_[k], fd, stamp);
      if (err) {
        (void)fd.Close();
      } else if (beside && LinkUnnamedFile(fd.Get(), dest) == 0) {
        // Linked in before it is closed: a failed close takes the name away again.
        if (Result closed = fd.Close()) {
          (void)RemoveFileIfPresent(dest);
          err = Error{"write: " + closed->message};
        } else {
          placed = true;
          path = std::move(dest);
        }
      }
    } else {
      // "m" keeps the name apart from the workers' folders, which the committer's copies share
      // the private folder with.
      path = beside ? TempSiblingTemplate(dest, "") : fmt::format("{}/m{}", folder, k);
      err = stage(copier, members_[k], path, beside, stamp);
      if (err) {
        path.clear();
      }
      if (!err && beside && RenameNoReplace(path, dest) == 0) {
        placed = true;
        path = std::move(dest);
      }
    }
    fill(k, std::move(err), std::move(path), std::move(fd), placed, stamp);
  }

  // Hands member k's result to the committer.
  void fill(size_t k, Result err, std::string path, UniqueFd fd, bool placed, FileStamp stamp) {
    bool wake = false;
    uint64_t staged = 0;
    {
      std::lock_guard lock(mutex_);
      Slot& slot = slots_[k % window_];
      slot.done = true;
      slot.error = std::move(err);
      slot.path = std::move(path);
      slot.fd = std::move(fd);
      slot.placed = placed;
      slot.stamp = stamp;
      wake = awaited_ == k;
      staged = ++staged_;
    }
    if (wake) {
      ready_.notify_one();
    }
    if (onStaged_) {
      onStaged_(staged);
    }
  }

  // Writes the member to the unnamed file `fd` with its mode, which stays open.
  [[nodiscard]] Result stageUnnamed(MemberCopier& copier,
                                    const StagedMember& member,
                                    const UniqueFd& fd,
                                    FileStamp& stamp) {
    if (Result err = copier.Open(member.index)) {
      return err;
    }
    ContentHasher hasher;
    if (Result err = copier.CopyTo(
            [&](std::string_view data) -> Result {
              if (stopToken_.Stopped()) {
                return Error{"interrupted"};
              }
              hasher.Update(data);
              return writeAll(fd.Get(), data);
            },
            &stopCopies_)) {
      return err;
    }
    if (const int code = SetOpenFileMode(fd.Get(), member.mode); code != 0) {
      return Error{fmt::format("chmod: {}", std::strerror(code))};
    }
    fillStamp(fd.Get(), hasher, stamp);
    return std::nullopt;
  }

  static void fillStamp(int fd, const ContentHasher& hasher, FileStamp& stamp) {
    if (const std::optional<FileStamp> open = OpenFileStamp(fd)) {
      stamp.size = open->size;
      stamp.mtimeNs = open->mtimeNs;
    }
    stamp.hash = hasher.Digest();
  }

  // Writes the member to `path`, or to a new file made from the template `path` when
  // `templated`, which then holds its name.
  [[nodiscard]] Result stage(MemberCopier& copier,
                             const StagedMember& member,
                             std::string& path,
                             bool templated,
                             FileStamp& stamp) {
    if (Result err = copier.Open(member.index)) {
      return err;
    }
    UniqueFd fd = CreateNewFile(path, templated ? NewName::Template : NewName::Exact);
    if (!fd.Valid()) {
      return Error{errnoCause("create", path)};
    }
    ContentHasher hasher;
    Result err = copier.CopyTo(
        [&](std::string_view data) -> Result {
          if (stopToken_.Stopped()) {
            return Error{"interrupted"};
          }
          hasher.Update(data);
          return writeAll(fd.Get(), data);
        },
        &stopCopies_);
    if (const int code = err ? 0 : SetOpenFileMode(fd.Get(), member.mode); code != 0) {
      err = Error{fmt::format("chmod {}: {}", path, std::strerror(code))};
    }
    if (!err) {
      fillStamp(fd.Get(), hasher, stamp);
    }
    if (!err) {
      if (Result closed = fd.Close()) {
        err = Error{"write: " + closed->message};
      }
    }
    if (err) {
      (void)fd.Close();
      (void)RemoveFileIfPresent(path);
    }
    return err;
  }

  SharedArchive& archive_;
  const std::string target_;
  const std::string folder_;
  const std::vector<StagedMember> members_;
  const std::string tree_;  // the staged tree's root, when staged as one
  const size_t window_;
  const bool fastInflate_;
  const StopToken stopToken_;  // a stopped run's members fail at their next chunk
  const std::function<void(uint64_t staged)> onStaged_;
  uint64_t staged_ = 0;  // members staged so far, failed ones included
  std::mutex mutex_;
  std::condition_variable ready_;  // the member the committer awaits is staged
  std::condition_variable room_;   // the committer took a member, or the run stops
  std::vector<Slot> slots_;        // member k's result lives in slot k % window_
  size_t next_ = 0;                // the next member a worker takes
  size_t taken_ = 0;               // members handed to the committer
  size_t awaited_ = SIZE_MAX;      // the member the committer waits for
  size_t idle_ = 0;                // workers waiting for room
  bool stop_ = false;
  std::unordered_set<std::string> folders_;  // real folders the committer made or checked
  std::atomic<bool> stopCopies_{false};
  std::atomic<bool> unnamed_{true};  // staged copies may be files with no name
  size_t workers_ = 0;               // tasks on the pool, each with a folder of its own
  TaskGate gate_;                    // the workers' tasks; closed before anything goes
};

// One run of unzip over an open archive.
class Extraction {
 public:
  // Reads the archive through libzip's `zip`, or else through `directory`.
  Extraction(zip_t* zip,
             const ZipDirectory* directory,
             const std::string& archive,
             const std::string& target,
             const UnzipOptions& options)
      : zip_(zip),
        archive_(archive),
        target_(CleanPath(target)),
        options_(options),
        shared_{.zip = zip, .directory = directory, .arriving = options.arriving},
        copier_(shared_, options.fastInflate) {}

  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  // Folders whose own bits would keep their members out get those bits on every way out.
  ~Extraction() {
    for (auto it = lateModes_.rbegin(); it != lateModes_.rend(); ++it) {
      PathInfo info;
      if (StatPath(it->first, Links::Refuse, info) == 0 && info.kind == PathKind::Folder) {
        (void)SetMode(it->first, it->second);
      }
    }
  }

  [[nodiscard]] Result Run() {
    std::optional<std::string> real = RealPath(target_);
    if (!real) {
      return Error{fmt::format("unzip {} into {}: {}", archive_, target_, std::strerror(errno))};
    }
    realTarget_ = std::move(*real);

    const ZipDirectory* const directory = shared_.directory;
    const zip_int64_t count = directory != nullptr ? static_cast<zip_int64_t>(directory->Size())
                                                   : zip_get_num_entries(zip_, 0);
    std::vector<StagedMember> files;
    uint64_t declared = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
      const auto index = static_cast<zip_uint64_t>(i);
      const char* name = nullptr;
      zip_uint8_t madeBy = 0;
      zip_uint32_t attributes = 0;
      std::optional<uint64_t> size;
      if (directory != nullptr) {
        const ZipDirectoryEntry& entry = directory->Entry(index);
        name = directory->Name(index);
        madeBy = entry.madeBy;
        attributes = entry.attributes;
        size = entry.size;
      } else {
        // A member libzip cannot name fails in its turn below, and nothing after it matters.
        name = zip_get_name(zip_, index, 0);
        if (name == nullptr
            || zip_file_get_external_attributes(zip_, index, 0, &madeBy, &attributes) != 0) {
          break;
        }
      }
      entries_.push_back({name, madeBy, attributes});
      const MemberKind kind = memberKind(name, madeBy, attributes);
      if (kind.folder) {
        continue;
      }
      const FileMode mode = kind.permissions == 0 ? kFileModeWhenNone : kind.permissions;
      files.push_back({index, static_cast<FileMode>(mode & ~ProcessUmask() & 0777)});
      zip_stat_t st;
      if (directory == nullptr && zip_stat_index(zip_, index, 0, &st) == 0
          && (st.valid & ZIP_STAT_SIZE) != 0) {
        size = st.size;
      }
      if (size) {
        declared = *size > UINT64_MAX - declared ? UINT64_MAX : declared + *size;
      }
    }
    if (Result err = checkOverlaps()) {
      return err;
    }
    if (Result err = checkRoom(declared)) {
      return err;
    }

    unsigned threads = options_.threads;
    if (threads == 0) {
      threads = std::min(ThreadPool::Shared().Threads(), kMaxThreads);
      // Threads that wait for an archive's bytes hold their place in the pool meanwhile: two
      // are left to the caller and the other downloads' completions.
      if (options_.arriving != nullptr) {
        threads = std::min(threads, std::max(ThreadPool::Shared().Threads(), 3U) - 2);
      }
    }
    threads = static_cast<unsigned>(std::min<size_t>(threads, files.size()));
    std::optional<Stager> stager;
    if (threads > 1) {
      // Where the folder cannot be made, the members are inflated one after another.
      std::string folder = TempSiblingTemplate(JoinPath({target_, "unzip"}), "");
      const bool plain = plainTarget();
      if (MakeTempFolder(folder)) {
        // An archive that awaits its approval or its bytes stages as a tree where it can, and
        // lands once it is whole; a member that lands through the caller's hook lands in
        // order, from here, otherwise.
        std::string tree;
        if ((options_.approve || shared_.arriving != nullptr) && plain
            && entries_.size() == static_cast<size_t>(count) && treeFits()) {
          tree = JoinPath({folder, "t"});
          if (MakeFolder(tree, 0700) != 0 || makeTreeFolders(tree, files)) {
            (void)RemoveTree(tree);
            tree.clear();
            treeLate_.clear();
          }
        }
        treeRoot_ = tree;
        early_ = tree.empty() && plain && !options_.landing;
        if (early_) {
          markEarly(files);
        }
        // Staging that could not go ahead of the approval would only hold its threads while
        // the archive arrives.
        if (tree.empty() && options_.approve && shared_.arriving != nullptr
            && !shared_.arriving->WaitFor(0, shared_.arriving->Total())) {
          (void)RemoveEmptyFolder(folder);
          return Error{fmt::format("unzip {}: {}", archive_, arrivalError().message)};
        }
        std::function<void(uint64_t)> onStaged;
        if (options_.onStaged) {
          const auto total = static_cast<uint64_t>(count);
          onStaged = [this, total](uint64_t staged) {
            options_.onStaged(std::min(staged, total - 1), total);
          };
        }
        stager.emplace(shared_, target_, std::move(folder), std::move(files), threads,
                       options_.fastInflate, options_.stop, std::move(onStaged), tree);
        stager_ = &*stager;
      }
    }

    // The workers stage their first members while the caller's approval waits; none goes in
    // place before the target is known to them.
    if (options_.approve) {
      if (Result err = options_.approve()) {
        return err;
      }
    }
    if (stager_ != nullptr && early_) {
      stager_->AddFolder(target_);
    }
    if (!treeRoot_.empty()) {
      lateModes_.insert(lateModes_.end(), treeLate_.begin(), treeLate_.end());
      return commitTree(static_cast<size_t>(count));
    }

    for (zip_int64_t i = 0; i < count; ++i) {
      if (options_.stop.Stopped()) {
        return Error{fmt::format("unzip {}: interrupted", archive_)};
      }
      if (Result err = member(static_cast<zip_uint64_t>(i))) {
        return err;
      }
      if (options_.onMember) {
        options_.onMember(static_cast<uint64_t>(i) + 1, static_cast<uint64_t>(count));
      }
    }
    return std::nullopt;
  }

 private:
  // Refuses, before anything is written, an archive two of whose members share bytes: many
  // entries over one member's data make it unpack to many times what the ratio rule sees. An
  // archive libzip reads whose directory is not read here is not checked.
  [[nodiscard]] Result checkOverlaps() const {
    std::optional<ZipDirectory> own;
    const ZipDirectory* directory = shared_.directory;
    if (directory == nullptr) {
      own = ZipDirectory::Read(archive_, ZipEntries::Any);
      directory = own ? &*own : nullptr;
    }
    if (directory == nullptr) {
      return std::nullopt;
    }
    if (const std::optional<std::pair<size_t, size_t>> pair = directory->Overlapping()) {
      return Error{fmt::format("unzip {}: members \"{}\" and \"{}\" overlap in the archive",
                               archive_, directory->Name(pair->first),
                               directory->Name(pair->second))};
    }
    return std::nullopt;
  }

  // Refuses, before anything is written, an archive whose declared sizes do not fit the free
  // space of the target's file system or have the shape of a zip bomb.
  [[nodiscard]] Result checkRoom(uint64_t declared) const {
    PathInfo archive;
    const bool sized = StatPath(archive_, Links::Follow, archive) == 0;
    if (options_.arriving != nullptr) {
      archive.size = options_.arriving->Total();
    }
    if (sized && declared > kBombFloor && archive.size <= UINT64_MAX / kBombRatio
        && declared > kBombRatio * archive.size) {
      return Error{fmt::format(
          "unzip {}: its members declare {} unpacked, more than {} times the archive's own {}",
          archive_, sizeText(declared), kBombRatio, sizeText(archive.size))};
    }

    if (const std::optional<uint64_t> free = FreeSpace(target_)) {
      if (declared > *free) {
        return Error{fmt::format("unzip {}: needs {} ({} bytes) but {} has only {} ({} bytes) free",
                                 archive_, sizeText(declared), declared, target_, sizeText(*free),
                                 *free)};
      }
    }
    return std::nullopt;
  }

  void rememberFolder(const std::string& path) {
    folders_.insert(path);
    if (stager_ != nullptr && early_) {
      stager_->AddFolder(path);
    }
  }

  // True when the target holds nothing but plain files, so that no path in it can lead
  // to another through a link while members are unpacked: they never make links.
  bool plainTarget() const { return HoldsOnlyFiles(target_); }

  // Where the part below the target starts in a destination (a clean path beneath "." has
  // no "./" in front).
  size_t below() const { return target_ == "." ? 0 : target_ == "/" ? 1 : target_.size() + 1; }

  // A destination as the tree's paths are compared: with ASCII letters in one case where the
  // system names files in any case.
  static std::string treeKey(std::string path) {
    if (kWindowsNameRules) {
      std::transform(path.begin(), path.end(), path.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      });
    }
    return path;
  }

  // Whether the archive may be staged as a tree and go in place a top folder at a time: every
  // member lands inside the target at a name of its own (no file member repeated, beneath
  // another file or at a folder member's name, none reserved or refused), and none of its top
  // names is in the target yet, so nothing there is replaced or passed through.
  bool treeFits() const {
    const size_t start = below();
    std::unordered_map<size_t, unsigned> uses = destinationUses();
    std::unordered_set<std::string> tops;
    for (const Entry& entry : entries_) {
      const std::string dest = JoinPath({target_, entry.name});
      if (dest == target_ || !IsWithin(target_, dest)
          || IsBeneathNamed(target_, dest, options_.reserved)) {
        return false;
      }
      if (kWindowsNameRules && WindowsPathError(entry.name)) {
        return false;
      }
      if (!memberKind(entry.name, entry.madeBy, entry.attributes).folder
          && uses[std::hash<std::string_view>()(treeKey(dest))] != 1) {
        return false;
      }
      tops.insert(dest.substr(0, dest.find(kSeparator, start)));
    }
    for (const std::string& top : tops) {
      PathInfo info;
      if (StatPath(top, Links::Refuse, info) != ENOENT) {
        return false;
      }
    }
    return true;
  }

  // Makes the tree's folders below `root` in central-directory order as the members would
  // make them in the target (a folder member with its own bits, open to its owner until the
  // end; the folders above a member as parents), and gives each file member its place in the
  // tree; the top names in order go to treeTops_. An error when a folder cannot be made.
  [[nodiscard]] Result makeTreeFolders(const std::string& root, std::vector<StagedMember>& files) {
    const size_t start = below();
    std::unordered_set<std::string> made;
    std::unordered_set<std::string> tops;
    treeTops_.clear();
    size_t file = 0;
    for (const Entry& entry : entries_) {
      const MemberKind kind = memberKind(entry.name, entry.madeBy, entry.attributes);
      const std::string dest = JoinPath({target_, entry.name});
      const std::string rel = dest.substr(start);
      // Top names that differ in case alone are one folder where names are compared so.
      if (const std::string top = rel.substr(0, rel.find(kSeparator));
          tops.insert(treeKey(top)).second) {
        treeTops_.push_back(top);
      }
      std::vector<std::string> chain = pathsBelow(target_, dest);
      if (!kind.folder) {
        chain.pop_back();
        files[file++].tree = entry.name;
      }
      for (size_t i = 0; i < chain.size(); ++i) {
        if (!made.insert(treeKey(chain[i])).second) {
          continue;
        }
        FileMode mode = kParentMode;
        if (kind.folder && i + 1 == chain.size()) {
          const FileMode permissions =
              kind.permissions == 0 ? kFolderModeWhenNone : kind.permissions;
          const bool late = (permissions & 0700) != 0700;
          mode = late ? permissions | 0700 : permissions;
          if (late) {
            treeLate_.emplace_back(chain[i], permissions & ~ProcessUmask() & 0777);
          }
        }
        const std::string staged = JoinPath({root, std::string_view(chain[i]).substr(start)});
        if (const int code = MakeFolder(staged, mode); code != 0) {
          return Error{fmt::format("create folder {}: {}", staged, std::strerror(code))};
        }
      }
    }
    return std::nullopt;
  }

  // Hears every member of the tree in order and puts the tree in place a top folder at a
  // time. A member that failed to stage or whose landing refused it ends the extraction with
  // its error, the members before it moved in one by one; so does a stop. Each member is
  // counted once it is in place.
  [[nodiscard]] Result commitTree(size_t count) {
    const auto counted = [&](size_t end) {
      for (size_t j = 0; options_.onMember && j < end; ++j) {
        options_.onMember(j + 1, count);
      }
    };
    for (size_t i = 0; i < count; ++i) {
      const Entry& entry = entries_[i];
      if (options_.stop.Stopped()) {
        if (Result err = landStaged(i)) {
          return err;
        }
        counted(i);
        return Error{fmt::format("unzip {}: interrupted", archive_)};
      }
      if (!memberKind(entry.name, entry.madeBy, entry.attributes).folder) {
        std::string staged;
        UniqueFd fd;
        bool placed = false;
        FileStamp stamp;
        Result failed = stager_->Take(i, copier_, staged, fd, placed, &stamp);
        if (!failed && options_.landing) {
          failed = options_.landing(JoinPath({target_, entry.name}), stamp, false);
        }
        if (failed) {
          if (Result err = landStaged(i)) {
            return err;
          }
          counted(i);
          return memberError(entry.name, failed->message);
        }
      }
    }
    for (const std::string& top : treeTops_) {
      // Something else took the name meanwhile: its members go in one by one.
      if (RenameNoReplace(JoinPath({treeRoot_, top}), JoinPath({target_, top})) != 0) {
        if (Result err = landStaged(count, top)) {
          return err;
        }
      }
    }
    counted(count);
    return std::nullopt;
  }

  // Moves the tree's members before `end` (those below the top name `top`, when given) into
  // the target one by one, in order, as the members are committed without a tree.
  [[nodiscard]] Result landStaged(size_t end, std::string_view top = {}) {
    const size_t start = below();
    for (size_t j = 0; j < end; ++j) {
      const Entry& entry = entries_[j];
      const std::string dest = JoinPath({target_, entry.name});
      const std::string rel = dest.substr(start);
      if (!top.empty()
          && treeKey(rel.substr(0, rel.find(kSeparator))) != treeKey(std::string(top))) {
        continue;
      }
      const MemberKind kind = memberKind(entry.name, entry.madeBy, entry.attributes);
      if (kind.folder) {
        if (Result err = folder(entry.name, dest, kind.permissions)) {
          return err;
        }
        continue;
      }
      if (Result err = parents(entry.name, dest)) {
        return err;
      }
      const std::string staged = JoinPath({treeRoot_, rel});
      if (RenameNoReplace(staged, dest) == 0) {
        continue;
      }
      PathInfo info;
      const bool found = StatPath(dest, Links::Refuse, info) == 0;
      if (found && info.kind == PathKind::Link) {
        if (Result err = checkLink(entry.name, dest)) {
          return err;
        }
      }
      if (Result err = moveStaged(staged, dest, found ? &info : nullptr)) {
        return memberError(entry.name, err->message);
      }
    }
    return std::nullopt;
  }

  // How many members name each destination or lie beneath it, by the hash of the destination
  // as treeKey gives it: a member counts once at its own and twice at every folder above it,
  // up to the target, so a file member whose count is 1 is the only one there. A collision
  // only counts more.
  std::unordered_map<size_t, unsigned> destinationUses() const {
    std::unordered_map<size_t, unsigned> uses;
    const std::hash<std::string_view> hash;
    const size_t start = below();
    for (const Entry& entry : entries_) {
      const std::string key = treeKey(JoinPath({target_, entry.name}));
      uses[hash(key)] += 1;
      for (size_t slash = key.find(kSeparator, start); slash != std::string::npos;
           slash = key.find(kSeparator, slash + 1)) {
        uses[hash(std::string_view(key).substr(0, slash))] += 2;
      }
    }
    return uses;
  }

  // Marks the file members whose destination no other member names, nor lies beneath, as
  // ones their workers may put in place.
  void markEarly(std::vector<StagedMember>& files) const {
    std::unordered_map<size_t, unsigned> uses = destinationUses();
    for (StagedMember& member : files) {
      const char* name = entries_[member.index].name;
      const std::string dest = JoinPath({target_, name});
      if (dest != target_ && IsWithin(target_, dest)
          && uses[std::hash<std::string_view>()(treeKey(dest))] == 1
          && !IsBeneathNamed(target_, dest, options_.reserved)) {
        member.early = name;
      }
    }
  }

  Error memberError(std::string_view name, std::string_view cause) const {
    return Error{fmt::format("unzip {}: member \"{}\": {}", archive_, name, cause)};
  }

  [[nodiscard]] Result member(zip_uint64_t index) {
    std::string name;
    zip_uint8_t madeBy = 0;
    zip_uint32_t attributes = 0;
    if (index < entries_.size()) {
      name = entries_[index].name;
      madeBy = entries_[index].madeBy;
      attributes = entries_[index].attributes;
    } else {
      std::lock_guard lock(shared_.mutex);
      const char* rawName = zip_get_name(zip_, index, 0);
      if (rawName == nullptr) {
        return Error{fmt::format("unzip {}: member {}: {}", archive_, index,
                                 zip_error_strerror(zip_get_error(zip_)))};
      }
      name = rawName;
      if (zip_file_get_external_attributes(zip_, index, 0, &madeBy, &attributes) != 0) {
        return memberError(name, zip_error_strerror(zip_get_error(zip_)));
      }
    }
    const MemberKind kind = memberKind(name, madeBy, attributes);

    const std::string dest = JoinPath({target_, name});
    if (!IsWithin(target_, dest)) {
      return memberError(name, fmt::format("{} lies outside {}", dest, target_));
    }
    if (IsBeneathNamed(target_, dest, options_.reserved)) {
      return memberError(name, "the name is reserved for Corvane's own files");
    }
    if (kWindowsNameRules) {
      if (std::optional<std::string> why = WindowsPathError(name)) {
        return memberError(name, *why);
      }
    }
    if (kind.folder) {
      return folder(name, dest, kind.permissions);
    }
    return file(index, name, dest, kind.permissions);
  }

  // Lets a symbolic link on the way to a destination stand only if it leads to a place
  // inside the target.
  [[nodiscard]] Result checkLink(std::string_view name, const std::string& path) const {
    const std::optional<std::string> real = RealPath(path);
    if (!real || !IsWithin(realTarget_, *real)) {
      return memberError(
          name, fmt::format("{} is a symbolic link that does not lead inside {}", path, target_));
    }
    return std::nullopt;
  }

  // A folder member is made with its parents; a folder that cannot be made is passed over.
  [[nodiscard]] Result folder(std::string_view name,
                              const std::string& dest,
                              FileMode permissions) {
    if (permissions == 0) {
      permissions = kFolderModeWhenNone;
    }
    const std::vector<std::string> chain = pathsBelow(target_, dest);
    for (size_t i = 0; i < chain.size(); ++i) {
      const std::string& path = chain[i];
      const bool last = i + 1 == chain.size();
      if (folders_.contains(path)) {
        continue;
      }

      PathInfo info;
      const int code = StatPath(path, Links::Refuse, info);
      if (code == 0) {
        if (info.kind == PathKind::Link) {
          if (Result err = checkLink(name, path)) {
            return err;
          }
          continue;
        }
        if (info.kind == PathKind::Folder) {
          rememberFolder(path);
          continue;
        }
        return std::nullopt;
      }
      if (code != ENOENT) {
        return std::nullopt;
      }
      if (!last) {
        if (MakeFolder(path, kParentMode) != 0) {
          return std::nullopt;
        }
        rememberFolder(path);
        made_.insert(path);
        continue;
      }
      // Made open to its owner for the members that follow; its own bits come at the end.
      const bool late = (permissions & 0700) != 0700;
      if (MakeFolder(path, late ? permissions | 0700 : permissions) == 0) {
        rememberFolder(path);
        made_.insert(path);
        if (late) {
          lateModes_.emplace_back(path, permissions & ~ProcessUmask() & 0777);
        }
      }
    }
    return std::nullopt;
  }

  // Makes the missing folders above a file member; an error when one cannot be made.
  [[nodiscard]] Result parents(std::string_view name, const std::string& dest) {
    std::vector<std::string> chain = pathsBelow(target_, dest);
    chain.pop_back();
    for (const std::string& path : chain) {
      if (folders_.contains(path)) {
        continue;
      }

      PathInfo info;
      int code = StatPath(path, Links::Refuse, info);
      if (code == 0) {
        if (info.kind == PathKind::Link) {
          if (Result err = checkLink(name, path)) {
            return err;
          }
          continue;
        }
        if (info.kind == PathKind::Folder) {
          rememberFolder(path);
          continue;
        }
        return memberError(name, fmt::format("{} is not a folder", path));
      }
      if (code != ENOENT) {
        return memberError(name, fmt::format("create folder {}: {}", path, std::strerror(code)));
      }
      if (code = MakeFolder(path, kParentMode); code != 0) {
        return memberError(name, fmt::format("create folder {}: {}", path, std::strerror(code)));
      }
      rememberFolder(path);
      made_.insert(path);
    }
    return std::nullopt;
  }

  // The member's bytes go to a temporary file that replaces the destination once they are
  // all there and their checksum matched, so a failed member leaves the old file as it was.
  [[nodiscard]] Result file(zip_uint64_t index,
                            std::string_view name,
                            const std::string& dest,
                            FileMode mode) {
    if (dest == target_) {
      return memberError(name, "a file cannot take the place of the target folder");
    }
    if (Result err = parents(name, dest)) {
      return err;
    }

    if (stager_ != nullptr) {
      return place(index, name, dest);
    }

    if (PathInfo info; StatPath(dest, Links::Refuse, info) == 0 && info.kind == PathKind::Link) {
      if (Result err = checkLink(name, dest)) {
        return err;
      }
    }
    if (Result err = copier_.Open(index)) {
      return memberError(name, err->message);
    }
    AtomicFile out;
    if (Result err = out.Open(dest, mode == 0 ? kFileModeWhenNone : mode, LinkPolicy::Replace,
                              TempFile::Unnamed)) {
      return memberError(name, err->message);
    }
    if (Result err = copier_.CopyTo([&](std::string_view data) {
          return options_.stop.Stopped() ? Error{"interrupted"} : out.Write(data);
        })) {
      return memberError(name, err->message);
    }
    AtomicFile::BeforeRename before;
    if (options_.landing) {
      before = [&](const FileStamp& stamp) {
        return options_.landing(dest, stamp, out.Replacing());
      };
    }
    if (Result err = out.Commit(Durability::Cached, before)) {
      return memberError(name, err->message);
    }
    return std::nullopt;
  }

  // Renames the member's staged copy onto its destination, with the mode and owner an
  // AtomicFile would give it there now: a file it replaces keeps its mode and owner.
  [[nodiscard]] Result place(zip_uint64_t index, std::string_view name, const std::string& dest) {
    std::string staged;
    UniqueFd fd;
    bool placed = false;
    FileStamp stamp;
    Result failed = stager_->Take(index, copier_, staged, fd, placed, &stamp);
    if (placed) {
      return std::nullopt;
    }
    if (!failed && options_.landing) {
      // In a folder this extraction made, only an earlier member of the same name can have
      // put a file (names that differ in case alone may meet on Windows: it always looks).
      bool replacing = false;
      const size_t key = std::hash<std::string_view>()(dest);
      if (kWindowsNameRules || !made_.contains(DirName(dest)) || !landed_.insert(key).second) {
        PathInfo there;
        replacing = StatPath(dest, Links::Follow, there) == 0 && there.kind == PathKind::File;
      }
      if (Result err = options_.landing(dest, stamp, replacing)) {
        if (!fd.Valid()) {
          (void)RemoveFileIfPresent(staged);
        }
        return memberError(name, err->message);
      }
    }
    if (!failed && fd.Valid()) {
      // An unnamed copy is linked in before it is closed, never over anything; a failed
      // close takes the name away again.
      if (LinkUnnamedFile(fd.Get(), dest) == 0) {
        if (Result closed = fd.Close()) {
          (void)RemoveFileIfPresent(dest);
          return memberError(name, "write: " + closed->message);
        }
        return std::nullopt;
      }
      // Something is there already (or the link cannot be made there): the copy gets a name
      // and goes on as a named one.
      if (const int err = stager_->Name(index, fd.Get(), staged); err != 0) {
        return memberError(name, fmt::format("create {}: {}", dest, std::strerror(err)));
      }
      if (Result closed = fd.Close()) {
        (void)RemoveFileIfPresent(staged);
        return memberError(name, "write: " + closed->message);
      }
    }
    // Most destinations are new: a rename that refuses to replace anything settles those in
    // one step, and the checks below are for the others.
    if (!failed && RenameNoReplace(staged, dest) == 0) {
      return std::nullopt;
    }

    PathInfo info;
    const bool found = StatPath(dest, Links::Refuse, info) == 0;
    // The same refusal, and before a member's own failure, as when it is written in turn.
    if (found && info.kind == PathKind::Link) {
      if (Result err = checkLink(name, dest)) {
        if (!failed) {
          (void)RemoveFileIfPresent(staged);
        }
        return err;
      }
    }
    if (failed) {
      return memberError(name, failed->message);
    }
    if (Result err = moveStaged(staged, dest, found ? &info : nullptr)) {
      (void)RemoveFileIfPresent(staged);
      return memberError(name, err->message);
    }
    return std::nullopt;
  }

  // Moves the staged copy onto `dest`; `found` describes the destination, its link not
  // followed, or is null when nothing is there.
  [[nodiscard]] static Result moveStaged(const std::string& staged,
                                         const std::string& dest,
                                         const PathInfo* found) {
    PathInfo info;
    bool replacing = false;
    if (found != nullptr) {
      if (found->kind == PathKind::Link) {
        replacing = StatPath(dest, Links::Follow, info) == 0 && info.kind == PathKind::File;
      } else {
        info = *found;
        replacing = info.kind == PathKind::File;
      }
    }
    if (replacing) {
      KeepOwner(staged, info);
      if (Result err = SetMode(staged, info.mode)) {
        return Error{fmt::format("chmod {}: {}", dest, err->message)};
      }
    }
    // A file system mounted inside the target gets the bytes copied over.
    return MoveOnto(staged, dest);
  }

  zip_t* zip_;
  const std::string& archive_;
  std::string target_;
  std::string realTarget_;
  const UnzipOptions& options_;
  SharedArchive shared_;

  // What the central directory says of each member, read before the workers start, so the
  // committer need not wait for the lock. The names are libzip's or the directory's, valid
  // while the archive is open.
  struct Entry {
    const char* name;
    zip_uint8_t madeBy;
    zip_uint32_t attributes;
  };

  std::vector<Entry> entries_;
  MemberCopier copier_;       // one member at a time, on the caller's thread
  Stager* stager_ = nullptr;  // when members are inflated by several threads
  std::vector<std::pair<std::string, FileMode>> lateModes_;  // deepest last
  // Paths seen to be real folders (not links) in this run. A folder stays one: nothing here
  // removes a folder, and a file renamed onto a folder fails. A path below a link may go
  // when a file replaces the link, but the chains are walked from the top, and the link,
  // never cached, stops the walk first.
  std::unordered_set<std::string> folders_;
  // Of those, the folders this run made, empty then; and the destinations in them that
  // members have landed at, by hash (a collision only costs a look at the file system).
  std::unordered_set<std::string> made_;
  std::unordered_set<size_t> landed_;
  bool early_ = false;  // workers may put members in place; see Stager
  // When the archive is staged as a tree: its root, its top names in order, and the bits its
  // folders get at the end, by their paths in the target.
  std::string treeRoot_;
  std::vector<std::string> treeTops_;
  std::vector<std::pair<std::string, FileMode>> treeLate_;
};

}  // namespace

Result unzip(const std::string& archive, const std::string& target) {
  return unzip(archive, target, UnzipOptions{});
}

Result unzip(const std::string& archive, const std::string& target, const UnzipOptions& options) {
  // libzip keeps hundreds of bytes for each member; an archive this reader takes costs a few
  // dozen. libzip reads the others, and every member when its own stream is asked for.
  if (options.fastInflate) {
    if (const std::optional<ZipDirectory> directory =
            ZipDirectory::Read(archive, ZipEntries::Plain, options.arriving)) {
      Extraction extraction(nullptr, &*directory, archive, target, options);
      return extraction.Run();
    }
  }
  // libzip reads the file as it stands: it waits for all of it.
  UnzipOptions whole = options;
  if (whole.arriving != nullptr) {
    if (!whole.arriving->WaitFor(0, whole.arriving->Total())) {
      return Error{fmt::format("unzip {}: {}", archive, arrivalError().message)};
    }
    whole.arriving = nullptr;
  }
  int code = 0;
  ZipReader zip(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!zip) {
    return Error{fmt::format("unzip {}: {}", archive, zipOpenError(code))};
  }
  Extraction extraction(zip.get(), nullptr, archive, target, whole);
  return extraction.Run();
}

}  // namespace corvane
