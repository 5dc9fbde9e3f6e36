#include "app/forge.h"

#include "app/digest.h"
#include "app/forge_server.h"
#include "app/fs.h"
#include "app/http.h"
#include "app/json.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/process.h"
#include "app/record.h"
#include "app/runstate.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

namespace corvane {

namespace {

// Owns a file the step writes: removes it when the step ends, whichever way it ends.
class ScopedTempFile {
 public:
  explicit ScopedTempFile(std::string path) : path_(std::move(path)) {}

  ScopedTempFile(const ScopedTempFile&) = delete;
  ScopedTempFile& operator=(const ScopedTempFile&) = delete;

  ~ScopedTempFile() { (void)RemoveFile(path_); }

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string jsonQuoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// Forge publishes "<jar>.sha1" beside each installer; the jar runs only when it matches. A
// mirror may publish none: a 404 for it leaves the jar unverified, with `verified` false.
[[nodiscard]] Result verifyInstaller(const std::string& url,
                                     const std::string& local,
                                     const HttpSettings& http,
                                     bool& verified) {
  verified = false;
  const std::string sumUrl = url + ".sha1";
  std::string body;
  if (Result err = HttpGetString(sumUrl, http, body)) {
    if (err->kind == Error::Kind::NotFound) {
      return std::nullopt;
    }
    return Error{fmt::format("no checksum: {}", *err)};
  }
  const std::optional<std::string> want = ParseSha1Listing(body);
  if (!want) {
    return Error{fmt::format("{} does not hold a SHA-1 checksum", sumUrl)};
  }
  std::string got;
  if (Result err = Sha1File(local, got)) {
    return err;
  }
  if (got != *want) {
    return Error{fmt::format("SHA-1 of the download is {}, {} says {}", got, sumUrl, *want)};
  }
  verified = true;
  return std::nullopt;
}

// The last line of the installer's log that holds more than blanks ("" when none); nothing
// when there is no log to read.
std::optional<std::string> lastLogLine(const std::string& log) {
  std::string text;
  if (log.empty() || ReadWholeFile(log, text)) {
    return std::nullopt;
  }
  size_t end = text.size();
  while (end > 0) {
    const size_t start = text.rfind('\n', end - 1);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    std::string_view line = std::string_view(text).substr(from, end - from);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t") != std::string_view::npos) {
      return std::string(line);
    }
    if (start == std::string::npos) {
      break;
    }
    end = start;
  }
  return "";
}

}  // namespace

bool ForgeInstalledAlready(const std::string& forgeVer,
                           const std::string& path,
                           const std::string& mcPath) {
  const size_t dash = forgeVer.find('-');
  if (dash == std::string::npos || !ForgeInstallerUrl("", forgeVer)
      || ForgeInstalled(path) != forgeVer) {
    return false;
  }
  const std::string game = forgeVer.substr(0, dash);
  const std::string forge = forgeVer.substr(dash + 1);
  const std::string versions = JoinPath({mcPath, "versions"});
  return IsFolder(JoinPath({versions, game + "-forge-" + forge}))
         || IsFolder(JoinPath({versions, game + "-Forge" + forge}));
}

void InstallForge(const std::string& forgeVer,
                  const std::string& path,
                  Side side,
                  std::string_view forgeUrl,
                  const HttpSettings& http,
                  Answer preset) {
  if (forgeVer.empty()) {
    return;
  }
  // The version comes from the pack's author and goes into the download path.
  std::optional<std::string> url = ForgeInstallerUrl(forgeUrl, forgeVer);
  if (!url) {
    Errorf("Refusing Forge version {}: it is not a plain version name", jsonQuoted(forgeVer));
    return;
  }
  if (!Confirmf(preset, "Would you like to install Forge v{} [y/N] ", forgeVer)) {
    return;
  }
  Infof("Downloading Forge v{0} installer", forgeVer);

  // The installer runs in the install folder, so it gets the jar's full path.
  std::string dir;
  if (Result err = AbsPath(path, dir)) {
    Errorf("Failed to download Forge installer: {}", *err);
    return;
  }
  const ScopedTempFile jar(JoinPath({dir, "forge-installer.jar"}));

  if (Result err = downloadFile(*url, jar.Path(), http)) {
    Errorf("Failed to download Forge installer: {}", *err);
    return;
  }
  bool verified = false;
  if (Result err = verifyInstaller(*url, jar.Path(), http, verified)) {
    Errorf("Failed to verify Forge installer: {}", *err);
    return;
  }
  if (!verified) {
    Warnf("Forge installer has no published checksum; running it unverified");
  }

  std::vector<std::string> argv = {"java", "-jar", jar.Path()};
  if (side == Side::Server) {
    argv.emplace_back("--installServer");
  }
  // The installer's own output says why it failed; it is kept beside the install record.
  std::string log = JoinPath({dir, kRecordFolder, kForgeLogFile});
  if (Result err = MakeDirs(JoinPath({dir, kRecordFolder}), 0755)) {
    Warnf("Failed to keep the Forge installer's output: {}", *err);
    log.clear();
  }
  // A log left by an earlier run must not explain this one, nor its note vouch for this one.
  if (!log.empty()) {
    (void)RemoveFile(log);
    (void)NoteForgeInstalled(dir, "");
  }
  Infof("Starting Forge installer...");
  Result ran = RunProcess(argv, dir, log);
  if (!ran && !log.empty()) {
    if (Result err = NoteForgeInstalled(dir, forgeVer)) {
      Warnf("Failed to note the Forge install: {}", *err);
    }
  }
  if (Result err = std::move(ran)) {
    const std::optional<std::string> last = lastLogLine(log);
    if (!last) {
      Errorf("Failed to run Forge installer: {}", *err);
    } else if (!last->empty()) {
      Errorf("Failed to run Forge installer: {} (see {}: {})", *err, log, *last);
    } else {
      Errorf("Failed to run Forge installer: {} (see {})", *err, log);
    }
  }
  Infof("Forge installer finised");
}

}  // namespace corvane
