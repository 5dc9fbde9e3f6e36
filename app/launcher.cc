#include "app/launcher.h"

#include "app/fs.h"
#include "app/json.h"
#include "app/log.h"
#include "app/paths.h"

#include <array>
#include <filesystem>
#include <functional>

namespace corvane {

namespace {

using nlohmann::json;

// The launcher's own members that this program knows, in the order it writes them.
constexpr std::array<std::string_view, 6> kKnownKeys = {
    "profiles",    "authenticationDatabase", "selectedProfile",
    "clientToken", "selectedUser",           "launcherVersion",
};

bool isKnownKey(std::string_view key) {
  for (std::string_view known : kKnownKeys) {
    if (key == known) {
      return true;
    }
  }
  return false;
}

// Reads launcher_profiles.json, lets `edit` change the document, and writes it back whole.
// The launcher owns this file: it is replaced in one rename or not at all.
[[nodiscard]] Result editLauncherProfiles(const std::string& mcPath,
                                          const std::function<void(json&)>& edit) {
  const std::string file = JoinPath({mcPath, kLauncherProfilesFile});

  std::string text;
  if (Result err = ReadWholeFile(file, text)) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && !ec) {
      return Error{fmt::format(
          "Failed to read file: {}: the Minecraft launcher has not been run in {} yet, or -m "
          "points elsewhere",
          *err, mcPath)};
    }
    return Error{fmt::format("Failed to read file: {}", *err)};
  }
  json doc;
  if (Result err = ParseLauncherProfiles(text, doc)) {
    return Error{fmt::format("Failed to parse JSON: {}", *err)};
  }

  edit(doc);

  std::string out;
  try {
    out = EncodeLauncherProfiles(doc);
  } catch (const json::exception& e) {
    return Error{fmt::format("Failed to marshal JSON: {}", e.what())};
  }
  if (Result err = WriteFileAtomically(file, out, 0644, LinkPolicy::WriteThrough)) {
    return Error{fmt::format("Failed to save file: {}", *err)};
  }
  return std::nullopt;
}

}  // namespace

Result ParseLauncherProfiles(std::string_view text, json& out) {
  json doc;
  std::string error;
  if (!ParseJson(text, doc, error)) {
    return Error{error};
  }
  if (!doc.is_object()) {
    return Error{fmt::format("the top level is {}, not an object", doc.type_name())};
  }
  auto profiles = doc.find("profiles");
  if (profiles != doc.end() && !profiles->is_object() && !profiles->is_null()) {
    return Error{fmt::format("\"profiles\" is {}, not an object", profiles->type_name())};
  }
  out = std::move(doc);
  return std::nullopt;
}

std::string EncodeLauncherProfiles(const json& doc) {
  if (doc.empty()) {
    return "{}";
  }
  std::string out = "{";
  bool first = true;
  auto member = [&](std::string_view key, const json& value) {
    out.append(first ? "\n  " : ",\n  ");
    first = false;
    AppendJsonString(out, key);
    out.append(": ");
    AppendJsonValue(out, value, 2, 1);
  };
  for (std::string_view key : kKnownKeys) {
    auto it = doc.find(std::string(key));
    if (it != doc.end()) {
      member(key, *it);
    }
  }
  for (const auto& [key, value] : doc.items()) {
    if (!isKnownKey(key)) {
      member(key, value);
    }
  }
  out.append("\n}");
  return out;
}

json LauncherProfile(const Corvel& corvel, const std::string& path) {
  json profile = json::object();
  profile["name"] = corvel.Name;
  profile["gameDir"] = path;
  profile["lastVersionId"] = corvel.SimpleName;
  if (corvel.ProfileArgs.is_object()) {
    for (const auto& [key, value] : corvel.ProfileArgs.items()) {
      profile[key] = value;
    }
  }
  return profile;
}

Result InstallProfile(const Corvel& corvel, const std::string& path, const std::string& mcPath) {
  return editLauncherProfiles(mcPath, [&](json& doc) {
    Infof("Adding {} to launcher_profiles.json", corvel.Name);
    json& profiles = doc["profiles"];
    if (profiles.is_null()) {
      profiles = json::object();
    }
    // The entry is rebuilt whole; entries under other keys stay as the launcher wrote them.
    profiles[corvel.Name] = LauncherProfile(corvel, path);
  });
}

Result UninstallProfile(const Corvel& corvel, const std::string& mcPath) {
  return editLauncherProfiles(mcPath, [&](json& doc) {
    auto profiles = doc.find("profiles");
    if (profiles != doc.end() && profiles->is_object()) {
      profiles->erase(corvel.Name);
    }
  });
}

}  // namespace corvane
