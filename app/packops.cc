#include "app/packops.h"

#include "app/forge.h"
#include "app/fs.h"
#include "app/interrupt.h"
#include "app/launcher.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/record.h"
#include "app/version.h"

#include <array>
#include <memory>

namespace corvane {

namespace {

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
              bool saveCopy) {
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
// record.
void finishRun(std::unique_ptr<RecordRun>& run,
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
    return;
  }
  if (run) {
    if (Result err = run->Finish(side, complete)) {
      Errorf("Failed to write the install record: {}", *err);
    }
  }
  if (interrupted) {
    Errorf("Interrupted: {} files were not installed; run the same command again to finish",
           NotInstalled());
  }
}

void offerForge(const Corvel& corvel,
                const std::string& installPath,
                Side side,
                const Settings& settings) {
  InstallForge(corvel.ForgeVer, installPath, side, settings.forgeUrl, settings.transfers.http);
}

}  // namespace

bool CheckVersion(const Corvel& corvel) {
  const std::vector<std::string> warnings = VersionRangeWarnings(corvel, kVersion);
  if (warnings.empty()) {
    return true;
  }
  for (const std::string& warning : warnings) {
    Warnf("{}", warning);
  }
  return IsYes(Inputf("Would you like to continue anyway [y/N]"));
}

void InstallPack(Corvel corvel,
                 const std::string& path,
                 const std::string& mcPath,
                 Side side,
                 const Settings& settings) {
  if (!CheckVersion(corvel)) {
    return;
  }
  const std::string installPath = absolute(path);
  if (Result err = MakeDirs(installPath, 0755)) {
    Fatalf("Failed to make the install folder: {}", *err);
    return;
  }
  const std::string mc = absolute(mcPath);

  Infof("Installing {0} v{1} by {2} to {3} ({4}-side)", corvel.Name, corvel.Version, corvel.Author,
        installPath, SideName(side));
  const std::string versionPath = launcherVersionPath(mc, corvel.SimpleName);
  auto run = std::make_unique<RecordRun>(RecordRun::Kind::Install, installPath,
                                         std::array<std::string, 2>{installPath, versionPath});
  if (!lockFolder(*run, {}, installPath)) {
    return;
  }
  // What an earlier install or a killed run left counts as installed until this run lands
  // its own; an empty folder has the bare roots.
  std::array<FileEntry, 2> base;
  base[static_cast<size_t>(Root::Files)].Type = corvel.Files.Type;
  base[static_cast<size_t>(Root::MclVersion)].Type = corvel.MCLVersion.Type;
  if (std::string text; !ReadWholeFile(JoinPath({installPath, kSavedCopy}), text)) {
    if (Corvel earlier; !DecodeCorvel(text, earlier)) {
      base = {std::move(earlier.Files), std::move(earlier.MCLVersion)};
    }
  }
  startRun(run, corvel, base, {&corvel.Files, &corvel.MCLVersion}, installPath, side, true);

  if (side == Side::Client) {
    if (Result err = InstallProfile(corvel, installPath, mc)) {
      Errorf("Profile install failed: {}", *err);
    }
    corvel.MCLVersion.Install(versionPath, "", side, settings.transfers, run.get(),
                              Root::MclVersion);
  }
  corvel.Files.Install(installPath, "", side, settings.transfers, run.get(), Root::Files);
  if (Interruption() == 0) {
    offerForge(corvel, installPath, side, settings);
  }
  finishRun(run, corvel, installPath, side, true);
}

void UpdatePack(Corvel installed,
                Corvel published,
                const std::string& path,
                const std::string& mcPath,
                Side side,
                const Settings& settings,
                InstallLock lock) {
  if (!CheckVersion(published)) {
    return;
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
    return;
  }
  // The saved copy with what a killed run did folded in is what is installed.
  std::array<FileEntry, 2> trees = {std::move(installed.Files), std::move(installed.MCLVersion)};
  startRun(run, installed, trees, {&published.Files, &published.MCLVersion}, installPath, side,
           false);
  const FileEntry& files = trees[static_cast<size_t>(Root::Files)];
  const FileEntry& launcherVersion = trees[static_cast<size_t>(Root::MclVersion)];

  // The profile and the Forge offer follow the definition that is being installed.
  if (side == Side::Client) {
    if (Result err = InstallProfile(published, installPath, mc)) {
      Errorf("Profile install failed: {}", *err);
    }
    launcherVersion.Update(published.MCLVersion, versionPath, newVersionPath, "", side,
                           settings.transfers, run.get(), Root::MclVersion);
  }
  files.Update(published.Files, installPath, installPath, "", side, settings.transfers, run.get(),
               Root::Files);
  if (Interruption() == 0) {
    offerForge(published, installPath, side, settings);
  }
  finishRun(run, published, installPath, side, false);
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

void UninstallPack(const Corvel& installed,
                   const std::string& path,
                   const std::string& mcPath,
                   Side side,
                   InstallLock lock) {
  // Taken before the question, so the answer is given for the folder as it stays.
  if (!lock.Held() && !LockInstalledOrSay(path, lock)) {
    return;
  }
  if (!IsYes(Inputf("Are you sure you wish to uninstall {} v{} [y/N] ", installed.Name,
                    installed.Version))) {
    Infof("Uninstall cancelled");
    return;
  }
  const std::string installPath = absolute(path);
  const std::string mc = absolute(mcPath);

  Infof("Uninstalling {0} v{1} by {2} from {3} ({4}-side)", installed.Name, installed.Version,
        installed.Author, installPath, SideName(side));
  if (side == Side::Client) {
    if (Result err = UninstallProfile(installed, mc)) {
      Errorf("Profile uninstall failed: {}", *err);
    }
    installed.MCLVersion.Remove(launcherVersionPath(mc, installed.SimpleName), "", side);
  }
  installed.Files.Remove(installPath, "", side);

  // Whatever is left in the install folder goes with it; a folder already gone is fine. It
  // is first moved aside under the lock, so a run that starts meanwhile finds no folder (and
  // makes a fresh one) rather than a half-removed folder whose lock is gone.
  std::string aside;
  if (MoveAside(installPath, "removing-", aside)) {
    aside = installPath;
  }
  lock.Release();
  if (Result err = RemoveTree(aside)) {
    Errorf("Failed to remove {0}: {1}", installPath, *err);
  }
}

}  // namespace corvane
