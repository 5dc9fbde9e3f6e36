#pragma once
// The invocation: the options and settings parsed once at start-up, the dispatch of the
// action, the definition sources and the actions.

#include "app/authoring.h"
#include "app/error.h"
#include "app/packops.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The help page, 36 lines.
extern const std::string_view kHelpPage;

// The default Minecraft folder for an operating system name ("darwin", "windows", anything
// else), with `getenv` looking up HOME and APPDATA (an unset variable is empty).
std::string DefaultMinecraftPath(std::string_view osName,
                                 const std::function<std::string(const char*)>& getenv);

enum class Action { Install, Update, Uninstall, List, New, Refresh, Check, Verify, Repair };

// What one run of the program does, parsed once from the arguments and the environment.
struct Invocation {
  Action action = Action::Install;
  // The URL or pack name after the action, as given (it may be empty); nothing when none.
  std::optional<std::string> argument;
  std::string installPath;  // --path as given; empty when not given
  std::string minecraftPath;
  bool minecraftGiven = false;  // --minecraft was on the command line
  Side side = Side::Client;
  bool sideGiven = false;      // --side was on the command line
  bool color = true;           // false when NO_COLOR is set and not empty
  std::optional<int> columns;  // COLUMNS, the terminal's width, when set to a whole number
  Settings settings;
  AuthorOptions author;  // the options of new, refresh, check, verify, repair and list --json
};

// The action among install, update, uninstall, list, help, new, refresh, check, verify and
// repair that
// `name` is at most two edits away from (the nearest, the earlier one on a tie); nothing when none
// is.
std::optional<std::string_view> SuggestAction(std::string_view name);

// The names of the folders in `<mcPath>/corvane` that hold a "corvane.json", in byte order.
std::vector<std::string> InstalledPackNames(const std::string& mcPath);

// The side a pack was installed for, from the install record in `installPath`; nothing when
// the folder has no record.
std::optional<Side> RecordedSide(const std::string& installPath);

// The settings from the environment, `getenv` giving nothing for an unset variable: each
// invalid value keeps its default and adds one line to `warnings`.
Settings ReadSettings(const std::function<std::optional<std::string>(const char*)>& getenv,
                      std::vector<std::string>& warnings);

// Parses the default flag set and the environment into `out`, writing the help page, a parse
// error or a fatal line where one is due. Returns the exit status when nothing is left to run.
std::optional<int> ParseInvocation(Invocation& out);

// Fills `out` from the document at `url`.
[[nodiscard]] Result fetchDefinition(Corvel& out, const std::string& url, const HttpSettings& http);

// Fills `out` from "corvane.json" inside the folder `path`.
[[nodiscard]] Result readDefinition(Corvel& out, const std::string& path);

// Runs the program on the arguments main handed to the flag library: start-up, dispatch, the
// action. Returns the exit status.
int Main();

}  // namespace corvane
