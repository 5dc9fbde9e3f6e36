#include "app/archive.h"

#include "app/fs.h"
#include "app/pool.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace corvane {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::BuildZip;
using testing_support::Exists;
using testing_support::ListTree;
using testing_support::Mode;
using testing_support::PatchZipEntries;
using testing_support::ReadFile;
using testing_support::ShownFileMode;
using testing_support::TempDir;
using testing_support::UnixAttributes;
using testing_support::WriteFile;
using testing_support::ZipGet16;
using testing_support::ZipMember;
using testing_support::ZipPut32;

constexpr uint8_t kDos = 0, kUnix = 3, kNtfs = 11, kVfat = 14, kMac = 19, kOs2 = 6;
constexpr uint32_t kReadOnly = 0x01, kDirectory = 0x10, kArchive = 0x20;

unsigned lessUmask(unsigned mode) {
  return mode & ~ProcessUmask();
}

bool isDir(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

bool isRegular(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

// What Mode() shows for a folder made with the permission bits `mode`: `mode` itself on POSIX;
// Windows keeps none for a folder, which shows 0777.
unsigned shownFolderMode(unsigned mode) {
#ifdef _WIN32
  (void)mode;
  return 0777;
#else
  return mode;
#endif
}

// Each test runs with the default options, with one thread, and with several threads and
// libzip's stream for every member, so the paths give the same results.
struct Variant {
  const char* name;
  std::optional<UnzipOptions> options;  // none: the two-argument call
  bool named = false;                   // as on a file system without unnamed files
};

class Unzip : public testing::TestWithParam<Variant> {
 protected:
  static Result extract(const std::string& archive, const std::string& target) {
    const Variant& v = GetParam();
    const RefuseUnnamedFilesForTests refuse(v.named);
    return v.options ? unzip(archive, target, *v.options) : unzip(archive, target);
  }

  // The same with the variant's options as `adjust` changes them.
  static Result extract(const std::string& archive,
                        const std::string& target,
                        const std::function<void(UnzipOptions&)>& adjust) {
    const Variant& v = GetParam();
    UnzipOptions options = v.options.value_or(UnzipOptions{});
    adjust(options);
    RefuseUnnamedFilesForTests(v.named);
    Result err = unzip(archive, target, options);
    RefuseUnnamedFilesForTests(false);
    return err;
  }
};

INSTANTIATE_TEST_SUITE_P(
    Options,
    Unzip,
    testing::Values(Variant{"Default", std::nullopt},
                    Variant{"OneThread", UnzipOptions{.threads = 1}},
                    Variant{"FourThreadsStream", UnzipOptions{.threads = 4, .fastInflate = false}},
                    Variant{"FourThreadsNamed", UnzipOptions{.threads = 4}, true},
                    // Staged whole before it lands, as an archive that awaits its checks.
                    Variant{"FourThreadsApproved",
                            UnzipOptions{.threads = 4, .approve = [] { return Result(); }}}),
    [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// Rewrites the uncompressed size that the central directory declares for the members at
// `positions`, and in their local headers when `local`. The CRC stays that of the real bytes.
void declareSize(const std::string& path,
                 const std::vector<size_t>& positions,
                 uint32_t size,
                 bool local) {
  PatchZipEntries(path, [&](std::string& bytes, size_t i, size_t entry, size_t header) {
    if (std::find(positions.begin(), positions.end(), i) != positions.end()) {
      ZipPut32(bytes, entry + 24, size);
      if (local) {
        ZipPut32(bytes, header + 22, size);
      }
    }
  });
}

// Renames every member called `from` to `to`, a name of the same length, which makes
// repeated names that libzip will not write.
void renameMembers(const std::string& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  PatchZipEntries(path, [&](std::string& bytes, size_t, size_t entry, size_t header) {
    if (bytes.compare(entry + 46, from.size(), from) == 0
        && ZipGet16(bytes, entry + 28) == from.size()) {
      bytes.replace(entry + 46, to.size(), to);
      bytes.replace(header + 30, to.size(), to);
    }
  });
}

// Hidden files left in `root` (temporary or staged copies).
std::vector<std::string> leftovers(const std::string& root) {
  std::vector<std::string> out;
  for (const std::string& path : ListTree(root)) {
    if (path.find("/.") != std::string::npos || path.starts_with(".")) {
      out.push_back(path);
    }
  }
  return out;
}

// Bytes that deflate well but not to nothing.
std::string patterned(size_t size) {
  std::string data(size, 'p');
  for (size_t i = 0; i < size; i += 97) {
    data[i] = char('a' + i % 26);
  }
  return data;
}

// Bytes that do not compress.
std::string noise(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return data;
}

// A folder holding the target folder "out" and an archive "a.zip" of `members`.
struct Fixture {
  explicit Fixture(const std::vector<ZipMember>& members) {
    EXPECT_FALSE(MakeDirs(target, 0755));
    BuildZip(archive, members);
  }

  TempDir dir;
  std::string archive = dir / "a.zip";
  std::string target = dir / "out";
};

TEST_P(Unzip, AppliesTheStoredAttributes) {
  const struct {
    std::string name;
    uint8_t system;
    uint32_t attributes;
    bool folder;
    unsigned mode;  // before the umask
  } cases[] = {
      {"dos.txt", kDos, kArchive, false, 0666},
      {"dos-ro.txt", kDos, kReadOnly, false, 0444},
      {"dos-dir", kDos, kDirectory, true, 0777},
      {"dos-ro-dir", kDos, kDirectory | kReadOnly, true, 0555},
      {"dos-named-dir/", kDos, kReadOnly, true, 0555},
      {"ntfs-ro.txt", kNtfs, kReadOnly | kArchive, false, 0444},
      {"vfat-dir", kVfat, kDirectory, true, 0777},
      {"unix.sh", kUnix, UnixAttributes(0100750), false, 0750},
      {"unix-private", kUnix, UnixAttributes(0100600), false, 0600},
      {"unix-setuid", kUnix, UnixAttributes(0106755), false, 0755},
      {"unix-dir", kUnix, UnixAttributes(040710), true, 0710},
      {"unix-sticky-dir", kUnix, UnixAttributes(041777), true, 0777},
      {"unix-no-bits", kUnix, UnixAttributes(0100000), false, 0666},
      {"unix-no-mode", kUnix, 0, false, 0666},
      {"mac.txt", kMac, UnixAttributes(0100640), false, 0640},
      {"os2-attr-dir", kOs2, kDirectory, false, 0666},
      {"os2-named-dir/", kOs2, kDirectory, true, 0755},
  };

  std::vector<ZipMember> members;
  for (const auto& c : cases) {
    members.push_back(
        ZipMember(c.name, c.folder ? "" : "data of " + c.name).MadeOn(c.system, c.attributes));
  }
  // Written after its read-only folder was made.
  members.push_back(ZipMember("dos-ro-dir/inside.txt", "inside").MadeOn(kDos, 0));
  Fixture f(members);

  ASSERT_FALSE(extract(f.archive, f.target));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = f.target + "/" + c.name;
    if (c.folder) {
      EXPECT_TRUE(isDir(path));
    } else {
      EXPECT_TRUE(isRegular(path));
      EXPECT_EQ(ReadFile(path), "data of " + c.name);
    }
    EXPECT_EQ(Mode(path),
              c.folder ? shownFolderMode(lessUmask(c.mode)) : ShownFileMode(lessUmask(c.mode)));
  }
  EXPECT_EQ(ReadFile(f.target + "/dos-ro-dir/inside.txt"), "inside");
}

TEST_P(Unzip, SymbolicLinkMemberBecomesAPlainFile) {
  Fixture f({ZipMember("link", "../../etc/passwd").MadeOn(kUnix, UnixAttributes(0120777))});

  ASSERT_FALSE(extract(f.archive, f.target));
  EXPECT_TRUE(isRegular(f.target + "/link"));
  EXPECT_EQ(ReadFile(f.target + "/link"), "../../etc/passwd");
}

TEST_P(Unzip, CreatesMissingParentFolders) {
  Fixture f({
      ZipMember("a/b/c.txt", "c"),
      ZipMember("a/d.txt", "d"),
      ZipMember("e/", ""),
      ZipMember("e/f/g/", ""),
  });

  ASSERT_FALSE(extract(f.archive, f.target));
  EXPECT_THAT(ListTree(f.target),
              ElementsAre("a/", "a/b/", "a/b/c.txt", "a/d.txt", "e/", "e/f/", "e/f/g/"));
  EXPECT_EQ(ReadFile(f.target + "/a/b/c.txt"), "c");
  EXPECT_EQ(Mode(f.target + "/a/b"), shownFolderMode(lessUmask(0755)));
}

TEST_P(Unzip, RefusesMembersThatLeaveTheTarget) {
  for (std::string name : {"../x", "a/../../x", "../d/", "sub/../../../x"}) {
    SCOPED_TRACE(name);
    Fixture f({ZipMember("first.txt", "first"), ZipMember(name, "escaped"),
               ZipMember("after.txt", "after")});

    Result err = extract(f.archive, f.target);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message, HasSubstr("\"" + name + "\""));
    EXPECT_THAT(ListTree(f.dir.path()), ElementsAre("a.zip", "out/", "out/first.txt"));
  }

  // A leading "/" is only a separator: the member lands inside.
  Fixture f({ZipMember("/abs.txt", "abs")});
  ASSERT_FALSE(extract(f.archive, f.target));
  EXPECT_EQ(ReadFile(f.target + "/abs.txt"), "abs");
}

// Links are POSIX's here: wine makes none that the Windows calls see.
#ifndef _WIN32
TEST_P(Unzip, DoesNotFollowSymbolicLinksOutOfTheTarget) {
  TempDir outside;
  WriteFile(outside / "victim", "outside file");

  const struct {
    std::string member;
    std::string landsAt;  // empty: refused
  } cases[] = {
      {"away/x", ""},         // a parent folder that leads out
      {"away/", ""},          // a folder member that leads out
      {"away/new/y", ""},     // a folder to be made behind it
      {"victim", ""},         // a file that leads out
      {"inner/z", "real/z"},  // links that stay inside are fine
      {"alias", "alias"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    Fixture f({ZipMember(c.member, c.member.ends_with("/") ? "" : "from zip")});
    ASSERT_EQ(::symlink(outside.path().c_str(), (f.target + "/away").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "victim").c_str(), (f.target + "/victim").c_str()), 0);
    ASSERT_EQ(::mkdir((f.target + "/real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("real", (f.target + "/inner").c_str()), 0);
    WriteFile(f.target + "/real/file", "inside file");
    ASSERT_EQ(::symlink("real/file", (f.target + "/alias").c_str()), 0);

    Result err = extract(f.archive, f.target);
    if (c.landsAt.empty()) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err->message, HasSubstr("\"" + c.member + "\""));
      EXPECT_THAT(err->message, HasSubstr("symbolic link"));
    } else {
      ASSERT_FALSE(err) << err->message;
      EXPECT_EQ(ReadFile(f.target + "/" + c.landsAt), "from zip");
    }
    EXPECT_THAT(ListTree(outside.path()), ElementsAre("victim"));
    EXPECT_EQ(ReadFile(outside / "victim"), "outside file");
  }
}

#endif

TEST_P(Unzip, DamagedMemberFailsAndLeavesTheOldFile) {
  ZipMember badCrc("kept.txt", "stored bytes", ZIP_CM_STORE);
  badCrc.badCrc = true;
  ZipMember badDeflatedCrc("kept.txt", std::string(4000, 'y'), ZIP_CM_DEFLATE);
  badDeflatedCrc.badCrc = true;
  ZipMember badLargeCrc("kept.txt", patterned(5 << 20), ZIP_CM_DEFLATE);
  badLargeCrc.badCrc = true;
  ZipMember badData("kept.txt", std::string(4000, 'z'), ZIP_CM_DEFLATE);
  badData.badData = true;

  for (const ZipMember& member : {badCrc, badDeflatedCrc, badLargeCrc, badData}) {
    SCOPED_TRACE(member.method);
    Fixture f({ZipMember("good.txt", "good"), member});
    WriteFile(f.target + "/kept.txt", "old");

    Result err = extract(f.archive, f.target);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message, HasSubstr("member \"kept.txt\""));
    if (member.badCrc) {
      EXPECT_THAT(err->message, HasSubstr("CRC error"));
    }
    EXPECT_EQ(ReadFile(f.target + "/kept.txt"), "old");
    EXPECT_THAT(ListTree(f.target), ElementsAre("good.txt", "kept.txt"));
  }
}

TEST_P(Unzip, ReportsAnArchiveItCannotOpen) {
  TempDir dir;
  WriteFile(dir / "text.zip", "this is not a zip archive at all");

  Result err = extract(dir / "text.zip", dir.path());
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, HasSubstr(dir / "text.zip"));
  EXPECT_THAT(err->message, HasSubstr("Not a zip archive"));

  err = extract(dir / "missing.zip", dir.path());
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, HasSubstr("No such file"));
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("text.zip"));
}

TEST_P(Unzip, ExtractingTwiceOverwritesAndKeepsModes) {
  Fixture f({ZipMember("d/", ""), ZipMember("d/f.txt", "archived"),
             ZipMember("g.txt", "archived g", ZIP_CM_STORE)});
  ASSERT_FALSE(extract(f.archive, f.target));
  WriteFile(f.target + "/d/f.txt", "edited by hand, and longer than before");
  // Windows keeps no permission bits to keep.
#ifndef _WIN32
  ASSERT_EQ(::chmod((f.target + "/d/f.txt").c_str(), 0600), 0);
#endif

  ASSERT_FALSE(extract(f.archive, f.target));
  EXPECT_EQ(ReadFile(f.target + "/d/f.txt"), "archived");
#ifndef _WIN32
  EXPECT_EQ(Mode(f.target + "/d/f.txt"), 0600u);
#endif
  EXPECT_EQ(ReadFile(f.target + "/g.txt"), "archived g");
  EXPECT_THAT(ListTree(f.target), ElementsAre("d/", "d/f.txt", "g.txt"));
}

TEST_P(Unzip, UnpacksMembersOfEverySize) {
  // Small and large, stored and deflated, compressible and not, and empty.
  const std::vector<ZipMember> members = {
      ZipMember("empty-stored", "", ZIP_CM_STORE),
      ZipMember("empty-deflated", "", ZIP_CM_DEFLATE),
      ZipMember("small-stored", noise(3000), ZIP_CM_STORE),
      ZipMember("small-deflated", patterned(3000), ZIP_CM_DEFLATE),
      ZipMember("noise-deflated", noise(100000), ZIP_CM_DEFLATE),
      ZipMember("large-stored", noise(5 << 20), ZIP_CM_STORE),
      ZipMember("large-deflated", patterned(5 << 20), ZIP_CM_DEFLATE),
      ZipMember("large-noise-deflated", noise(3 << 20), ZIP_CM_DEFLATE),
  };
  Fixture f(members);

  ASSERT_FALSE(extract(f.archive, f.target));
  for (const ZipMember& m : members) {
    SCOPED_TRACE(m.name);
    EXPECT_TRUE(ReadFile(f.target + "/" + m.name) == m.data);
  }
  EXPECT_EQ(ListTree(f.target).size(), members.size());
}

TEST_P(Unzip, AcceptsOtherMethodsLibzipSupports) {
  for (int method : {ZIP_CM_BZIP2, ZIP_CM_XZ}) {
    if (!zip_compression_method_supported(method, 1)) {
      continue;
    }
    SCOPED_TRACE(method);
    Fixture f({ZipMember("m.txt", std::string(5000, 'm'), method)});
    ASSERT_FALSE(extract(f.archive, f.target));
    EXPECT_EQ(ReadFile(f.target + "/m.txt"), std::string(5000, 'm'));
  }
}

// Enough members before and after the one that matters for the workers to run ahead.
std::vector<ZipMember> padded(const std::string& prefix, int count) {
  std::vector<ZipMember> out;
  for (int i = 0; i < count; ++i) {
    out.emplace_back(fmt::format("{}{:02}.txt", prefix, i), fmt::format("{} {}", prefix, i));
  }
  return out;
}

std::vector<std::string> names(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(fmt::format("{}{:02}.txt", prefix, i));
  }
  return out;
}

TEST_P(Unzip, CommitsMembersInOrder) {
  // A repeated name: the later copy lands, and keeps the mode of the copy it replaced.
  std::vector<ZipMember> members = padded("a", 40);
  members.push_back(ZipMember("dup.txt", "first copy").MadeOn(kUnix, UnixAttributes(0100600)));
  for (ZipMember& m : padded("b", 40)) {
    members.push_back(m);
  }
  members.push_back(ZipMember("DUP.txt", "second copy").MadeOn(kUnix, UnixAttributes(0100644)));
  Fixture f(members);
  renameMembers(f.archive, "DUP.txt", "dup.txt");

  ASSERT_FALSE(extract(f.archive, f.target));
  EXPECT_EQ(ReadFile(f.target + "/dup.txt"), "second copy");
  EXPECT_EQ(Mode(f.target + "/dup.txt"), ShownFileMode(lessUmask(0600)));
  EXPECT_EQ(ReadFile(f.target + "/b39.txt"), "b 39");
  EXPECT_EQ(ListTree(f.target).size(), 81u);
  EXPECT_THAT(leftovers(f.dir.path()), ElementsAre());

  // A file over a folder an earlier member made fails, and what follows it stays out, even
  // when a slow member ahead of both keeps the folder from being made for a while.
  std::vector<ZipMember> over = {ZipMember("slow.bin", noise(8 << 20), ZIP_CM_STORE),
                                 ZipMember("x/y.txt", "y"), ZipMember("x", "file x")};
  for (ZipMember& m : padded("c", 40)) {
    over.push_back(m);
  }
  Fixture h(over);
  Result err = extract(h.archive, h.target);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, HasSubstr("member \"x\""));
  EXPECT_THAT(ListTree(h.target), ElementsAre("slow.bin", "x/", "x/y.txt"));
  EXPECT_THAT(leftovers(h.dir.path()), ElementsAre());

  // A folder member over an earlier file is passed over; a file beneath that file fails.
  Fixture g({ZipMember("x", "file x"), ZipMember("x/", ""), ZipMember("y.txt", "y")});
  ASSERT_FALSE(extract(g.archive, g.target));
  EXPECT_THAT(ListTree(g.target), ElementsAre("x", "y.txt"));
  EXPECT_EQ(ReadFile(g.target + "/x"), "file x");
}

// The landing hears whether a member replaces a file: one already there before, or an earlier
// member of the same name in a folder the extraction made itself.
TEST_P(Unzip, TheLandingHearsWhichMembersReplaceAFile) {
  std::vector<ZipMember> members = {ZipMember("old/b.txt", "b"), ZipMember("old/c.txt", "c"),
                                    ZipMember("new/a.txt", "first"), ZipMember("new/d.txt", "d"),
                                    ZipMember("NEW/a.txt", "second")};
  Fixture f(members);
  renameMembers(f.archive, "NEW/a.txt", "new/a.txt");
  std::filesystem::create_directories(f.target + "/old");
  std::ofstream(f.target + "/old/b.txt") << "the player's";

  std::vector<std::string> heard;
  ASSERT_FALSE(extract(f.archive, f.target, [&](UnzipOptions& options) {
    options.landing = [&](const std::string& dest, const FileStamp&, bool replacing) {
      // The folder and the name, in either system's separators.
      const size_t slash = dest.find_last_of("/\\", dest.find_last_of("/\\") - 1);
      std::string name = dest.substr(slash + 1);
      std::replace(name.begin(), name.end(), '\\', '/');
      heard.push_back(name + (replacing ? " replaces" : " is new"));
      return Result();
    };
  }));
  EXPECT_THAT(heard, ElementsAre("old/b.txt replaces", "old/c.txt is new", "new/a.txt is new",
                                 "new/d.txt is new", "new/a.txt replaces"));
  EXPECT_EQ(ReadFile(f.target + "/new/a.txt"), "second");
}

// Top folders whose names differ in case alone are two on a system that tells them apart and
// one on Windows, however the archive is staged.
TEST_P(Unzip, TopFoldersThatDifferInCaseAlone) {
  Fixture f({ZipMember("Top/a.txt", "a"), ZipMember("top/b.txt", "b")});
  ASSERT_FALSE(extract(f.archive, f.target));
#ifdef _WIN32
  EXPECT_EQ(ReadFile(f.target + "/top/a.txt"), "a");
  EXPECT_EQ(ReadFile(f.target + "/Top/b.txt"), "b");
#else
  EXPECT_THAT(ListTree(f.target), ElementsAre("Top/", "Top/a.txt", "top/", "top/b.txt"));
#endif
  EXPECT_THAT(leftovers(f.dir.path()), ElementsAre());
}

TEST_P(Unzip, CountsEachMemberAsItLands) {
  std::vector<ZipMember> members = {ZipMember("d/"), ZipMember("d/a.txt", "a")};
  for (ZipMember& m : padded("b", 20)) {
    members.push_back(m);
  }
  Fixture f(members);
  UnzipOptions options = GetParam().options.value_or(UnzipOptions{});
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  options.onMember = [&](uint64_t done, uint64_t total) {
    // Each call comes once its member is in place.
    if (done == 2) {
      EXPECT_TRUE(isRegular(f.target + "/d/a.txt"));
    }
    calls.emplace_back(done, total);
  };
  ASSERT_FALSE(unzip(f.archive, f.target, options));
  ASSERT_EQ(calls.size(), 22u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i], std::make_pair(uint64_t{i + 1}, uint64_t{22}));
  }
}

TEST_P(Unzip, NothingAfterAFailingMemberLands) {
  ZipMember badCrc("bad.txt", std::string(3000, 'c'));
  badCrc.badCrc = true;

  const struct {
    ZipMember member;
    std::string says;
  } cases[] = {
      {ZipMember("../escape.txt", "out"), "lies outside"},
      {ZipMember("a05.txt/inner.txt", "under a file"), "is not a folder"},
      {badCrc, "CRC error"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.member.name);
    std::vector<ZipMember> members = padded("a", 30);
    members.push_back(c.member);
    for (ZipMember& m : padded("b", 60)) {
      members.push_back(m);
    }
    members.push_back(ZipMember("z00.txt", "replaced after the failure"));
    Fixture f(members);
    renameMembers(f.archive, "z00.txt", "a00.txt");

    Result err = extract(f.archive, f.target);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message, HasSubstr("\"" + c.member.name + "\""));
    EXPECT_THAT(err->message, HasSubstr(c.says));
    EXPECT_EQ(ListTree(f.target), names("a", 30));
    EXPECT_EQ(ReadFile(f.target + "/a00.txt"), "a 0");
    EXPECT_THAT(leftovers(f.dir.path()), ElementsAre());
  }
}

TEST_P(Unzip, AStopLandsNothingMoreAndEndsTheExtraction) {
  // Many members, so that the workers of a threaded extraction are well ahead of the stop.
  Fixture f(padded("m", 3000));
  std::atomic<bool> stop{false};
  Result err = extract(f.archive, f.target, [&](UnzipOptions& options) {
    options.stop = StopToken(&stop);
    // A tree staged whole counts its members once all are in place: the stop comes from the
    // tenth landing there, which every way hears in order.
    if (options.approve) {
      int landings = 0;
      options.landing = [&, landings](const std::string&, const FileStamp&, bool) mutable {
        stop = stop || ++landings == 10;
        return Result();
      };
      return;
    }
    options.onMember = [&](uint64_t done, uint64_t) {
      if (done == 10) {
        stop = true;
      }
    };
  });
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, HasSubstr("interrupted"));
  EXPECT_EQ(ListTree(f.target), names("m", 10));
  EXPECT_THAT(leftovers(f.dir.path()), ElementsAre());
}

// The approval is held until members have staged (with several threads): until it answers
// nothing lands, and a refusal leaves the old file and no staged copy.
TEST_P(Unzip, CommitsNothingBeforeItsApproval) {
  for (const bool approved : {false, true}) {
    SCOPED_TRACE(approved);
    Fixture f(padded("m", 200));
    WriteFile(f.target + "/m00.txt", "old");
    std::mutex mu;
    std::condition_variable moved;
    uint64_t staged = 0;
    bool asked = false;
    bool stagedFirst = false;
    std::vector<std::string> beforeApproval;
    const bool threaded = GetParam().options.value_or(UnzipOptions{}).threads != 1;
    Result err = extract(f.archive, f.target, [&](UnzipOptions& options) {
      options.onStaged = [&](uint64_t n, uint64_t) {
        std::lock_guard lock(mu);
        staged = std::max(staged, n);
        moved.notify_all();
      };
      options.approve = [&]() -> Result {
        std::unique_lock lock(mu);
        asked = true;
        stagedFirst = !threaded || moved.wait_for(lock, std::chrono::seconds(60), [&] {
          return staged >= 8;
        });
        for (const std::string& path : ListTree(f.target)) {
          if (!path.starts_with(".")) {
            beforeApproval.push_back(path);
          }
        }
        return approved ? Result() : Error{"sha256 mismatch"};
      };
    });
    EXPECT_TRUE(asked);
    EXPECT_TRUE(stagedFirst);
    EXPECT_THAT(beforeApproval, ElementsAre("m00.txt"));
    if (approved) {
      ASSERT_FALSE(err);
      EXPECT_THAT(ListTree(f.target), testing::UnorderedElementsAreArray(names("m", 200)));
      EXPECT_EQ(ReadFile(f.target + "/m00.txt"), "m 0");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message, "sha256 mismatch");
      EXPECT_THAT(ListTree(f.target), ElementsAre("m00.txt"));
      EXPECT_EQ(ReadFile(f.target + "/m00.txt"), "old");
    }
    EXPECT_THAT(leftovers(f.dir.path()), ElementsAre());
  }
}

// The committer is held at the first member until the count of staged members has moved:
// were it told only as members land, the wait would end at its bound and the test fail.
TEST(UnzipThreads, TellsMembersAsTheyAreStaged) {
  Fixture f(padded("m", 200));
  constexpr uint64_t kAhead = 8;
  std::mutex mu;
  std::condition_variable moved;
  uint64_t staged = 0;
  bool heldLongEnough = false;
  UnzipOptions options{.threads = 4};
  options.onStaged = [&](uint64_t n, uint64_t total) {
    EXPECT_LT(n, total);
    std::lock_guard lock(mu);
    staged = std::max(staged, n);
    moved.notify_all();
  };
  options.landing = [&](const std::string& dest, const FileStamp&, bool) -> Result {
    if (std::filesystem::path(dest).filename() == "m00.txt") {
      std::unique_lock lock(mu);
      heldLongEnough =
          moved.wait_for(lock, std::chrono::seconds(60), [&] { return staged >= kAhead; });
    }
    return std::nullopt;
  };
  ASSERT_FALSE(unzip(f.archive, f.target, options));
  EXPECT_TRUE(heldLongEnough);
  EXPECT_EQ(ListTree(f.target).size(), 200u);
}

// Each archive asks for eight inflating threads; together they get the pool's, and the four
// callers' own, which stage a member when no pool thread has taken it.
TEST(UnzipThreads, ArchivesUnpackingAtOnceShareThePool) {
  std::vector<std::unique_ptr<Fixture>> fixtures;
  for (int i = 0; i < 4; ++i) {
    fixtures.push_back(std::make_unique<Fixture>(padded("m", 400)));
  }
  std::mutex mu;
  std::set<std::thread::id> staging;
  std::vector<std::thread> callers;
  for (const auto& f : fixtures) {
    callers.emplace_back([&, archive = f->archive, target = f->target] {
      UnzipOptions options{.threads = 8};
      options.onStaged = [&](uint64_t, uint64_t) {
        std::lock_guard lock(mu);
        staging.insert(std::this_thread::get_id());
      };
      EXPECT_FALSE(unzip(archive, target, options));
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  EXPECT_LE(staging.size(), ThreadPool::Shared().Threads() + 4);
  for (const auto& f : fixtures) {
    EXPECT_EQ(ListTree(f->target).size(), 400u);
  }
}

TEST_P(Unzip, ADamagedLocalHeaderFailsItsMemberInLibzipsWords) {
  // The directory sends the reading of "b.txt" (3000 stored bytes) past the end of the file,
  // to a header whose name lengths lie past it, or to one whose names take the bytes there.
  const struct {
    const char* what;
    std::function<void(std::string& bytes, size_t entry, size_t header)> patch;
    const char* says;
  } cases[] = {
      {"header past the end",
       [](std::string& b, size_t entry, size_t) {
         ZipPut32(b, entry + 42, uint32_t(b.size() + 1));
       },
       "Invalid argument"},
      {"lengths past the end",
       [](std::string& b, size_t entry, size_t) {
         ZipPut32(b, entry + 42, uint32_t(b.size() - 28));
       },
       "Premature end of file"},
      {"bytes past the end",
       [](std::string& b, size_t, size_t header) { ZipPut32(b, header + 26, 0xffffffff); },
       "Invalid argument"},
      {"bytes running past the end",
       [](std::string& b, size_t, size_t header) {
         // The member's bytes start ten bytes before the end.
         const size_t extra = b.size() - 10 - (header + 30 + ZipGet16(b, header + 26));
         b[header + 28] = char(extra & 0xff);
         b[header + 29] = char(extra >> 8);
       },
       "Premature end of file"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f({ZipMember("a.txt", "first"), ZipMember("b.txt", noise(3000), ZIP_CM_STORE),
               ZipMember("c.txt", "after")});
    PatchZipEntries(f.archive, [&](std::string& bytes, size_t i, size_t entry, size_t header) {
      if (i == 1) {
        c.patch(bytes, entry, header);
      }
    });

    Result err = extract(f.archive, f.target);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message, HasSubstr("member \"b.txt\": " + std::string(c.says)));
    EXPECT_EQ(ListTree(f.target), std::vector<std::string>{"a.txt"});
    EXPECT_THAT(leftovers(f.dir.path()), ElementsAre());
  }
}

TEST_P(Unzip, StopsAMemberThatInflatesPastItsDeclaredSize) {
  // Compressible bytes, so that a deflated copy inflates far past the declared 1000 bytes;
  // 6 MiB also takes the deflated member past the whole-buffer bound.
  const std::string data = patterned(6 << 20);
  for (int method : {ZIP_CM_DEFLATE, ZIP_CM_STORE}) {
    for (size_t length : {size_t{100000}, data.size()}) {
      SCOPED_TRACE(fmt::format("method {} length {}", method, length));
      Fixture f({ZipMember("first.txt", "first"),
                 ZipMember("big.bin", data.substr(0, length), method),
                 ZipMember("after.txt", "after")});
      declareSize(f.archive, {1}, 1000, true);
      WriteFile(f.target + "/big.bin", "old");

      Result err = extract(f.archive, f.target);
      ASSERT_TRUE(err);
      // Our own words: libzip would only notice at the end, as an inconsistency.
      EXPECT_THAT(err->message, HasSubstr("member \"big.bin\""));
      EXPECT_THAT(err->message, HasSubstr("more than the 1000 bytes its entry declares"));
      EXPECT_EQ(ReadFile(f.target + "/big.bin"), "old");
      EXPECT_THAT(ListTree(f.target), ElementsAre("big.bin", "first.txt"));
      EXPECT_THAT(leftovers(f.dir.path()), ElementsAre());
    }
  }
}

TEST_P(Unzip, RefusesAZipBombBeforeUnpacking) {
  // Three members that declare 3.75 GiB each in an archive of a few hundred bytes.
  Fixture f({ZipMember("one", "1"), ZipMember("two", "2"), ZipMember("three", "3")});
  declareSize(f.archive, {0, 1, 2}, 0xF0000000u, false);

  Result err = extract(f.archive, f.target);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, HasSubstr("11.2 GiB"));
  EXPECT_THAT(err->message, HasSubstr("more than 1000 times"));
  EXPECT_THAT(ListTree(f.target), ElementsAre());

  // Past 1 GiB of output the ratio alone decides.
  Fixture past({ZipMember("big", "1")});
  declareSize(past.archive, {0}, 0x48000000u, false);
  err = extract(past.archive, past.target);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, HasSubstr("its members declare 1.1 GiB unpacked"));

  // Compressing a thousand times over is no bomb while it stays small.
  Fixture zeros({ZipMember("zeros.bin", std::string(8 << 20, '\0'))});
  ASSERT_FALSE(extract(zeros.archive, zeros.target));
  EXPECT_EQ(ReadFile(zeros.target + "/zeros.bin").size(), size_t{8} << 20);
}

TEST_P(Unzip, RefusesMembersThatShareBytes) {
  // The second entry points at the first member's local header, or into its data.
  for (const uint32_t into : {0u, 40u}) {
    SCOPED_TRACE(into);
    Fixture f({ZipMember("a.bin", std::string(64 << 10, 'a'), ZIP_CM_STORE),
               ZipMember("b.bin", "b"), ZipMember("c.bin", "c")});
    size_t first = 0;
    PatchZipEntries(f.archive, [&](std::string& bytes, size_t i, size_t entry, size_t header) {
      if (i == 0) {
        first = header;
      } else if (i == 2) {
        ZipPut32(bytes, entry + 42, static_cast<uint32_t>(first + into));
      }
    });

    Result err = extract(f.archive, f.target);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message, HasSubstr("members \"a.bin\" and \"c.bin\" overlap"));
    EXPECT_THAT(ListTree(f.target), ElementsAre());
  }
}

// Windows has no tmpfs to mount.
#ifndef _WIN32
// A 1 MiB tmpfs, unmounted on the way out; Mounted() is false where mounting is not allowed.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::string path) : path_(std::move(path)) {
    mounted_ = ::mkdir(path_.c_str(), 0755) == 0
               && ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=1m") == 0;
  }

  ~SmallFileSystem() {
    if (mounted_) {
      ::umount2(path_.c_str(), MNT_DETACH);
    }
  }

  bool Mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_P(Unzip, RefusesAnArchiveLargerThanTheFreeSpace) {
  TempDir dir;
  SmallFileSystem small(dir / "small");
  if (!small.Mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  BuildZip(dir / "big.zip",
           {ZipMember("first.txt", "first"), ZipMember("big.bin", std::string(2 << 20, 'b'))});
  BuildZip(dir / "fits.zip", {ZipMember("fits.bin", std::string(512 << 10, 'f'))});

  Result err = extract(dir / "big.zip", dir / "small");
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, HasSubstr("needs 2.0 MiB"));
  EXPECT_THAT(err->message, HasSubstr("has only 1.0 MiB"));
  EXPECT_THAT(ListTree(dir / "small"), ElementsAre());

  ASSERT_FALSE(extract(dir / "fits.zip", dir / "small"));
  EXPECT_THAT(ListTree(dir / "small"), ElementsAre("fits.bin"));
}

#endif

TEST_P(Unzip, EncryptedMemberFailsWhenOpened) {
  Fixture f({});
  int code = 0;
  zip_t* zip = zip_open(f.archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(zip, nullptr);
  const std::string plain = "plain", secret(5000, 's');
  zip_file_add(zip, "plain.txt", zip_source_buffer(zip, plain.data(), plain.size(), 0), 0);
  zip_int64_t at =
      zip_file_add(zip, "secret.txt", zip_source_buffer(zip, secret.data(), secret.size(), 0), 0);
  if (at < 0 || zip_file_set_encryption(zip, at, ZIP_EM_AES_256, "password") != 0) {
    zip_discard(zip);
    GTEST_SKIP() << "libzip cannot encrypt here";
  }
  ASSERT_EQ(zip_close(zip), 0);

  Result err = extract(f.archive, f.target);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, HasSubstr("member \"secret.txt\""));
  EXPECT_THAT(err->message, HasSubstr("No password provided"));
  EXPECT_THAT(ListTree(f.target), ElementsAre("plain.txt"));
}

}  // namespace
}  // namespace corvane
