/*
 * Keeps small text notes in a pack's record folder and derives from them what the next run may
 * skip and what a listing shows. NoteRunStarted resets the last-run note, NoteRunEnded replaces it
 * with the outcome, and FetchIfChanged and SummarizePack read it back. The note is never believed
 * alone: both readers also ask the journal through RunUnfinished, since a run that stopped
 * half-way may not have updated the note. The Forge note is a separate file with its own header
 * and life.
 */
#include "app/runstate.h"

#include "app/interrupt.h"
#include "app/lock.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/record.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>

namespace corvane {

namespace {

constexpr std::string_view kLastRunFile = "last-run";
constexpr std::string_view kHeader = "corvane last-run 1";
constexpr std::string_view kForgeFile = "forge-installed";
constexpr std::string_view kForgeHeader = "corvane forge-installed 1";

std::string statePath(const std::string& installPath) {
  return JoinPath({installPath, kRecordFolder, kLastRunFile});
}

// Writes the header line, then one "key value" line per field, which is the form decode reads.
// Empty strings get no line, and decode leaves them empty in turn.
std::string encode(const LastRun& run) {
  std::string out(kHeader);
  out += fmt::format("\nfinished {}\nfailed {}\n", run.finished ? "yes" : "no", run.failed);
  // Header values hold no line feeds: curl hands them over a line at a time.
  if (!run.url.empty()) {
    out += "url " + run.url + "\n";
  }
  if (!run.validators.etag.empty()) {
    out += "etag " + run.validators.etag + "\n";
  }
  if (!run.validators.lastModified.empty()) {
    out += "last-modified " + run.validators.lastModified + "\n";
  }
  return out;
}

// Only a wrong first line rejects the text. After it, unknown keys are skipped and missing ones
// keep the defaults of LastRun, so a note cut short after its header reads as not finished.
std::optional<LastRun> decode(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) {
    return std::nullopt;
  }
  LastRun run;
  while (std::getline(in, line)) {
    // Splits at the first space only, so a value with spaces of its own, such as a Last-Modified
    // date, stays whole.
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "finished") {
      run.finished = value == "yes";
    } else if (key == "failed") {
      run.failed = std::atoi(value.c_str());
    } else if (key == "url") {
      run.url = value;
    } else if (key == "etag") {
      run.validators.etag = value;
    } else if (key == "last-modified") {
      run.validators.lastModified = value;
    }
  }
  return run;
}

}  // namespace

std::optional<LastRun> LoadLastRun(const std::string& installPath) {
  std::string text;
  // A Result that tests true carries an error, so this branch is the failed read.
  if (ReadWholeFile(statePath(installPath), text)) {
    return std::nullopt;
  }
  return decode(text);
}

Result SaveLastRun(const std::string& installPath, const LastRun& run) {
  return WriteFileAtomically(statePath(installPath), encode(run), 0644);
}

bool RunUnfinished(const std::string& installPath) {
  std::vector<JournalEvent> events;
  // A journal that cannot be read counts as unfinished: the doubtful case then costs a full fetch
  // instead of passing a broken install off as complete.
  if (ReadJournal(JoinPath({installPath, kRecordFolder}), events)) {
    return true;
  }
  return !events.empty();
}

Result FetchIfChanged(const std::string& installPath,
                      const std::string& url,
                      const HttpSettings& http,
                      UpdateFetch& out) {
  // Stays empty unless every condition below holds, so that no old validators are sent. After a
  // failed or interrupted run a "not modified" answer would bring no definition to repair the
  // files from, and validators from another URL say nothing about this one.
  Validators known;
  if (std::optional<LastRun> last = LoadLastRun(installPath);
      last && last->finished && last->failed == 0 && last->url == url
      && !RunUnfinished(installPath)) {
    known = last->validators;
  }
  return ConditionalGet(url, known, http, out.notModified, out.body, out.validators);
}

void NoteRunStarted(const std::string& installPath) {
  // Without a record folder there is no earlier note to reset, and this function does not create
  // the folder.
  if (!IsFolder(JoinPath({installPath, kRecordFolder}))) {
    return;
  }
  (void)SaveLastRun(installPath, LastRun{});
}

std::optional<std::string> ForgeInstalled(const std::string& installPath) {
  std::string text;
  if (ReadWholeFile(JoinPath({installPath, kRecordFolder, kForgeFile}), text)) {
    return std::nullopt;
  }
  std::istringstream in(text);
  std::string line;
  // The prefix "version " is 8 characters long, so a line of just that size names no version and
  // counts as no note.
  if (!std::getline(in, line) || line != kForgeHeader || !std::getline(in, line)
      || !line.starts_with("version ") || line.size() == 8) {
    return std::nullopt;
  }
  return line.substr(8);
}

Result NoteForgeInstalled(const std::string& installPath, std::string_view version) {
  const std::string path = JoinPath({installPath, kRecordFolder, kForgeFile});
  // Removing the file is how "none" is stored; ForgeInstalled then finds nothing to read.
  if (version.empty()) {
    return RemoveFileIfPresent(path);
  }
  return WriteFileAtomically(path, fmt::format("{}\nversion {}\n", kForgeHeader, version), 0644);
}

// Collects one part per kind of failure and joins them with "; ". Meant for a tally whose Failed()
// is true, since the closing hint counts on a part before it. One unparsed version and a Forge
// failure give: 1 version did not parse; Forge failed; run "corvane update demo" to try again.
std::string FailureSummary(const RunTally& tally, std::string_view again) {
  std::vector<std::string> parts;
  if (tally.files.failed > 0) {
    parts.push_back(fmt::format("{} of {} {} failed; run \"{}\" to try them again",
                                tally.files.failed, tally.files.entries,
                                tally.files.entries == 1 ? "file" : "files", again));
  }
  if (tally.files.unparsed > 0) {
    parts.push_back(fmt::format("{} {} not parse", tally.files.unparsed,
                                tally.files.unparsed == 1 ? "version did" : "versions did"));
  }
  if (tally.profileFailed) {
    parts.push_back("the launcher profile failed");
  }
  if (tally.forgeFailed) {
    parts.push_back("Forge failed");
  }
  if (tally.saveFailed) {
    parts.push_back("saving corvane.json failed");
  }
  if (!tally.leftBehind.empty()) {
    parts.push_back(fmt::format("{} was not removed whole", tally.leftBehind));
  }
  std::string line;
  for (const std::string& part : parts) {
    line += (line.empty() ? "" : "; ") + part;
  }
  // The part about failed files already names the command, so the hint is added only when that
  // part is absent.
  if (tally.files.failed == 0) {
    line += fmt::format("; run \"{}\" to try again", again);
  }
  return line;
}

void NoteRunEnded(const std::string& installPath,
                  const RunTally& tally,
                  int failuresBefore,
                  const std::string& expected,
                  const std::string& url,
                  const Validators& validators) {
  const std::string recordDir = JoinPath({installPath, kRecordFolder});
  if (!IsFolder(recordDir)) {
    return;
  }
  // The pack operation has let the folder's lock go. Taken again, it keeps the state's
  // temporary file out of the clean-up of a run that starts now; when another run holds it,
  // that run's own state is the one to keep.
  InstallLock lock;
  Error error;
  if (lock.Acquire(recordDir, error) != InstallLock::Outcome::Held) {
    return;
  }
  LastRun run;
  // Counts files only. A failed profile or Forge step leaves this at 0 and shows in `finished`
  // instead, by way of its failure line.
  run.failed = static_cast<int>(tally.files.failed + tally.files.unparsed);
  std::string saved;
  // A saved copy that is not the definition installed means an entry failed, or the run
  // stopped before it got to the files.
  run.finished = FailureLines() == failuresBefore && Interruption() == 0
                 && !ReadWholeFile(JoinPath({installPath, "corvane.json"}), saved)
                 && saved == expected;
  // An unfinished run stores no validators, which makes the next FetchIfChanged ask for the whole
  // definition.
  if (run.finished) {
    run.url = url;
    run.validators = validators;
  }
  // Failing to write the note only warns; the outcome of the run itself does not change.
  if (Result err = SaveLastRun(installPath, run)) {
    Warnf("Failed to write {}: {}", statePath(installPath), *err);
  }
}

PackSummary SummarizePack(const std::string& installPath,
                          std::string simpleName,
                          std::string name,
                          std::string version,
                          std::optional<std::string> side) {
  PackSummary pack{.simpleName = std::move(simpleName),
                   .name = std::move(name),
                   .version = std::move(version),
                   .side = std::move(side),
                   .path = installPath};
  // The journal overrules the note: a pack whose last note says finished is still listed as
  // unfinished while journal events remain. The failure count comes from the note either way.
  const bool unfinished = RunUnfinished(installPath);
  if (std::optional<LastRun> last = LoadLastRun(installPath)) {
    pack.finished = last->finished && !unfinished;
    pack.failed = last->failed;
  } else {
    // Installed before runs were noted: only the journal tells.
    pack.finished = !unfinished;
  }
  return pack;
}

nlohmann::ordered_json PackJson(const PackSummary& pack) {
  nlohmann::ordered_json one;
  one["simplename"] = pack.simpleName;
  one["name"] = pack.name;
  one["version"] = pack.version;
  // A pack without a side gets null, so the key is present in each object.
  one["side"] = pack.side ? nlohmann::ordered_json(*pack.side) : nlohmann::ordered_json();
  one["path"] = pack.path;
  one["finished"] = pack.finished;
  one["failed"] = pack.failed;
  return one;
}

std::string PackListJson(const std::vector<PackSummary>& packs) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const PackSummary& pack : packs) {
    doc.push_back(PackJson(pack));
  }
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw and
  // lose the whole list over one odd name or path. No packs give "[]".
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace corvane
