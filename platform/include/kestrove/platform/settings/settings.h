// SettingsFile: a program's small typed settings, kept as one JSON object in one file. Two files exist: the
// app's own (standard_path(), under the user's configuration directory) and the one both programs share
// (group_path(), in the container). Values are Booleans, numbers, dates, texts, lists of texts and bytes; a
// read tells "not there" from "there but of another type".
//
// Every change reads the file, changes one key and writes the whole file back atomically, all under an
// exclusive flock on a lock file beside it ("<name>.lock"), so two processes changing keys at once lose
// neither key, and a process killed half-way leaves the old file or the new one. Reads take no lock: the
// file is only ever replaced whole. A file that does not parse reads as empty (its loss is logged); the next
// change replaces it.
//
// Stored forms: Boolean, number, text and list of texts as their JSON values; a date as {"datum": seconds
// since 1970} (kept to the microsecond); bytes as {"bytes": base64url text}. Holds no secrets. Safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrove/platform/files/files.h"

namespace kestrove::platform::settings {

enum class Miss : std::uint8_t {
  Absent,      // no value under the key
  WrongType,   // a value of another type
  Unreadable,  // the file could not be read (it exists, but opening or reading it failed)
};

template <class T>
using Lookup = std::expected<T, Miss>;

using Date = std::chrono::system_clock::time_point;
using Bytes = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;
using Value = std::variant<bool, double, Date, std::string, Texts, Bytes>;

class SettingsFile {
 public:
  explicit SettingsFile(std::filesystem::path path) : path_(std::move(path)) {}

  // "instellingen.json" in the configuration directory (files::config_directory()).
  [[nodiscard]] static files::FileResult<std::filesystem::path> standard_path();
  // "instellingen.json" at the root of the container.
  static std::filesystem::path group_path(const std::filesystem::path& container_root);

  const std::filesystem::path& path() const { return path_; }

  Lookup<bool> boolean(std::string_view key) const;
  Lookup<double> number(std::string_view key) const;
  Lookup<Date> date(std::string_view key) const;
  Lookup<std::string> text(std::string_view key) const;
  Lookup<Texts> texts(std::string_view key) const;
  Lookup<Bytes> bytes(std::string_view key) const;

  // Sets one key; the directory of the file is created owner-only when missing. A number that is not finite
  // is refused (EINVAL): JSON cannot hold it.
  [[nodiscard]] files::FileResult<void> set(std::string_view key, const Value& value);
  // Removes one key; removing an absent key succeeds and writes nothing.
  [[nodiscard]] files::FileResult<void> remove(std::string_view key);

 private:
  const std::filesystem::path path_;
};

}  // namespace kestrove::platform::settings
