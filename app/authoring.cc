/*
 * Writes a pack definition from the files of a folder, and brings an existing one up to date with
 * the bytes its entries name. For a new definition a recursive scan builds a tree of items, worker
 * threads fill in their digests, and the tree then becomes JSON on standard output. A refresh
 * parses the definition, collects pointers to its file and archive entries, gathers their bytes
 * from a folder or by download, and only then edits the entries one after another in the parsed
 * document. The pointers run into those trees, so neither may be rearranged between collecting and
 * use.
 */
#include "app/authoring.h"

#include "app/digest.h"
#include "app/fs.h"
#include "app/jsonedit.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/progress.h"
#include "app/version.h"
#include "optrune/defaults.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

namespace corvane {

namespace {

// Every file and archive entry that `new` writes starts here; a refresh that finds changed bytes
// counts up the last of the four levels.
constexpr std::string_view kFirstVersion = "1.0.0.0";
// The digests a refresh looks for in an entry. Sha256 is computed for every target, the other two
// only where the entry already gives them.
constexpr std::array<DigestKind, 3> kDigestKinds = {DigestKind::Sha1, DigestKind::Sha256,
                                                    DigestKind::Sha512};
constexpr unsigned kMaxHashThreads = 8;

}  // namespace

// The calling thread only waits: the pool's destructor joins the workers, which is what makes the
// return mean that all work is done. `work` runs on several threads at once, so it must guard
// whatever two indexes share, and an exception leaving it would end the program.
void ForEachIndex(size_t count, const std::function<void(size_t)>& work) {
  // The count is clamped before the cast, so a huge one cannot be cut down to a small number.
  // Three files on 16 cores give 3 threads; a count of 0, or a core count reported as 0, still
  // gives one.
  const unsigned threads =
      std::max(1u, std::min({std::thread::hardware_concurrency(), kMaxHashThreads,
                             static_cast<unsigned>(std::min<size_t>(count, kMaxHashThreads))}));
  // Declared before the pool so that it outlives the workers, which hold a reference to it.
  std::atomic<size_t> next{0};
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The atomic increment hands each index to exactly one thread. Each worker ends on its first
      // index at or past `count`, so slow items do not hold up the others' share.
      for (size_t i = next++; i < count; i = next++) {
        work(i);
      }
    });
  }
}

namespace {

// A file's size and the digests asked for, in lower-case hex.
struct Bytes {
  uint64_t size = 0;
  std::map<DigestKind, std::string> digests;
};

// Reads the file once and feeds each chunk to all hashers, so more digests cost no second read.
// `out` stays untouched when reading fails, but may be partly filled when finishing a digest does.
[[nodiscard]] Result digestFile(const std::string& path,
                                const std::vector<DigestKind>& kinds,
                                Bytes& out) {
  std::vector<Hasher> hashers;
  for (DigestKind kind : kinds) {
    hashers.emplace_back(kind);
  }
  uint64_t size = 0;
  Result err = ReadFileChunks(path, [&](std::string_view chunk) -> Result {
    // Counted from the bytes hashed rather than asked of the file system, so size and digests
    // describe the same read.
    size += chunk.size();
    for (Hasher& hasher : hashers) {
      if (Result e = hasher.Update(chunk)) {
        return e;
      }
    }
    return std::nullopt;
  });
  if (err) {
    return Error{fmt::format("read {}: {}", path, err->message)};
  }
  out.size = size;
  for (Hasher& hasher : hashers) {
    std::string hex;
    if (Result e = hasher.Finish(hex)) {
      return e;
    }
    out.digests[hasher.Kind()] = std::move(hex);
  }
  return std::nullopt;
}

// Ranges are spelled out instead of using the C library's character classes, whose answer depends
// on the locale. Bytes of non-ASCII characters are outside them and so get encoded.
bool urlSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
         || c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  // Zero is a valid digit, so callers must test for a negative result.
  return -1;
}

// Bytes outside A to Z, those of UTF-8 sequences included, pass through unchanged.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// ---- new -------------------------------------------------------------------------------

// One file or folder below the folder `new` describes.
struct Item {
  bool folder = false;
  std::string rel;                     // its path below the folder, "/"-separated
  // An ordered map gives the definition its entries sorted by name. Its nodes also stay where they
  // are as others are added, which keeps the pointers in scanFolder's `files` valid.
  std::map<std::string, Item> inside;  // a folder's items by name
  bool archive = false;                // a .zip to unpack
  Bytes bytes;
};

// Goes down depth first, adding each entry to `into` and a pointer to each regular file to
// `files`, for hashing later. The pointers live as long as the root item does. The first error
// ends the whole scan and leaves both partly filled.
[[nodiscard]] Result scanFolder(const std::string& path,
                                const std::string& rel,
                                Item& into,
                                std::vector<Item*>& files) {
  std::vector<std::string> names;
  if (Result err = FolderNames(path, names)) {
    return err;
  }
  for (const std::string& name : names) {
    const std::string full = JoinPath({path, name});
    // Without the test for the top level, every path would begin with a "/".
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    std::error_code ec;
    // Follows links, so a link to a regular file is taken as that file, while a dangling one ends
    // the scan with an error.
    const std::filesystem::file_status st = std::filesystem::status(full, ec);
    if (ec) {
      return Error{fmt::format("{}: {}", full, ec.message())};
    }
    // A link to a file is published as the file; one to a folder could lead back up the
    // tree without end.
    if (std::filesystem::is_directory(st) && std::filesystem::is_symlink(full, ec)) {
      return Error{fmt::format("{} is a link to a folder", full)};
    }
    Item& item = into.inside[name];
    item.rel = childRel;
    if (std::filesystem::is_directory(st)) {
      item.folder = true;
      if (Result err = scanFolder(full, childRel, item, files)) {
        return err;
      }
    } else if (std::filesystem::is_regular_file(st)) {
      files.push_back(&item);
    } else {
      return Error{fmt::format("{} is neither a file nor a folder", full)};
    }
  }
  return std::nullopt;
}

// The extension is compared in any case, the globs exactly: "A.ZIP" passes the first test but
// needs a glob such as "*.ZIP". With no globs no file is an archive.
bool unpacks(const Item& item, const std::vector<std::string>& globs) {
  // For "mods/a.zip" the slash is at 4 and the name starts at 5. Without a slash rfind gives npos,
  // and adding 1 wraps it to 0, the whole path.
  const std::string_view name = std::string_view(item.rel).substr(item.rel.rfind('/') + 1);
  if (!lowerAscii(name).ends_with(".zip")) {
    return false;
  }
  return std::any_of(globs.begin(), globs.end(), [&](const std::string& glob) {
    // A glob with a "/" names the path below the folder; one without, the file's name.
    return GlobMatch(glob, glob.find('/') != std::string::npos ? std::string_view(item.rel) : name);
  });
}

// Encodes segment by segment because PercentEncode would turn the separators into %2F: "a
// b/c#.jar" becomes "a%20b/c%23.jar".
std::string encodedPath(std::string_view rel) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    // On the last segment `slash` is npos; the length is then far too large and substr cuts it to
    // what is left.
    out += PercentEncode(rel.substr(start, slash - start));
    if (slash == std::string_view::npos) {
      return out;
    }
    out.push_back('/');
    start = slash + 1;
  }
}

JsonNode objectNode() {
  return JsonNode{.kind = JsonNode::Kind::Object};
}

void add(JsonNode& object, std::string key, JsonNode value) {
  object.members.push_back(JsonMember{std::move(key), std::move(value)});
}

// Folders recurse and files become leaves. Files must have been hashed and classified before,
// since the sha256 is fetched with `at`, which throws when it is absent. `baseUrl` must not end in
// "/", as one is added here.
JsonNode itemNode(const std::string& name, const Item& item, const std::string& baseUrl) {
  JsonNode node = objectNode();
  if (item.folder) {
    add(node, "type", StringNode("directory"));
    JsonNode children = objectNode();
    for (const auto& [childName, child] : item.inside) {
      add(children, childName, itemNode(childName, child, baseUrl));
    }
    if (!children.members.empty()) {
      add(node, "children", std::move(children));
    }
    return node;
  }
  const std::string url = baseUrl + "/" + encodedPath(item.rel);
  add(node, "type", StringNode(item.archive ? "zip-archive" : "file"));
  if (item.archive) {
    // Drops the four characters of ".zip", so "config.zip" gives "config". The length is sure to
    // suffice because unpacks marks only names with that ending.
    add(node, "filename", StringNode(name.substr(0, name.size() - 4)));
  } else if (PercentEncode(name) != name) {
    // The install names a file after its URL's last segment as written, percent signs and
    // all: a name that needed encoding is given as it is.
    add(node, "filename", StringNode(name));
  }
  add(node, "version", StringNode(std::string(kFirstVersion)));
  add(node, "url", StringNode(url));
  add(node, "sha256", StringNode(item.bytes.digests.at(DigestKind::Sha256)));
  add(node, "size", NumberNode(item.bytes.size));
  return node;
}

// The simple name made from a pack's name: lower-case letters, digits, ".", "_" and "-", other
// runs of characters as one "-".
std::string simpleNameFor(std::string_view name) {
  std::string out;
  for (char c : lowerAscii(name)) {
    if (urlSafe(c) && c != '~') {
      // A separator is added only after something else, so nothing leads with one and a run yields
      // one: "My Pack! (v2)" becomes "my-pack-v2-", and the loop below takes off the last dash.
      // Dashes in the name itself are copied as they are.
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') {
    out.pop_back();
  }
  // A name with no usable characters leaves nothing, and "." and ".." mean folders already there,
  // so these fall back to a fixed name.
  if (out.empty() || out == "." || out == "..") {
    return "pack";
  }
  return out;
}

// Applied to a simple name given as an option as well as to a derived one. Both slash kinds are
// refused, so the name stays one path segment on Windows too.
bool plainFolderName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
         && name.find('\\') == std::string::npos;
}

// ---- refresh ---------------------------------------------------------------------------

// A file or archive entry of the definition being refreshed.
struct Target {
  // Points into the parsed document, which must outlive the target. Adding members to one entry
  // does not move another target, because nothing below a file or archive entry is collected.
  JsonNode* node;
  std::string where;  // "files.children.mods.children.jei"
  std::string url;
  std::vector<DigestKind> kinds;  // sha256 and the other digests the entry gives
  std::optional<Bytes> bytes;
  // Set when the bytes could not be had; `bytes` is then empty. An entry without a URL gets no
  // bytes either.
  Result failure;
};

// Walks directories through their "children" and collects the file and archive entries in document
// order. Entries of another type or shape are passed over without an error.
void findTargets(JsonNode& entry, const std::string& where, std::vector<Target>& out) {
  if (entry.kind != JsonNode::Kind::Object) {
    return;
  }
  const std::string type = MemberText(entry, "type");
  if (type == "directory") {
    JsonMember* children = FindMember(entry, "children");
    if (children == nullptr || children->value.kind != JsonNode::Kind::Object) {
      return;
    }
    std::vector<JsonMember>& members = children->value.members;
    for (size_t i = 0; i < members.size(); ++i) {
      // A key given twice is read for its last value only.
      const bool later = std::any_of(members.begin() + static_cast<long>(i) + 1, members.end(),
                                     [&](const JsonMember& m) { return m.key == members[i].key; });
      if (!later) {
        findTargets(members[i].value, where + ".children." + members[i].key, out);
      }
    }
    return;
  }
  if (type != "file" && type != "zip-archive") {
    return;
  }
  Target target{.node = &entry, .where = where, .url = MemberText(entry, "url")};
  for (DigestKind kind : kDigestKinds) {
    // Sha256 is wanted even where the entry has none, so a refresh adds it. Sha1 and sha512 are
    // only kept current, not introduced.
    if (kind == DigestKind::Sha256 || !MemberText(entry, DigestName(kind)).empty()) {
      target.kinds.push_back(kind);
    }
  }
  out.push_back(std::move(target));
}

// The part of every URL up to and including the last "/" they share; empty when they do not
// share a scheme and host.
std::string commonBase(const std::vector<Target>& targets) {
  std::string base;
  bool first = true;
  for (const Target& t : targets) {
    if (t.url.empty()) {
      continue;
    }
    if (first) {
      base = t.url;
      first = false;
      continue;
    }
    size_t n = 0;
    while (n < base.size() && n < t.url.size() && base[n] == t.url[n]) {
      ++n;
    }
    // Shrinks to the prefix shared so far, compared byte by byte. Paths p/mods/a.jar and
    // p/mods/ab.jar share p/mods/a, which the cut at the last slash below brings back to p/mods/.
    base.resize(n);
  }
  const size_t slash = base.rfind('/');
  base.resize(slash == std::string::npos ? 0 : slash + 1);
  const size_t scheme = base.find("://");
  // Demands a slash after the host. URLs that share only the scheme, or part of a host name, leave
  // none there and so have no base.
  if (scheme == std::string::npos || base.find('/', scheme + 3) == std::string::npos) {
    return "";
  }
  return base;
}

// Lays `folder` over the deepest address folder that all URLs share: if every URL lies below
// p/mods/, then `folder` stands for mods, not for p. Each worker writes only to its own target, so
// no lock is needed.
void bytesFromFolder(const std::string& folder, std::vector<Target>& targets) {
  const std::string base = commonBase(targets);
  ForEachIndex(targets.size(), [&](size_t i) {
    Target& t = targets[i];
    if (t.url.empty()) {
      return;
    }
    if (base.empty()) {
      t.failure = Error{"the entries' URLs share no base address"};
      return;
    }
    std::string rel = t.url.substr(base.size());
    // npos is the largest value, so min picks whichever of "?" and "#" comes first and stays npos
    // when neither occurs.
    if (const size_t end = std::min(rel.find('?'), rel.find('#')); end != std::string::npos) {
      rel.resize(end);
    }
    const std::string path = JoinPath({folder, PercentDecode(rel)});
    // Checked after decoding, so that a "%2E%2E" or "%2F" in the URL is judged as the path it
    // turns into.
    if (!IsWithin(folder, path)) {
      t.failure = Error{fmt::format("{} leaves the folder {}", t.url, folder)};
      return;
    }
    Bytes bytes;
    if (Result err = digestFile(path, t.kinds, bytes)) {
      t.failure = std::move(err);
      return;
    }
    t.bytes = std::move(bytes);
  });
}

void bytesFromUrls(const std::string& definition,
                   std::vector<Target>& targets,
                   const TransferSettings& settings) {
  StagingFolder stage;
  if (Result err = stage.Make(DirName(definition), definition)) {
    for (Target& t : targets) {
      // Every target gets the error, so the caller reports it for each entry by the same route as
      // a failed download.
      t.failure = err;
    }
    return;
  }
  // Declared before `transfers`, which keeps a raw pointer to it, and so destroyed after it. The
  // same order keeps the staging folder in place until the transfers are gone.
  const std::unique_ptr<Progress> progress = Progress::OnTerminal();
  Transfers transfers(settings, progress.get());
  transfers.ExpectFiles(static_cast<uint64_t>(std::count_if(
      targets.begin(), targets.end(), [](const Target& t) { return !t.url.empty(); })));
  for (size_t i = 0; i < targets.size(); ++i) {
    Target& t = targets[i];
    // Skipped here just as in the count above, so the number of files expected equals the number
    // fetched. The index serves as the staged name, which keeps two entries with the same file
    // name apart.
    if (t.url.empty()) {
      continue;
    }
    // Each body is read where it lies and let go: nothing lands.
    transfers.Fetch(t.url, JoinPath({stage.Path(), std::to_string(i)}),
                    [&t](Result error, AtomicFile& body) {
                      if (error) {
                        t.failure = std::move(error);
                        return;
                      }
                      Bytes bytes;
                      if (Result err = digestFile(body.TempPath(), t.kinds, bytes)) {
                        t.failure = std::move(err);
                        return;
                      }
                      t.bytes = std::move(bytes);
                    });
  }
  // The callbacks hold references into `targets` and the caller reads the results next, so the
  // function must not return before this.
  transfers.Wait();
}

// `version` with its last level raised by one; nothing when it does not parse.
std::optional<std::string> raised(const std::string& version) {
  Version v;
  // ParseVersion returns an error on failure, so a true result means the text is not a version.
  if (ParseVersion(version, v)) {
    return std::nullopt;
  }
  v.Level4++;
  return v.String();
}

// What refreshing one entry changes, written into its node.
struct Change {
  bool values = false;  // a digest or the size is new
  bool bytes = false;   // the bytes differ from what the entry said
  std::string oldVersion, newVersion;
};

// Needs `t.bytes` to be set. It edits the parsed document only; whether that reaches the disk is
// the caller's choice.
Change apply(Target& t) {
  Change change;
  JsonNode& node = *t.node;
  const Bytes& bytes = *t.bytes;
  for (DigestKind kind : t.kinds) {
    const std::string stored = MemberText(node, DigestName(kind));
    const std::string& actual = bytes.digests.at(kind);
    // A stored digest in upper case counts as equal and is left as written.
    if (lowerAscii(stored) != actual) {
      change.values = true;
      // Filling in a digest that was absent is a new value but no sign of new bytes, so that alone
      // does not raise the version. A stored digest that differs does.
      change.bytes = change.bytes || !stored.empty();
      SetMember(node, DigestName(kind), StringNode(actual), "children");
    }
  }
  const JsonMember* size = FindMember(node, "size");
  const bool sameSize = size != nullptr && size->value.kind == JsonNode::Kind::Number
                        && size->value.scalar.is_number_unsigned()
                        && size->value.scalar.get<uint64_t>() == bytes.size;
  if (!sameSize) {
    change.values = true;
    // Only a size that was a valid unsigned number can show that the bytes changed; a missing,
    // negative or textual one is merely replaced. This is decided before SetMember, which changes
    // the node `size` points into.
    change.bytes = change.bytes
                   || (size != nullptr && size->value.kind == JsonNode::Kind::Number
                       && size->value.scalar.is_number_unsigned());
    SetMember(node, "size", NumberNode(bytes.size), "children");
  }
  if (change.bytes) {
    if (JsonMember* version = FindMember(node, "version");
        version != nullptr && version->value.kind == JsonNode::Kind::String) {
      // Recorded even if raising fails: an old version without a new one tells the caller that the
      // text did not parse.
      change.oldVersion = version->value.scalar.get<std::string>();
      if (std::optional<std::string> next = raised(change.oldVersion)) {
        change.newVersion = *next;
        version->value = StringNode(*next);
      }
    }
  }
  return change;
}

}  // namespace

// Construction registers the options, so it has to come before the flag set is parsed, and Read
// after it. The pointers refer to storage that this class does not free.
AuthorFlags::AuthorFlags()
    : baseUrl_(optrune::Make().LongKey("base-url").String()),
      name_(optrune::Make().LongKey("name").String()),
      simpleName_(optrune::Make().LongKey("simplename").String()),
      unpack_(optrune::Make().LongKey("unpack").StringArray()),
      from_(optrune::Make().LongKey("from").String()),
      check_(optrune::Make().LongKey("check").Bool()),
      online_(optrune::Make().LongKey("online").Bool()),
      json_(optrune::Make().LongKey("json").Bool()),
      full_(optrune::Make().LongKey("full").Bool()),
      force_(optrune::Make().LongKey("force").Bool()) {}

AuthorOptions AuthorFlags::Read() const {
  return AuthorOptions{
      .baseUrl = *baseUrl_,
      .name = *name_,
      .simpleName = *simpleName_,
      .unpack = *unpack_,
      .from = *from_,
      .check = *check_,
      .online = *online_,
      .json = *json_,
      .full = *full_,
      .force = *force_,
  };
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (urlSafe(c)) {
      out.push_back(c);
      continue;
    }
    // Where char is signed, a byte such as 0xC3 is negative and would index before the table. As
    // unsigned it gives "C" and "3", written "%C3".
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

// One pass, with decoded bytes not looked at again: "%2541" gives "%41", not "A". A "+" stays a
// plus.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%" among the last two characters is copied as it
    // is.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0
        && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

bool GlobMatch(std::string_view pattern, std::string_view name) {
  // The last "*" seen and where in `name` it last resumed, for backtracking.
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last "*" swallows one more byte and matching restarts behind it. For
      // "*ab" and "aab" the first try fails at index 1; resume goes from 0 to 1 and "ab" then
      // matches.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  // The name is used up, so what remains of the pattern may only be stars, which match nothing.
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

// Prints only after all checks, the scan and the hashing have succeeded, so a failed run leaves no
// partial definition on standard output.
int NewDefinition(const std::string& folder, const AuthorOptions& options) {
  if (!options.baseUrl.starts_with("http://") && !options.baseUrl.starts_with("https://")) {
    Fatalf("new needs --base-url, the http or https address the files are published at");
    return 1;
  }
  if (!IsFolder(folder)) {
    Fatalf("{} is not a folder", folder);
    return 1;
  }
  std::string name = options.name;
  if (name.empty()) {
    std::string abs;
    // Made absolute first because a folder given as "." has no name of its own. AbsPath returns an
    // error when it fails, and the folder as given is used then.
    name = BaseName(CleanPath(AbsPath(folder, abs) ? folder : abs));
  }
  const std::string simpleName =
      options.simpleName.empty() ? simpleNameFor(name) : options.simpleName;
  if (!plainFolderName(simpleName)) {
    Fatalf("Simple name \"{}\" is not a plain folder name", simpleName);
    return 1;
  }
  std::string baseUrl = options.baseUrl;
  while (baseUrl.ends_with('/')) {
    baseUrl.pop_back();
  }

  Item root{.folder = true};
  std::vector<Item*> files;
  if (Result err = scanFolder(folder, "", root, files)) {
    Fatalf("Failed to read {}: {}", folder, *err);
    return 1;
  }
  // One slot per file, so workers report without a lock, and the failure shown is the first in
  // scan order whichever thread ended first.
  std::vector<Result> failures(files.size());
  ForEachIndex(files.size(), [&](size_t i) {
    failures[i] =
        digestFile(JoinPath({folder, files[i]->rel}), {DigestKind::Sha256}, files[i]->bytes);
    files[i]->archive = unpacks(*files[i], options.unpack);
  });
  for (const Result& failure : failures) {
    if (failure) {
      Fatalf("Failed to read {}", *failure);
      return 1;
    }
  }

  JsonNode doc = objectNode();
  add(doc, "name", StringNode(name));
  add(doc, "simplename", StringNode(simpleName));
  add(doc, "update-url", StringNode(""));
  add(doc, "author", StringNode(""));
  add(doc, "version", StringNode("1.0"));
  add(doc, "files", itemNode("", root, baseUrl));
  std::cout << WriteIndented(doc);
  std::cout.flush();
  return 0;
}

int RefreshDefinition(const std::string& path,
                      const AuthorOptions& options,
                      const TransferSettings& settings) {
  // Kept unchanged to compare with the new text at the end.
  std::string text;
  if (Result err = ReadWholeFile(path, text)) {
    Fatalf("Failed to read {}: {}", path, *err);
    return 1;
  }
  JsonNode doc;
  if (Result err = ParseJsonDocument(text, doc)) {
    Fatalf("Failed to read {}: {}", path, *err);
    return 1;
  }
  if (doc.kind != JsonNode::Kind::Object) {
    Fatalf("Failed to read {}: the definition is a JSON {}, not an object", path,
           KindName(doc.kind));
    return 1;
  }
  std::vector<Target> targets;
  for (std::string_view tree : {"mcl-version", "files"}) {
    if (JsonMember* root = FindMember(doc, tree)) {
      findTargets(root->value, std::string(tree), targets);
    }
  }

  if (!options.from.empty()) {
    if (!IsFolder(options.from)) {
      Fatalf("{} is not a folder", options.from);
      return 1;
    }
    bytesFromFolder(options.from, targets);
  } else {
    bytesFromUrls(path, targets, settings);
  }

  size_t updated = 0, raisedCount = 0;
  // Runs on this thread in document order, so messages come out in the same order each time. A
  // failed entry is reported and left as it was while the others are still updated.
  for (Target& t : targets) {
    if (t.url.empty()) {
      Errorf("{}: no \"url\" to take the bytes from", t.where);
      continue;
    }
    if (t.failure) {
      Errorf("{}: {}", t.where, *t.failure);
      continue;
    }
    const Change change = apply(t);
    if (!change.values) {
      continue;
    }
    ++updated;
    const std::string_view would = options.check ? "would be " : "";
    if (!change.newVersion.empty()) {
      ++raisedCount;
      Infof("{}: its bytes changed; version {} {}raised to {}", t.where, change.oldVersion, would,
            change.newVersion);
    } else if (change.bytes && !change.oldVersion.empty()) {
      // An old version without a new one means that raised could not parse it. The digests and
      // size are updated all the same.
      Warnf("{}: its bytes changed, but its version {} does not parse and {}left as it is", t.where,
            change.oldVersion, options.check ? "would be " : "is ");
    } else if (change.bytes) {
      Infof("{}: its bytes changed; it has no version to raise", t.where);
    } else if (options.check) {
      Infof("{}: its digests and size would be written", t.where);
    }
  }

  const std::string out = WriteIndented(doc);
  // Returns before anything is written; the edits apply made exist only in `doc` and are dropped
  // with it.
  if (options.check) {
    Infof("{} of {} entries would change in {}", updated, targets.size(), path);
    return updated > 0 ? 1 : 0;
  }
  // Compares text rather than the count of updates, so a definition already in the writer's layout
  // keeps its file untouched, while a difference in layout alone also rewrites it.
  if (out != text) {
    if (Result err = WriteFileAtomically(path, out, 0644)) {
      Errorf("Failed to write {}: {}", path, *err);
      return 1;
    }
  }
  Infof("Refreshed {}: {} of {} entries updated, {} versions raised", path, updated, targets.size(),
        raisedCount);
  return 0;
}

}  // namespace corvane
