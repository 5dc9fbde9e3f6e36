#include "app/archive.h"

#include "app/fs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace corvane {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::BuildZip;
using testing_support::Exists;
using testing_support::ListTree;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::UnixAttributes;
using testing_support::WriteFile;
using testing_support::ZipMember;

constexpr uint8_t kDos = 0, kUnix = 3, kNtfs = 11, kVfat = 14, kMac = 19, kOs2 = 6;
constexpr uint32_t kReadOnly = 0x01, kDirectory = 0x10, kArchive = 0x20;

unsigned lessUmask(unsigned mode) {
  return mode & ~ProcessUmask();
}

bool isDir(const std::string& path) {
  struct stat st {};

  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegular(const std::string& path) {
  struct stat st {};

  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A folder holding the target folder "out" and an archive "a.zip" of `members`.
struct Fixture {
  explicit Fixture(const std::vector<ZipMember>& members) {
    EXPECT_EQ(::mkdir(target.c_str(), 0755), 0);
    BuildZip(archive, members);
  }

  TempDir dir;
  std::string archive = dir / "a.zip";
  std::string target = dir / "out";
};

TEST(Unzip, AppliesTheStoredAttributes) {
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

  ASSERT_FALSE(unzip(f.archive, f.target));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = f.target + "/" + c.name;
    if (c.folder) {
      EXPECT_TRUE(isDir(path));
    } else {
      EXPECT_TRUE(isRegular(path));
      EXPECT_EQ(ReadFile(path), "data of " + c.name);
    }
    EXPECT_EQ(Mode(path), lessUmask(c.mode));
  }
  EXPECT_EQ(ReadFile(f.target + "/dos-ro-dir/inside.txt"), "inside");
}

TEST(Unzip, SymbolicLinkMemberBecomesAPlainFile) {
  Fixture f({ZipMember("link", "../../etc/passwd").MadeOn(kUnix, UnixAttributes(0120777))});

  ASSERT_FALSE(unzip(f.archive, f.target));
  EXPECT_TRUE(isRegular(f.target + "/link"));
  EXPECT_EQ(ReadFile(f.target + "/link"), "../../etc/passwd");
}

TEST(Unzip, CreatesMissingParentFolders) {
  Fixture f({
      ZipMember("a/b/c.txt", "c"),
      ZipMember("a/d.txt", "d"),
      ZipMember("e/", ""),
      ZipMember("e/f/g/", ""),
  });

  ASSERT_FALSE(unzip(f.archive, f.target));
  EXPECT_THAT(ListTree(f.target),
              ElementsAre("a/", "a/b/", "a/b/c.txt", "a/d.txt", "e/", "e/f/", "e/f/g/"));
  EXPECT_EQ(ReadFile(f.target + "/a/b/c.txt"), "c");
  EXPECT_EQ(Mode(f.target + "/a/b"), lessUmask(0755));
}

TEST(Unzip, RefusesMembersThatLeaveTheTarget) {
  for (std::string name : {"../x", "a/../../x", "../d/", "sub/../../../x"}) {
    SCOPED_TRACE(name);
    Fixture f({ZipMember("first.txt", "first"), ZipMember(name, "escaped"),
               ZipMember("after.txt", "after")});

    Result err = unzip(f.archive, f.target);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message, HasSubstr("\"" + name + "\""));
    EXPECT_THAT(ListTree(f.dir.path()), ElementsAre("a.zip", "out/", "out/first.txt"));
  }

  // A leading "/" is only a separator: the member lands inside.
  Fixture f({ZipMember("/abs.txt", "abs")});
  ASSERT_FALSE(unzip(f.archive, f.target));
  EXPECT_EQ(ReadFile(f.target + "/abs.txt"), "abs");
}

TEST(Unzip, DoesNotFollowSymbolicLinksOutOfTheTarget) {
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

    Result err = unzip(f.archive, f.target);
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

TEST(Unzip, DamagedMemberFailsAndLeavesTheOldFile) {
  ZipMember badCrc("kept.txt", "stored bytes", ZIP_CM_STORE);
  badCrc.badCrc = true;
  ZipMember badData("kept.txt", std::string(4000, 'z'), ZIP_CM_DEFLATE);
  badData.badData = true;

  for (const ZipMember& member : {badCrc, badData}) {
    SCOPED_TRACE(member.method);
    Fixture f({ZipMember("good.txt", "good"), member});
    WriteFile(f.target + "/kept.txt", "old");

    Result err = unzip(f.archive, f.target);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message, HasSubstr("member \"kept.txt\""));
    if (member.badCrc) {
      EXPECT_THAT(err->message, HasSubstr("CRC error"));
    }
    EXPECT_EQ(ReadFile(f.target + "/kept.txt"), "old");
    EXPECT_THAT(ListTree(f.target), ElementsAre("good.txt", "kept.txt"));
  }
}

TEST(Unzip, ReportsAnArchiveItCannotOpen) {
  TempDir dir;
  WriteFile(dir / "text.zip", "this is not a zip archive at all");

  Result err = unzip(dir / "text.zip", dir.path());
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, HasSubstr(dir / "text.zip"));
  EXPECT_THAT(err->message, HasSubstr("Not a zip archive"));

  err = unzip(dir / "missing.zip", dir.path());
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, HasSubstr("No such file"));
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("text.zip"));
}

TEST(Unzip, ExtractingTwiceOverwritesAndKeepsModes) {
  Fixture f({ZipMember("d/", ""), ZipMember("d/f.txt", "archived"),
             ZipMember("g.txt", "archived g", ZIP_CM_STORE)});
  ASSERT_FALSE(unzip(f.archive, f.target));
  WriteFile(f.target + "/d/f.txt", "edited by hand, and longer than before");
  ASSERT_EQ(::chmod((f.target + "/d/f.txt").c_str(), 0600), 0);

  ASSERT_FALSE(unzip(f.archive, f.target));
  EXPECT_EQ(ReadFile(f.target + "/d/f.txt"), "archived");
  EXPECT_EQ(Mode(f.target + "/d/f.txt"), 0600u);
  EXPECT_EQ(ReadFile(f.target + "/g.txt"), "archived g");
  EXPECT_THAT(ListTree(f.target), ElementsAre("d/", "d/f.txt", "g.txt"));
}

TEST(Unzip, AcceptsOtherMethodsLibzipSupports) {
  for (int method : {ZIP_CM_BZIP2, ZIP_CM_XZ}) {
    if (!zip_compression_method_supported(method, 1)) {
      continue;
    }
    SCOPED_TRACE(method);
    Fixture f({ZipMember("m.txt", std::string(5000, 'm'), method)});
    ASSERT_FALSE(unzip(f.archive, f.target));
    EXPECT_EQ(ReadFile(f.target + "/m.txt"), std::string(5000, 'm'));
  }
}

}  // namespace
}  // namespace corvane
