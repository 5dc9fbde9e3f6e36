#pragma once
// Start-up, the options, the dispatch of the action, the definition sources and the actions.

#include "app/error.h"
#include "app/packs.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// The help page, 17 lines.
extern const std::string_view kHelpPage;

// The default Minecraft folder for an operating system name ("darwin", "windows", anything
// else), with `getenv` looking up HOME and APPDATA (an unset variable is empty).
std::string DefaultMinecraftPath(std::string_view osName,
                                 const std::function<std::string(const char*)>& getenv);

// Fills `out` from the document at `url`.
[[nodiscard]] Result fetchDefinition(Corvel& out, const std::string& url);

// Fills `out` from "corvane.json" inside the folder `path`.
[[nodiscard]] Result readDefinition(Corvel& out, const std::string& path);

// Runs the program: start-up, dispatch, the action. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace corvane
