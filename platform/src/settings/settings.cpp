#include "kestrove/platform/settings/settings.h"

#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kestrove/core/json.h"
#include "kestrove/core/b64.h"
#include "kestrove/core/unique_fd.h"
#include "kestrove/platform/log/log.h"

namespace kestrove::platform::settings {
namespace {

constexpr std::string_view kFileName = "instellingen.json";
constexpr std::string_view kDateKey = "datum";
constexpr std::string_view kBytesKey = "bytes";
// A settings file is a handful of small values; anything far larger is not ours.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

const log::Log& settings_log() {
  static const log::Log log("instellingen");
  return log;
}

// Every read looks at the file again, and settings are read often: a fault is logged when a file first shows it
// (or shows another), not on every read; a good read forgets it, so that its return is logged again.
class FaultsLogged {
 public:
  void fault(const std::filesystem::path& path, const std::string& line) {
    {
      const std::lock_guard lock(mutex_);
      auto [it, fresh] = last_.try_emplace(path.string(), line);
      if (!fresh && it->second == line) return;
      it->second = line;
    }
    settings_log().error(line);
  }
  void fine(const std::filesystem::path& path) {
    const std::lock_guard lock(mutex_);
    last_.erase(path.string());
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> last_;
};

FaultsLogged& faults_logged() {
  static auto* faults = new FaultsLogged;  // never destroyed: reads may run while the process exits
  return *faults;
}

// The file's object, an empty one when the file is missing or does not parse, nothing when it cannot be read.
std::optional<nlohmann::json> load(const std::filesystem::path& path) {
  auto text = files::read_file(path, kMaxFileBytes);
  if (!text) {
    if (text.error().code == ENOENT) {
      faults_logged().fine(path);
      return nlohmann::json::object();
    }
    faults_logged().fault(path, "instellingen onleesbaar: " + text.error().describe());
    return std::nullopt;
  }
  auto document = core::parse_json(*text);
  if (!document || !document->root().is_object()) {
    faults_logged().fault(path, "instellingen beschadigd, gelezen als leeg: " + path.string());
    return nlohmann::json::object();
  }
  faults_logged().fine(path);
  return document->root();
}

template <class T, class Read>
Lookup<T> lookup(const std::filesystem::path& path, std::string_view key, Read read) {
  const auto object = load(path);
  if (!object) return std::unexpected(Miss::Unreadable);
  const auto found = object->find(key);
  if (found == object->end()) return std::unexpected(Miss::Absent);
  std::optional<T> out = read(*found);
  if (!out) return std::unexpected(Miss::WrongType);
  return std::move(*out);
}

// A one-member object {"<tag>": …} holding a date or bytes.
const nlohmann::json* tagged(const nlohmann::json& value, std::string_view tag) {
  if (!value.is_object() || value.size() != 1) return nullptr;
  const auto found = value.find(tag);
  return found == value.end() ? nullptr : &*found;
}

nlohmann::json encode(const Value& value) {
  struct Encoder {
    nlohmann::json operator()(bool flag) const { return flag; }
    nlohmann::json operator()(double number) const { return number; }
    nlohmann::json operator()(const Date& date) const {
      const auto seconds = std::chrono::duration<double>(date.time_since_epoch()).count();
      return nlohmann::json{{std::string(kDateKey), seconds}};
    }
    nlohmann::json operator()(const std::string& text) const { return text; }
    nlohmann::json operator()(const Texts& texts) const { return texts; }
    nlohmann::json operator()(const Bytes& bytes) const {
      return nlohmann::json{{std::string(kBytesKey), core::b64::encode(bytes)}};
    }
  };
  return std::visit(Encoder{}, value);
}

// Read, change, write back: all under the lock file's exclusive lock.
template <class Change>
files::FileResult<void> update(const std::filesystem::path& path, Change change) {
  if (auto made = files::ensure_private_directory(path.parent_path()); !made) return made;
  const auto lock_path = std::filesystem::path(path.string() + ".lock");
  auto opened = files::open_regular(lock_path, O_RDWR | O_CREAT, 0600);
  if (!opened) return std::unexpected(opened.error());
  const core::UniqueFd fd(*opened);  // the lock holds until it closes, on every way out
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    return std::unexpected(files::FileError{code, "locking " + lock_path.string()});
  }
  files::FileResult<void> result;
  auto object = load(path);
  if (!object) {
    // Writing over a file we could not read would lose every other key in it.
    result = std::unexpected(files::FileError{EIO, "reading " + path.string()});
  } else if (change(*object)) {
    result = files::write_atomic(path, object->dump());
  }
  return result;
}

std::string owned(std::string_view key) { return std::string(key); }

}  // namespace

files::FileResult<std::filesystem::path> SettingsFile::standard_path() {
  auto dir = files::config_directory();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kFileName;
}

std::filesystem::path SettingsFile::group_path(const std::filesystem::path& container_root) {
  return container_root / kFileName;
}

Lookup<bool> SettingsFile::boolean(std::string_view key) const {
  return lookup<bool>(path_, key, [](const nlohmann::json& v) -> std::optional<bool> {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
  });
}

Lookup<double> SettingsFile::number(std::string_view key) const {
  return lookup<double>(path_, key, [](const nlohmann::json& v) -> std::optional<double> {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
  });
}

Lookup<Date> SettingsFile::date(std::string_view key) const {
  return lookup<Date>(path_, key, [](const nlohmann::json& v) -> std::optional<Date> {
    const auto* seconds = tagged(v, kDateKey);
    if (seconds == nullptr || !seconds->is_number()) return std::nullopt;
    const double count = seconds->get<double>();
    // Beyond about ±292 years the nanosecond clock overflows.
    if (!std::isfinite(count) || std::fabs(count) > 9.0e9) return std::nullopt;
    // A double holds today's seconds to about a quarter of a microsecond: keep whole microseconds.
    return Date(std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(count)));
  });
}

Lookup<std::string> SettingsFile::text(std::string_view key) const {
  return lookup<std::string>(path_, key, [](const nlohmann::json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  });
}

Lookup<Texts> SettingsFile::texts(std::string_view key) const {
  return lookup<Texts>(path_, key, [](const nlohmann::json& v) -> std::optional<Texts> {
    if (!v.is_array()) return std::nullopt;
    Texts out;
    for (const auto& item : v) {
      if (!item.is_string()) return std::nullopt;
      out.push_back(item.get<std::string>());
    }
    return out;
  });
}

Lookup<Bytes> SettingsFile::bytes(std::string_view key) const {
  return lookup<Bytes>(path_, key, [](const nlohmann::json& v) -> std::optional<Bytes> {
    const auto* text = tagged(v, kBytesKey);
    if (text == nullptr || !text->is_string()) return std::nullopt;
    auto decoded = core::b64::decode(text->get<std::string>());
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  });
}

files::FileResult<void> SettingsFile::set(std::string_view key, const Value& value) {
  if (const auto* number = std::get_if<double>(&value); number != nullptr && !std::isfinite(*number)) {
    return std::unexpected(files::FileError{EINVAL, "a number that is not finite for " + owned(key)});
  }
  auto encoded = encode(value);
  // JSON text is UTF-8: a key or text that is not would make the file unwritable.
  if (!core::is_utf8_throughout(nlohmann::json{{owned(key), encoded}})) {
    return std::unexpected(files::FileError{EINVAL, "a key or text that is not UTF-8"});
  }
  return update(path_, [&](nlohmann::json& object) {
    object[owned(key)] = encoded;
    return true;
  });
}

files::FileResult<void> SettingsFile::remove(std::string_view key) {
  return update(path_, [&](nlohmann::json& object) { return object.erase(owned(key)) > 0; });
}

}  // namespace kestrove::platform::settings
