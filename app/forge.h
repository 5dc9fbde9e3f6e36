#pragma once
// The Forge installer step: the installer's address and checksum on the Forge file server,
// and the offer that downloads, verifies and runs it in the install folder.

#include "app/error.h"
#include "app/files.h"
#include "app/http.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The address of the installer of `forgeVer` on the server at `base`; nothing when the version
// holds characters that would change the path ("/", "\", "..", "?", "#", "%", blanks, control
// characters) or is "." or empty.
std::optional<std::string> ForgeInstallerUrl(std::string_view base, std::string_view forgeVer);

// The SHA-1 digest, in lower case, that the text of a "<jar>.sha1" file gives: 40 hex digits
// after optional white space, followed by white space or the end. Nothing for any other text.
std::optional<std::string> ParseSha1Listing(std::string_view text);

// Does nothing when `forgeVer` is empty. Otherwise asks whether to install Forge `forgeVer`
// and, on yes, downloads its installer from the server at `forgeUrl` into the folder `path`,
// checks it against the server's checksum and runs it with java there (with
// "--installServer" on the server side). A server without a checksum for it (a 404) gets a
// warning and the installer runs unverified. Each failure is one console line; the downloaded
// jar is removed in every case.
void InstallForge(const std::string& forgeVer,
                  const std::string& path,
                  Side side,
                  std::string_view forgeUrl,
                  const HttpSettings& http);

}  // namespace corvane
