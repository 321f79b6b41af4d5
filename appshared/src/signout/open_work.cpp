/*
 * Measures how much work is still unsent by joining the core's own count with items that only the
 * system reports as pending, and picks the ops whose content has to be copied before a sign-out
 * discards them.
 */
#include "kestrove/appshared/signout/open_work.h"

#include <limits>
#include <set>

namespace kestrove::appshared::signout {

// Saturates at the maximum instead of wrapping, because a wrapped sum could read as no open work.
std::uint64_t OpenWork::count() const {
  if (system_only <= 0) return unsent;
  const auto extra = static_cast<std::uint64_t>(system_only);
  const auto room = std::numeric_limits<std::uint64_t>::max() - unsent;
  return extra > room ? std::numeric_limits<std::uint64_t>::max() : unsent + extra;
}

// With unsent 2, an open core op on "a" and system items "a" and "b", only "b" is extra, so
// count() gives 3. A source that could not be read adds nothing but makes the result uncertain.
OpenWork OpenWork::measure(std::optional<std::uint64_t> unsent, const std::optional<std::vector<CorePendingOp>>& core_ops,
                           const std::optional<std::vector<std::string>>& system_pending, bool stabilized) {
  std::set<std::string> covered;
  if (core_ops) {
    for (const auto& op : *core_ops) {
      if (is_open(op.state)) covered.insert(op.item);
    }
  }
  std::int64_t system_only = 0;
  if (system_pending) {
    for (const auto& item : *system_pending) {
      if (!covered.contains(item)) ++system_only;
    }
  }
  return OpenWork{unsent.value_or(0), system_only,
                  core_ops.has_value() && system_pending.has_value() && stabilized && unsent.has_value()};
}

std::vector<CorePendingOp> ops_to_save(const std::vector<CorePendingOp>& ops) {
  std::vector<CorePendingOp> chosen;
  for (const auto& op : ops) {
    if (is_open(op.state) && has_content(op.kind)) chosen.push_back(op);
  }
  return chosen;
}

}  // namespace kestrove::appshared::signout
