/*
 * Checks that the install record and the journal survive a trip through their own text forms. The
 * record goes through a scratch folder, since the text compared is what SaveRecord puts on disk,
 * while the journal is encoded line by line in memory. Both compare the text of the first pass
 * with that of the second instead of comparing fields. Trouble with the scratch files throws
 * std::runtime_error, which keeps it apart from the std::logic_error of a broken round trip.
 */
#include "app/record.h"

#include "app/fs.h"
#include "fuzz/targets.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::fuzz {

namespace {

// A fresh folder for one input's record, removed with it.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string templ = scratchRoot() + "/corvane-fuzz-record-XXXXXX";
    if (!MakeTempFolder(templ)) {
      throw std::runtime_error("make a scratch folder in " + scratchRoot());
    }
    // Set last: a constructor that throws runs no destructor, so RemoveTree is only ever called
    // for a folder that was made.
    path_ = templ;
  }

  ~ScratchFolder() { (void)RemoveTree(path_); }

  const std::string& Path() const { return path_; }

 private:
  static std::string scratchRoot() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; without that test the template would start at the root of
    // the file system.
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }

  std::string path_;
};

// What SaveRecord writes for `record`.
std::string savedText(const InstallRecord& record) {
  ScratchFolder dir;
  if (Result err = SaveRecord(dir.Path(), record)) {
    throw std::runtime_error("save a record: " + err->message);
  }
  std::string text;
  if (Result err = ReadWholeFile(dir.Path() + "/record", text)) {
    throw std::runtime_error("read a saved record: " + err->message);
  }
  return text;
}

}  // namespace

int FuzzRecord(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  InstallRecord first;
  if (DecodeRecord(text, first)) {
    return 0;
  }
  // Set on both records before they are saved, so that this flag cannot make the two texts differ.
  first.exists = true;
  const std::string saved = savedText(first);
  InstallRecord second;
  if (Result err = DecodeRecord(saved, second)) {
    throw std::logic_error("a saved record does not decode (" + err->message + "): " + saved);
  }
  second.exists = true;
  if (const std::string again = savedText(second); again != saved) {
    throw std::logic_error("a record saves differently the second time: " + saved + " then "
                           + again);
  }
  return 0;
}

int FuzzJournal(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // DecodeJournal reports no error, so no input is skipped; one without events gives an empty
  // text, which must decode to no events again.
  const std::vector<JournalEvent> events = DecodeJournal(text);
  std::string encoded;
  for (const JournalEvent& event : events) {
    encoded += EncodeJournalLine(event);
  }
  const std::vector<JournalEvent> again = DecodeJournal(encoded);
  // Counting first reports an event whose line decodes to none or to several with both totals.
  if (again.size() != events.size()) {
    throw std::logic_error("the encoding of " + std::to_string(events.size())
                           + " decoded events decodes to " + std::to_string(again.size()) + ": "
                           + encoded);
  }
  std::string reencoded;
  for (const JournalEvent& event : again) {
    reencoded += EncodeJournalLine(event);
  }
  if (reencoded != encoded) {
    throw std::logic_error("the events encode differently the second time: " + encoded + " then "
                           + reencoded);
  }
  return 0;
}

}  // namespace corvane::fuzz
