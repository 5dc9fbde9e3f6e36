#pragma once
// The pack operations: install, update and uninstall a whole pack, each turning its failures
// into console lines, and the question asked when a pack's version range excludes this
// program.

#include "app/files.h"
#include "app/lock.h"
#include "app/log.h"
#include "app/packs.h"
#include "app/runstate.h"
#include "app/transfers.h"

#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kDefaultForgeUrl = "https://files.minecraftforge.net";

// What the pack operations run with, read once at start-up.
struct Settings {
  TransferSettings transfers;
  std::string forgeUrl = std::string(kDefaultForgeUrl);  // the Forge file server's base address
  Answer answers = Answer::Ask;                          // every question (--yes)
  Answer forgeAnswer = Answer::Ask;                      // the Forge question (--no-forge)
};

// True when this program may work with the pack: its version lies within the pack's range,
// or the question after the range's warnings is answered yes (`preset` may answer it).
bool CheckVersion(const Corvel& corvel, Answer preset = Answer::Ask);

// Installs `corvel` into the folder `path`: on the client its launcher profile and launcher
// version under the Minecraft folder `mcPath`, then its files, the Forge offer and the local
// copy "corvane.json". The definition is the run's own: its trees end up as the saved copy's.
// Returns what failed.
RunTally InstallPack(Corvel corvel,
                     const std::string& path,
                     const std::string& mcPath,
                     Side side,
                     const Settings& settings);

// Takes the lock of the existing install folder `path` into `lock` before its saved copy is
// read; a missing folder is not made and leaves `lock` empty (Held: nothing to keep apart).
InstallLock::Outcome LockInstalled(const std::string& path, InstallLock& lock, Error& error);

// LockInstalled, with the fatal line when the lock is busy or cannot be taken; false then.
bool LockInstalledOrSay(const std::string& path, InstallLock& lock);

// Brings the pack `installed` in the folder `path` to `published`: the profile, the launcher
// version, the files, the Forge offer and the local copy follow `published`. `lock` is the
// folder's lock when the caller took it before reading `installed`; else it is taken here.
// Returns what failed.
RunTally UpdatePack(Corvel installed,
                    Corvel published,
                    const std::string& path,
                    const std::string& mcPath,
                    Side side,
                    const Settings& settings,
                    InstallLock lock = {});

// Takes the folder's lock (unless the caller holds it in `lock`) and asks (`preset` may
// answer), then removes the pack `installed`: its profile and launcher version on the
// client, its files, and whatever else is left in the folder `path`, moved aside under the
// lock first. Returns what failed.
RunTally UninstallPack(const Corvel& installed,
                       const std::string& path,
                       const std::string& mcPath,
                       Side side,
                       InstallLock lock = {},
                       Answer preset = Answer::Ask);

}  // namespace corvane
