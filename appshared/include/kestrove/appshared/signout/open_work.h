// How much work has not reached the service yet: the question at sign-out rests on it. The core counts its
// own unsent changes; the desktop's sync service may still report items the core has not taken in, and
// those no open core operation covers are added on top.
//
// Plain values and functions; safe on every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/appshared/signout/stop_sending.h"

namespace kestrove::appshared::signout {

struct OpenWork {
  std::uint64_t unsent = 0;      // the core's unsent changes (0 when unreadable)
  std::int64_t system_only = 0;  // items pending at the system that no open core operation covers
  bool certain = false;          // both counts rest on complete information

  // unsent + system_only (a negative system_only adds nothing), saturating instead of overflowing.
  std::uint64_t count() const;
  bool is_empty() const { return certain && unsent == 0 && system_only <= 0; }

  // Open core operations are not added to `unsent`: the core's own count stands for them. Every system
  // item not covered counts, repeated ones too. Certain only when every input is present and the system
  // settled.
  static OpenWork measure(std::optional<std::uint64_t> unsent, const std::optional<std::vector<CorePendingOp>>& core_ops,
                          const std::optional<std::vector<std::string>>& system_pending, bool stabilized);

  friend bool operator==(const OpenWork&, const OpenWork&) = default;
};

// The open operations whose kind carries content, in their given order: those whose copies are saved when
// the user signs out anyway.
std::vector<CorePendingOp> ops_to_save(const std::vector<CorePendingOp>& ops);

}  // namespace kestrove::appshared::signout
