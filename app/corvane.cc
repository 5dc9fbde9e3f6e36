#include "app/corvane.h"

#include "app/check.h"
#include "app/fs.h"
#include "app/http.h"
#include "app/interrupt.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/process.h"
#include "app/progress.h"
#include "app/record.h"
#include "app/retry.h"
#include "app/runstate.h"
#include "app/terminal.h"
#include "app/verify.h"
#include "app/version_info.h"
#include "optrune/defaults.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <istream>
#include <memory>
#include <type_traits>

namespace corvane {

namespace {

// A text flag that remembers whether the command line gave it.
class GivenString : public optrune::Value {
 public:
  std::string value;
  bool given = false;

  std::string Name() const override { return "string"; }

  std::optional<optrune::Error> Set(std::string_view text) override {
    value = std::string(text);
    given = true;
    return std::nullopt;
  }
};

constexpr long kMaxTimeoutSeconds = 86400;
constexpr long kMaxColumns = 100000;
constexpr size_t kNamesInMessage = 5;
constexpr std::array<std::string_view, 10> kActionNames = {
    "install", "update",  "uninstall", "list",   "help",
    "new",     "refresh", "check",     "verify", "repair"};
constexpr std::array<std::string_view, 17> kLongFlags = {
    "path",       "minecraft", "help", "version", "side",   "yes",  "no-forge", "base-url", "name",
    "simplename", "unpack",    "from", "check",   "online", "json", "full",     "force"};

}  // namespace

const std::string_view kHelpPage =
    "Corvane " CORVANE_VERSION_SHORT
    " - Simple command-line modpack manager.\n"
    "\n"
    "Usage:\n"
    "  corvane [-h] [-p PATH] [-m PATH] <ACTION> <URL/NAME>\n"
    "\n"
    "Available actions:\n"
    "  install                  Install the modpack from the given URL.\n"
    "  update                   Update the modpack by URL, name or install path.\n"
    "  uninstall                Uninstall the modpack by URL, name or install path.\n"
    "  list                     List the installed modpacks.\n"
    "  new                      Write a definition for the files of a folder.\n"
    "  refresh                  Bring a definition's digests, sizes and versions up to date.\n"
    "  check                    Check a definition file or URL without installing it.\n"
    "  verify                   Check an installed modpack's files by name or install path.\n"
    "  repair                   Fetch again the files verify finds missing or damaged.\n"
    "\n"
    "Help options:\n"
    "  -h, --help               Show this help page.\n"
    "  -V, --version            Show the version.\n"
    "\n"
    "Application options:\n"
    "  -p, --path=PATH          The path to save the modpack in.\n"
    "  -m, --minecraft=PATH     The minecraft directory.\n"
    "  -s, --side=SIDE          The side (client or server) to install.\n"
    "  -y, --yes                Answer yes to every question.\n"
    "      --no-forge           Answer no to the Forge installer question.\n"
    "\n"
    "Action options:\n"
    "  --base-url=URL           new: the address the folder's files are published at.\n"
    "  --name=NAME              new: the modpack's name (the folder's by default).\n"
    "  --simplename=NAME        new: the modpack's folder name.\n"
    "  --unpack=GLOB            new: publish the matching .zip files as archives to unpack.\n"
    "  --from=FOLDER            refresh: take the bytes from a folder, not the URLs.\n"
    "  --check                  refresh: report what would change and write nothing.\n"
    "  --online                 check: also ask the server of every URL.\n"
    "  --json                   list, verify: print one JSON document.\n"
    "  --full                   verify: also hash the files the definition has digests of.\n"
    "  --force                  repair: replace the files you changed too, keeping a backup.\n";

namespace {

void printHelp() {
  std::cout << kHelpPage << '\n';
  std::cout.flush();
}

std::string osName() {
  return optrune::ToLower(OperatingSystemName());
}

std::string envLookup(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A simple name or pack name becomes one folder name below the Minecraft folder.
[[nodiscard]] Result checkFolderName(std::string_view what, const std::string& name) {
  if (name.empty() && what == "Simple name") {
    return Error{"the definition has no \"simplename\""};
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos
      || name.find('\\') != std::string::npos) {
    return Error{fmt::format("{} \"{}\" is not a plain folder name", what, name)};
  }
  return std::nullopt;
}

// A whole number from `low` to `high`, in decimal digits only.
std::optional<long> parseWhole(std::string_view text, long low, long high) {
  if (text.empty() || text.size() > 9) {
    return std::nullopt;
  }
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Lines and columns passed over at the start of a document.
struct TextPlace {
  long line = 0;
  long column = 0;
};

// The JSON reader's "parse error at line L, column C: why" as a sentence about the document,
// its place moved on by what was passed over before the reader began.
Error notJson(const std::string& url, const Error& err, TextPlace skipped) {
  long line = 0;
  long column = 0;
  int used = 0;
  if (std::sscanf(err.message.c_str(), "parse error at line %ld, column %ld: %n", &line, &column,
                  &used)
          != 2
      || used == 0) {
    return err;
  }
  column = line == 1 ? column + skipped.column : column;
  line += skipped.line;
  return Error{fmt::format("the document at {} is not valid JSON (line {}, column {}): {}", url,
                           line, column, err.message.substr(static_cast<size_t>(used)))};
}

// Decodes a fetched definition's body, open at its start; `url` is where it came from.
[[nodiscard]] Result decodeFetched(const UniqueFd& body, const std::string& url, Corvel& out) {
  if (OpenFileSize(body.Get()) == 0u) {
    return Error{"No data received!"};
  }
  FdReader reader(body.Get());
  std::istream in(&reader);
  // A server's error page or a portal's login page is the common wrong answer. The blanks
  // before the first character are passed over here, and counted, so that a decoding error
  // still names its place in the whole document.
  TextPlace skipped;
  std::streambuf& buf = *in.rdbuf();
  for (int c = buf.sgetc(); c == ' ' || c == '\t' || c == '\r' || c == '\n'; c = buf.snextc()) {
    if (c == '\n') {
      skipped.line++;
      skipped.column = 0;
    } else {
      skipped.column++;
    }
  }
  if (buf.sgetc() == '<') {
    return Error{"the server sent a web page, not a pack definition"};
  }
  Result err = DecodeCorvel(in, out);
  if (reader.Failure() != 0) {
    return Error{fmt::format("read the definition: {}", std::strerror(reader.Failure()))};
  }
  if (err) {
    return notJson(url, *err, skipped);
  }
  return checkFolderName("Simple name", out.SimpleName);
}

std::string packsFolder(const std::string& mcPath) {
  return JoinPath({mcPath, "corvane"});
}

std::string defaultInstallPath(const Invocation& inv, const std::string& simpleName) {
  return JoinPath({inv.minecraftPath, "corvane", simpleName});
}

// The option parse error as the user sees it: a flag the program does not know is named with
// the dashes it was typed with, and the nearest long flag is suggested.
std::string parseErrorText(const optrune::Error& err) {
  if (err.kind != optrune::Error::Kind::UnknownFlag) {
    return err.message;
  }
  std::string text = fmt::format("Unknown flag: {}", err.flag);
  if (err.flag.starts_with("--")) {
    if (const std::optional<std::string_view> best =
            NearestName(std::string_view(err.flag).substr(2), kLongFlags)) {
      text += fmt::format("; did you mean --{}?", *best);
    }
  }
  return text;
}

// "a, b, c", or the first five and how many more.
std::string namesText(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < kNamesInMessage; ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += names[i];
  }
  if (names.size() > kNamesInMessage) {
    out += fmt::format(" and {} more", names.size() - kNamesInMessage);
  }
  return out;
}

// Why a pack name given to update or uninstall has no install folder, with what is there.
Error notInstalled(const Invocation& inv) {
  const std::string folder = packsFolder(inv.minecraftPath);
  std::string message =
      fmt::format("no pack named \"{}\" is installed in {}", inv.argument.value_or(""), folder);
  const std::vector<std::string> names = InstalledPackNames(inv.minecraftPath);
  if (!names.empty()) {
    message += fmt::format(" (installed: {})", namesText(names));
  }
  return Error{std::move(message)};
}

bool isURL(std::string_view argument) {
  return argument.starts_with("http");
}

// The definition at the user's own URL; nothing after its fatal line. A pack without a name
// would get a launcher profile keyed by "".
std::optional<Corvel> fetchGiven(const std::string& url, const Settings& settings) {
  Infof("Fetching corvel definition from {}", url);
  Corvel def;
  Result err = fetchDefinition(def, url, settings.transfers.http);
  if (!err && def.Name.empty()) {
    err = Error{"the definition has no \"name\""};
  }
  if (!err && def.Files.Type.empty() && def.Files.Children.empty()) {
    err = Error{"the definition has no \"files\": there is nothing to install"};
  }
  if (err) {
    Fatalf("Failed to fetch corvel definition: {}", *err);
    return std::nullopt;
  }
  return def;
}

// The copy in the install folder; nothing after its fatal line, which starts with `failure`.
std::optional<Corvel> readLocal(const std::string& installPath, std::string_view failure) {
  Corvel def;
  if (Result err = readDefinition(def, installPath)) {
    Fatalf("{}: {}", failure, *err);
    return std::nullopt;
  }
  return def;
}

// The definition published at the installed copy's update-url, with what names it; nothing
// after its fatal line, or when `upToDate` says the server has nothing newer than the last
// run installed. A conditional request that fails is made again as an ordinary fetch.
std::optional<Corvel> fetchUpdate(const Corvel& installed,
                                  const std::string& installPath,
                                  const Settings& settings,
                                  Validators& validators,
                                  bool& upToDate) {
  Infof("Fetching updated corvel definition from {}", installed.UpdateURL);
  Corvel def;
  UpdateFetch fetched;
  if (!FetchIfChanged(installPath, installed.UpdateURL, settings.transfers.http, fetched)) {
    if (fetched.notModified) {
      upToDate = true;
      return std::nullopt;
    }
    validators = fetched.validators;
    if (Result err = decodeFetched(fetched.body, installed.UpdateURL, def)) {
      Fatalf("Failed to updated corvel definition: {}", *err);
      return std::nullopt;
    }
    return def;
  }
  if (Result err = fetchDefinition(def, installed.UpdateURL, settings.transfers.http)) {
    Fatalf("Failed to updated corvel definition: {}", *err);
    return std::nullopt;
  }
  return def;
}

// True for an address the program can fetch from: http:// or https://, the scheme in any case.
bool isFetchable(std::string_view url) {
  const std::string lower = optrune::ToLower(url.substr(0, std::min<size_t>(url.size(), 8)));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// `arg` as the system's shell reads it back: quoted when it holds anything but plain
// characters. POSIX shells take it in '...'. On Windows "\" is a plain character (it
// separates the names of a path) and both cmd and PowerShell take "...", which no Windows
// name holds.
std::string shellWord(const std::string& arg) {
  constexpr bool windows = kNativePathStyle == PathStyle::Windows;
  const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c))
           || std::strchr(windows ? "_+=:,./\\-" : "_@%+=:,./-", c) != nullptr;
  });
  if (plain) {
    return arg;
  }
  if constexpr (windows) {
    return "\"" + arg + "\"";
  }
  std::string out = "'";
  for (char c : arg) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// The command that runs `action` again on the pack in `installPath`, with the options of
// this run that the user gave.
std::string againCommand(const Invocation& inv,
                         std::string_view action,
                         const std::string& installPath) {
  std::string command = "corvane";
  if (inv.minecraftGiven) {
    command += " -m " + shellWord(inv.minecraftPath);
  }
  if (inv.sideGiven) {
    command += fmt::format(" -s {}", SideName(inv.side));
  }
  if (!inv.installPath.empty()) {
    return command + " -p " + shellWord(inv.installPath) + fmt::format(" {}", action);
  }
  return command + fmt::format(" {} ", action)
         + shellWord(std::filesystem::path(installPath).filename().string());
}

// The closing line of a run that had failures; nothing for an interrupted run, whose own
// line says what is left.
void summarize(const RunTally& tally, const std::string& again) {
  if (tally.Failed() && Interruption() == 0) {
    Errorf("{}", FailureSummary(tally, again));
  }
}

void install(const Invocation& inv) {
  const std::string url = inv.argument.value_or("");
  if (!isFetchable(url)) {
    Fatalf("Failed to fetch corvel definition: \"{}\" is not an http:// or https:// URL", url);
    return;
  }
  std::optional<Corvel> def = fetchGiven(url, inv.settings);
  if (!def) {
    return;
  }
  const std::string installPath =
      inv.installPath.empty() ? defaultInstallPath(inv, def->SimpleName) : inv.installPath;
  const int failures = FailureLines();
  const std::string expected = EncodeCorvel(*def);
  const RunTally tally =
      InstallPack(std::move(*def), installPath, inv.minecraftPath, inv.side, inv.settings);
  NoteRunEnded(installPath, tally, failures, expected, "", {});
  summarize(tally, againCommand(inv, "update", installPath));
}

// The installed copy and, by URL, the published definition the argument names, with the
// install folder they settle; nothing after a fatal line.
struct Target {
  std::string installPath;
  Corvel installed;
  std::optional<Corvel> published;  // fetched from the URL argument
  InstallLock lock;                 // taken before the copy was read
};

std::optional<Target> findTarget(const Invocation& inv) {
  if (!inv.argument && inv.installPath.empty()) {
    const std::vector<std::string> names = InstalledPackNames(inv.minecraftPath);
    if (names.empty()) {
      Fatalf("corvel URL or install location not specified! No packs are installed in {}",
             packsFolder(inv.minecraftPath));
    } else {
      Fatalf(
          "corvel URL or install location not specified! Name an installed pack ({}), its URL "
          "or --path",
          namesText(names));
    }
    return std::nullopt;
  }
  Target target;
  if (inv.argument && isURL(*inv.argument)) {
    target.published = fetchGiven(*inv.argument, inv.settings);
    if (!target.published) {
      return std::nullopt;
    }
    target.installPath = inv.installPath.empty()
                             ? defaultInstallPath(inv, target.published->SimpleName)
                             : inv.installPath;
    // The published record names the folder; the copy in it says what is installed there.
    if (!LockInstalledOrSay(target.installPath, target.lock)) {
      return std::nullopt;
    }
    Infof("Reading installed corvel definition from {}", target.installPath);
    std::optional<Corvel> installed =
        readLocal(target.installPath, "Failed to read local corvel definition");
    if (!installed) {
      return std::nullopt;
    }
    target.installed = std::move(*installed);
    return target;
  }
  if (!inv.argument) {
    target.installPath = inv.installPath;
  } else {
    if (Result err = checkFolderName("Pack name", *inv.argument)) {
      Fatalf("Failed to read corvel definition: {}", *err);
      return std::nullopt;
    }
    target.installPath = defaultInstallPath(inv, *inv.argument);
  }
  Infof("Reading corvel definition from {}", target.installPath);
  std::error_code ec;
  if (inv.argument && !std::filesystem::is_directory(target.installPath, ec)) {
    Fatalf("Failed to read corvel definition: {}", notInstalled(inv));
    return std::nullopt;
  }
  // Another run may be changing the copy: it is read once that run has ended.
  if (!LockInstalledOrSay(target.installPath, target.lock)) {
    return std::nullopt;
  }
  std::optional<Corvel> installed =
      readLocal(target.installPath, "Failed to read corvel definition");
  if (!installed) {
    return std::nullopt;
  }
  target.installed = std::move(*installed);
  return target;
}

// The side an operation on an installed pack runs for: the one its record remembers, unless
// --side says otherwise (with a warning when the two differ).
Side settleSide(const Invocation& inv, const std::string& installPath) {
  const std::optional<Side> recorded = RecordedSide(installPath);
  if (!recorded) {
    return inv.side;
  }
  if (!inv.sideGiven) {
    return *recorded;
  }
  if (*recorded != inv.side) {
    Warnf("This pack was installed for the {0} side; going on for the {1} side as --side says",
          SideName(*recorded), SideName(inv.side));
  }
  return inv.side;
}

void update(const Invocation& inv) {
  std::optional<Target> target = findTarget(inv);
  if (!target) {
    return;
  }
  Validators validators;
  std::string url;
  if (!target->published) {
    bool upToDate = false;
    target->published =
        fetchUpdate(target->installed, target->installPath, inv.settings, validators, upToDate);
    if (upToDate) {
      Infof("{} is up to date", target->installed.Name);
      return;
    }
    if (!target->published) {
      return;
    }
    url = target->installed.UpdateURL;
  }
  const Side side = settleSide(inv, target->installPath);
  const int failures = FailureLines();
  const std::string expected = EncodeCorvel(*target->published);
  NoteRunStarted(target->installPath);
  const RunTally tally =
      UpdatePack(std::move(target->installed), std::move(*target->published), target->installPath,
                 inv.minecraftPath, side, inv.settings, std::move(target->lock));
  NoteRunEnded(target->installPath, tally, failures, expected, url, validators);
  summarize(tally, againCommand(inv, "update", target->installPath));
}

void uninstall(const Invocation& inv) {
  std::optional<Target> target = findTarget(inv);
  if (!target) {
    return;
  }
  const Side side = settleSide(inv, target->installPath);
  const RunTally tally = UninstallPack(target->installed, target->installPath, inv.minecraftPath,
                                       side, std::move(target->lock), inv.settings.answers);
  summarize(tally, againCommand(inv, "uninstall", target->installPath));
}

// One JSON document on standard output; a pack whose copy cannot be read is left out.
void listJson(const Invocation& inv, const std::vector<std::string>& names) {
  std::vector<PackSummary> packs;
  for (const std::string& name : names) {
    const std::string installPath = defaultInstallPath(inv, name);
    Corvel def;
    if (readDefinition(def, installPath)) {
      continue;
    }
    const std::optional<Side> side = RecordedSide(installPath);
    packs.push_back(
        SummarizePack(installPath, def.SimpleName, def.Name, def.Version,
                      side ? std::optional<std::string>(SideName(*side)) : std::nullopt));
  }
  std::cout << PackListJson(packs);
  std::cout.flush();
}

void list(const Invocation& inv) {
  const std::vector<std::string> names = InstalledPackNames(inv.minecraftPath);
  if (inv.author.json) {
    listJson(inv, names);
    return;
  }
  if (names.empty()) {
    Infof("No modpacks are installed in {}", packsFolder(inv.minecraftPath));
    return;
  }
  for (const std::string& name : names) {
    const std::string installPath = defaultInstallPath(inv, name);
    Corvel def;
    if (Result err = readDefinition(def, installPath)) {
      Warnf("Skipping {}: {}", installPath, *err);
      continue;
    }
    const std::optional<Side> side = RecordedSide(installPath);
    const std::string sideText = side ? fmt::format(" ({}-side)", SideName(*side)) : std::string();
    const PackSummary pack =
        SummarizePack(installPath, def.SimpleName, def.Name, def.Version, std::nullopt);
    std::string mark;
    if (!pack.finished) {
      mark = pack.failed > 0 ? fmt::format(", incomplete: {} {} failed", pack.failed,
                                           pack.failed == 1 ? "file" : "files")
                             : std::string(", incomplete: the last run did not finish");
    }
    Infof("{}: {} v{}{} in {}{}", name, def.Name, def.Version, sideText, installPath, mark);
  }
}

// new, refresh and check, each on the one argument it needs; returns the exit status.
int author(const Invocation& inv) {
  if (!inv.argument || inv.argument->empty()) {
    const std::string_view needs = inv.action == Action::New ? "new needs a folder"
                                   : inv.action == Action::Refresh
                                       ? "refresh needs a definition file"
                                       : "check needs a definition file or URL";
    Fatalf("{}", needs);
    return 1;
  }
  switch (inv.action) {
  case Action::New:
    return NewDefinition(*inv.argument, inv.author);
  case Action::Refresh:
    return RefreshDefinition(*inv.argument, inv.author, inv.settings.transfers);
  default:
    return CheckDefinition(*inv.argument, inv.author.online, inv.settings.transfers.http);
  }
}

// The install folder of the pack verify names: by pack name, by the URL its saved copy updates
// from, or --path; nothing after its fatal line. No network is needed.
std::optional<std::string> verifiedFolder(const Invocation& inv) {
  if (!inv.argument) {
    if (inv.installPath.empty()) {
      Fatalf("corvel URL or install location not specified!");
      return std::nullopt;
    }
    return inv.installPath;
  }
  if (!isURL(*inv.argument)) {
    if (Result err = checkFolderName("Pack name", *inv.argument)) {
      Fatalf("Failed to read corvel definition: {}", *err);
      return std::nullopt;
    }
    return defaultInstallPath(inv, *inv.argument);
  }
  for (const std::string& name : InstalledPackNames(inv.minecraftPath)) {
    const std::string installPath = defaultInstallPath(inv, name);
    if (Corvel def; !readDefinition(def, installPath) && def.UpdateURL == *inv.argument) {
      return installPath;
    }
  }
  Fatalf("No installed modpack updates from {}", *inv.argument);
  return std::nullopt;
}

// One line per file that is not as it landed, then the counts; returns the exit status.
int verify(const Invocation& inv) {
  const std::optional<std::string> installPath = verifiedFolder(inv);
  if (!installPath) {
    return 1;
  }
  std::optional<Corvel> saved = readLocal(*installPath, "Failed to read corvel definition");
  if (!saved) {
    return 1;
  }
  Verified result;
  if (Result err =
          VerifyPack(*installPath, JoinPath({inv.minecraftPath, "versions", saved->SimpleName}),
                     *saved, inv.author.full ? Hashing::Full : Hashing::Stamps, result)) {
    Fatalf("Failed to verify {}: {}", *installPath, *err);
    return 1;
  }
  if (inv.author.json) {
    const std::optional<Side> side = RecordedSide(*installPath);
    nlohmann::ordered_json pack =
        PackJson(SummarizePack(*installPath, saved->SimpleName, saved->Name, saved->Version,
                               side ? std::optional<std::string>(SideName(*side)) : std::nullopt));
    static constexpr std::array<std::string_view, 3> kStates = {"missing", "changed", "damaged"};
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const FileFinding& f : result.findings) {
      files.push_back(
          {{"path", f.path}, {"state", kStates[static_cast<size_t>(f.state)]}, {"why", f.why}});
    }
    pack["intact"] = result.intact;
    pack["files"] = std::move(files);
    std::cout << nlohmann::ordered_json::array({std::move(pack)})
                     .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << '\n';
    std::cout.flush();
    return result.findings.empty() ? 0 : 1;
  }
  std::array<size_t, 3> counts{};
  for (const FileFinding& f : result.findings) {
    counts[static_cast<size_t>(f.state)]++;
    switch (f.state) {
    case FileFinding::State::Missing:
      Warnf("Missing: {}", f.path);
      break;
    case FileFinding::State::Changed:
      Warnf("Changed since it was installed: {}", f.path);
      break;
    case FileFinding::State::Damaged:
      Warnf("Damaged: {}: {}", f.path, f.why);
      break;
    }
  }
  Infof("{} files intact, {} changed, {} damaged, {} missing", result.intact, counts[1], counts[2],
        counts[0]);
  return result.findings.empty() ? 0 : 1;
}

// Installs again what verify finds missing or damaged, from the saved copy's URLs: an update
// from the saved copy without those entries to the saved copy. A file the player changed is
// kept unless --force, which has the update back it up before it is replaced.
void repair(const Invocation& inv) {
  const std::optional<std::string> installPath = verifiedFolder(inv);
  if (!installPath) {
    return;
  }
  std::optional<Corvel> saved = readLocal(*installPath, "Failed to read corvel definition");
  if (!saved) {
    return;
  }
  Verified result;
  if (Result err =
          VerifyPack(*installPath, JoinPath({inv.minecraftPath, "versions", saved->SimpleName}),
                     *saved, inv.author.full ? Hashing::Full : Hashing::Stamps, result)) {
    Fatalf("Failed to verify {}: {}", *installPath, *err);
    return;
  }
  const PlayersFiles players = inv.author.force ? PlayersFiles::Replace : PlayersFiles::Keep;
  size_t broken = 0;
  for (const FileFinding& f : result.findings) {
    if (f.state != FileFinding::State::Changed || players == PlayersFiles::Replace) {
      ++broken;
    } else {
      Infof("Keeping your changes to {} (--force replaces it)", f.path);
    }
  }
  if (broken == 0) {
    Infof("Nothing to repair in {}", *installPath);
    return;
  }
  std::vector<std::string> kept;
  std::array<FileEntry, 2> trees = TreesToRepair(*saved, result, players, kept);
  for (const std::string& name : kept) {
    Warnf("Not repairing {}: it holds files you changed (--force replaces them)", name);
  }
  Corvel installed = *saved;
  installed.Files = std::move(trees[static_cast<size_t>(Root::Files)]);
  installed.MCLVersion = std::move(trees[static_cast<size_t>(Root::MclVersion)]);
  // A repair that finishes keeps the validators of the update before it; one that does not
  // drops them, so that the next update walks the tree.
  const std::optional<LastRun> last = LoadLastRun(*installPath);
  const bool keepValidators = last && last->finished;
  const int failures = FailureLines();
  const std::string expected = EncodeCorvel(*saved);
  NoteRunStarted(*installPath);
  const RunTally tally = UpdatePack(std::move(installed), std::move(*saved), *installPath,
                                    inv.minecraftPath, settleSide(inv, *installPath), inv.settings);
  NoteRunEnded(*installPath, tally, failures, expected, keepValidators ? last->url : "",
               keepValidators ? last->validators : Validators{});
  summarize(tally, againCommand(inv, "repair", *installPath));
}

bool noColor() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && *value != '\0';
}

// The terminal convention leaves COLUMNS unset or wrong often enough that a bad value is
// simply not used.
std::optional<int> columnsFromEnvironment() {
  const char* value = std::getenv("COLUMNS");
  if (value == nullptr) {
    return std::nullopt;
  }
  if (std::optional<long> columns = parseWhole(value, 1, kMaxColumns)) {
    return static_cast<int>(*columns);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> SuggestAction(std::string_view name) {
  return NearestName(name, kActionNames);
}

std::vector<std::string> InstalledPackNames(const std::string& mcPath) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(packsFolder(mcPath), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code fileEc;
    if (std::filesystem::is_regular_file(it->path() / "corvane.json", fileEc)) {
      names.push_back(it->path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<Side> RecordedSide(const std::string& installPath) {
  InstallRecord record;
  if (LoadRecord(JoinPath({installPath, kRecordFolder}), record)) {
    return std::nullopt;
  }
  return record.side;
}

Settings ReadSettings(const std::function<std::optional<std::string>(const char*)>& getenv,
                      std::vector<std::string>& warnings) {
  Settings settings;
  settings.transfers.http.http11Warned = std::make_shared<std::atomic<bool>>(false);
  const auto whole = [&](const char* name, long low, long high, auto& field) {
    const std::optional<std::string> text = getenv(name);
    if (!text || text->empty()) {
      return;
    }
    if (std::optional<long> value = parseWhole(*text, low, high)) {
      field = static_cast<std::remove_reference_t<decltype(field)>>(*value);
      return;
    }
    warnings.push_back(
        fmt::format("Ignoring {}={}: not a whole number from {} to {}", name, *text, low, high));
  };
  whole("CORVANE_JOBS", 1, kMaxTransferJobs, settings.transfers.jobs);
  whole("CORVANE_CONNECT_TIMEOUT", 1, kMaxTimeoutSeconds,
        settings.transfers.http.connectTimeoutSeconds);
  whole("CORVANE_STALL_TIMEOUT", 1, kMaxTimeoutSeconds,
        settings.transfers.http.stallTimeoutSeconds);
  whole("CORVANE_RETRIES", 0, kMaxRetries, settings.transfers.http.retry.retries);
  if (std::optional<std::string> text = getenv("CORVANE_RETRY_DELAY"); text && !text->empty()) {
    if (std::optional<double> seconds = ParseSeconds(*text, kMaxRetryDelaySeconds)) {
      settings.transfers.http.retry.delaySeconds = *seconds;
    } else {
      warnings.push_back(
          fmt::format("Ignoring CORVANE_RETRY_DELAY={}: not a number of seconds "
                      "from 0 to {}",
                      *text, kMaxRetryDelaySeconds));
    }
  }
  if (std::optional<std::string> text = getenv("CORVANE_HTTP"); text && !text->empty()) {
    if (*text == "1.1") {
      settings.transfers.http.version = HttpVersion::Http11;
    } else {
      warnings.push_back(fmt::format("Ignoring CORVANE_HTTP={}: not 1.1", *text));
    }
  }
  if (std::optional<std::string> text = getenv("CORVANE_RANGES"); text && !text->empty()) {
    if (*text == "0" || *text == "1") {
      settings.transfers.ranges = *text == "1";
    } else {
      warnings.push_back(fmt::format("Ignoring CORVANE_RANGES={}: not 0 or 1", *text));
    }
  }
  if (std::optional<std::string> url = getenv("CORVANE_FORGE_URL"); url && !url->empty()) {
    settings.forgeUrl = *url;
  }
  return settings;
}

std::string DefaultMinecraftPath(std::string_view os,
                                 const std::function<std::string(const char*)>& getenv) {
  if (os == "darwin") {
    return JoinPath({getenv("HOME"), "Library", "Application Support", "minecraft"});
  }
  if (os == "windows") {
    return JoinPath({getenv("APPDATA"), ".minecraft"});
  }
  return JoinPath({getenv("HOME"), ".minecraft"});
}

Result fetchDefinition(Corvel& out, const std::string& url, const HttpSettings& http) {
  // Read back from a file: a definition of many entries is not held twice, as text and as
  // the decoded tree.
  UniqueFd body;
  if (Result err = HttpGetFile(url, http, body)) {
    return err;
  }
  return decodeFetched(body, url, out);
}

Result readDefinition(Corvel& out, const std::string& path) {
  std::string text;
  if (Result err = ReadWholeFile(JoinPath({path, "corvane.json"}), text)) {
    return err;
  }
  if (Result err = DecodeCorvel(text, out)) {
    return err;
  }
  return checkFolderName("Simple name", out.SimpleName);
}

std::optional<int> ParseInvocation(Invocation& out) {
  // "--" ends the options, so a path or URL that begins with "-" can follow it.
  optrune::DefaultSet().DoubleLineEscape = true;
  std::string* installPath = optrune::Make().LongKey("path").ShortKey("p").String();
  std::string* minecraftPath = optrune::Make().LongKey("minecraft").ShortKey("m").String();
  bool* wantHelp = optrune::Make().LongKey("help").ShortKey("h").Bool();
  bool* wantVersion = optrune::Make().LongKey("version").ShortKey("v").Bool();
  const AuthorFlags authorFlags;
  auto sideValue = std::make_unique<GivenString>();
  GivenString* side = sideValue.get();
  optrune::Make().LongKey("side").ShortKey("s").Default("client").Custom(std::move(sideValue));
  // The default went through Set too; only the command line counts as giving the side.
  side->given = false;
  bool* assumeYes = optrune::Make().LongKey("yes").ShortKey("y").Bool();
  bool* noForge = optrune::Make().LongKey("no-forge").Bool();

  if (auto err = optrune::Parse()) {
    std::cerr << parseErrorText(*err) << '\n';
    std::cerr.flush();
    printHelp();
    // A value flag without its value would otherwise run on the flag's default folder.
    return err->kind == optrune::Error::Kind::MissingValue ? 2 : 1;
  }
  if (*wantHelp) {
    printHelp();
    return 0;
  }
  if (*wantVersion) {
    std::cout << "corvane " CORVANE_VERSION "\n";
    std::cout.flush();
    return 0;
  }
  out.color = PrepareConsole() && !noColor();
  SetColor(out.color);
  out.columns = columnsFromEnvironment();
  SetProgressColumns(out.columns);
  out.installPath = *installPath;
  out.author = authorFlags.Read();
  out.minecraftPath =
      minecraftPath->empty() ? DefaultMinecraftPath(osName(), envLookup) : *minecraftPath;
  out.minecraftGiven = !minecraftPath->empty();
  out.sideGiven = side->given;
  const std::string sideName = optrune::ToLower(side->value);
  if (sideName == "client") {
    out.side = Side::Client;
  } else if (sideName == "server") {
    out.side = Side::Server;
  } else {
    Fatalf("Couldn't recognize side {0}! The side is client or server", sideName);
    return 2;
  }

  const std::string action = optrune::ToLower(optrune::Arg(0));
  if (action == "install" && optrune::NArg() >= 2) {
    out.action = Action::Install;
  } else if (action == "update") {
    out.action = Action::Update;
  } else if (action == "uninstall") {
    out.action = Action::Uninstall;
  } else if (action == "list") {
    out.action = Action::List;
  } else if (action == "new") {
    out.action = Action::New;
  } else if (action == "refresh") {
    out.action = Action::Refresh;
  } else if (action == "check") {
    out.action = Action::Check;
  } else if (action == "verify") {
    out.action = Action::Verify;
  } else if (action == "repair") {
    out.action = Action::Repair;
  } else if (action == "help") {
    printHelp();
    return 0;
  } else {
    if (action == "install") {
      Fatalf("install needs the pack's URL: corvane install URL");
    } else if (!action.empty()) {
      std::optional<std::string_view> suggestion = SuggestAction(action);
      const std::string hint =
          suggestion ? fmt::format("; did you mean \"{}\"?", *suggestion) : std::string();
      Fatalf("Unknown action \"{}\"{}", optrune::Arg(0), hint);
    }
    printHelp();
    return optrune::NArg() == 0 ? 0 : 2;
  }
  if (optrune::NArg() >= 2) {
    out.argument = optrune::Arg(1);
  }

  std::vector<std::string> warnings;
  out.settings = ReadSettings(
      [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
      },
      warnings);
  for (const std::string& warning : warnings) {
    Warnf("{}", warning);
  }
  out.settings.answers = *assumeYes ? Answer::Yes : Answer::Ask;
  out.settings.forgeAnswer = *noForge ? Answer::No : out.settings.answers;
  return std::nullopt;
}

int Main() {
  // A closed output pipe loses the lines; it must not end the process half-way through.
  IgnoreBrokenPipes();
  HandleInterruptions();
  // Before the first line, the help page included.
  (void)PrepareConsole();
  Invocation inv;
  if (std::optional<int> status = ParseInvocation(inv)) {
    return *status;
  }
  // The transfers stop with the run, and their retries are told as warnings.
  inv.settings.transfers.http.stop = WritesStopToken();
  inv.settings.transfers.http.onRetry = [](const std::string& line) { Warnf("{}", line); };
  int status = 0;
  switch (inv.action) {
  case Action::Install:
    install(inv);
    break;
  case Action::Update:
    update(inv);
    break;
  case Action::Uninstall:
    uninstall(inv);
    break;
  case Action::List:
    list(inv);
    break;
  case Action::New:
  case Action::Refresh:
  case Action::Check:
    status = author(inv);
    break;
  case Action::Verify:
    status = verify(inv);
    break;
  case Action::Repair:
    repair(inv);
    break;
  }
  if (const int signal = Interruption(); signal != 0) {
    return 128 + signal;
  }
  return FailureLines() > 0 ? 1 : status;
}

}  // namespace corvane
