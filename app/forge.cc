#include "app/forge.h"

#include "app/digest.h"
#include "app/forge_server.h"
#include "app/fs.h"
#include "app/http.h"
#include "app/json.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/process.h"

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

}  // namespace

void InstallForge(const std::string& forgeVer,
                  const std::string& path,
                  Side side,
                  std::string_view forgeUrl,
                  const HttpSettings& http) {
  if (forgeVer.empty()) {
    return;
  }
  // The version comes from the pack's author and goes into the download path.
  std::optional<std::string> url = ForgeInstallerUrl(forgeUrl, forgeVer);
  if (!url) {
    Errorf("Refusing Forge version {}: it is not a plain version name", jsonQuoted(forgeVer));
    return;
  }
  if (!IsYes(Inputf("Would you like to install Forge v{} [y/N] ", forgeVer))) {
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
  Infof("Starting Forge installer...");
  if (Result err = RunProcess(argv, dir)) {
    Errorf("Failed to run Forge installer: {}", *err);
  }
  Infof("Forge installer finised");
}

}  // namespace corvane
