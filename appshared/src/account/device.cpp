/*
 * Tells whether the profile in a home folder was written by this device, and picks a name for the
 * machine. The device_mark functions compare the writer id in the profile with the mark in the
 * session store; backfill writes the mark that profile_is_this_device later reads. device() does
 * the system reads and passes the results to device_from, which only chooses between them.
 */
#include "kestrove/appshared/account/device.h"

#include <climits>

#include <unistd.h>

#include "kestrove/appshared/account/home_files.h"
#include "kestrove/core/utf8.h"
#include "kestrove/platform/files/files.h"

namespace kestrove::appshared::account {

namespace device_mark {

bool profile_is_this_device(const std::filesystem::path& home, SessionStore& store) {
  const auto writer = home_files::profile_writer_id(home);
  if (!writer) return false;
  // A failed read and an absent mark both answer false, so an unknown mark is not taken for a
  // match.
  auto mark = store.device_mark();
  if (!mark || !*mark) return false;
  return lower_ascii(**mark) == lower_ascii(*writer);
}

// True only when this call stored a mark. Without a stored key or a valid writer id nothing is
// written, and a mark that differs only in ASCII case is left alone.
bool backfill(const std::filesystem::path& home, SessionStore& store) {
  auto has = store.has_kek();
  if (!has || !*has) return false;
  const auto writer = home_files::profile_writer_id(home);
  if (!writer) return false;
  if (auto mark = store.device_mark(); mark && *mark && lower_ascii(**mark) == lower_ascii(*writer)) return false;
  return store.store_device_mark(*writer).has_value();
}

}  // namespace device_mark

namespace device_names {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The value of PRETTY_HOSTNAME in machine-info's shell-like "KEY=value" lines, quotes and escapes undone.
std::string pretty_host_name(std::string_view info) {
  // The first PRETTY_HOSTNAME line decides, even when its value is empty; later ones are not
  // looked at.
  while (!info.empty()) {
    const auto end = info.find('\n');
    auto line = trim(info.substr(0, end));
    info = end == std::string_view::npos ? std::string_view{} : info.substr(end + 1);
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    line.remove_prefix(std::string_view("PRETTY_HOSTNAME=").size());
    std::string value;
    if (!line.empty() && (line.front() == '"' || line.front() == '\'')) {
      const char quote = line.front();
      for (std::size_t i = 1; i < line.size() && line[i] != quote; ++i) {
        // In double quotes a backslash makes the next character literal, so "a\"b" gives a"b; in
        // single quotes it stays as it is.
        if (line[i] == '\\' && quote == '"' && i + 1 < line.size()) ++i;
        value += line[i];
      }
    } else {
      value = std::string(line);
    }
    return value;
  }
  return {};
}

}  // namespace

std::string device_from(std::optional<std::string_view> machine_info, std::string_view host_name) {
  if (machine_info) {
    auto pretty = pretty_host_name(*machine_info);
    if (!trim(pretty).empty() && core::utf8::is_valid(pretty)) return pretty;
  }
  if (!trim(host_name).empty() && core::utf8::is_valid(host_name)) return std::string(host_name);
  return std::string(kFallback);
}

std::string device() {
  auto info = platform::files::read_file("/etc/machine-info", 64 * 1024, /*own_only=*/false);
  // The zeroed buffer has one byte more than gethostname is told of, so the name stays terminated
  // even when it is cut off.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  return device_from(info ? std::optional<std::string_view>(*info) : std::nullopt, host);
}

}  // namespace device_names

}  // namespace kestrove::appshared::account
