#pragma once
// The Minecraft launcher's side of a pack: its entry in launcher_profiles.json, edited
// without loss to anything else in that file.

#include "app/error.h"
#include "app/packs.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr std::string_view kLauncherProfilesFile = "launcher_profiles.json";
// The Microsoft Store launcher's file, in the same folder.
inline constexpr std::string_view kStoreLauncherProfilesFile =
    "launcher_profiles_microsoft_store.json";

// Parses the launcher's file into a generic document. Fails, with the reason, when the text is
// not JSON, its top level is not an object, or its "profiles" is neither an object nor null.
// Repeated keys take their last value.
[[nodiscard]] Result ParseLauncherProfiles(std::string_view text, nlohmann::json& out);

// The launcher's file as this program writes it: two-space indentation, no final line feed;
// at the top level "profiles", "authenticationDatabase", "selectedProfile", "clientToken",
// "selectedUser" and "launcherVersion" first (those present), then the other members in byte
// order; keys of every nested object in byte order.
std::string EncodeLauncherProfiles(const nlohmann::json& doc);

// The pack's profile entry: "name", "gameDir" (= `path`) and "lastVersionId", then every
// member of ProfileArgs over them.
nlohmann::json LauncherProfile(const Corvel& corvel, const std::string& path);

// A member of the pack's profile that the player changed in the launcher since the last
// install: the player's value stays.
struct KeptMember {
  std::string key;
  nlohmann::json player;  // the value in the launcher's entry, which stays
  nlohmann::json pack;    // the value the pack sets
};

// The pack's entry `pack` merged into the launcher's `existing` entry (null when there is
// none): members the pack does not set stay as the launcher has them; a member the pack sets
// is the pack's, unless `previous` (the entry the last install wrote; nothing on a first
// install) also set it and the launcher's value differs from that, in which case the
// launcher's value stays and is added to `kept`.
nlohmann::json MergeProfile(const nlohmann::json& existing,
                            const nlohmann::json& pack,
                            const std::optional<nlohmann::json>& previous,
                            std::vector<KeptMember>& kept);

// The launcher files a pack's profile goes into: launcher_profiles.json, or the Store
// launcher's file when only that one exists, or both when both do.
std::vector<std::string> LauncherProfileFiles(const std::string& mcPath);

struct ProfileInstall {
  // The entry the last install in this folder wrote (LauncherProfile of the saved copy);
  // nothing on a first install.
  std::optional<nlohmann::json> previous;
  // Asked before an entry of this name that points at another pack's install folder
  // `otherPath` is replaced, in the file `file`; false leaves that entry alone. Without it the
  // entry is left alone.
  std::function<bool(const std::string& file, const std::string& otherPath)> replaceOther;
};

// Adds the pack's profile, with "gameDir" `path`, to the launcher's files of the Minecraft
// folder `mcPath`, merged into an entry of the same name (MergeProfile; a warning for each
// member the player's value keeps). On failure a file stays as it was.
[[nodiscard]] Result InstallProfile(const Corvel& corvel,
                                    const std::string& path,
                                    const std::string& mcPath,
                                    const ProfileInstall& options = {});

// Removes the pack's profile from the launcher's files of the Minecraft folder `mcPath`; an
// entry of that name whose "gameDir" is another pack's install folder than `path` stays,
// with a warning. On failure a file stays as it was.
[[nodiscard]] Result UninstallProfile(const Corvel& corvel,
                                      const std::string& path,
                                      const std::string& mcPath);

}  // namespace corvane
