/*
 * Maintains a pack's entry, stored under corvel.Name in "profiles", in each launcher file found.
 * Installing and uninstalling differ only in the callback they pass: a shared loop reads and
 * parses each file, lets the callback change the document in memory, then encodes and replaces the
 * file. A callback that returns false ends that file's turn with nothing written. Files are
 * handled independently, so one may be updated although another fails and its error is returned.
 */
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

// Compares exactly, as the lookup in EncodeLauncherProfiles does, so each member is written by one
// of its two loops and not by both.
bool isKnownKey(std::string_view key) {
  for (std::string_view known : kKnownKeys) {
    if (key == known) {
      return true;
    }
  }
  return false;
}

// Reads the launcher's file `file`, lets `edit` change the document, and writes it back whole
// when `edit` returns true. The launcher owns this file: it is replaced in one rename or not
// at all.
[[nodiscard]] Result editLauncherProfiles(const std::string& mcPath,
                                          const std::string& file,
                                          const std::function<bool(json&)>& edit) {
  std::string text;
  if (Result err = ReadWholeFile(file, text)) {
    std::error_code ec;
    // The hint needs a definite answer that the file is absent. When the check itself fails, `ec`
    // is set and the plain read error is reported.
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

  // Declining to edit counts as success: the file is neither encoded nor written, so even its
  // formatting stays.
  if (!edit(doc)) {
    return std::nullopt;
  }

  std::string out;
  // The whole text is built before the file is touched, so an exception from the library becomes
  // an ordinary error and the file keeps its content.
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

// Runs `edit` on each of the launcher's files; every file is tried, the first failure is
// returned.
[[nodiscard]] Result editEachFile(
    const std::string& mcPath,
    const std::function<bool(json&, const std::string& file, std::string_view name)>& edit) {
  Result first;
  for (const std::string& file : LauncherProfileFiles(mcPath)) {
    const std::string name = std::filesystem::path(file).filename().string();
    Result err =
        editLauncherProfiles(mcPath, file, [&](json& doc) { return edit(doc, file, name); });
    if (err && !first) {
      first = std::move(err);
    }
  }
  return first;
}

// The install folder of another pack that the entry `entry` points at, when it does: its
// "gameDir" is not `path` and holds a saved copy.
std::optional<std::string> otherPackFolder(const json& entry, const std::string& path) {
  if (!entry.is_object()) {
    return std::nullopt;
  }
  auto gameDir = entry.find("gameDir");
  if (gameDir == entry.end() || !gameDir->is_string()) {
    return std::nullopt;
  }
  const std::string other = gameDir->get<std::string>();
  // Both paths are cleaned first, so spellings that CleanPath makes equal count as the same
  // folder.
  if (other.empty() || CleanPath(other) == CleanPath(path)) {
    return std::nullopt;
  }
  std::error_code ec;
  // With `ec` given, a failed check yields false instead of throwing, so a folder that is gone or
  // cannot be examined does not count as another pack's.
  if (!std::filesystem::is_regular_file(std::filesystem::path(other) / "corvane.json", ec)) {
    return std::nullopt;
  }
  return other;
}

// Compact text, so that a value fits within a one-line warning.
std::string jsonText(const json& value) {
  std::string out;
  AppendJsonValue(out, value, 0, 0);
  return out;
}

}  // namespace

// Works on a local document and assigns `out` only after the last check, so a failure leaves the
// caller's value as it was.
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
  // A missing or null "profiles" passes: InstallProfile turns either into an empty object, and
  // UninstallProfile has nothing to remove from it.
  if (profiles != doc.end() && !profiles->is_object() && !profiles->is_null()) {
    return Error{fmt::format("\"profiles\" is {}, not an object", profiles->type_name())};
  }
  out = std::move(doc);
  return std::nullopt;
}

std::string EncodeLauncherProfiles(const json& doc) {
  // Handled apart because the general path would put line breaks between the braces.
  if (doc.empty()) {
    return "{}";
  }
  std::string out = "{";
  bool first = true;
  // The separator goes before each member, so the first gets no comma and none trails the last.
  // Values start at depth 1 because the member itself already stands one level in.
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
  // The library keeps object keys sorted, which gives the byte order; known keys are skipped
  // because the loop above has written them.
  for (const auto& [key, value] : doc.items()) {
    if (!isKnownKey(key)) {
      member(key, value);
    }
  }
  out.append("\n}");
  return out;
}

// ProfileArgs is applied last, so a "name" in it changes the name shown inside the entry, while
// the callers still file the entry under corvel.Name.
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

// A three-way merge for each member the pack sets. Say the last install wrote "-Xmx2G" and the
// pack now sets "-Xmx4G": a launcher value still at "-Xmx2G" becomes "-Xmx4G", but one the player
// changed to "-Xmx6G" stays and is added to `kept`.
json MergeProfile(const json& existing,
                  const json& pack,
                  const std::optional<json>& previous,
                  std::vector<KeptMember>& kept) {
  json merged = existing.is_object() ? existing : json::object();
  for (const auto& [key, value] : pack.items()) {
    auto current = merged.find(key);
    // A member absent from the launcher's entry skips this test and takes the pack's value, even
    // if the last install had set it and it was removed since.
    if (current != merged.end() && previous && previous->is_object()) {
      auto before = previous->find(key);
      // The player changed what the last install set: the player's value stays.
      if (before != previous->end() && *current != *before) {
        // When the player's value already equals the pack's new one there is no conflict, so
        // nothing is reported.
        if (*current != value) {
          kept.push_back(KeptMember{key, *current, value});
        }
        continue;
      }
    }
    merged[key] = value;
  }
  return merged;
}

// The list is never empty, which UninstallProfile relies on when it calls back(). With neither
// file present it names the main one, so that reading it fails and the user hears that the
// launcher has not been run.
std::vector<std::string> LauncherProfileFiles(const std::string& mcPath) {
  const std::string main = JoinPath({mcPath, kLauncherProfilesFile});
  const std::string store = JoinPath({mcPath, kStoreLauncherProfilesFile});
  std::error_code ec;
  const bool hasMain = std::filesystem::exists(main, ec);
  const bool hasStore = std::filesystem::exists(store, ec);
  if (hasStore && !hasMain) {
    return {store};
  }
  if (hasStore) {
    return {main, store};
  }
  return {main};
}

Result InstallProfile(const Corvel& corvel,
                      const std::string& path,
                      const std::string& mcPath,
                      const ProfileInstall& options) {
  return editEachFile(mcPath, [&](json& doc, const std::string& file, std::string_view name) {
    // operator[] adds a null member when the key is absent, so the test below covers both a
    // missing and a null "profiles".
    json& profiles = doc["profiles"];
    if (profiles.is_null()) {
      profiles = json::object();
    }
    const auto existing = profiles.find(corvel.Name);
    // A copy, because the entry is assigned anew below while the merge needs the old value;
    // without an entry it is null, which MergeProfile treats as an empty object.
    const json current = existing != profiles.end() ? *existing : json();
    // Two packs of one name would share one entry: the other pack's stays unless the user
    // says otherwise.
    if (std::optional<std::string> other = otherPackFolder(current, path)) {
      // The question is asked separately for each file, so the answer for one does not bind the
      // other.
      if (!options.replaceOther || !options.replaceOther(file, *other)) {
        return false;
      }
    }
    Infof("Adding {} to {}", corvel.Name, name);
    std::vector<KeptMember> kept;
    profiles[corvel.Name] =
        MergeProfile(current, LauncherProfile(corvel, path), options.previous, kept);
    for (const KeptMember& member : kept) {
      Warnf(
          "Keeping \"{0}\" of the launcher profile {1} as changed in the launcher: {2} (the pack "
          "sets {3})",
          member.key, corvel.Name, jsonText(member.player), jsonText(member.pack));
    }
    return true;
  });
}

Result UninstallProfile(const Corvel& corvel, const std::string& path, const std::string& mcPath) {
  // The Store launcher's file comes last whenever it is listed, so looking at the last element is
  // enough.
  const bool store = LauncherProfileFiles(mcPath).back().ends_with(kStoreLauncherProfilesFile);
  return editEachFile(mcPath, [&](json& doc, const std::string&, std::string_view name) {
    auto profiles = doc.find("profiles");
    // Having nothing to remove is no error; the document is still encoded and written back.
    if (profiles == doc.end() || !profiles->is_object()) {
      return true;
    }
    auto entry = profiles->find(corvel.Name);
    if (entry == profiles->end()) {
      return true;
    }
    if (std::optional<std::string> other = otherPackFolder(*entry, path)) {
      Warnf("Leaving the launcher profile {0} in {1} alone: it belongs to the pack in {2}",
            corvel.Name, name, *other);
      return false;
    }
    // With the Store launcher's file in play, each file edited is named.
    if (store) {
      Infof("Removing {} from {}", corvel.Name, name);
    }
    profiles->erase(entry);
    return true;
  });
}

}  // namespace corvane
