// Saving copies of unsent content before the account's data leaves the device, and tidying the folder in
// which the desktop preserved files it had not handed over yet.
//
// Synchronous file work on the calling thread; no state is kept between calls.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/appshared/signout/stop_sending.h"

namespace kestrove::appshared::signout {

struct SavedCopies {
  std::optional<std::filesystem::path> folder;  // absent when nothing was copied
  int without_copy = 0;                         // changes whose content the core no longer had
  friend bool operator==(const SavedCopies&, const SavedCopies&) = default;
};

// "Niet verstuurd bij uitloggen " and the moment as "d MMMM yyyy HH.mm" in Dutch ("3 maart 2026 09.05").
std::string copies_folder_name(const std::tm& local);
// The same for a moment in the device's time zone.
std::string copies_folder_name(std::chrono::system_clock::time_point now);

// Saves a copy of each operation's content, named by `names` (else "Bestand"), into a new owner-only folder
// with a free dated name in `dirs.saved`. Content the core no longer has is counted in without_copy; content
// still in its source place needs no copy. Any other failure stops and is passed on; copies made so far
// stay. A folder that received no copy is removed again.
[[nodiscard]] StepResult<SavedCopies> save_copies(const std::vector<CorePendingOp>& ops,
                                                  const std::map<std::string, std::string>& names,
                                                  StopBackend& backend, const CopyDirs& dirs,
                                                  std::chrono::system_clock::time_point now,
                                                  core::RandomSource& random);

// The hash the service holds for a file at these path components (relative to the preserved folder);
// absent when it has none.
using SentHash = std::function<std::optional<std::string>(const std::vector<std::string>& components)>;
// The hash of a file's current content; absent when it cannot be computed. Same form as SentHash.
using FileHash = std::function<std::optional<std::string>(const std::filesystem::path& file)>;

// Removes from the preserved folder every regular file whose content the service holds after all (hashes
// equal without regard to letter case), every ".DS_Store", and the directories that end up empty. Links
// are neither followed nor removed. Never fails: whatever cannot be read or removed stays. Returns the
// folder when anything may be left in it, absent when it is gone.
std::optional<std::filesystem::path> tidy_preserved(const std::filesystem::path& folder, const SentHash& sent_hash,
                                                    const FileHash& file_hash);

}  // namespace kestrove::appshared::signout
