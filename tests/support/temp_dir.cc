/*
 * Gives tests a scratch folder and file helpers that even out the differences between POSIX and
 * Windows. The constructor makes a folder with a random name and the destructor opens up and
 * removes the whole tree, ignoring errors. The helpers that inspect a path look at a symbolic link
 * itself, not at its target. The error texts come from the system, so that tests can compare them
 * with the program's messages.
 */
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include "app/winsys.h"

#include <windows.h>
#endif

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace corvane::testing_support {

namespace {

// Makes a new folder from `templ`, whose last six characters are "XXXXXX" and become the
// folder's own; false when none could be made.
bool makeFreshFolder(std::string& templ) {
#ifdef _WIN32
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::minstd_rand random(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = templ.size() - 6; i < templ.size(); ++i) {
      templ[i] = kChars[random() % kChars.size()];
    }
    std::error_code ec;
    // False also when the name is already taken, so a folder is accepted only if this call made
    // it; otherwise another name is tried.
    if (std::filesystem::create_directory(templ, ec)) {
      return true;
    }
  }
  return false;
#else
  // mkdtemp writes the chosen name over the X's in `templ` itself.
  return ::mkdtemp(templ.data()) != nullptr;
#endif
}

}  // namespace

TempDir::TempDir() {
  std::string templ = ::testing::TempDir() + "corvane-XXXXXX";
  if (!makeFreshFolder(templ)) {
    // A constructor cannot use the ASSERT macros, which return a value-less result, so the failure
    // is recorded and the test goes on.
    ADD_FAILURE() << "cannot make a folder for " << templ;
  }
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up so the removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator hands out a folder before entering it, so the added rights count for the next
    // step. Links are passed over because permissions would change their target, perhaps outside
    // this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A link whose target is missing still counts as existing.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Gives 0 for a missing path; the mask keeps the set-id and sticky bits along with the nine
// permission bits.
unsigned Mode(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) {
    return 0;
  }
  return static_cast<unsigned>(st.permissions()) & 07777;
}

unsigned ShownFileMode(unsigned mode) {
#ifdef _WIN32
  // For example 0755 shows as 0666, and 0555 as 0444.
  return (mode & 0200) != 0 ? 0666 : 0444;
#else
  return mode;
#endif
}

#ifdef _WIN32
std::string MissingFileText() {
  return SystemErrorText(ERROR_FILE_NOT_FOUND);
}

std::string MissingFolderText() {
  return SystemErrorText(ERROR_PATH_NOT_FOUND);
}

std::string NotAFolderText() {
  return SystemErrorText(ERROR_DIRECTORY);
}
#else
std::string MissingFileText() {
  return std::strerror(ENOENT);
}

std::string MissingFolderText() {
  return std::strerror(ENOENT);
}

std::string NotAFolderText() {
  return std::strerror(ENOTDIR);
}
#endif

// A file b.txt in folder a gives "a/" and "a/b.txt", with "/" on Windows too. A link to a folder
// gets no slash and is not entered; a missing root gives an empty list.
std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->is_directory() && !it->is_symlink()) {
      rel += "/";
    }
    out.push_back(rel);
  }
  // Directory order is unspecified, so sorting makes lists comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvane::testing_support
