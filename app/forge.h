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

// Does nothing when `forgeVer` is empty. Otherwise asks whether to install Forge `forgeVer`
// (`preset` may answer) and, on yes, downloads its installer from the server at `forgeUrl`
// into the folder `path`, checks it against the server's checksum and runs it with java there
// (with "--installServer" on the server side). Java's output goes to
// `path`/.corvane/forge-installer.log, which a failure line names with its last line. A server
// without a checksum for it (a 404) gets a warning and the installer runs unverified. Each
// failure is one console line; the downloaded jar is removed in every case.
void InstallForge(const std::string& forgeVer,
                  const std::string& path,
                  Side side,
                  std::string_view forgeUrl,
                  const HttpSettings& http,
                  Answer preset = Answer::Ask);

}  // namespace corvane
