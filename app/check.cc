/*
 * Judges a pack definition without installing it and turns the verdict into log lines and an exit
 * status. The text, fetched or read from disk, is parsed into a JSON tree; one walk over that tree
 * gathers findings and, on the side, the URLs of the entries. The install's own decoder runs only
 * when that walk found no error. Asking the servers comes last, because it works from the URLs the
 * walk has left in the caller's vector.
 */
#include "app/check.h"

#include "app/authoring.h"
#include "app/digest.h"
#include "app/files.h"
#include "app/fs.h"
#include "app/jsonedit.h"
#include "app/log.h"
#include "app/packs.h"
#include "app/probe.h"
#include "app/version.h"

#include <algorithm>
#include <array>
#include <map>

namespace corvane {

namespace {

constexpr std::array<std::string_view, 11> kCorvelKeys = {"name",
                                                          "simplename",
                                                          "update-url",
                                                          "author",
                                                          "version",
                                                          "forge-version",
                                                          "corvane-version-minimum",
                                                          "corvane-version-maximum",
                                                          "profile-settings",
                                                          "mcl-version",
                                                          "files"};
constexpr std::array<std::string_view, 10> kEntryKeys = {
    "type", "filename", "version", "side", "url", "sha1", "sha256", "sha512", "size", "children"};
// NearestName starts its search one above this, so a name three or more edits away is not
// suggested.
constexpr size_t kMaxSuggestionEdits = 2;

// Where the paths of the two trees start, apart so that they never meet.
constexpr std::string_view kFilesRoot = "/files";
constexpr std::string_view kVersionRoot = "/mcl-version";

// An entry's path as the walks compute it, with what is there.
struct Landing {
  // The place in the document, as messages name it; the path on disk is the key in `landings_`.
  std::string where;
  std::string type;
  std::string side;
};

// An entry without a side meets every other. Two given sides meet only when their text is equal,
// so a "client" and a "server" file may share a path.
bool sidesMeet(std::string_view a, std::string_view b) {
  return a.empty() || b.empty() || a == b;
}

// Walks one document and keeps going after an error, so that one run reports as much as it can. It
// holds a reference to the caller's URL list, which must outlive it.
class Checker {
 public:
  explicit Checker(std::vector<EntryUrl>& urls) : urls_(urls) {}

  std::vector<Finding> findings;

  void Document(const JsonNode& doc) {
    if (doc.kind != JsonNode::Kind::Object) {
      error("the definition is a JSON {}, not an object", KindName(doc.kind));
      return;
    }
    keys(doc, "the definition", "", kCorvelKeys);
    for (std::string_view key : {"name", "simplename"}) {
      if (MemberText(doc, key).empty()) {
        error("the definition has no \"{}\"", key);
      }
    }
    const std::string simpleName = MemberText(doc, "simplename");
    // An empty name is passed over here because the loop above has already reported it.
    if (!simpleName.empty()
        && (simpleName == "." || simpleName == ".." || simpleName.find('/') != std::string::npos
            || simpleName.find('\\') != std::string::npos)) {
      error("simplename \"{}\" is not a plain folder name", simpleName);
    }
    for (std::string_view key : {"corvane-version-minimum", "corvane-version-maximum"}) {
      version(MemberText(doc, key), key);
    }
    if (const JsonMember* settings = FindMember(doc, "profile-settings");
        settings != nullptr && settings->value.kind != JsonNode::Kind::Object
        && settings->value.kind != JsonNode::Kind::Null) {
      error("profile-settings: a {} where an object belongs", KindName(settings->value.kind));
    }
    // An absent "files" and a null one are the same error. The loop below skips both, so neither
    // is reported twice; a missing "mcl-version" is no finding.
    const JsonMember* files = FindMember(doc, "files");
    if (files == nullptr || files->value.kind == JsonNode::Kind::Null) {
      error("the definition has no \"files\"");
    }
    for (std::string_view tree : {"mcl-version", "files"}) {
      if (const JsonMember* root = FindMember(doc, tree);
          root != nullptr && root->value.kind != JsonNode::Kind::Null) {
        // Each tree is compared only with itself; without this the landings of the first would
        // stay in the map through the second.
        landings_.clear();
        entry(root->value, std::string(tree),
              std::string(tree == "files" ? kFilesRoot : kVersionRoot), "", true);
      }
    }
  }

 private:
  template <typename... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) {
    findings.push_back({Finding::Level::Error, fmt::format(format, std::forward<Args>(args)...)});
  }

  template <typename... Args>
  void warning(fmt::format_string<Args...> format, Args&&... args) {
    findings.push_back({Finding::Level::Warning, fmt::format(format, std::forward<Args>(args)...)});
  }

  // Unknown keys near a known one, and values of the wrong kind under known ones.
  template <size_t N>
  void keys(const JsonNode& node,
            std::string_view where,
            std::string_view prefix,
            const std::array<std::string_view, N>& known) {
    for (const JsonMember& member : node.members) {
      const std::optional<size_t> field = MatchField(member.key, known);
      if (!field) {
        // A key like "filname" is one edit from "filename" and becomes an error. An unknown key
        // near nothing is passed over without a finding.
        if (const std::optional<std::string_view> best = NearestName(member.key, known)) {
          error("\"{}\" in {}: did you mean \"{}\"?", member.key, where, *best);
        }
        continue;
      }
      // The known spelling picks the wanted kind, while the messages show the key as it was typed.
      const std::string_view key = known[*field];
      const JsonNode::Kind kind = member.value.kind;
      JsonNode::Kind want = JsonNode::Kind::String;
      if (key == "size") {
        want = JsonNode::Kind::Number;
      } else if (key == "children" || key == "profile-settings" || key == "files"
                 || key == "mcl-version") {
        want = JsonNode::Kind::Object;
      }
      // Null is accepted under every known key, as if the key had been left out.
      if (kind != want && kind != JsonNode::Kind::Null) {
        error("{}{}: a {} where a{} {} belongs", prefix, member.key, KindName(kind),
              want == JsonNode::Kind::Object ? "n" : "", KindName(want));
      }
    }
  }

  // An empty version counts as not given. The parsed value is dropped, since only whether it
  // parses matters here.
  void version(const std::string& text, std::string_view where) {
    Version v;
    if (text.empty()) {
      return;
    }
    if (Result err = ParseVersion(text, v)) {
      error("{}: version \"{}\" does not parse: {}", where, text, *err);
    }
  }

  // Checks one entry and, for a directory, its children, depth first. `where` is the dotted place
  // in the document, `path` the parent's landing path and `key` the entry's own name below it. An
  // early return also leaves out everything beneath the entry.
  void entry(const JsonNode& node,
             const std::string& where,
             const std::string& path,
             std::string_view key,
             bool root) {
    if (node.kind != JsonNode::Kind::Object) {
      if (node.kind != JsonNode::Kind::Null) {
        error("{}: a {} where an object belongs", where, KindName(node.kind));
      }
      return;
    }
    keys(node, where, where + ".", kEntryKeys);
    const std::string type = MemberText(node, "type");
    // Tested by presence, not by text: an entry with an empty "type" goes on to the unknown-type
    // error below.
    if (FindMember(node, "type") == nullptr) {
      error("{}: no \"type\"", where);
      return;
    }
    if (type != "file" && type != "directory" && type != "zip-archive") {
      error("{}: unknown type \"{}\"", where, type);
      return;
    }
    // This is a warning, so by itself it neither stops the decoder from running nor changes the
    // exit status.
    const std::string side = MemberText(node, "side");
    if (!side.empty() && side != "client" && side != "server" && side != "both") {
      warning("{}: side \"{}\" is neither \"client\" nor \"server\": no install gets it", where,
              side);
    }
    // Only the fields needed here are filled in. The path comes from FileEntry itself, the type a
    // decoded definition's trees are made of, so the rule is not written twice.
    const FileEntry shape{
        .Type = type, .FileName = MemberText(node, "filename"), .URL = MemberText(node, "url")};
    std::string here = path;
    if (!root) {
      std::optional<std::string> p = shape.path(path, key);
      // With no path for this entry there is no base for its children's paths, so the walk stops
      // here.
      if (!p) {
        error("{}: its path leaves its parent folder", where);
        return;
      }
      here = *p;
      land(here, Landing{where, type, side});
    }
    if (type == "directory") {
      if (const JsonMember* children = FindMember(node, "children");
          children != nullptr && children->value.kind == JsonNode::Kind::Object) {
        // Of children with the same key only the last is checked, at its own place in the order:
        // for "a", "b", "a" the walk visits "b" and then the second "a". The addresses identify
        // the members, so `members` must not change between the two loops.
        std::map<std::string, const JsonNode*> last;
        for (const JsonMember& child : children->value.members) {
          last[child.key] = &child.value;
        }
        for (const JsonMember& child : children->value.members) {
          if (last[child.key] == &child.value) {
            entry(child.value, where + ".children." + child.key, here, child.key, false);
          }
        }
      }
      // What follows concerns downloads, which a directory entry does not have.
      return;
    }
    version(MemberText(node, "version"), where);
    if (shape.URL.empty()) {
      error("{}: no \"url\"", where);
    }
    for (DigestKind kind : {DigestKind::Sha1, DigestKind::Sha256, DigestKind::Sha512}) {
      const std::string hex = MemberText(node, DigestName(kind));
      if (!hex.empty() && !IsDigestHex(kind, hex)) {
        error("{}: {} is not {} hex digits", where, DigestName(kind), DigestHexLength(kind));
      }
    }
    const JsonMember* size = FindMember(node, "size");
    std::optional<uint64_t> bytes;
    // A size of another kind was already reported by keys(). A negative or fractional number, such
    // as -1 or 1.5, is reported here and leaves `bytes` empty, so CheckUrls has nothing to
    // compare.
    if (size != nullptr && size->value.kind == JsonNode::Kind::Number) {
      if (size->value.scalar.is_number_unsigned()) {
        bytes = size->value.scalar.get<uint64_t>();
      } else {
        error("{}: size {} is not a whole number of bytes", where, size->value.scalar.dump());
      }
    }
    // Only "sha256" counts: an entry with just a "sha1" or "sha512" still gets the warning. The
    // text names what is absent, one of the two or both joined by "and".
    const bool noDigest = MemberText(node, "sha256").empty();
    if (noDigest || size == nullptr) {
      warning("{}: no {}{}{}: its download is not checked", where, noDigest ? "\"sha256\"" : "",
              noDigest && size == nullptr ? " and no " : "", size == nullptr ? "\"size\"" : "");
    }
    if (!shape.URL.empty()) {
      urls_.push_back(EntryUrl{where, shape.URL, bytes});
    }
  }

  // Directories may share a folder with each other and with archives unpacked into it;
  // anything else on one path for the same side overwrites what landed first.
  void land(const std::string& path, Landing landing) {
    auto& here = landings_[path];
    for (const Landing& other : here) {
      // Two archives on one path do not merge, since one of the pair has to be a directory; a file
      // merges with nothing.
      const bool merge = landing.type != "file" && other.type != "file"
                         && (landing.type == "directory" || other.type == "directory");
      if (!merge && sidesMeet(landing.side, other.side)) {
        error("{} and {} land on the same path", other.where, landing.where);
      }
    }
    // Added even after a clash, so a third entry on the path is compared with both earlier ones.
    here.push_back(std::move(landing));
  }

  std::vector<EntryUrl>& urls_;
  std::map<std::string, std::vector<Landing>> landings_;
};

}  // namespace

// Keeps a single row of the usual edit table: after round i, row[j] is the distance from the first
// i characters of `a` to the first j of `b`. For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1,
// and the answer is its last number, 1.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the next column's diagonal and must be saved before it is overwritten.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::string_view> NearestName(std::string_view typed,
                                            std::span<const std::string_view> names) {
  std::optional<std::string_view> best;
  size_t bestEdits = kMaxSuggestionEdits + 1;
  for (std::string_view name : names) {
    // The strict comparison lets the earlier name win a tie: "sha12" is one edit from both "sha1"
    // and "sha512", and "sha1" is returned because it stands first in the entry keys.
    if (const size_t edits = EditDistance(typed, name); edits < bestEdits) {
      best = name;
      bestEdits = edits;
    }
  }
  return best;
}

// Text that does not parse gives one finding and leaves `urls` as it was.
std::vector<Finding> CheckDefinitionText(std::string_view text, std::vector<EntryUrl>& urls) {
  JsonNode doc;
  if (Result err = ParseJsonDocument(text, doc)) {
    return {Finding{Finding::Level::Error, err->message}};
  }
  Checker checker(urls);
  checker.Document(doc);
  const bool errors =
      std::any_of(checker.findings.begin(), checker.findings.end(),
                  [](const Finding& f) { return f.level == Finding::Level::Error; });
  if (!errors) {
    // Whatever the checks above miss, the install's own reader refuses first.
    if (Corvel decoded; Result err = DecodeCorvel(text, decoded)) {
      checker.findings.push_back(Finding{Finding::Level::Error, err->message});
    }
  }
  // `findings` is a member, not a local, so without the move the vector would be copied.
  return std::move(checker.findings);
}

std::vector<Finding> CheckUrls(const std::vector<EntryUrl>& urls, const HttpSettings& http) {
  std::vector<std::optional<Finding>> found(urls.size());
  // Each call writes only the slot of its own index, so the findings come out in the order of
  // `urls` whatever order the answers arrive in.
  ForEachIndex(urls.size(), [&](size_t i) {
    const EntryUrl& u = urls[i];
    UrlAnswer answer;
    if (Result err = AskUrl(u.url, http, answer)) {
      found[i] = Finding{Finding::Level::Error, fmt::format("{}: {}", u.where, err->message)};
    } else if (u.size && answer.length && *u.size != *answer.length) {
      found[i] =
          Finding{Finding::Level::Error, fmt::format("{}: {} is {} bytes, but its \"size\" says {}",
                                                     u.where, u.url, *answer.length, *u.size)};
    }
  });
  std::vector<Finding> out;
  for (std::optional<Finding>& f : found) {
    if (f) {
      out.push_back(std::move(*f));
    }
  }
  return out;
}

int CheckDefinition(const std::string& source, bool online, const HttpSettings& http) {
  std::string text;
  const Result read =
      source.starts_with("http") ? HttpGetString(source, http, text) : ReadWholeFile(source, text);
  if (read) {
    Fatalf("Failed to read {}: {}", source, *read);
    return 1;
  }
  std::vector<EntryUrl> urls;
  std::vector<Finding> findings = CheckDefinitionText(text, urls);
  // Errors in the definition do not prevent this step: the URLs collected before or after them are
  // still asked.
  if (online) {
    std::vector<Finding> more = CheckUrls(urls, http);
    findings.insert(findings.end(), more.begin(), more.end());
  }
  size_t errors = 0;
  for (const Finding& f : findings) {
    if (f.level == Finding::Level::Error) {
      ++errors;
      Errorf("{}", f.text);
    } else {
      Warnf("{}", f.text);
    }
  }
  Infof("{}: {} errors, {} warnings", source, errors, findings.size() - errors);
  return errors > 0 ? 1 : 0;
}

}  // namespace corvane
