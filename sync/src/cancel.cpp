/*
 * Turns a set cancel flag into an error that callers can return.
 */
#include "kestrove/sync/cancel.h"

namespace kestrove::sync {

Result<void> check_cancelled(const core::CancelFlag& flag) {
  if (flag.is_cancelled()) return std::unexpected(SyncError::cancelled());
  return {};
}

}  // namespace kestrove::sync
