#include "app/launcher.h"

#include "app/digest.h"
#include "app/filewriter.h"
#include "app/http.h"
#include "app/json.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/process.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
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
Result editLauncherProfiles(const std::string& mcPath, const std::function<void(json&)>& edit) {
  const std::string file = JoinPath({mcPath, kLauncherProfilesFile});

  std::string text;
  if (Result err = ReadWholeFile(file, text)) {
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

std::string jsonQuoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// Forge publishes "<jar>.sha1" beside each installer; the jar runs only when it matches.
Result verifyInstaller(const std::string& url, const std::string& local, const HttpSettings& http) {
  const std::string sumUrl = url + ".sha1";
  std::string body;
  if (Result err = HttpGetString(sumUrl, http, body)) {
    return Error{fmt::format("no checksum: {}", *err)};
  }
  // The file holds the hex digest, possibly followed by white space or a file name.
  size_t begin = 0;
  while (begin < body.size() && std::isspace(static_cast<unsigned char>(body[begin]))) {
    ++begin;
  }
  size_t end = begin;
  while (end < body.size() && std::isxdigit(static_cast<unsigned char>(body[end]))) {
    ++end;
  }
  std::string want = body.substr(begin, end - begin);
  bool endsWell = end == body.size() || std::isspace(static_cast<unsigned char>(body[end]));
  if (want.size() != 40 || !endsWell) {
    return Error{fmt::format("{} does not hold a SHA-1 checksum", sumUrl)};
  }
  for (char& c : want) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }

  std::string got;
  if (Result err = Sha1File(local, got)) {
    return err;
  }
  if (got != want) {
    return Error{fmt::format("SHA-1 of the download is {}, {} says {}", got, sumUrl, want)};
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

std::optional<std::string> ForgeInstallerUrl(std::string_view base, std::string_view forgeVer) {
  if (forgeVer.empty() || forgeVer == "." || forgeVer.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  for (char c : forgeVer) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') {
      return std::nullopt;
    }
  }
  return fmt::format("{0}/maven/net/minecraftforge/forge/{1}/forge-{1}-installer.jar", base,
                     forgeVer);
}

Result Corvel::InstallProfile(const std::string& path, const std::string& mcPath) const {
  return editLauncherProfiles(mcPath, [&](json& doc) {
    Infof("Adding {} to launcher_profiles.json", Name);
    json& profiles = doc["profiles"];
    if (profiles.is_null()) {
      profiles = json::object();
    }
    // The entry is rebuilt whole; entries under other keys stay as the launcher wrote them.
    profiles[Name] = LauncherProfile(*this, path);
  });
}

Result Corvel::UninstallProfile(const std::string& mcPath) const {
  return editLauncherProfiles(mcPath, [&](json& doc) {
    auto profiles = doc.find("profiles");
    if (profiles != doc.end() && profiles->is_object()) {
      profiles->erase(Name);
    }
  });
}

void Corvel::InstallForge(const std::string& path, Side side, const Settings& settings) const {
  if (ForgeVer.empty()) {
    return;
  }
  // The version comes from the pack's author and goes into the download path.
  std::optional<std::string> url = ForgeInstallerUrl(settings.forgeUrl, ForgeVer);
  if (!url) {
    Errorf("Refusing Forge version {}: it is not a plain version name", jsonQuoted(ForgeVer));
    return;
  }
  if (!IsYes(Inputf("Would you like to install Forge v{} [y/N] ", ForgeVer))) {
    return;
  }
  Infof("Downloading Forge v{0} installer", ForgeVer);

  // The installer runs in the install folder, so it gets the jar's full path.
  std::string dir;
  std::string local;
  if (Result err = AbsPath(path, dir)) {
    Errorf("Failed to download Forge installer: {}", *err);
    return;
  }
  local = JoinPath({dir, "forge-installer.jar"});

  if (Result err = downloadFile(*url, local, settings.transfers.http)) {
    Errorf("Failed to download Forge installer: {}", *err);
    ::unlink(local.c_str());
    return;
  }
  if (Result err = verifyInstaller(*url, local, settings.transfers.http)) {
    Errorf("Failed to verify Forge installer: {}", *err);
    ::unlink(local.c_str());
    return;
  }

  std::vector<std::string> argv = {"java", "-jar", local};
  if (side == Side::Server) {
    argv.emplace_back("--installServer");
  }
  Infof("Starting Forge installer...");
  if (Result err = RunProcess(argv, dir)) {
    Errorf("Failed to run Forge installer: {}", *err);
  }
  ::unlink(local.c_str());
  Infof("Forge installer finised");
}

}  // namespace corvane
