#pragma once
// The Forge installer step: the offer that downloads the installer, verifies it and runs it in
// the install folder.

#include "app/error.h"
#include "app/files.h"
#include "app/http.h"
#include "app/log.h"

#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kForgeLogFile = "forge-installer.log";

// Whether the installer of `forgeVer` need not run again on the client: its last run in the
// install folder `path` ended well for this version, and the launcher version folder it makes
// ("1.20.1-forge-47.2.0" for "1.20.1-47.2.0", or the older "1.7.10-Forge10.13.4.1614-1.7.10")
// is under the Minecraft folder `mcPath`.
bool ForgeInstalledAlready(const std::string& forgeVer,
                           const std::string& path,
                           const std::string& mcPath);

// Does nothing when `forgeVer` is empty. Otherwise asks whether to install Forge `forgeVer`
// (`preset` may answer) and, on yes, downloads its installer from the server at `forgeUrl`
// into the folder `path`, checks it against the server's checksum and runs it with java there
// (with "--installServer" on the server side). Java's output goes to
// `path`/.corvane/forge-installer.log, which a failure line names with its last line; a run that
// ends well is noted in the install record's folder. A server without a checksum for it (a 404)
// gets a warning and the installer runs unverified. Each failure is one console line; the
// downloaded jar is removed in every case.
void InstallForge(const std::string& forgeVer,
                  const std::string& path,
                  Side side,
                  std::string_view forgeUrl,
                  const HttpSettings& http,
                  Answer preset = Answer::Ask);

}  // namespace corvane
