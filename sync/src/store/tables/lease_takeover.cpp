/*
 * Deletes the leases of processes that are gone. A holder's text is split into a label and a pid,
 * and a lease is considered when its label equals the caller's and its pid differs. The caller
 * supplies the existence test, for which process_exists has the right signature; where that
 * function cannot tell, it answers that the process exists, so the lease stays.
 */
#include "store/tables/lease_takeover.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <signal.h>

namespace kestrove::sync::store::tables {

// Accepts label-pid and label-pid-count: "app-412" and "app-412-3" both give label "app" and pid
// 412. "app-0412", "app-412x" and "app-412-" are refused, as is a label that itself holds a dash.
std::optional<HolderParts> holder_parts(std::string_view holder) {
  const auto dash = holder.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const std::string_view rest = holder.substr(dash + 1);
  const auto end = rest.find('-');
  const std::string_view digits = rest.substr(0, end);
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  long pid = 0;
  const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc{} || stop != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  if (end != std::string_view::npos) {
    const std::string_view count = rest.substr(end + 1);
    if (count.empty() || count.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  }
  return HolderParts{holder.substr(0, dash), pid};
}

namespace {

// Whether the process ended and only waits to be reaped (a zombie): it still answers signal 0 but runs no code and
// holds nothing. A process killed after its parent left is reaped by whatever reaps orphans here, which may take
// minutes. An unreadable state counts as running.
bool ended_unreaped(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return false;
  const auto name_end = line.rfind(')');  // the program's name may itself hold ") "
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return false;
  const char state = line[name_end + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

bool process_exists(long pid) {
  // kill treats 0 and negative values as process groups, and a value too large for pid_t could be
  // narrowed to another process's pid.
  if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) return true;
  // Signal 0 delivers nothing and just checks. EPERM means the process exists but may not be
  // signalled, so ESRCH alone counts as gone.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno != ESRCH;
  return !ended_unreaped(pid);
}

Result<std::uint32_t> take_over_dead_leases(WriteTx& tx, std::string_view own_holder,
                                            const std::function<bool(long)>& exists) {
  const auto own = holder_parts(own_holder);
  if (!own) return 0u;
  auto listed = tx.connection().prepare("SELECT holder FROM leases");
  if (!listed) return std::unexpected(SyncError::from_db(listed.error()));
  std::vector<std::string> dead;
  // The names are collected first, so that no row is deleted from the table while this select
  // still walks it.
  for (;;) {
    auto row = listed->step();
    if (!row) return std::unexpected(SyncError::from_db(row.error()));
    if (!*row) break;
    auto holder = listed->column_text(0);
    if (!holder) return std::unexpected(SyncError::from_db(holder.error()));
    const auto parts = holder_parts(*holder);
    if (!parts || parts->label != own->label || parts->pid == own->pid) continue;
    if (!exists(parts->pid)) dead.push_back(std::move(*holder));
  }
  std::uint32_t deleted = 0;
  // A holder with two leases is listed twice: the first delete removes both and counts 2, the
  // second counts 0.
  for (const auto& holder : dead) {
    auto statement = tx.connection().prepare("DELETE FROM leases WHERE holder = ?1");
    if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
    if (auto bound = statement->bind_text(1, holder); !bound) return std::unexpected(SyncError::from_db(bound.error()));
    auto changed = statement->execute();
    if (!changed) return std::unexpected(SyncError::from_db(changed.error()));
    deleted += static_cast<std::uint32_t>(*changed);
  }
  return deleted;
}

}  // namespace kestrove::sync::store::tables
