/*
 * Pure string work for the installer step: a version becomes the jar's address, and the text
 * fetched from that address plus ".sha1" becomes the digest to compare.
 */
#include "app/forge_server.h"

#include <fmt/format.h>

#include <cctype>

namespace corvane {

namespace {

constexpr size_t kSha1HexDigits = 40;

bool isSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

// `base` goes in unchecked; ForgeInstalledAlready passes "" and only tests whether a value comes
// back.
std::optional<std::string> ForgeInstallerUrl(std::string_view base, std::string_view forgeVer) {
  if (forgeVer.empty() || forgeVer == "." || forgeVer.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  for (char c : forgeVer) {
    // Unsigned, so bytes from 0x80 up pass; as negative chars they would fail `<= 0x20`.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') {
      return std::nullopt;
    }
  }
  return fmt::format("{0}/maven/net/minecraftforge/forge/{1}/forge-{1}-installer.jar", base,
                     forgeVer);
}

std::optional<std::string> ParseSha1Listing(std::string_view text) {
  // The file holds the hex digest, possibly followed by white space or a file name.
  size_t begin = 0;
  while (begin < text.size() && isSpace(text[begin])) {
    ++begin;
  }
  size_t end = begin;
  while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) {
    ++end;
  }
  // The whole hex run counts, so 41 digits are refused, not cut to 40.
  if (end - begin != kSha1HexDigits || (end != text.size() && !isSpace(text[end]))) {
    return std::nullopt;
  }
  std::string digest(text.substr(begin, end - begin));
  // verifyInstaller compares digests with a case-sensitive `!=`.
  for (char& c : digest) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digest;
}

}  // namespace corvane
