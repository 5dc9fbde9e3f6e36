#pragma once
// How the last install or update of a pack ended, kept in <install>/.corvane/last-run beside
// the install record: whether it finished with nothing failed, how many failures it had, and
// the validators of the definition it installed, which make the next update's fetch
// conditional; the Forge version whose installer ran there. Also the JSON document of list
// --json.

#include "app/error.h"
#include "app/filewalks.h"
#include "app/fs.h"
#include "app/http.h"
#include "app/probe.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct LastRun {
  bool finished = false;  // the run ended and nothing failed
  int failed = 0;         // its failed entries
  std::string url;        // where the definition the validators name was fetched from
  Validators validators;
};

// The state in `installPath`; nothing when there is none or it cannot be read.
std::optional<LastRun> LoadLastRun(const std::string& installPath);

// Writes the state whole or not at all; the record folder must exist.
[[nodiscard]] Result SaveLastRun(const std::string& installPath, const LastRun& run);

// Whether a run in `installPath` began and has not ended: its journal is still there.
bool RunUnfinished(const std::string& installPath);

// The published definition at `url` for the pack in `installPath`, fetched conditionally
// when the last run there finished with nothing failed on a definition from `url`.
struct UpdateFetch {
  bool notModified = false;  // the server says it has not changed; no body was read
  UniqueFd body;             // otherwise the body, open at its start
  Validators validators;     // and what names it
};

[[nodiscard]] Result FetchIfChanged(const std::string& installPath,
                                    const std::string& url,
                                    const HttpSettings& http,
                                    UpdateFetch& out);

// Marks a run in `installPath` as begun, its validators dropped, so that a run that stops
// half-way leaves no conditional fetch behind. Failures are ignored: the state then stays as
// it was, and the journal still tells that the run did not end.
void NoteRunStarted(const std::string& installPath);

// The Forge version whose installer last ran to a successful end in `installPath`, kept in
// <install>/.corvane/forge-installed; nothing when none did or the note cannot be read.
std::optional<std::string> ForgeInstalled(const std::string& installPath);

// Notes that the installer of Forge `version` ran to a successful end in `installPath`
// (`version` empty: that none did), whole or not at all; the record folder must exist.
[[nodiscard]] Result NoteForgeInstalled(const std::string& installPath, std::string_view version);

// What failed in one install, update or uninstall: the entries of its walks, and the steps
// that are not files.
struct RunTally {
  WalkTally files;
  bool profileFailed = false;
  bool forgeFailed = false;
  bool saveFailed = false;  // the saved copy "corvane.json"
  std::string leftBehind;   // a folder an uninstall could not remove whole

  bool Failed() const {
    return files.failed > 0 || files.unparsed > 0 || profileFailed || forgeFailed || saveFailed
           || !leftBehind.empty();
  }
};

// The closing line of a run with failures: what failed, and `again`, the command that tries
// it again ("2 of 9 files failed; run \"corvane update demo\" to try them again").
std::string FailureSummary(const RunTally& tally, std::string_view again);

// Records how the run in `installPath` ended: finished when it wrote no failure line since
// `failuresBefore`, was not interrupted, and left the saved copy equal to `expected` (the
// encoded definition it installed). The validators are kept only then. The failed count is
// the tally's failed and unparsed entries. Runs after the pack operation has let the folder's
// lock go, and takes it again; nothing is written while another run holds it.
void NoteRunEnded(const std::string& installPath,
                  const RunTally& tally,
                  int failuresBefore,
                  const std::string& expected,
                  const std::string& url,
                  const Validators& validators);

// One installed pack as list --json shows it.
struct PackSummary {
  std::string simpleName, name, version;
  std::optional<std::string> side;  // as the install record names it
  std::string path;
  bool finished = false;
  int failed = 0;
};

// The summary of the pack in `installPath` whose saved copy has these names and version.
PackSummary SummarizePack(const std::string& installPath,
                          std::string simpleName,
                          std::string name,
                          std::string version,
                          std::optional<std::string> side);

// The pack's object in list --json: its keys in the order of the record above.
nlohmann::ordered_json PackJson(const PackSummary& pack);

// A JSON array with one object per pack and a final line feed.
std::string PackListJson(const std::vector<PackSummary>& packs);

}  // namespace corvane
