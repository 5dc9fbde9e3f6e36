#include "app/corvane.h"

#include "app/filewriter.h"
#include "app/http.h"
#include "app/log.h"
#include "app/paths.h"
#include "optrune/defaults.h"

#include <sys/utsname.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

namespace corvane {

const std::string_view kHelpPage =
    "Corvane 0.3 - Simple command-line modpack manager.\n"
    "\n"
    "Usage:\n"
    "  corvane [-h] [-p PATH] [-m PATH] <ACTION> <URL/NAME>\n"
    "\n"
    "Available actions:\n"
    "  install                  Install the modpack from the given URL.\n"
    "  update                   Update the modpack by URL, name or install path.\n"
    "  uninstall                Uninstall the modpack by URL, name or install path.\n"
    "\n"
    "Help options:\n"
    "  -h, --help               Show this help page.\n"
    "\n"
    "Application options:\n"
    "  -p, --path=PATH          The path to save the modpack in.\n"
    "  -m, --minecraft=PATH     The minecraft directory.\n"
    "  -s, --side=SIDE          The side (client or server) to install.\n";

namespace {

// The option values, declared on the default set at start-up. The actions read all three
// texts and settle installPath.
std::string* installPath = nullptr;
std::string* minecraftPath = nullptr;
bool* wantHelp = nullptr;
std::string* side = nullptr;

void printHelp() {
  std::cout << kHelpPage << '\n';
  std::cout.flush();
}

std::string osName() {
  struct utsname u {};

  if (uname(&u) != 0) {
    return "";
  }
  return optrune::ToLower(u.sysname);
}

std::string envLookup(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A simple name or pack name becomes one folder name below the Minecraft folder.
Result checkFolderName(std::string_view what, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos
      || name.find('\\') != std::string::npos) {
    return Error{fmt::format("{} \"{}\" is not a plain folder name", what, name)};
  }
  return std::nullopt;
}

std::string defaultInstallPath(const std::string& simpleName) {
  return JoinPath({*minecraftPath, "corvane", simpleName});
}

// Fills the installed or the new definition from the action's argument. Returns false when a
// source failed; its fatal line has been written.
bool getUpdateDefinitions(Corvel& installed, Corvel& newDef) {
  if (optrune::NArg() < 2) {
    Infof("Reading corvel definition from {}", *installPath);
    if (Result err = readDefinition(installed, *installPath)) {
      Fatalf("Failed to read corvel definition: {}", *err);
      return false;
    }
    return true;
  }

  const std::string arg = optrune::Arg(1);
  if (arg.starts_with("http")) {
    Infof("Fetching corvel definition from {}", arg);
    if (Result err = fetchDefinition(newDef, arg)) {
      Fatalf("Failed to fetch corvel definition: {}", *err);
      return false;
    }
    return true;
  }

  if (Result err = checkFolderName("Pack name", arg)) {
    Fatalf("Failed to read corvel definition: {}", *err);
    return false;
  }
  *installPath = defaultInstallPath(arg);
  Infof("Reading corvel definition from {}", *installPath);
  if (Result err = readDefinition(installed, *installPath)) {
    Fatalf("Failed to read corvel definition: {}", *err);
    return false;
  }
  return true;
}

// Reads the local copy from the install folder into `installed`. Returns false after its
// fatal line.
bool readInstalled(Corvel& installed) {
  Infof("Reading installed corvel definition from {}", *installPath);
  installed = Corvel{};
  if (Result err = readDefinition(installed, *installPath)) {
    Fatalf("Failed to read local corvel definition: {}", *err);
    return false;
  }
  return true;
}

void update(Corvel installed, Corvel newDef) {
  if (installed.Name.empty() && !readInstalled(installed)) {
    return;
  }
  if (newDef.Name.empty()) {
    Infof("Fetching updated corvel definition from {}", installed.UpdateURL);
    newDef = Corvel{};
    if (Result err = fetchDefinition(newDef, installed.UpdateURL)) {
      Fatalf("Failed to updated corvel definition: {}", *err);
      return;
    }
  }
  installed.Update(newDef, *installPath, *minecraftPath, *side);
}

void install() {
  Corvel def;
  const std::string url = optrune::Arg(1);
  Infof("Fetching corvel definition from {}", url);
  if (Result err = fetchDefinition(def, url)) {
    Fatalf("Failed to fetch corvel definition: {}", *err);
    return;
  }
  if (installPath->empty()) {
    *installPath = defaultInstallPath(def.SimpleName);
  }
  def.Install(*installPath, *minecraftPath, *side);
}

void updateOrUninstall(const std::string& action) {
  if (optrune::NArg() < 2 && installPath->empty()) {
    Fatalf("corvel URL or install location not specified!");
    return;
  }
  Corvel installed;
  Corvel newDef;
  if (!getUpdateDefinitions(installed, newDef)) {
    return;
  }
  const bool byURL = optrune::NArg() >= 2 && optrune::Arg(1).starts_with("http");
  if (installPath->empty()) {
    *installPath = defaultInstallPath(newDef.SimpleName);
  }
  if (action == "update") {
    update(std::move(installed), std::move(newDef));
    return;
  }
  // Uninstalling by URL removes what the local copy in the install folder describes.
  if (byURL && !readInstalled(installed)) {
    return;
  }
  installed.Uninstall(*installPath, *minecraftPath, *side);
}

// Runs the action named by positional argument 0; returns the exit status.
int dispatch() {
  const std::string action = optrune::ToLower(optrune::Arg(0));
  if (action == "install" && optrune::NArg() >= 2) {
    install();
  } else if (action == "uninstall" || action == "update") {
    updateOrUninstall(action);
  } else {
    printHelp();
    return optrune::NArg() == 0 ? 0 : 2;
  }
  return FailureLines() > 0 ? 1 : 0;
}

}  // namespace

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

Result fetchDefinition(Corvel& out, const std::string& url) {
  std::string body;
  if (Result err = HttpGetString(url, body)) {
    return err;
  }
  if (body.empty()) {
    return Error{"No data received!"};
  }
  if (Result err = DecodeCorvel(body, out)) {
    return err;
  }
  return checkFolderName("Simple name", out.SimpleName);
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

int Main(int, char**) {
  // A closed output pipe loses the lines; it must not end the process half-way through.
  std::signal(SIGPIPE, SIG_IGN);
  CurlGlobal curl;

  installPath = optrune::Make().LongKey("path").ShortKey("p").String();
  minecraftPath = optrune::Make().LongKey("minecraft").ShortKey("m").String();
  wantHelp = optrune::Make().LongKey("help").ShortKey("h").Bool();
  side = optrune::Make().LongKey("side").ShortKey("s").Default("client").String();

  if (auto err = optrune::Parse()) {
    std::cerr << err->message << '\n';
    std::cerr.flush();
    printHelp();
    return 1;
  }
  if (*wantHelp) {
    printHelp();
    return 0;
  }
  if (minecraftPath->empty()) {
    *minecraftPath = DefaultMinecraftPath(osName(), envLookup);
  }
  *side = optrune::ToLower(*side);
  if (*side != "client" && *side != "server") {
    Fatalf("Couldn't recognize side {0}!", *side);
    return 2;
  }
  return dispatch();
}

}  // namespace corvane
