// The file-system toolkit where Windows differs: paths past MAX_PATH, files another program
// holds open, read-only files, and paths as the system takes them.
#include "app/contenthash.h"
#include "app/fs.h"
#include "app/winsys.h"
#include "tests/support/held_file_win.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace corvane {
namespace {

using testing_support::HoldOpen;
using testing_support::ReadBack;
using testing_support::TempDir;
using testing_support::UniqueHandle;

// The common end of the in-use messages. What comes before it differs: the path for a write or a
// tree removal, and "it" for RemoveFile, which leaves naming the file to its caller.
constexpr std::string_view kInUseEnd =
    "is in use by another program (is Minecraft running? close it and run the same command "
    "again)";

TEST(SystemPath, AbsoluteExtendedAndBackslashed) {
  wchar_t cwd[MAX_PATH];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, cwd), 0u);
  const std::string here = NarrowText(cwd);

  const struct {
    std::string in, want;
  } cases[] = {
      {"C:/games/mc/./mods/../mods/jei.jar", "\\\\?\\C:\\games\\mc\\mods\\jei.jar"},
      {"\\\\server\\share\\mc", "\\\\?\\UNC\\server\\share\\mc"},
      {"mods/jei.jar", "\\\\?\\" + here + (here.back() == '\\' ? "" : "\\") + "mods\\jei.jar"},
      {"\\\\?\\C:\\already", "\\\\?\\C:\\already"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::optional<std::wstring> got = SystemPath(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(NarrowText(*got), c.want);
  }
  // No path is returned for empty text or for text that is not UTF-8; the byte 0xff occurs in no
  // valid UTF-8.
  EXPECT_FALSE(SystemPath(""));
  EXPECT_FALSE(SystemPath("bad\xff"));
}

TEST(WindowsFiles, PathPastMaxPathIsWrittenReadAndRemoved) {
  TempDir dir;
  std::string deep = dir.path();
  // Each round adds 41 characters until the path has at least 300, past the 260 of MAX_PATH, while
  // each single name stays within the limit for one component.
  while (deep.size() < 300) {
    deep += "\\" + std::string(40, 'd');
  }
  const std::string file = deep + "\\mod.jar";
  // ASSERT_FALSE on a Result demands success, since an empty Result converts to false.
  ASSERT_FALSE(MakeDirs(deep, 0755));
  ASSERT_FALSE(WriteFileAtomically(file, "jar\r\nbytes\n", 0644));
  EXPECT_EQ(ReadBack(file), "jar\r\nbytes\n");  // binary: no line ending changes
  ASSERT_TRUE(StatStamp(file));
  // Eleven bytes as written; text mode would have put a carriage return before each of the two
  // line feeds and made it thirteen.
  EXPECT_EQ(StatStamp(file)->size, 11u);
  std::vector<std::string> names;
  ASSERT_FALSE(FolderNames(deep, names));
  EXPECT_EQ(names, std::vector<std::string>{"mod.jar"});

  // Removing the topmost of the long-named folders takes the whole chain with it, so the removal
  // must cope with the long paths further down.
  ASSERT_FALSE(RemoveTree(dir.path() + "\\" + std::string(40, 'd')));
  EXPECT_FALSE(IsFolder(dir.path() + "\\" + std::string(40, 'd')));
}

TEST(WindowsFiles, HeldFileFailsAsInUseThenReplacesOnceReleased) {
  TempDir dir;
  const std::string jar = dir.path() + "\\jei.jar";
  ASSERT_FALSE(WriteFileAtomically(jar, "old", 0644));
  int waits = 0;
  // The hook is called at each wait between tries, which lets the test count them.
  SetInUseRetryHookForTests([&] { ++waits; });
  {
    // The handle is closed at the end of this block, and the later write relies on that.
    UniqueHandle game = HoldOpen(jar);
    ASSERT_NE(game.get(), INVALID_HANDLE_VALUE);

    Result err = WriteFileAtomically(jar, "new", 0644);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, jar + " " + std::string(kInUseEnd));
    // Four waits lie between five tries. The count is checked before the removals below, which
    // would add waits of their own.
    EXPECT_EQ(waits, 4);  // five tries

    Result removed = RemoveFile(jar);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->message, "it " + std::string(kInUseEnd));

    err = RemoveTree(jar);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, jar + " " + std::string(kInUseEnd));
  }
  // The hook refers to a local variable of this test, so it is cleared once the waits have been
  // counted.
  SetInUseRetryHookForTests({});
  EXPECT_EQ(ReadBack(jar), "old");
  std::vector<std::string> names;
  ASSERT_FALSE(FolderNames(dir.path(), names));
  EXPECT_EQ(names, std::vector<std::string>{"jei.jar"}) << "no temporary is left";

  ASSERT_FALSE(WriteFileAtomically(jar, "new", 0644));
  EXPECT_EQ(ReadBack(jar), "new");
}

// A scanner that holds a new file for a moment: the handle goes while the rename waits to be
// tried again, and the rename then succeeds.
TEST(WindowsFiles, BlockedRenameAndDeleteAreRetried) {
  TempDir dir;
  const std::string jar = dir.path() + "\\jei.jar";
  ASSERT_FALSE(WriteFileAtomically(jar, "old", 0644));
  // Declared ahead of the hook, which holds a reference to it and closes the handle during the
  // first wait.
  UniqueHandle scanner;
  int waits = 0;
  SetInUseRetryHookForTests([&] {
    ++waits;
    scanner.reset();
  });

  scanner = HoldOpen(jar);
  ASSERT_NE(scanner.get(), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFileAtomically(jar, "new", 0644));
  EXPECT_EQ(ReadBack(jar), "new");
  // One wait: the first try is blocked, the hook lets go of the file, and the second try succeeds.
  // The counter is not reset, so the delete brings it to 2.
  EXPECT_EQ(waits, 1);

  scanner = HoldOpen(jar);
  EXPECT_FALSE(RemoveFile(jar));
  EXPECT_FALSE(testing_support::Exists(jar));
  EXPECT_EQ(waits, 2);
  SetInUseRetryHookForTests({});
}

TEST(WindowsFiles, ReadOnlyFileIsReplacedAndRemoved) {
  TempDir dir;
  const std::string file = dir.path() + "\\options.txt";
  // A mode without write bits becomes the read-only attribute, as the next check shows.
  ASSERT_FALSE(WriteFileAtomically(file, "one", 0444));
  const std::wstring sys = *SystemPath(file);
  EXPECT_NE(::GetFileAttributesW(sys.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

  // The replaced file's read-only bit is kept, as a replaced file's mode is elsewhere.
  ASSERT_FALSE(WriteFileAtomically(file, "two", 0644));
  EXPECT_EQ(ReadBack(file), "two");
  EXPECT_NE(::GetFileAttributesW(sys.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

  // Given with a trailing backslash, the temporary folder goes itself. Windows refuses to delete a
  // read-only file by the ordinary call, so the removal has to deal with the attribute on the way.
  ASSERT_FALSE(RemoveTree(dir.path() + "\\"));
  EXPECT_FALSE(testing_support::Exists(file));
}

TEST(WindowsFiles, StagedTreeMovesIntoAnExistingFolder) {
  TempDir dir;
  const std::string dest = dir.path() + "\\config";
  ASSERT_FALSE(MakeDirs(dest + "\\sub", 0755));
  ASSERT_FALSE(WriteFileAtomically(dest + "\\sub\\a.cfg", "old", 0644));
  ASSERT_FALSE(WriteFileAtomically(dest + "\\keep.cfg", "keep", 0644));
  StagingFolder stage;
  // Made beside the destination, so that moving the files is a rename within one volume.
  ASSERT_FALSE(stage.Make(dir.path(), "config"));
  ASSERT_FALSE(MakeDirs(stage.Path() + "\\sub", 0755));
  ASSERT_FALSE(WriteFileAtomically(stage.Path() + "\\sub\\a.cfg", "new", 0644));

  // The destination has entries, so this is a merge: a.cfg is replaced inside the sub folder both
  // sides have, and keep.cfg, which the stage lacks, stays.
  ASSERT_FALSE(MoveInto(stage.Path(), dest));
  EXPECT_EQ(ReadBack(dest + "\\sub\\a.cfg"), "new");
  EXPECT_EQ(ReadBack(dest + "\\keep.cfg"), "keep");
}

TEST(WindowsFiles, RenameNoReplaceLeavesWhatIsThere) {
  TempDir dir;
  const std::string from = dir.path() + "\\staged";
  const std::string to = dir.path() + "\\jei.jar";
  ASSERT_FALSE(WriteFileAtomically(from, "new", 0644));
  ASSERT_FALSE(WriteFileAtomically(to, "old", 0644));
  // Returns an errno value and not a Result: 0 for success, EEXIST when the target name is taken.
  // The source must stay in place, as the second attempt below uses it again.
  EXPECT_EQ(RenameNoReplace(from, to), EEXIST);
  EXPECT_EQ(ReadBack(to), "old");

  ASSERT_FALSE(RemoveFile(to));
  EXPECT_EQ(RenameNoReplace(from, to), 0);
  EXPECT_EQ(ReadBack(to), "new");
  EXPECT_FALSE(testing_support::Exists(from));
}

}  // namespace
}  // namespace corvane
