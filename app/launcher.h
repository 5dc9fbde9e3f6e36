#pragma once
// The Minecraft launcher's side of a pack: its entry in launcher_profiles.json, edited
// without loss to anything else in that file.

#include "app/error.h"
#include "app/packs.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kLauncherProfilesFile = "launcher_profiles.json";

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

// Adds or replaces the pack's profile, with "gameDir" `path`, in the launcher_profiles.json of
// the Minecraft folder `mcPath`. On failure the file stays as it was.
[[nodiscard]] Result InstallProfile(const Corvel& corvel,
                                    const std::string& path,
                                    const std::string& mcPath);

// Removes the pack's profile from the launcher_profiles.json of the Minecraft folder `mcPath`.
// On failure the file stays as it was.
[[nodiscard]] Result UninstallProfile(const Corvel& corvel, const std::string& mcPath);

}  // namespace corvane
