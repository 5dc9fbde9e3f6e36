/*
 * Exercises how an install remembers what it put on disk: the record of landed files, the journal
 * that a run appends to, the fold of a journal back into trees and record, and the rule that
 * decides which files are moved to a backup. Expected texts, hashes and paths are written out by
 * hand or built from a small helper, then compared with what the code under test gives. The
 * RecordRun tests drive these parts together, taking the lock, loading the record, starting the
 * journal and then preparing a landing. Tests that touch the disk do so in a temporary folder of
 * their own. The install lock test also starts this same program as a second process, which ends
 * during start-up.
 */
#include "app/record.h"

#include "app/backups.h"
#include "app/journal.h"
#include "app/lock.h"
#include "app/record_rows.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/walks.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// Run again by a lock test with this variable naming a record folder, the program tries that
// folder's install lock and ends before any test runs, with kLockBusy when another process
// holds it.
constexpr const char* kTryLockVariable = "CORVANE_TEST_TRY_LOCK";
// Kept apart from 1, which the child ends with for an outcome other than Busy, and from 0, the
// usual success. The parent can then tell a refused lock from a child that failed in another way.
constexpr int kLockBusy = 3;

// Initialised while the program starts, before main, so a child that has the variable set never
// gets as far as the test runner. The constant exists only to carry this initialiser.
[[maybe_unused]] const bool kTriedLock = [] {
  if (const char* recordDir = std::getenv(kTryLockVariable)) {
    InstallLock lock;
    Error error;
    // _Exit skips destructors and exit handlers, because start-up is still under way and other
    // statics may not be built yet. The lock's own destructor is skipped too; the system closes
    // what the process holds.
    std::_Exit(lock.Acquire(recordDir, error) == InstallLock::Outcome::Busy ? kLockBusy : 1);
  }
  return false;
}();

using testing_support::Exists;
using testing_support::ListTree;
using testing_support::NativePath;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

ContentHash hashOf(std::string_view bytes) {
  ContentHasher hasher;
  hasher.Update(bytes);
  return hasher.Digest();
}

// Splitting the input must not show in the digest: "hello " followed by "world" has to give the
// hash of "hello world". Otherwise a file hashed in chunks could not be compared with the same
// bytes hashed at once.
TEST(ContentHasher, StreamsAsOneAndTellsEditsApart) {
  ContentHasher parts;
  parts.Update("hello ");
  parts.Update("world");
  EXPECT_EQ(parts.Digest(), hashOf("hello world"));
  EXPECT_NE(hashOf("hello world"), hashOf("hello World"));

  TempDir dir;
  WriteFile(dir / "f", "hello world");
  ContentHash fromDisk;
  // Failure is reported as an optional error, here and in the calls below, so nullopt means
  // success.
  ASSERT_EQ(HashFile(dir / "f", fromDisk), std::nullopt);
  EXPECT_EQ(fromDisk, hashOf("hello world"));
}

TEST(InstallRecord, RoundTripsThroughItsFile) {
  TempDir dir;
  InstallRecord record;
  record.exists = true;
  record.side = Side::Server;
  record.complete = true;
  // The time needs all its digits to come back: 1700000000123456789 is beyond what a double holds
  // exactly, so a detour through floating point would lose the end. The second row has a time of
  // -5, before the epoch, so the sign must survive as well.
  record.Rows(Root::Files)["mods/a.jar"] = {
      .stamp = {.size = 3, .mtimeNs = 1'700'000'000'123'456'789, .hash = hashOf("abc")},
      .owner = {"mods", "a"}};
  // Names and keys may hold spaces, slashes, backslashes and even line feeds.
  record.Rows(Root::Files)["config/with space\\and\nnewline.cfg"] = {
      .stamp = {.size = 0, .mtimeNs = -5, .hash = hashOf("")},
      .owner = {"odd key/with \\ and\nall", ""}};
  // This row has no owner and belongs to the other tree, so loading must give back an empty owner
  // and put the row under its own root.
  record.Rows(Root::MclVersion)["pack.json"] = {
      .stamp = {.size = 9, .mtimeNs = 7, .hash = hashOf("x")}};

  ASSERT_EQ(SaveRecord(dir.path(), record), std::nullopt);
  InstallRecord back;
  ASSERT_EQ(LoadRecord(dir.path(), back), std::nullopt);
  EXPECT_TRUE(back.exists);
  EXPECT_EQ(back.side, Side::Server);
  EXPECT_TRUE(back.complete);
  EXPECT_EQ(back.rows, record.rows);
  // Nothing but the record itself is left: the write went through a temporary file.
  EXPECT_EQ(ListTree(dir.path()), std::vector<std::string>{"record"});
}

TEST(InstallRecord, TheFolderNoteIsALineOnlyWhenSet) {
  TempDir dir;
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed);
    // Side and completeness stay at their defaults, which is why the expected text reads "side -"
    // and "rows partial". There are no row lines because no row is added.
    InstallRecord record;
    record.exists = true;
    record.folderExisted = existed;
    ASSERT_EQ(SaveRecord(dir.path(), record), std::nullopt);
    // Without the note the text is what readers that do not know the line have always read.
    EXPECT_EQ(ReadFile(dir / "record"), std::string("corvane-record 1\nside -\nrows partial\n")
                                            + (existed ? "folder existed\n" : ""));
    InstallRecord back;
    ASSERT_EQ(LoadRecord(dir.path(), back), std::nullopt);
    EXPECT_EQ(back.folderExisted, existed);
  }
}

TEST(InstallRecord, MissingIsNoRecordAndDamagedIsAnError) {
  TempDir dir;
  InstallRecord record;
  // Set beforehand so that the load has to clear it. A load that left the record untouched when
  // the file is missing would fail the check below.
  record.exists = true;
  ASSERT_EQ(LoadRecord(dir.path(), record), std::nullopt);
  EXPECT_FALSE(record.exists);

  // An empty text counts as damage, unlike a missing file. The others are a wrong first line, a
  // hash that is not hexadecimal, a row cut short, unknown words for side, rows and folder, and an
  // owner without the leading slash that "/a" has in a row that loads.
  for (const std::string text :
       {"", "other\n", "corvane-record 1\nf nothex 1 2 - p\n", "corvane-record 1\nside sideways\n",
        "corvane-record 1\nf ", "corvane-record 1\nrows some\n", "corvane-record 1\nfolder made\n",
        "corvane-record 1\nf 0000000000000000000000000000000a 1 2 owner p\n"}) {
    SCOPED_TRACE(text);
    InstallRecord out;
    EXPECT_NE(DecodeRecord(text, out), std::nullopt);
  }
}

// The rule as an update sees a record it read.
bool countsAsPlayers(const InstallRecord& record,
                     Root root,
                     const std::string& relPath,
                     const FileStamp& onDisk,
                     const std::function<std::optional<ContentHash>()>& hashOnDisk) {
  // True means that the file is kept as a backup. The hash comes as a callback because getting it
  // means reading the whole file, which the rule should do only when size and time leave the
  // question open; nullopt from it stands for a file that could not be read.
  return KeepsBackup(PlayersRule{.record = &record, .hadRecord = record.exists}, Overwrite::Update,
                     root, relPath, onDisk, hashOnDisk);
}

TEST(CountsAsPlayers, Rule) {
  const FileStamp landed{.size = 10, .mtimeNs = 100, .hash = hashOf("pack")};
  InstallRecord complete;
  complete.exists = true;
  // With a complete record, a path without a row is known not to be the pack's, so it counts as
  // the player's. With a partial one a missing row proves nothing, and an update does not back the
  // file up.
  complete.complete = true;
  complete.Rows(Root::Files)["options.txt"] = {.stamp = landed};
  // An older install's first record knows only the files its run landed.
  InstallRecord partial = complete;
  partial.complete = false;
  InstallRecord none;

  // Each case is compared with the landed stamp of size 10 and time 100. Equal size and time
  // settle it at once, even where the hash would differ. At size 10 and time 200 the file is read:
  // the hash of "pack" clears it, while that of "kcap" makes it the player's. If it cannot be
  // read, it is kept.
  const struct {
    const char* what;
    const InstallRecord* record;
    std::string path;
    FileStamp onDisk;
    std::optional<ContentHash> hash;  // what reading the file would give
    bool want;
    // Whether the rule is expected to ask for the hash. A rule that gave the right answers but
    // read files needlessly would fail on this.
    bool reads;
  } cases[] = {
      {"no record at all",
       &none,
       "options.txt",
       {.size = 1, .mtimeNs = 1},
       hashOf("x"),
       false,
       false},
      {"no row", &complete, "mine.txt", {.size = 10, .mtimeNs = 100}, hashOf("pack"), true, false},
      {"no row, partial record", &partial, "mine.txt", {.size = 1}, hashOf("x"), false, false},
      {"size and time equal",
       &complete,
       "options.txt",
       {.size = 10, .mtimeNs = 100},
       hashOf("x"),
       false,
       false},
      {"touched: time differs, same bytes",
       &complete,
       "options.txt",
       {.size = 10, .mtimeNs = 200},
       hashOf("pack"),
       false,
       true},
      {"edited: size and hash differ",
       &complete,
       "options.txt",
       {.size = 11, .mtimeNs = 100},
       hashOf("pack!"),
       true,
       true},
      {"edited in place: time and hash differ",
       &complete,
       "options.txt",
       {.size = 10, .mtimeNs = 300},
       hashOf("kcap"),
       true,
       true},
      {"edited, partial record",
       &partial,
       "options.txt",
       {.size = 11},
       hashOf("pack!"),
       true,
       true},
      {"unreadable after a change",
       &complete,
       "options.txt",
       {.size = 12, .mtimeNs = 300},
       std::nullopt,
       true,
       true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool read = false;
    const bool got = countsAsPlayers(*c.record, Root::Files, c.path, c.onDisk, [&] {
      read = true;
      return c.hash;
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(read, c.reads);
  }
  // An install keeps whatever is not the pack's own as it landed, record or not.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("install: ") + c.what);
    // Works out the expected answer on its own: a file is the pack's only if it has a row and
    // either its size and time or its hash match. For "no record at all" there is no row, so an
    // install backs the file up where an update did not. A missing hash never equals the landed
    // one, so the unreadable file is kept.
    const bool matches = c.record->Rows(Root::Files).contains(c.path)
                         && ((c.onDisk.size == landed.size && c.onDisk.mtimeNs == landed.mtimeNs)
                             || c.hash == landed.hash);
    EXPECT_EQ(
        KeepsBackup(PlayersRule{.record = c.record, .hadRecord = c.record->exists},
                    Overwrite::Install, Root::Files, c.path, c.onDisk, [&] { return c.hash; }),
        !matches);
  }
  // Rows belong to their tree: the launcher version folder has none for this path.
  EXPECT_TRUE(countsAsPlayers(complete, Root::MclVersion, "options.txt", landed,
                              [] { return std::optional<ContentHash>(); }));
}

TEST(CountsAsPlayers, AnEarlierRowOfAKilledRunStillCounts) {
  InstallRecord record;
  record.exists = true;
  const FileStamp old{.size = 1, .mtimeNs = 1, .hash = hashOf("o")};
  const FileStamp landing{.size = 2, .mtimeNs = 2, .hash = hashOf("nn")};
  record.complete = true;
  record.Rows(Root::Files)["a"] = {.stamp = old};
  // A landing changes rows and no tree, so this fold can run with null trees.
  std::array<FileEntry*, 2> trees = {nullptr, nullptr};
  FoldJournal({JournalEvent{.kind = JournalEvent::Kind::Landing, .path = "a", .stamp = landing}},
              trees, record);
  // The hash is never available here, so the two false answers below must come from size and time
  // alone. Size and time of 1 match the row from before the run, 2 and 2 match the journalled
  // landing, and 3 and 3 match neither.
  const auto never = [] { return std::optional<ContentHash>(); };
  EXPECT_FALSE(countsAsPlayers(record, Root::Files, "a", {.size = 1, .mtimeNs = 1}, never));
  EXPECT_FALSE(countsAsPlayers(record, Root::Files, "a", {.size = 2, .mtimeNs = 2}, never));
  EXPECT_TRUE(countsAsPlayers(record, Root::Files, "a", {.size = 3, .mtimeNs = 3}, never));

  // A record that could not be read knows nothing: even the pack's own file is kept.
  EXPECT_TRUE(KeepsBackup(PlayersRule{.record = &record, .hadRecord = true, .unreadable = true},
                          Overwrite::Update, Root::Files, "a", {.size = 1, .mtimeNs = 1}, never));

  // Settle keeps the row that describes the file on disk: the old one, here.
  TempDir dir;
  // These are the bytes hashed into the old stamp. The time on disk is that of this write rather
  // than 1, so the old row cannot be recognised by its time.
  WriteFile(dir / "a", "o");
  record.Settle([&](Root) { return dir.path(); });
  EXPECT_EQ(record.Rows(Root::Files)["a"].stamp, old);
  // Index 0 is the Files tree. Once settled, no second row for a path is left to match against.
  EXPECT_TRUE(record.earlier[0].empty());
}

TEST(CountsAsPlayers, AKilledRunsFilesWithoutTheirRowsAreItsOwn) {
  // The killed run journalled its start, then was killed before its landing rows went out.
  InstallRecord record;
  record.exists = true;
  record.complete = true;
  FileEntry files;
  files.Type = "directory";
  FileEntry mcl;
  // A Began event carries the run's start in the time of its stamp, and the fold hands it back as
  // began.
  const Folded folded =
      FoldJournal({JournalEvent{.kind = JournalEvent::Kind::Began, .stamp = {.mtimeNs = 1000}}},
                  {&files, &mcl}, record);
  ASSERT_EQ(folded.began, 1000);
  const PlayersRule rule{.record = &record, .hadRecord = true, .killedRunBegan = folded.began};
  const auto never = [] { return std::optional<ContentHash>(); };
  // The start itself is the boundary: a file with time 1000 is taken as the killed run's own, one
  // with 999 was there before and is kept. Without the start time, a complete record with no row
  // would make both the player's. The rule holds for updates and installs alike.
  for (Overwrite overwrite : {Overwrite::Update, Overwrite::Install}) {
    EXPECT_FALSE(KeepsBackup(rule, overwrite, Root::Files, "mods/new.jar",
                             {.size = 5, .mtimeNs = 1000}, never));
    EXPECT_TRUE(KeepsBackup(rule, overwrite, Root::Files, "mods/new.jar",
                            {.size = 5, .mtimeNs = 999}, never));
  }
}

TEST(RecordRun, AnInstallKeepsWhatWasThereAndAnUpdateOnlyThePlayers) {
  TempDir dir;
  const FileStamp stamp{.size = 4, .mtimeNs = 1, .hash = hashOf("pack")};
  for (RecordRun::Kind kind : {RecordRun::Kind::Install, RecordRun::Kind::Update}) {
    SCOPED_TRACE(kind == RecordRun::Kind::Install ? "install" : "update");
    const std::string install = dir / (kind == RecordRun::Kind::Install ? "i" : "u");
    WriteFile(install + "/options.txt", "mine");
    // The clock is passed in so that the name of the backup folder is known: this second gives the
    // 20261221T112507Z used in the path below.
    RecordRun run(kind, install, {install, install + "/v"},
                  std::chrono::system_clock::time_point(std::chrono::seconds(1797852307)));
    Error error;
    // Taken before the record is read, so that a second run asking for the same lock cannot change
    // the record between the load and the start of the journal.
    ASSERT_EQ(run.Lock(error), InstallLock::Outcome::Held);
    FileEntry files, mcl;
    bool folded = false;
    ASSERT_EQ(run.Load({&files, &mcl}, folded), std::nullopt);
    ASSERT_EQ(run.StartJournal(), std::nullopt);
    ASSERT_EQ(run.BeforeLanding(Root::Files, {"o"}, install + "/options.txt", stamp), std::nullopt);
    // Without a record an update cannot tell the player's files: only an install keeps it.
    const std::string backup = install + "/.corvane/backups/20261221T112507Z/files/options.txt";
    EXPECT_EQ(Exists(backup), kind == RecordRun::Kind::Install);
    // A backup is a move, not a copy, so for either kind of run the file is found in exactly one
    // of the two places.
    EXPECT_NE(Exists(install + "/options.txt"), kind == RecordRun::Kind::Install);
  }
}

TEST(RecordRun, RowsLeadingOutOfTheFolderAreDropped) {
  TempDir dir;
  const std::string install = dir / "i";
  WriteFile(dir / "outside/victim.txt", "theirs");
  WriteFile(install + "/.corvane/record",
            "corvane-record 1\nside client\nrows complete\n"
            "f 0000000000000000000000000000000a 6 1 /a ../outside/victim.txt\n"
            "f 0000000000000000000000000000000a 6 1 /a mods/a.jar\n");
  InstallRecord record;
  std::vector<std::string> refused;
  // Both rows are well formed and differ only in their paths. A path that leaves the folder
  // therefore costs its own row and is reported in refused, while the load succeeds and keeps the
  // other row.
  ASSERT_EQ(LoadRecord(install + "/.corvane", record, &refused), std::nullopt);
  EXPECT_EQ(refused, std::vector<std::string>{"../outside/victim.txt"});
  EXPECT_EQ(record.Rows(Root::Files).size(), 1u);
  EXPECT_TRUE(record.Rows(Root::Files).contains("mods/a.jar"));

  // What counts is whether the path climbs above its start at some point. "a/../b" goes down, back
  // and down again and stays inside; "a/../../b" climbs one step too far. The last case gives its
  // length of 3 explicitly, since otherwise the literal would end at the zero byte and be tested
  // as plain "a".
  const struct {
    std::string_view path;
    bool want;
  } cases[] = {
      {"a/b", true},     {".", true},   {"a/../b", true},     {"", false},
      {"/etc/x", false}, {"..", false}, {"a/../../b", false}, {std::string_view("a\0b", 3), false}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsRecordPath(c.path), c.want);
  }

  // A journal's landing row is checked the same way.
  FileEntry files, mcl;
  InstallRecord folded;
  const Folded result = FoldJournal(
      {JournalEvent{.kind = JournalEvent::Kind::Landing, .path = "../../x", .keys = {"a"}}},
      {&files, &mcl}, folded);
  EXPECT_TRUE(folded.Rows(Root::Files).empty());
  EXPECT_EQ(result.refused[0], std::vector<std::string>{"../../x"});
}

// The URL is the same for each entry, so entries made here differ only by version.
FileEntry fileEntry(std::string version) {
  return testing_support::File("http://h/f.jar", std::move(version));
}

TEST(Journal, EventsRoundTripAndFoldInOrder) {
  TempDir dir;
  FileEntry files;
  files.Type = "directory";
  files.Children["old"] = fileEntry("1.0.0.0");
  FileEntry mcl;
  mcl.Type = "directory";
  InstallRecord record;
  // Gives the removal events below a row to take out, as the "old" entry above gives them an
  // entry.
  record.Rows(Root::Files)["old.jar"] = {.stamp = {.size = 1}};

  FileEntry mods;
  mods.Type = "directory";
  // The name on disk differs from the key on purpose: the landing below has the path "mods
  // dir/..." but the keys "mods", ... Mixing up the two would put the row or the entry in the
  // wrong place.
  mods.FileName = "mods dir";
  FileEntry withChild = fileEntry("2.0.0.0");
  withChild.Children["odd"] = fileEntry("3.0.0.0");
  // The checks travel with the entry, as the saved copy writes them.
  withChild.Checks = Expect{.sha1 = std::string(40, 'A'),
                            .sha256 = std::string(64, 'b'),
                            .sha512 = std::string(128, 'c'),
                            .size = 7};
  withChild.Children["odd"].Checks = Expect{.size = 0};
  const FileStamp stamp{.size = 5, .mtimeNs = 6, .hash = hashOf("bytes")};
  // These events tell of several changes: a directory is set, then a file lands in it and is set;
  // "old" is removed in full through Removing, Gone and Drop; the removal of "x/y" is begun and
  // never dropped; and "x/z" is set although "x" does not exist. The quotes and the line feed in
  // the names must not break a format that has one event to a line.
  const std::vector<JournalEvent> events = {
      {.kind = JournalEvent::Kind::Set, .keys = {"mods"}, .entry = mods},
      {.kind = JournalEvent::Kind::Landing,
       .path = "mods dir/a\nb.jar",
       .stamp = stamp,
       .keys = {"mods", "a \"b\""}},
      {.kind = JournalEvent::Kind::Set, .keys = {"mods", "a \"b\""}, .entry = withChild},
      {.kind = JournalEvent::Kind::Removing, .keys = {"old"}},
      {.kind = JournalEvent::Kind::Gone, .path = "old.jar"},
      {.kind = JournalEvent::Kind::Drop, .keys = {"old"}},
      {.kind = JournalEvent::Kind::Removing, .root = Root::MclVersion, .keys = {"x", "y"}},
      {.kind = JournalEvent::Kind::Set,
       .root = Root::MclVersion,
       .keys = {"x", "z"},
       .entry = fileEntry("1.0.0.0")},
  };
  {
    // The inner scope ends this journal's life before the file is read back.
    Journal journal;
    ASSERT_EQ(journal.Open(dir.path()), std::nullopt);
    for (const JournalEvent& e : events) {
      ASSERT_EQ(journal.Append(e), std::nullopt);
    }
  }
  std::vector<JournalEvent> back;
  ASSERT_EQ(ReadJournal(dir.path(), back), std::nullopt);
  ASSERT_EQ(back.size(), events.size());

  // The fold changes the trees and the record in place. What it returns is what they cannot show,
  // such as removals that were begun but not finished.
  const Folded folded = FoldJournal(back, {&files, &mcl}, record);
  EXPECT_FALSE(files.Children.contains("old"));
  ASSERT_TRUE(files.Children.contains("mods"));
  const FileEntry& gotMods = files.Children["mods"];
  EXPECT_EQ(gotMods.FileName, "mods dir");
  ASSERT_TRUE(gotMods.Children.contains("a \"b\""));
  // The JSON text takes in the nested child and the checks, so one comparison covers the entry in
  // depth.
  std::string wantJson, gotJson;
  AppendFileEntryJson(wantJson, withChild);
  AppendFileEntryJson(gotJson, gotMods.Children.at("a \"b\""));
  EXPECT_EQ(gotJson, wantJson);
  // A missing parent becomes a directory on the way.
  EXPECT_EQ(mcl.Children["x"].Type, "directory");
  EXPECT_EQ(mcl.Children["x"].Children["z"].Version, "1.0.0.0");
  // One row at the start, less "old.jar" and plus the landed file, leaves one.
  EXPECT_EQ(record.Rows(Root::Files).size(), 1u);
  EXPECT_EQ(record.Rows(Root::Files)["mods dir/a\nb.jar"],
            (RecordRow{.stamp = stamp, .owner = {"mods", "a \"b\""}}));
  // "old" was removed to the end; "x/y" was under way when the run ended.
  EXPECT_TRUE(folded.removing[0].empty());
  EXPECT_EQ(folded.removing[1], (std::vector<std::vector<std::string>>{{"x", "y"}}));

  // A new journal starts empty.
  Journal again;
  ASSERT_EQ(again.Open(dir.path()), std::nullopt);
  // The vector still holds the eight events read before, so reading must replace its contents and
  // not append to them.
  ASSERT_EQ(ReadJournal(dir.path(), back), std::nullopt);
  EXPECT_TRUE(back.empty());
  ASSERT_EQ(RemoveJournal(dir.path()), std::nullopt);
  // A journal that is not there reads as an empty one, not as an error.
  ASSERT_EQ(ReadJournal(dir.path(), back), std::nullopt);
  EXPECT_TRUE(back.empty());
}

TEST(Journal, TornOrDamagedLineEndsTheFold) {
  const std::string a = EncodeJournalLine({.kind = JournalEvent::Kind::Gone, .path = "a"});
  const std::string b = EncodeJournalLine({.kind = JournalEvent::Kind::Gone, .path = "b"});
  std::string flipped = b;
  // The last character is the line feed, so size - 2 is the last one of the content. The line
  // keeps its length and its ending, and decoding still has to notice the change.
  flipped[flipped.size() - 2] = 'c';

  // Decoding stops at the first line it cannot accept, so the intact line after the damaged one is
  // not read: later events build on earlier ones and mean little once one is lost. A line whose
  // only fault is a missing line feed is dropped too, because the line feed is what shows that it
  // was written to the end.
  const struct {
    const char* what;
    std::string text;
    size_t want;
  } cases[] = {
      {"whole", a + b, 2},
      {"torn last line", a + b.substr(0, b.size() - 3), 1},
      {"last line without its line feed", a + b.substr(0, b.size() - 1), 1},
      {"damaged line", a + flipped + b, 1},
      {"garbage", "zz\n" + a, 0},
      {"empty", "", 0},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<JournalEvent> events = DecodeJournal(c.text);
    ASSERT_EQ(events.size(), c.want);
    // With no events there is no first one to look at.
    if (c.want > 0) {
      EXPECT_EQ(events[0].path, "a");
    }
  }
}

TEST(Journal, SetOverADirectoryKeepsItsChildren) {
  FileEntry root;
  root.Type = "directory";
  root.Children["mods"].Type = "directory";
  root.Children["mods"].Children["a"] = fileEntry("1.0.0.0");
  FileEntry renamed;
  renamed.Type = "directory";
  renamed.FileName = "modules";
  // The new entry has no children, yet "a" stays: setting a directory over a directory changes its
  // own fields only. A rename in the journal thus does not wipe out what was set below it earlier.
  SetEntry(root, {"mods"}, renamed);
  EXPECT_EQ(root.Children["mods"].FileName, "modules");
  EXPECT_TRUE(root.Children["mods"].Children.contains("a"));

  // A file set over a directory replaces it whole; a directory over a file starts empty.
  SetEntry(root, {"mods"}, fileEntry("2.0.0.0"));
  EXPECT_TRUE(root.Children["mods"].Children.empty());
  FileEntry withChildren = fileEntry("2.0.0.0");
  withChildren.Children["c"] = fileEntry("1.0.0.0");
  // Children are put on a file entry first, so that the directory set over it next has something
  // it must not take over.
  SetEntry(root, {"mods"}, withChildren);
  SetEntry(root, {"mods"}, renamed);
  EXPECT_TRUE(root.Children["mods"].Children.empty());

  // Dropping keys that lead nowhere does nothing, and it creates no parents on the way: the root
  // must be empty after the second drop.
  DropEntry(root, {"nothing", "here"});
  DropEntry(root, {"mods"});
  EXPECT_TRUE(root.Children.empty());
}

// What the saved copy says after failures: each failed entry back in its installed form, or
// gone when it had none, whatever order the failures came in.
TEST(RecordRun, FailedEntriesFallBackToTheirInstalledForm) {
  auto folder = [](std::map<std::string, FileEntry> children) {
    FileEntry e;
    e.Type = "directory";
    e.Children = std::move(children);
    return e;
  };
  // Compared with the installed tree, "a" and "c" are newer here, "b" and "n" are new, and "gone"
  // is no longer listed. A failure therefore has an older form to fall back to in some cases and
  // none in others.
  const FileEntry published =
      folder({{"mods", folder({{"a", fileEntry("2.0.0.0")}, {"b", fileEntry("2.0.0.0")}})},
              {"c", fileEntry("2.0.0.0")},
              {"n", fileEntry("1.0.0.0")}});
  const FileEntry installed = folder({{"mods", folder({{"a", fileEntry("1.0.0.0")}})},
                                      {"c", fileEntry("1.0.0.0")},
                                      {"gone", fileEntry("1.0.0.0")}});
  // Builds an expected tree from a copy. The drop must come first, since setting the old "mods"
  // directly over the new one would keep the children of the new one, "b" among them. A null entry
  // means that nothing was installed, so the drop is all.
  auto with = [](FileEntry tree, const EntryKeys& keys, const FileEntry* entry) {
    DropEntry(tree, keys);
    if (entry != nullptr) {
      SetEntry(tree, keys, *entry);
    }
    return tree;
  };
  const FileEntry oldA = fileEntry("1.0.0.0");
  const FileEntry oldMods = installed.Children.at("mods");

  const struct {
    std::vector<EntryKeys> failures;
    FileEntry want;
  } cases[] = {
      {{}, published},
      {{{"mods", "a"}}, with(published, {"mods", "a"}, &oldA)},
      {{{"mods", "b"}}, with(published, {"mods", "b"}, nullptr)},
      {{{"mods"}, {"mods", "a"}}, with(published, {"mods"}, &oldMods)},
      {{{"mods", "a"}, {"mods"}}, with(published, {"mods"}, &oldMods)},
      {{{"mods", "b"}, {"mods"}, {"n"}}, with(with(published, {"mods"}, &oldMods), {"n"}, nullptr)},
      // Not in the published tree: an update's removal that failed keeps the entry.
      {{{"gone"}}, with(published, {"gone"}, &installed.Children.at("gone"))},
      {{{"mods", "a"}, {}, {"c"}}, installed},
  };

  TempDir tmp;
  for (const auto& c : cases) {
    // A copy, because settling changes it, and declared before the run because the run works on it
    // through the address given to SetTrees.
    FileEntry tree = published;
    FileEntry mclVersion;
    const FileEntry noMclVersion;
    RecordRun run(RecordRun::Kind::Update, tmp.path(), {tmp.path(), tmp.path()});
    run.SetTrees({&tree, &mclVersion}, {&installed, &noMclVersion});
    for (const EntryKeys& keys : c.failures) {
      run.Failed(Root::Files, keys);
    }
    const std::string what = ::testing::PrintToString(c.failures);
    std::string want;
    AppendFileEntryJson(want, c.want);
    std::string target;
    // Target already gives the tree with failures taken back, before SettleTrees writes that
    // result into the tree itself. Both must agree.
    AppendFileEntryJson(target, run.Target(Root::Files));
    EXPECT_EQ(target, want) << what;
    run.SettleTrees();
    std::string settled;
    AppendFileEntryJson(settled, tree);
    EXPECT_EQ(settled, want) << what;
  }
}

TEST(Backup, PathNaming) {
  // 2026-12-21 11:25:07 UTC.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797852307));
  EXPECT_EQ(BackupStamp(when), "20261221T112507Z");
  // Single digits are padded: 2026-03-05 01:02:03 UTC.
  EXPECT_EQ(BackupStamp(std::chrono::system_clock::time_point(std::chrono::seconds(1772672523))),
            "20260305T010203Z");
  EXPECT_EQ(BackupPath("/i/.corvane", "20261221T112507Z", Root::Files, "config/a.cfg"),
            NativePath("/i/.corvane/backups/20261221T112507Z/files/config/a.cfg"));
  // Each tree has its own folder within a backup, so files with the same relative path in both do
  // not meet.
  EXPECT_EQ(BackupPath("/i/.corvane", "S", Root::MclVersion, "pack.json"),
            NativePath("/i/.corvane/backups/S/mcl-version/pack.json"));
}

TEST(Backup, MovesTheFileAndNeverOverwritesAnEarlierBackup) {
  TempDir dir;
  WriteFile(dir / "options.txt", "mine");
  std::string at;
  ASSERT_EQ(MoveToBackup(dir / "options.txt", dir.path(), dir / "b/files/options.txt", at),
            std::nullopt);
  EXPECT_EQ(at, dir / "b/files/options.txt");
  EXPECT_FALSE(Exists(dir / "options.txt"));
  EXPECT_EQ(ReadFile(at), "mine");

  // The same target is asked for a second time. The taken name gets ".1" added, and the caller
  // learns the place actually used only through the last argument.
  WriteFile(dir / "options.txt", "mine again");
  ASSERT_EQ(MoveToBackup(dir / "options.txt", dir.path(), dir / "b/files/options.txt", at),
            std::nullopt);
  EXPECT_EQ(at, dir / "b/files/options.txt.1");
  EXPECT_EQ(ReadFile(at), "mine again");
  EXPECT_EQ(ReadFile(dir / "b/files/options.txt"), "mine");

  // A missing source is an error, not a move with nothing to do.
  EXPECT_NE(MoveToBackup(dir / "missing", dir.path(), dir / "b/files/missing", at), std::nullopt);

#ifndef _WIN32
  // A backup folder that is a link is refused, and nothing lands where it leads (links are
  // POSIX's here: wine makes none that Windows calls would see).
  WriteFile(dir / "elsewhere/.keep", "");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "linked").c_str()), 0);
  WriteFile(dir / "options.txt", "mine");
  // The link sits in the middle of the target path, so looking at the last folder alone would not
  // find it. A refusal must also come before the move, which leaves the file where it was.
  EXPECT_NE(MoveToBackup(dir / "options.txt", dir.path(), dir / "linked/files/options.txt", at),
            std::nullopt);
  EXPECT_EQ(ReadFile(dir / "options.txt"), "mine");
  EXPECT_FALSE(Exists(dir / "elsewhere/files"));
#endif
}

TEST(InstallLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  const std::string recordDir = dir / ".corvane";
  Error error;
  {
    InstallLock first;
    // Nothing has made the record folder yet; taking the lock is expected to work all the same.
    ASSERT_EQ(first.Acquire(recordDir, error), InstallLock::Outcome::Held);
    // Another open file description, as a second run would have.
    InstallLock second;
    // A lock that belonged to the process as a whole would let this second attempt through, so the
    // same process must be refused as well.
    EXPECT_EQ(second.Acquire(recordDir, error), InstallLock::Outcome::Busy);
    EXPECT_FALSE(second.Held());

    // And another process.
    // The filter keeps a child that missed the variable from running the tests again.
    const testing_support::RunResult other =
        testing_support::RunProgram(CORVANE_RECORD_TEST, {"--gtest_filter=None.None"},
                                    {.env = {std::string(kTryLockVariable) + "=" + recordDir}});
    EXPECT_EQ(other.status, kLockBusy) << other.out << other.err;
  }
  // The first lock has gone out of scope, and that alone must have let it go. The refused attempts
  // must not have left anything that blocks this one.
  InstallLock after;
  EXPECT_EQ(after.Acquire(recordDir, error), InstallLock::Outcome::Held);
}

TEST(FolderLock, HoldsTheFolderItselfAndNeverALink) {
  TempDir dir;
#ifndef _WIN32
  // On Windows the lock is the folder's open handle, which keeps out no other handle.
  const auto othersMayLock = [&] {
    // LOCK_NB makes the attempt return at once instead of waiting for the holder. A lock won here
    // goes with the descriptor on return, so asking does not disturb the next check.
    UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    return ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0;
  };
  {
    FolderLock lock;
    ASSERT_EQ(lock.Acquire(dir.path()), std::nullopt);
    EXPECT_TRUE(lock.Held());
    EXPECT_FALSE(othersMayLock());
  }
  EXPECT_TRUE(othersMayLock());
#else
  {
    // Another run waits until the lock is let go: its taking it comes after the release.
    std::mutex m;
    std::vector<std::string> order;
    const auto note = [&](std::string what) {
      std::lock_guard<std::mutex> hold(m);
      order.push_back(std::move(what));
    };
    FolderLock lock;
    ASSERT_EQ(lock.Acquire(dir.path()), std::nullopt);
    EXPECT_TRUE(lock.Held());
    std::promise<void> trying;
    std::thread other([&] {
      FolderLock second;
      // Tells the main thread that this one is running and about to ask for the lock, so the pause
      // below is not spent on starting the thread.
      trying.set_value();
      // The path is spelt differently but leads to the same folder, so the lock has to hold the
      // folder and not its name.
      EXPECT_EQ(second.Acquire(dir.path() + "\\."), std::nullopt);
      note("taken");
    });
    trying.get_future().wait();
    // Time for a lock that keeps nothing out to be taken first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Noted before the release. The other way round, the waiting thread could note "taken" in
    // between, and the order would look wrong though the lock had worked.
    note("released");
    lock.Release();
    // Joined before the list is compared, so the other thread has made its note and no longer
    // touches the list.
    other.join();
    EXPECT_EQ(order, (std::vector<std::string>{"released", "taken"}));
  }
#endif

  std::vector<std::string> refused = {dir / "file", dir / "missing"};
#ifndef _WIN32
  // The link leads to a real folder that can be locked by its own path, so being a link is the
  // only ground for refusing it.
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
  refused.push_back(dir / "link");
#endif
  WriteFile(dir / "file", "");
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    FolderLock lock;
    EXPECT_NE(lock.Acquire(path), std::nullopt);
    EXPECT_FALSE(lock.Held());
  }
}

TEST(LeftTemporaries, NamesAndRemoval) {
  // A match is a dot, a name that may be empty, ".corvane-", perhaps "stage-", and six letters or
  // digits. "..corvane-Ab12Cd" has the empty name, while ".corvane-Ab12Cd" lacks the second dot.
  // The record folder ".corvane" must not match, or removing leftovers would delete the record
  // with it.
  const struct {
    std::string_view name;
    bool want;
  } cases[] = {
      {".a.jar.corvane-Ab12Cd", true},
      {".temp-archive.zip.corvane-x0Y1z2", true},
      {".mods.corvane-stage-Ab12Cd", true},
      {"..corvane-Ab12Cd", true},
      {".a.jar.corvane-Ab12C", false},   // too short
      {".a.jar.corvane-Ab12C!", false},  // not mkstemp's letters
      {".a.jar.corvane-STAGE-Ab12Cd", false},
      {".a.jar.corvane-stageAb12Cd", false},
      {"a.jar.corvane-Ab12Cd", false},  // not hidden
      {".corvane-Ab12Cd", false},
      {".corvane", false},
      {".minecraft", false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsLeftTemporary(c.name), c.want);
  }

  TempDir dir;
  WriteFile(dir / ".a.jar.corvane-Ab12Cd", "partial");
  WriteFile(dir / ".mods.corvane-stage-Ab12Cd/deep/x", "unpacked");
  WriteFile(dir / "a.jar", "kept");
  WriteFile(dir / "sub/.b.corvane-Zz9Zz9", "not in this folder");
  // Two: the partial file and the staged folder, which goes with all it holds and counts once. The
  // matching name under "sub" stays because only the folder's direct entries are looked at.
  EXPECT_EQ(RemoveLeftTemporaries(dir.path()), 2);
  EXPECT_EQ(ListTree(dir.path()),
            (std::vector<std::string>{"a.jar", "sub/", "sub/.b.corvane-Zz9Zz9"}));
  // A folder that does not exist has nothing to remove and is no failure.
  EXPECT_EQ(RemoveLeftTemporaries(dir / "missing"), 0);

  // Beside an install folder, only what was made for that folder goes.
  WriteFile(dir / ".pack.corvane-Ab12Cd", "mine");
  WriteFile(dir / ".other.corvane-stage-Ab12Cd/x", "another pack's");
  WriteFile(dir / ".pack2.corvane-Ab12Cd", "another pack's");
  // The given name must match in full and not merely as a beginning, or clearing up for "pack"
  // would also take the leftovers of "pack2".
  EXPECT_EQ(RemoveLeftTemporaries(dir.path(), "pack"), 1);
  EXPECT_TRUE(Exists(dir / ".other.corvane-stage-Ab12Cd/x"));
  EXPECT_TRUE(Exists(dir / ".pack2.corvane-Ab12Cd"));
}

}  // namespace
}  // namespace corvane
