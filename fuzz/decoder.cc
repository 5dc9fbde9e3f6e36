/*
 * Puts the definition codec through a round trip built from fuzz bytes. Input the decoder rejects
 * ends the run quietly; an accepted one is encoded, decoded into a second record, compared with
 * the first and encoded again. Both comparisons count: the field comparison catches data lost on
 * the way, and the text comparison catches an encoding that changes although the two records
 * compare equal.
 */
#include "app/packs.h"
#include "fuzz/targets.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::fuzz {

namespace {

bool sameEntry(const FileEntry& a, const FileEntry& b) {
  // The child counts must match before the loop below, which tests only a's iterator for the end
  // and would otherwise run j past the children of b.
  if (a.Type != b.Type || a.FileName != b.FileName || a.Version != b.Version || a.Side != b.Side
      || a.URL != b.URL || a.Checks != b.Checks || a.Children.size() != b.Children.size()) {
    return false;
  }
  for (auto i = a.Children.begin(), j = b.Children.begin(); i != a.Children.end(); ++i, ++j) {
    if (i->first != j->first || !sameEntry(i->second, j->second)) {
      return false;
    }
  }
  return true;
}

bool sameCorvel(const Corvel& a, const Corvel& b) {
  return a.Name == b.Name && a.SimpleName == b.SimpleName && a.UpdateURL == b.UpdateURL
         && a.Author == b.Author && a.Version == b.Version && a.ForgeVer == b.ForgeVer
         && a.CorvaneMin == b.CorvaneMin && a.CorvaneMax == b.CorvaneMax
         && a.ProfileArgs == b.ProfileArgs && sameEntry(a.MCLVersion, b.MCLVersion)
         && sameEntry(a.Files, b.Files);
}

}  // namespace

int FuzzDecoder(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Corvel first;
  // A set result is an error, so bytes that are no definition count as handled, not as a failure.
  if (DecodeCorvel(text, first)) {
    return 0;
  }
  const std::string encoded = EncodeCorvel(first);
  Corvel second;
  if (Result err = DecodeCorvel(encoded, second)) {
    throw std::logic_error("the encoding of a decoded definition does not decode (" + err->message
                           + "): " + encoded);
  }
  if (!sameCorvel(first, second)) {
    throw std::logic_error("decoding the encoding gives another record: " + encoded);
  }
  if (const std::string again = EncodeCorvel(second); again != encoded) {
    throw std::logic_error("the record encodes differently the second time: " + encoded + " then "
                           + again);
  }
  return 0;
}

}  // namespace corvane::fuzz
