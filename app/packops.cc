#include "app/packops.h"

#include "app/forge.h"
#include "app/fs.h"
#include "app/launcher.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/version.h"

#include <filesystem>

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

void offerForge(const Corvel& corvel,
                const std::string& installPath,
                Side side,
                const Settings& settings) {
  InstallForge(corvel.ForgeVer, installPath, side, settings.forgeUrl, settings.transfers.http);
}

void saveLocalCopy(const Corvel& corvel, const std::string& installPath) {
  const std::string local = JoinPath({installPath, "corvane.json"});
  Infof("Saving corvel definition to {}", local);
  if (Result err = corvel.Save(local)) {
    Errorf("corvel definition save failed: {}", *err);
  }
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

void InstallPack(const Corvel& corvel,
                 const std::string& path,
                 const std::string& mcPath,
                 Side side,
                 const Settings& settings) {
  if (!CheckVersion(corvel)) {
    return;
  }
  const std::string installPath = absolute(path);
  // A folder that cannot be made shows up in the steps that write into it.
  (void)MakeDirs(installPath, 0755);
  const std::string mc = absolute(mcPath);

  Infof("Installing {0} v{1} by {2} to {3} ({4}-side)", corvel.Name, corvel.Version, corvel.Author,
        installPath, SideName(side));
  if (side == Side::Client) {
    if (Result err = InstallProfile(corvel, installPath, mc)) {
      Errorf("Profile install failed: {}", *err);
    }
    corvel.MCLVersion.Install(launcherVersionPath(mc, corvel.SimpleName), "", side,
                              settings.transfers);
  }
  corvel.Files.Install(installPath, "", side, settings.transfers);
  offerForge(corvel, installPath, side, settings);
  saveLocalCopy(corvel, installPath);
}

void UpdatePack(const Corvel& installed,
                const Corvel& published,
                const std::string& path,
                const std::string& mcPath,
                Side side,
                const Settings& settings) {
  if (!CheckVersion(published)) {
    return;
  }
  const std::string installPath = absolute(path);
  const std::string mc = absolute(mcPath);

  Infof("Updating {0} by {2} to v{1} ({3}-side)", installed.Name, published.Version,
        installed.Author, SideName(side));
  // The profile and the Forge offer follow the definition that is being installed.
  if (side == Side::Client) {
    if (Result err = InstallProfile(published, installPath, mc)) {
      Errorf("Profile install failed: {}", *err);
    }
    installed.MCLVersion.Update(published.MCLVersion, launcherVersionPath(mc, installed.SimpleName),
                                launcherVersionPath(mc, published.SimpleName), "", side,
                                settings.transfers);
  }
  installed.Files.Update(published.Files, installPath, installPath, "", side, settings.transfers);
  offerForge(published, installPath, side, settings);
  saveLocalCopy(published, installPath);
}

void UninstallPack(const Corvel& installed,
                   const std::string& path,
                   const std::string& mcPath,
                   Side side) {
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

  // Whatever is left in the install folder goes with it; a folder already gone is fine.
  if (Result err = RemoveTree(installPath)) {
    Errorf("Failed to remove {0}: {1}", installPath, *err);
  }
}

}  // namespace corvane
