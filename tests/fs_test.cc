// The file-system toolkit on real folders: removal that never follows a link, the merge and
// move of a staged tree, the staging folder, folder making, the atomic writer and the file
// opened for appending.

#include "app/fs.h"

#include "app/contenthash.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing_support::Exists;
using testing_support::ListTree;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// "tree/": a file, a nested folder, and links to a folder and a file outside it;
// "outside/": what the links lead to.
void MakeLinkedTree(const TempDir& dir) {
  // Every folder on the way to these files is needed by the tests: deep/ sits two levels down, so
  // the removal has to recurse, and one link sits at the top while the other is nested.
  WriteFile(dir / "tree/a.txt", "a");
  WriteFile(dir / "tree/sub/deep/b.txt", "b");
  WriteFile(dir / "outside/o.txt", "o");
  // The link targets are absolute paths, so following one from anywhere in the tree would reach
  // the real outside/ folder. ASSERT_EQ returns only from the function it stands in, which is why
  // this helper must return void.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "tree/sub/folder-link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside/o.txt").c_str(), (dir / "tree/file-link").c_str()), 0);
}

// Checks the result through a listing of the whole temporary folder, not just the tree, so that
// damage done through a link would show as an entry missing from outside/.
TEST(RemoveTree, RemovesEverythingBeneathAndNeverFollowsALink) {
  TempDir dir;
  MakeLinkedTree(dir);
  EXPECT_EQ(RemoveTree(dir / "tree"), std::nullopt);
  // ListTree marks folders with a trailing slash, and ElementsAre compares in order, so an
  // unexpected leftover fails the test just as a missing entry does.
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("outside/", "outside/o.txt"));

  // A link given as the path itself goes alone.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(RemoveTree(dir / "link"), std::nullopt);
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("outside/", "outside/o.txt"));

  // A plain file goes too; a missing path counts as removed.
  EXPECT_EQ(RemoveTree(dir / "outside/o.txt"), std::nullopt);
  // The same call again: the file went a moment ago, and the repeat must still succeed, so callers
  // can remove without checking first.
  EXPECT_EQ(RemoveTree(dir / "outside/o.txt"), std::nullopt);
  // Here the parent folder is absent as well, which counts as removed just like a missing last
  // component.
  EXPECT_EQ(RemoveTree(dir / "never/there"), std::nullopt);
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("outside/"));
}

// Separates two kinds of "not there": a missing path is success, but a path that runs through a
// plain file is an error, since the system answers ENOTDIR and not ENOENT.
TEST(RemoveTree, ReportsAPathThatCannotBeReached) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  const Result err = RemoveTree(dir / "file/inner");
  // A Result is empty on success and holds an Error on failure, so a true value here means the
  // call failed as wanted. The assertion also guards the dereference on the next line.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "stat " + (dir / "file/inner") + ": Not a directory");
}

// Removal goes on after a failure: the siblings on both sides of the locked folder, a.txt and
// z.txt, must be gone whatever order the entries are visited in.
TEST(RemoveTree, RemovesWhatItCanAndReportsTheFirstFailure) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permission bits do not stop root";
  }
  TempDir dir;
  WriteFile(dir / "tree/a.txt", "a");
  WriteFile(dir / "tree/locked/l.txt", "l");
  WriteFile(dir / "tree/z.txt", "z");
  // Mode 0500 lets the owner list and enter the folder but not change it, so l.txt is found and
  // its removal is refused.
  ASSERT_EQ(::chmod((dir / "tree/locked").c_str(), 0500), 0);

  const Result err = RemoveTree(dir / "tree");
  ASSERT_TRUE(err);
  // The folders locked/ and tree/ cannot go either, because they are not empty. The error names
  // l.txt, the cause, and not those later failures.
  EXPECT_EQ(err->message, "remove " + (dir / "tree/locked/l.txt") + ": Permission denied");
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("tree/", "tree/locked/", "tree/locked/l.txt"));
}

// Unlike RemoveTree, this call treats a missing entry as an error and does not descend into
// folders. Its message is the bare cause without a path, so a caller that wants the path shown has
// to add it.
TEST(RemoveFile, RemovesOneEntryAndReportsAMissingOne) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  WriteFile(dir / "full/x", "x");
  ASSERT_EQ(::symlink((dir / "full").c_str(), (dir / "link").c_str()), 0);

  EXPECT_EQ(RemoveFile(dir / "f"), std::nullopt);
  // The link leads to a folder that holds a file; only the link goes, and the final listing proves
  // that full/x survived.
  EXPECT_EQ(RemoveFile(dir / "link"), std::nullopt);
  const Result missing = RemoveFile(dir / "f");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->message, "No such file or directory");
  // A folder with something in it must be refused, not emptied.
  EXPECT_TRUE(RemoveFile(dir / "full"));
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("full/", "full/x"));
}

TEST(RemoveFileIfPresent, TellsWhetherNothingWasThere) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  WriteFile(dir / "folder/x", "x");

  // Starts as true, the opposite of what the first call should store, so the check below fails if
  // the call leaves the flag alone.
  bool missing = true;
  EXPECT_EQ(RemoveFileIfPresent(dir / "f", &missing), std::nullopt);
  EXPECT_FALSE(missing);
  // A missing file is success here, and the flag is the only sign of it. The flag was false after
  // the first call, so true must have been stored by this one.
  EXPECT_EQ(RemoveFileIfPresent(dir / "f", &missing), std::nullopt);
  EXPECT_TRUE(missing);
  // A real failure returns an error and sets the flag back to false: the entry is there but could
  // not be removed.
  EXPECT_TRUE(RemoveFileIfPresent(dir / "folder", &missing));
  EXPECT_FALSE(missing);
  EXPECT_TRUE(Exists(dir / "folder/x"));
}

// Covers three promises of the opened file: old content is dropped at opening, each write lands at
// the end, and a link in the last place of the path is not opened.
TEST(OpenAppending, EmptiesTheFileAppendsAndRefusesALink) {
  TempDir dir;
  WriteFile(dir / "journal", "a killed run's lines\n");
  // The first round finds the killed run's lines and the second finds what the first wrote, so
  // each opening has something to empty.
  for (const char* line : {"one\n", "two\n"}) {
    UniqueFd fd;
    ASSERT_EQ(OpenAppending(dir / "journal", 0644, fd), std::nullopt);
    ASSERT_EQ(WriteAll(fd.Get(), line, "journal"), std::nullopt);
    // Rewinding moves the offset to the start, yet the next write must still append. Without
    // append mode the five bytes of "more\n" would cover the four of "one\n" and the file would
    // hold "more\n" alone.
    ASSERT_EQ(RewindFile(fd.Get(), "journal"), std::nullopt);
    ASSERT_EQ(WriteAll(fd.Get(), "more\n", "journal"), std::nullopt);
    EXPECT_EQ(ReadFile(dir / "journal"), std::string(line) + "more\n");
  }

  WriteFile(dir / "outside", "theirs");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "link").c_str()), 0);
  UniqueFd fd;
  // The refusal has to come before the emptying: had the link been followed even for a moment, the
  // file outside would have lost its text.
  const Result refused = OpenAppending(dir / "link", 0644, fd);
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused->message, HasSubstr("open " + dir / "link"));
  EXPECT_FALSE(fd.Valid());
  EXPECT_EQ(ReadFile(dir / "outside"), "theirs");
}

// With nothing to merge, the staged folder itself takes the destination's place. The listing
// covers the whole temporary folder, so it also shows that neither stage is left behind.
TEST(MoveInto, RenamesOntoAMissingOrEmptyFolder) {
  TempDir dir;
  WriteFile(dir / "stage/a.txt", "a");
  WriteFile(dir / "stage2/b.txt", "b");
  // A rename may replace an empty folder but not one with entries, which is why the empty case
  // belongs here and the filled one is a merge.
  std::filesystem::create_directories(dir / "empty");

  EXPECT_EQ(MoveInto(dir / "stage", dir / "new"), std::nullopt);
  EXPECT_EQ(MoveInto(dir / "stage2", dir / "empty"), std::nullopt);
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("empty/", "empty/b.txt", "new/", "new/a.txt"));
}

// The three staged entries take the three ways a merge can go: same.txt replaces a file, sub/
// exists on both sides and is merged entry by entry, and only-new/ has no counterpart and moves as
// a whole.
TEST(MoveInto, MergesIntoAFolderThatHoldsEntries) {
  TempDir dir;
  WriteFile(dir / "stage/same.txt", "new");
  WriteFile(dir / "stage/sub/added.txt", "added");
  WriteFile(dir / "stage/only-new/n.txt", "n");
  WriteFile(dir / "dest/same.txt", "old");
  WriteFile(dir / "dest/kept.txt", "kept");
  WriteFile(dir / "dest/sub/kept.txt", "kept");

  EXPECT_EQ(MoveInto(dir / "stage", dir / "dest"), std::nullopt);
  EXPECT_THAT(ListTree(dir / "dest"),
              ElementsAre("kept.txt", "only-new/", "only-new/n.txt", "same.txt", "sub/",
                          "sub/added.txt", "sub/kept.txt"));
  // On a name held by both sides the staged file wins.
  EXPECT_EQ(ReadFile(dir / "dest/same.txt"), "new");
  // Only emptied folders are left of the stage.
  EXPECT_THAT(ListTree(dir / "stage"), ElementsAre("sub/"));
}

// In each case the move must stop with an error that names the destination path in the way, and
// must leave the staged file where it was.
TEST(MoveInto, Failures) {
  const struct {
    std::string name;
    std::string dest;  // below the temporary folder
    std::string want;  // the error's start, before the cause
  } cases[] = {
      {"the destination is a file", "file", "move into {D}/file: "},
      {"a file stands where the stage has a folder", "dest", "move into {D}/dest/sub: "},
      // A link is no folder to merge into: nothing is written through it.
      {"a link stands where the stage has a folder", "linked", "move into {D}/linked/sub: "},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, because a failed merge may have moved something before it
    // stopped.
    TempDir dir;
    // The same layout is built for all cases and only the destination differs. Both dest/ and
    // linked/ hold an entry, so they cannot simply be replaced by a rename and the merge has to
    // look at sub.
    WriteFile(dir / "stage/sub/s.txt", "s");
    WriteFile(dir / "file", "x");
    WriteFile(dir / "dest/sub", "x");
    WriteFile(dir / "outside/o.txt", "o");
    WriteFile(dir / "linked/other.txt", "o");
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "linked/sub").c_str()), 0);

    const Result err = MoveInto(dir / "stage", dir / c.dest);
    ASSERT_TRUE(err);
    std::string want = c.want;
    // The three characters of {D} give way to the real temporary path, which is not known when the
    // table is written.
    want.replace(want.find("{D}"), 3, dir.path());
    EXPECT_THAT(err->message, ::testing::StartsWith(want));
    // The staged file must survive the failure, since it may be the only copy of the new content.
    EXPECT_EQ(ReadFile(dir / "stage/sub/s.txt"), "s");
    EXPECT_THAT(ListTree(dir / "outside"), ElementsAre("o.txt"));
  }
}

// The folder lives as long as its StagingFolder object: Make creates it, and the end of the inner
// scope removes it with its contents.
TEST(StagingFolder, MakesAHiddenFolderAndRemovesWhatIsLeftOfIt) {
  TempDir dir;
  std::string made;
  {
    StagingFolder stage;
    // The first argument says where the folder goes; of the second only the last component is
    // used, for the name. So "/some/where/pack" need not exist and gives ".pack.corvane-stage-"
    // and six varying characters.
    ASSERT_EQ(stage.Make(dir.path(), "/some/where/pack"), std::nullopt);
    made = stage.Path();
    EXPECT_THAT(made, MatchesRegex(dir.path() + "/\\.pack\\.corvane-stage-......"));
    // Only the owner may enter while the tree is being built.
    EXPECT_EQ(Mode(made), 0700u);
    // A nested file, so that the clean-up has to remove a tree and not just an empty folder.
    WriteFile(made + "/sub/a.txt", "a");
  }
  EXPECT_FALSE(Exists(made));

  StagingFolder stage;
  const Result err = stage.Make(dir / "missing", "pack");
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, HasSubstr("No such file or directory"));
  // After a failed Make the path stays empty, so callers cannot mistake it for a usable folder.
  EXPECT_THAT(stage.Path(), IsEmpty());
  EXPECT_THAT(ListTree(dir.path()), IsEmpty());
}

TEST(MakeDirs, MakesMissingParentsAndRefusesWhatIsNoFolder) {
  TempDir dir;
  EXPECT_EQ(MakeDirs(dir / "a/b/c", 0755), std::nullopt);
  // Repeating the call on folders that exist is success, and a trailing slash does not add an
  // empty component.
  EXPECT_EQ(MakeDirs(dir / "a/b/c/", 0755), std::nullopt);
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("a/", "a/b/", "a/b/c/"));

  WriteFile(dir / "file", "x");
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);

  // The error names the component that stopped the walk, not the whole path asked for: "file/sub"
  // fails at "file". For the dangling link, mkdir finds the name taken while the link leads to no
  // folder, hence "File exists".
  const struct {
    std::string path, want;
  } cases[] = {
      {"file", "mkdir {D}/file: Not a directory"},
      {"file/sub", "mkdir {D}/file: Not a directory"},
      {"dangling", "mkdir {D}/dangling: File exists"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Result err = MakeDirs(dir / c.path, 0755);
    ASSERT_TRUE(err);
    std::string want = c.want;
    want.replace(want.find("{D}"), 3, dir.path());
    EXPECT_EQ(err->message, want);
  }
}

// Follows one destination through an abandoned write and then a committed one. Until Commit the
// new bytes are in a separate file, so a reader sees the old content or the new and no mixture.
TEST(AtomicFile, LeavesTheDestinationAloneUntilCommitted) {
  TempDir dir;
  const std::string dest = dir / "f.txt";
  WriteFile(dest, "old");
  // The mode 0604 differs from the 0666 asked for at Open, less a usual umask, so the last check
  // can tell a kept mode from a newly made one.
  ASSERT_EQ(::chmod(dest.c_str(), 0604), 0);
  {
    // Goes out of scope without Commit, which must remove the temporary as well as leave the
    // destination alone.
    AtomicFile file;
    ASSERT_EQ(file.Open(dest, 0666), std::nullopt);
    ASSERT_EQ(file.Write("abandoned"), std::nullopt);
  }
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("f.txt"));
  EXPECT_EQ(ReadFile(dest), "old");

  AtomicFile file;
  ASSERT_EQ(file.Open(dest, 0666), std::nullopt);
  ASSERT_EQ(file.Write("new"), std::nullopt);
  EXPECT_EQ(ReadFile(dest), "old");
  ASSERT_EQ(file.Commit(), std::nullopt);
  EXPECT_EQ(ReadFile(dest), "new");
  EXPECT_EQ(Mode(dest), 0604u);
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("f.txt"));
}

// Each case runs with unnamed temporaries and again without them, as on a file system that
// refuses them.
TEST(AtomicFile, UnnamedTemporaries) {
  // The mode a new file should get: the one asked for, less the process's umask. With a umask of
  // 022, 0666 becomes 0644.
  const FileMode mode = 0666 & ~ProcessUmask();
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "allowed");
    const RefuseUnnamedFilesForTests refuse(refused);
    // Unnamed files are expected only where this build has them and the round does not refuse
    // them. In the other cases the same calls must fall back to a named temporary with the same
    // outcome.
    const bool unnamed = !refused && UnnamedFilesBuilt();
    TempDir dir;
    const std::string dest = dir / "f";

    // Nothing is seen before Commit, which names it after the hook has seen its stamp.
    {
      AtomicFile file;
      ASSERT_EQ(file.Open(dest, 0666, LinkPolicy::Replace, TempFile::Unnamed), std::nullopt);
      // An unnamed temporary has no path to give, so an empty TempPath tells which kind is in use.
      EXPECT_EQ(file.TempPath().empty(), unnamed);
      ASSERT_EQ(file.Write("new file"), std::nullopt);
      // A named temporary shows up as one entry in the folder; an unnamed one does not show at
      // all.
      EXPECT_EQ(ListTree(dir.path()).size(), unnamed ? 0u : 1u);
      FileStamp seen;
      // The hook runs after the writing and before the name appears, so it can still refuse the
      // file. Its stamp already has the final size: the 8 bytes of "new file".
      ASSERT_EQ(file.Commit(Durability::Synced,
                            [&](const FileStamp& stamp) {
                              EXPECT_FALSE(Exists(dest));
                              seen = stamp;
                              return Result{};
                            }),
                std::nullopt);
      EXPECT_EQ(seen.size, 8u);
      EXPECT_EQ(ReadFile(dest), "new file");
      EXPECT_EQ(Mode(dest), mode);
      EXPECT_THAT(ListTree(dir.path()), ElementsAre("f"));
    }

    // A destination that appeared after Open is replaced, as a rename would.
    const std::string late = dir / "late";
    {
      AtomicFile file;
      ASSERT_EQ(file.Open(late, 0666, LinkPolicy::Replace, TempFile::Unnamed), std::nullopt);
      ASSERT_EQ(file.Write("written"), std::nullopt);
      // Written between Open and Commit, so Open saw a free name. Giving a name to an unnamed file
      // fails when the name is taken, so Commit needs another way to replace this one.
      WriteFile(late, "appeared meanwhile");
      ASSERT_EQ(file.Commit(), std::nullopt);
      EXPECT_EQ(ReadFile(late), "written");
      EXPECT_EQ(Mode(late), mode);
      EXPECT_THAT(ListTree(dir.path()), ElementsAre("f", "late"));
    }

    // Discarded, refused by the hook, or let go: nothing lands, nothing is left.
    {
      // All the writers of this block are destroyed at its end, before the folder is listed, so
      // the listing also checks what their destructors leave.
      AtomicFile discarded;
      ASSERT_EQ(discarded.Open(dir / "d", 0666, LinkPolicy::Replace, TempFile::Unnamed),
                std::nullopt);
      ASSERT_EQ(discarded.Write("d"), std::nullopt);
      discarded.Discard();
      AtomicFile refusedByHook;
      ASSERT_EQ(refusedByHook.Open(dir / "h", 0666, LinkPolicy::Replace, TempFile::Unnamed),
                std::nullopt);
      ASSERT_EQ(refusedByHook.Write("h"), std::nullopt);
      // An error returned by the hook makes Commit fail, and h must not appear.
      EXPECT_TRUE(refusedByHook.Commit(Durability::Cached,
                                       [](const FileStamp&) { return Result{Error{"no"}}; }));
      AtomicFile dropped;
      ASSERT_EQ(dropped.Open(dir / "x", 0666, LinkPolicy::Replace, TempFile::Unnamed),
                std::nullopt);
      // The open temporary passes to the new object, which can go on writing. Both objects are
      // then destroyed, and neither may leave the file behind.
      AtomicFile moved = std::move(dropped);
      ASSERT_EQ(moved.Write("x"), std::nullopt);
    }
    EXPECT_THAT(ListTree(dir.path()), ElementsAre("f", "late"));

    // The named choice, and a replacement, keep a temporary that can be read.
    for (const std::string& path : {std::string(dir / "named"), dest}) {
      AtomicFile file;
      ASSERT_EQ(file.Open(path, 0666, LinkPolicy::Replace,
                          path == dest ? TempFile::Unnamed : TempFile::Named),
                std::nullopt);
      ASSERT_EQ(file.Write("readable"), std::nullopt);
      ASSERT_FALSE(file.TempPath().empty());
      EXPECT_EQ(ReadFile(file.TempPath()), "readable");
      ASSERT_EQ(file.Commit(), std::nullopt);
      EXPECT_EQ(ReadFile(path), "readable");
    }
    EXPECT_THAT(ListTree(dir.path()), ElementsAre("f", "late", "named"));

    // A missing folder is the same error either way.
    AtomicFile missing;
    // The message gives the destination that was asked for, not the name of a temporary the caller
    // has never seen.
    const Result err = missing.Open(dir / "no/f", 0666, LinkPolicy::Replace, TempFile::Unnamed);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "create " + (dir / "no/f") + ": No such file or directory");
  }
}

// The template is a hidden name in the destination's own folder, so the later rename stays on one
// file system. The six X are the part mkstemp fills in.
TEST(TempSiblingTemplate, Cases) {
  // A name of 300 bytes is cut to 200. With the leading dot and the 19 bytes of
  // ".corvane-tag-XXXXXX" that makes 220, below the usual limit of 255.
  const std::string longName(300, 'n');

  const struct {
    std::string path, want;
  } cases[] = {
      {"dir/sub/name.jar", "dir/sub/.name.jar.corvane-tag-XXXXXX"},
      {"name", ".name.corvane-tag-XXXXXX"},
      {"/" + longName, "/." + std::string(200, 'n') + ".corvane-tag-XXXXXX"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TempSiblingTemplate(c.path, "tag-"), c.want);
  }
}

}  // namespace
}  // namespace corvane
