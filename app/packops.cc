// The pack operations: install, update and uninstall a whole pack.

#include "app/filewriter.h"
#include "app/log.h"
#include "app/packs.h"
#include "app/paths.h"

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

}  // namespace

void Corvel::Install(const std::string& path,
                     const std::string& mcPath,
                     Side side,
                     const Settings& settings) const {
  if (!CheckVersion()) {
    return;
  }
  const std::string installPath = absolute(path);
  // A folder that cannot be made shows up in the steps that write into it.
  (void)MakeDirs(installPath, 0755);
  const std::string mc = absolute(mcPath);

  Infof("Installing {0} v{1} by {2} to {3} ({4}-side)", Name, Version, Author, installPath,
        SideName(side));
  if (side == Side::Client) {
    if (Result err = InstallProfile(installPath, mc)) {
      Errorf("Profile install failed: {}", *err);
    }
    MCLVersion.Install(launcherVersionPath(mc, SimpleName), "", side, settings.transfers);
  }
  Files.Install(installPath, "", side, settings.transfers);
  InstallForge(installPath, side, settings);

  const std::string local = JoinPath({installPath, "corvane.json"});
  Infof("Saving corvel definition to {}", local);
  if (Result err = Save(local)) {
    Errorf("corvel definition save failed: {}", *err);
  }
}

void Corvel::Update(const Corvel& newDef,
                    const std::string& path,
                    const std::string& mcPath,
                    Side side,
                    const Settings& settings) const {
  if (!newDef.CheckVersion()) {
    return;
  }
  const std::string installPath = absolute(path);
  const std::string mc = absolute(mcPath);

  Infof("Updating {0} by {2} to v{1} ({3}-side)", Name, newDef.Version, Author, SideName(side));
  // The profile and the Forge offer follow the definition that is being installed.
  if (side == Side::Client) {
    if (Result err = newDef.InstallProfile(installPath, mc)) {
      Errorf("Profile install failed: {}", *err);
    }
    MCLVersion.Update(newDef.MCLVersion, launcherVersionPath(mc, SimpleName),
                      launcherVersionPath(mc, newDef.SimpleName), "", side, settings.transfers);
  }
  Files.Update(newDef.Files, installPath, installPath, "", side, settings.transfers);
  newDef.InstallForge(installPath, side, settings);

  const std::string local = JoinPath({installPath, "corvane.json"});
  Infof("Saving corvel definition to {}", local);
  if (Result err = newDef.Save(local)) {
    Errorf("corvel definition save failed: {}", *err);
  }
}

void Corvel::Uninstall(const std::string& path, const std::string& mcPath, Side side) const {
  if (!IsYes(Inputf("Are you sure you wish to uninstall {} v{} [y/N] ", Name, Version))) {
    Infof("Uninstall cancelled");
    return;
  }
  const std::string installPath = absolute(path);
  const std::string mc = absolute(mcPath);

  Infof("Uninstalling {0} v{1} by {2} from {3} ({4}-side)", Name, Version, Author, installPath,
        SideName(side));
  if (side == Side::Client) {
    if (Result err = UninstallProfile(mc)) {
      Errorf("Profile uninstall failed: {}", *err);
    }
    MCLVersion.Remove(launcherVersionPath(mc, SimpleName), "", side);
  }
  Files.Remove(installPath, "", side);

  // Whatever is left in the install folder goes with it; a folder already gone is fine.
  std::error_code ec;
  std::filesystem::remove_all(installPath, ec);
}

}  // namespace corvane
