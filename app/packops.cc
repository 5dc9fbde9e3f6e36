#include "app/packops.h"

#include "app/filewalks.h"
#include "app/forge.h"
#include "app/fs.h"
#include "app/interrupt.h"
#include "app/launcher.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/progress.h"
#include "app/record.h"
#include "app/recorder.h"
#include "app/transfers.h"
#include "app/version.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace corvane {

namespace {

// A walk's transfer engine, with the progress line on standard error when that is a terminal;
// the line outlives the engine that draws it.
struct WalkEngine {
  explicit WalkEngine(const TransferSettings& settings)
      : progress(Progress::OnTerminal()), transfers(settings, progress.get()) {}

  std::unique_ptr<Progress> progress;
  Transfers transfers;
};

// The absolute form of `path`, or `path` itself after a warning.
std::string absolute(const std::string& path) {
  std::string abs;
  if (Result err = AbsPath(path, abs)) {
    Warnf("Failed to get absolute version of {}: {}", path, *err);
    return path;
  }
  return abs;
}

std::string launcherVersionPath(const std::string& mcPath, const std::string& simpleName) {
  return JoinPath({mcPath, "versions", simpleName});
}

constexpr std::string_view kSavedCopy = "corvane.json";

// Whether the folder at `path` holds anything besides this program's own files and what a
// killed run of it left: a folder that is missing or was only begun by a run holds nothing.
bool holdsEntries(const std::string& path) {
  std::vector<std::string> names;
  if (FolderNames(path, names)) {
    return false;
  }
  return std::any_of(names.begin(), names.end(), [](const std::string& name) {
    return name != kRecordFolder && name != kSavedCopy && !IsLeftTemporary(name);
  });
}

// Runs `edit` of the launcher's file, which every pack in the Minecraft folder shares, under
// that folder's lock, after what a killed run of any pack left beside the file. Without the
// lock (no folder) the edit runs alone and nothing is removed: a live run's temporary may be
// there.
Result withLauncherFile(const std::string& mc, const std::function<Result()>& edit) {
  FolderLock lock;
  if (!lock.Acquire(mc)) {
    (void)RemoveLeftTemporaries(mc, kLauncherProfilesFile);
  }
  return edit();
}

// `text` with control characters (C0 but tab, DEL, C1) shown as escapes, for names read from
// the disk.
std::string printable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80
               && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  return out;
}

// "N thing" or "N things".
std::string counted(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// What lies in an install folder besides the pack, as its uninstall would remove it.
struct NotThePack {
  std::vector<std::string> worlds;  // "saves/NAME", in byte order
  size_t otherFiles = 0;
  size_t backups = 0;
};

// Counts the files below `folder` (shown as `rel`, "" at the top) that `isPack` does not
// claim; a world under "saves/" counts once, by name. Links are counted, never followed.
void countNotThePack(const std::string& folder,
                     const std::string& rel,
                     const std::function<bool(const std::string&)>& isPack,
                     NotThePack& out,
                     size_t& files) {
  std::vector<std::string> names;
  if (FolderNames(folder, names)) {
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = JoinPath({folder, name});
    const std::string relPath = rel.empty() ? name : rel + "/" + name;
    if (!IsFolder(path)) {
      if (!isPack(relPath)) {
        ++files;
      }
      continue;
    }
    if (rel == "saves") {
      size_t inWorld = 0;
      countNotThePack(path, relPath, isPack, out, inWorld);
      if (inWorld > 0) {
        out.worlds.push_back(relPath);
      }
      continue;
    }
    countNotThePack(path, relPath, isPack, out, files);
  }
}

// What an uninstall that removes the folder `installPath` whole takes with it that is not the
// pack's: a file is the pack's when the record has its row, or, where the record does not
// list every file of the pack, when it lies at or below a path of the saved tree `files`.
NotThePack notThePack(const std::string& installPath,
                      const InstallRecord& record,
                      const FileEntry& files) {
  std::set<std::string> treePaths;
  if (!record.complete) {
    const std::function<void(const FileEntry&, const std::string&)> visit =
        [&](const FileEntry& entry, const std::string& path) {
          for (const auto& [key, child] : entry.Children) {
            if (std::optional<std::string> childPath = child.path(path, key)) {
              treePaths.insert(*childPath);
              if (child.Type == "directory") {
                visit(child, *childPath);
              }
            }
          }
        };
    if (files.Type == "directory") {
      visit(files, installPath);
    } else if (files.Type == "zip-archive") {
      treePaths.insert(installPath);
    }
  }
  const auto& rows = record.Rows(Root::Files);
  const auto isPack = [&](const std::string& rel) {
    if (rows.contains(rel)) {
      return true;
    }
    for (std::string path = JoinPath({installPath, rel}); IsWithin(installPath, path);
         path = DirName(path)) {
      if (treePaths.contains(path)) {
        return true;
      }
      if (path == installPath) {
        break;
      }
    }
    return false;
  };
  NotThePack out;
  std::vector<std::string> names;
  if (FolderNames(installPath, names)) {
    return out;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name == kSavedCopy || IsLeftTemporary(name)) {
      continue;
    }
    const std::string path = JoinPath({installPath, name});
    if (name == kRecordFolder) {
      NotThePack kept;
      countNotThePack(
          JoinPath({path, "backups"}), "", [](const std::string&) { return false; }, kept,
          out.backups);
      continue;
    }
    if (!IsFolder(path)) {
      out.otherFiles += isPack(name) ? 0 : 1;
      continue;
    }
    countNotThePack(path, name, isPack, out, out.otherFiles);
  }
  return out;
}

// The warning before an uninstall's question: what goes with the folder that is not the
// pack's. Nothing when there is none.
void warnNotThePack(const NotThePack& found) {
  std::vector<std::string> parts;
  if (!found.worlds.empty()) {
    std::string names;
    for (const std::string& world : found.worlds) {
      names += (names.empty() ? "" : ", ") + printable(world);
    }
    parts.push_back(fmt::format("{} ({})", counted(found.worlds.size(), "world", "worlds"), names));
  }
  if (found.otherFiles > 0) {
    parts.push_back(counted(found.otherFiles, "other file", "other files"));
  }
  if (found.backups > 0) {
    parts.push_back(counted(found.backups, "backup", "backups"));
  }
  if (parts.empty()) {
    return;
  }
  std::string list;
  for (const std::string& part : parts) {
    list += (list.empty() ? "" : ", ") + part;
  }
  Warnf("This also removes files that are not part of the pack: {}", list);
}

// Removes the file at `path` when something is there; a failure is an error line.
// Whether the file at `path` is gone; a failure is an error line.
bool removeIfThere(const std::string& path) {
  if (Result err = RemoveFile(path); err && (StatStamp(path) || IsLink(path) || IsFolder(path))) {
    Errorf("Failed to remove {0}: {1}", path, *err);
    return false;
  }
  return true;
}

// Takes the pack's files that the record lists out of a folder that held entries before the
// pack came, then the folders they leave empty (never the install folder). Each failure is an
// error line. Returns what failed of the files.
WalkTally removeRecordedFiles(const std::string& installPath, const InstallRecord& record) {
  WalkTally tally;
  const auto& rows = record.Rows(Root::Files);
  Infof("Removing the pack's {} from {}...", counted(rows.size(), "file", "files"), installPath);
  std::set<std::string, std::greater<>> folders;
  for (const auto& [rel, row] : rows) {
    const std::string path = JoinPath({installPath, rel});
    if (!IsWithin(installPath, path) || path == installPath) {
      continue;
    }
    ++tally.entries;
    if (!removeIfThere(path)) {
      ++tally.failed;
    }
    for (std::string folder = DirName(path); folder != installPath && IsWithin(installPath, folder);
         folder = DirName(folder)) {
      folders.insert(folder);
    }
  }
  // Deepest first, so a folder's emptied subfolders are gone before it is tried; a folder
  // that still holds something stays.
  for (const std::string& folder : folders) {
    (void)RemoveFile(folder);
  }
  return tally;
}

// Writes the fatal line of a lock that was not taken; true when it was.
bool lockTaken(InstallLock::Outcome outcome, const Error& error, const std::string& installPath) {
  switch (outcome) {
  case InstallLock::Outcome::Held:
    return true;
  case InstallLock::Outcome::Busy:
    Fatalf("Install folder {} is in use by another corvane run", installPath);
    return false;
  case InstallLock::Outcome::Failed:
    Fatalf("Failed to lock {}: {}", installPath, error);
    return false;
  }
  return false;
}

// Takes the install folder's lock for `run`, or gives it the one the caller holds; false
// after the fatal line when it cannot be had, before anything is read or fetched.
bool lockFolder(RecordRun& run, InstallLock held, const std::string& installPath) {
  if (held.Held()) {
    run.AdoptLock(std::move(held));
    return true;
  }
  Error error;
  return lockTaken(run.Lock(error), error, installPath);
}

// Reads the record and folds in what a killed run left into `trees`; the folded state is
// saved (as `meta` with those trees, and the record) before this run's journal starts, so a
// kill from here on loses nothing.
// `target` holds the trees the run installs, which the run turns into what landed at the
// end; `side` goes into the record at once when the run is an install (`saveCopy`), so a
// killed install is updated for the same side.
void startRun(std::unique_ptr<RecordRun>& run,
              const Corvel& meta,
              std::array<FileEntry, 2>& trees,
              std::array<FileEntry*, 2> target,
              const std::string& installPath,
              Side side,
              bool saveCopy,
              bool heldEntries = false) {
  if (!run) {
    return;
  }
  bool folded = false;
  if (Result err = run->Load({&trees[0], &trees[1]}, folded)) {
    Warnf(
        "Failed to read the install record: {}; every file this run writes over or removes is "
        "kept in the backups",
        *err);
  }
  run->CleanUp({&trees[0], &trees[1]});
  run->CleanUp({target[0], target[1]});
  run->SetTrees(target, {&trees[0], &trees[1]});
  if (saveCopy) {
    run->SetSide(side);
    run->NoteFolderExisted(heldEntries);
  }
  if (folded || saveCopy) {
    if (Result err = SaveCorvel(meta, trees[static_cast<size_t>(Root::Files)],
                                trees[static_cast<size_t>(Root::MclVersion)],
                                JoinPath({installPath, kSavedCopy}))) {
      Errorf("corvel definition save failed: {}", *err);
    }
  }
  if (folded || saveCopy) {
    if (Result err = run->SaveFolded()) {
      Errorf("Failed to write the install record: {}", *err);
    }
  }
  if (Result err = run->StartJournal()) {
    Errorf("Failed to start the install record's journal: {}", *err);
  }
}

// Saves the definition `meta`, its trees turned into what the run says is on disk, then the
// record; false when the definition could not be saved.
bool finishRun(std::unique_ptr<RecordRun>& run,
               Corvel& meta,
               const std::string& installPath,
               Side side,
               bool complete) {
  const std::string local = JoinPath({installPath, kSavedCopy});
  // Interrupted, the run writes what landed and says what did not in one line.
  const bool interrupted = Interruption() != 0;
  WritesResume();
  if (!interrupted) {
    Infof("Saving corvel definition to {}", local);
  }
  if (run) {
    run->SettleTrees();
  }
  if (Result err = meta.Save(local)) {
    Errorf("corvel definition save failed: {}", *err);
    return false;
  }
  if (run) {
    if (Result err = run->Finish(side, complete)) {
      Errorf("Failed to write the install record: {}", *err);
    }
  }
  if (const int left = NotInstalled(); interrupted && left > 0) {
    Errorf("Interrupted: {} {} not installed; run the same command again to finish", left,
           left == 1 ? "file was" : "files were");
  }
  return true;
}

// The run's recorder, or `none` when the run has no record.
Recorder& recorderOf(const std::unique_ptr<RecordRun>& run, NullRecorder& none) {
  if (run) {
    return *run;
  }
  return none;
}

// Whether the Forge step failed. An update does not ask again for a Forge version whose
// installer ended well there and whose launcher version is still in place.
bool offerForge(const Corvel& corvel,
                const std::string& installPath,
                const std::string& mcPath,
                Side side,
                RecordRun::Kind kind,
                const Settings& settings) {
  if (kind == RecordRun::Kind::Update && side == Side::Client
      && ForgeInstalledAlready(corvel.ForgeVer, installPath, mcPath)) {
    Infof("Forge {} is installed already; not asking again", corvel.ForgeVer);
    return false;
  }
  const int failures = FailureLines();
  InstallForge(corvel.ForgeVer, installPath, side, settings.forgeUrl, settings.transfers.http,
               settings.forgeAnswer);
  // A Ctrl-C at the Forge question comes after every file landed.
  if (Interruption() != 0) {
    Errorf(
        "Interrupted: the files are installed, the steps after them are not; run the same "
        "command again to finish");
  }
  return FailureLines() != failures;
}

// The profile options of an install into `installPath` whose last install wrote the entry
// `previous`: before the entry of another pack of the same name is replaced, a warning and
// the question.
ProfileInstall profileOptions(const Corvel& corvel,
                              const std::string& installPath,
                              std::optional<nlohmann::json> previous,
                              Answer preset) {
  ProfileInstall options;
  options.previous = std::move(previous);
  options.replaceOther = [&corvel, &installPath, preset](const std::string& file,
                                                         const std::string& other) {
    Warnf("The launcher profile {0} in {1} belongs to another pack of the same name, in {2}",
          corvel.Name, file, other);
    if (Confirmf(preset, "Point it at {} instead [y/N]", installPath)) {
      return true;
    }
    // A Ctrl-C at the question says its own line when the run ends.
    if (Interruption() == 0) {
      Infof("Leaving the launcher profile {} alone", corvel.Name);
    }
    return false;
  };
  return options;
}

// The line for a "no" to the question that comes before anything is done: a Ctrl-C at the
// question ends the run as an interruption.
void stoppedAtQuestion(std::string_view cancelled) {
  if (Interruption() != 0) {
    Errorf("Interrupted: nothing was changed");
    return;
  }
  Infof("{}", cancelled);
}

}  // namespace

bool CheckVersion(const Corvel& corvel, Answer preset) {
  const std::vector<std::string> warnings = VersionRangeWarnings(corvel, kVersion);
  if (warnings.empty()) {
    return true;
  }
  for (const std::string& warning : warnings) {
    Warnf("{}", warning);
  }
  return Confirm(preset, "Would you like to continue anyway [y/N]");
}

RunTally InstallPack(Corvel corvel,
                     const std::string& path,
                     const std::string& mcPath,
                     Side side,
                     const Settings& settings) {
  RunTally tally;
  if (!CheckVersion(corvel, settings.answers)) {
    stoppedAtQuestion("Install cancelled");
    return tally;
  }
  const std::string installPath = absolute(path);
  // A folder that held the player's things before the first install is theirs: an uninstall
  // takes the pack out of it and leaves it.
  const bool heldEntries = holdsEntries(installPath);
  if (Result err = MakeDirs(installPath, 0755)) {
    Fatalf("Failed to make the install folder: {}", *err);
    return tally;
  }
  const std::string mc = absolute(mcPath);

  Infof("Installing {0} v{1} by {2} to {3} ({4}-side)", corvel.Name, corvel.Version, corvel.Author,
        installPath, SideName(side));
  const std::string versionPath = launcherVersionPath(mc, corvel.SimpleName);
  auto run = std::make_unique<RecordRun>(RecordRun::Kind::Install, installPath,
                                         std::array<std::string, 2>{installPath, versionPath});
  if (!lockFolder(*run, {}, installPath)) {
    return tally;
  }
  // What an earlier install or a killed run left counts as installed until this run lands
  // its own; an empty folder has the bare roots.
  std::array<FileEntry, 2> base;
  base[static_cast<size_t>(Root::Files)].Type = corvel.Files.Type;
  base[static_cast<size_t>(Root::MclVersion)].Type = corvel.MCLVersion.Type;
  // The profile an earlier install wrote tells the player's changes from the pack's.
  std::optional<nlohmann::json> previousProfile;
  if (std::string text; !ReadWholeFile(JoinPath({installPath, kSavedCopy}), text)) {
    if (Corvel earlier; !DecodeCorvel(text, earlier)) {
      previousProfile = LauncherProfile(earlier, installPath);
      base = {std::move(earlier.Files), std::move(earlier.MCLVersion)};
    }
  }
  startRun(run, corvel, base, {&corvel.Files, &corvel.MCLVersion}, installPath, side, true,
           heldEntries);
  NullRecorder none;

  if (side == Side::Client) {
    if (Result err = withLauncherFile(mc, [&] {
          return InstallProfile(
              corvel, installPath, mc,
              profileOptions(corvel, installPath, std::move(previousProfile), settings.answers));
        })) {
      Errorf("Profile install failed: {}", *err);
      tally.profileFailed = true;
    }
    WalkEngine engine(settings.transfers);
    tally.files +=
        Install(corvel.MCLVersion, versionPath, "",
                {.side = side, .root = Root::MclVersion, .recorder = recorderOf(run, none)},
                engine.transfers);
  }
  {
    WalkEngine engine(settings.transfers);
    tally.files += Install(corvel.Files, installPath, "",
                           {.side = side, .root = Root::Files, .recorder = recorderOf(run, none)},
                           engine.transfers);
  }
  if (Interruption() == 0) {
    tally.forgeFailed =
        offerForge(corvel, installPath, mc, side, RecordRun::Kind::Install, settings);
  }
  tally.saveFailed = !finishRun(run, corvel, installPath, side, true);
  return tally;
}

RunTally UpdatePack(Corvel installed,
                    Corvel published,
                    const std::string& path,
                    const std::string& mcPath,
                    Side side,
                    const Settings& settings,
                    InstallLock lock) {
  RunTally tally;
  if (!CheckVersion(published, settings.answers)) {
    stoppedAtQuestion("Update cancelled");
    return tally;
  }
  const std::string installPath = absolute(path);
  const std::string mc = absolute(mcPath);

  Infof("Updating {0} by {2} to v{1} ({3}-side)", installed.Name, published.Version,
        installed.Author, SideName(side));
  const std::string versionPath = launcherVersionPath(mc, installed.SimpleName);
  const std::string newVersionPath = launcherVersionPath(mc, published.SimpleName);
  auto run = std::make_unique<RecordRun>(RecordRun::Kind::Update, installPath,
                                         std::array<std::string, 2>{installPath, newVersionPath});
  if (!lockFolder(*run, std::move(lock), installPath)) {
    return tally;
  }
  // The saved copy with what a killed run did folded in is what is installed.
  std::array<FileEntry, 2> trees = {std::move(installed.Files), std::move(installed.MCLVersion)};
  startRun(run, installed, trees, {&published.Files, &published.MCLVersion}, installPath, side,
           false);
  NullRecorder none;
  const FileEntry& files = trees[static_cast<size_t>(Root::Files)];
  const FileEntry& launcherVersion = trees[static_cast<size_t>(Root::MclVersion)];

  // The profile and the Forge offer follow the definition that is being installed.
  if (side == Side::Client) {
    if (Result err = withLauncherFile(mc, [&] {
          return InstallProfile(
              published, installPath, mc,
              profileOptions(published, installPath, LauncherProfile(installed, installPath),
                             settings.answers));
        })) {
      Errorf("Profile install failed: {}", *err);
      tally.profileFailed = true;
    }
    WalkEngine engine(settings.transfers);
    tally.files +=
        Update(launcherVersion, published.MCLVersion, versionPath, newVersionPath, "",
               {.side = side, .root = Root::MclVersion, .recorder = recorderOf(run, none)},
               engine.transfers);
  }
  {
    WalkEngine engine(settings.transfers);
    tally.files += Update(files, published.Files, installPath, installPath, "",
                          {.side = side, .root = Root::Files, .recorder = recorderOf(run, none)},
                          engine.transfers);
  }
  if (Interruption() == 0) {
    tally.forgeFailed =
        offerForge(published, installPath, mc, side, RecordRun::Kind::Update, settings);
  }
  tally.saveFailed = !finishRun(run, published, installPath, side, false);
  return tally;
}

InstallLock::Outcome LockInstalled(const std::string& path, InstallLock& lock, Error& error) {
  const std::string installPath = absolute(path);
  // A folder that is not there is not made for its lock: reading its copy fails instead.
  if (!IsFolder(installPath)) {
    return InstallLock::Outcome::Held;
  }
  return lock.Acquire(JoinPath({installPath, kRecordFolder}), error);
}

bool LockInstalledOrSay(const std::string& path, InstallLock& lock) {
  Error error;
  return lockTaken(LockInstalled(path, lock, error), error, absolute(path));
}

RunTally UninstallPack(const Corvel& installed,
                       const std::string& path,
                       const std::string& mcPath,
                       Side side,
                       InstallLock lock,
                       Answer preset) {
  RunTally tally;
  // Taken before the question, so the answer is given for the folder as it stays.
  if (!lock.Held() && !LockInstalledOrSay(path, lock)) {
    return tally;
  }
  const std::string installPath = absolute(path);
  const std::string recordDir = JoinPath({installPath, kRecordFolder});
  InstallRecord record;
  // Without a readable record nothing tells the player's files from the pack's: the folder
  // stays, as one that held entries before. A folder that is not there has nothing to keep.
  const Result unreadable = IsFolder(installPath) ? LoadRecord(recordDir, record) : std::nullopt;
  const bool keepFolder = unreadable || record.folderExisted;
  if (unreadable) {
    Warnf(
        "Failed to read the install record: {}; {} and the files in it stay, but for Corvane's "
        "own",
        *unreadable, installPath);
  } else if (!keepFolder) {
    warnNotThePack(notThePack(installPath, record, installed.Files));
  }
  if (!Confirmf(preset, "Are you sure you wish to uninstall {} v{} [y/N] ", installed.Name,
                installed.Version)) {
    stoppedAtQuestion("Uninstall cancelled");
    return tally;
  }
  const std::string mc = absolute(mcPath);

  NullRecorder none;
  Infof("Uninstalling {0} v{1} by {2} from {3} ({4}-side)", installed.Name, installed.Version,
        installed.Author, installPath, SideName(side));
  if (side == Side::Client) {
    if (Result err =
            withLauncherFile(mc, [&] { return UninstallProfile(installed, installPath, mc); })) {
      Errorf("Profile uninstall failed: {}", *err);
      tally.profileFailed = true;
    }
    tally.files += Remove(installed.MCLVersion, launcherVersionPath(mc, installed.SimpleName), "",
                          {.side = side, .root = Root::MclVersion, .recorder = none});
  }

  // The lock file goes with the folder that holds it, so that folder is first moved aside
  // under the lock: a run that starts meanwhile finds no record folder (and makes a fresh one)
  // rather than a half-removed one whose lock is gone.
  std::string removed = installPath;
  if (keepFolder) {
    if (!unreadable) {
      tally.files += removeRecordedFiles(installPath, record);
    }
    ++tally.files.entries;
    if (!removeIfThere(JoinPath({installPath, kSavedCopy}))) {
      ++tally.files.failed;
    }
    removed = recordDir;
  } else if (installed.Files.checkSide(side)
             && (installed.Files.Type == "directory" || installed.Files.Type == "zip-archive")) {
    // The tree's root is the folder itself, removed whole below.
    Infof("Removing {}...", installPath);
  }
  std::string aside;
  if (MoveAside(removed, "removing-", aside)) {
    aside = removed;
  }
  lock.Release();
  // Removed whole, the folder's files count one by one as the record lists them; the ones
  // still in the folder moved aside are the ones that failed.
  const auto& rows = record.Rows(Root::Files);
  if (!keepFolder) {
    tally.files.entries += std::max<size_t>(rows.size(), 1);
  }
  if (Result err = RemoveTree(aside)) {
    Errorf("Failed to remove {0}: {1}", removed, *err);
    tally.leftBehind = removed;
    if (!keepFolder) {
      tally.files.failed +=
          static_cast<uint64_t>(std::count_if(rows.begin(), rows.end(), [&aside](const auto& row) {
            return !IsMissing(JoinPath({aside, row.first}));
          }));
    }
  }
  if (keepFolder) {
    std::vector<std::string> names;
    (void)FolderNames(installPath, names);
    const size_t kept =
        static_cast<size_t>(std::count_if(names.begin(), names.end(), [](const std::string& name) {
          return !IsLeftTemporary(name);
        }));
    Infof("Kept {0} and what it holds besides the pack ({1}): {2}", installPath,
          counted(kept, "entry", "entries"),
          unreadable ? "the install record cannot tell the pack's files apart"
                     : "the folder held files before the pack was installed");
  }
  return tally;
}

}  // namespace corvane
