#pragma once
// Where the Forge file server keeps an installer and what its checksum file says.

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

}  // namespace corvane
