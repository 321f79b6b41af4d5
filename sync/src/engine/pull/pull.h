// Pulling: bringing one unit, or every unit of the account, up to date with the server.
//
// A pull of one unit runs in three steps. A first write transaction takes the unit's lease and reads what the
// store holds (the folders row, the pins, the stored link hashes, the highest tamper id). Then, holding the key
// mutex and no transaction, the chain is loaded from the server: incrementally from the cached view when it
// matches the stored head or an earlier link of the stored chain (another process on the database, or this
// engine's own push, moved the head on; the links the store holds already are then not written again), else
// from a checkpoint rebuilt from the unit's rows, and in full when neither is at hand. The lease is renewed around each server call of the load, so a load longer than the lease's life is
// still written. A second write transaction re-checks that nothing the pull relies on changed meanwhile and
// writes (write_loaded.h). A load that fails is classified (classify.h): a status is stored under the lease
// (failures.h) and reported; a suspected fork is settled by the withheld check, whose own failure is silent and
// reports the fork; only failures that fit no status are errors.
//
// The view cache ends every pull that got past its first transaction with no view of the unit, except after a
// successful write, which leaves exactly the view just written.
//
// Blocking calls (network and store); any thread. Locks as in engine.h: the lease, then the key mutex, then the
// connection for one transaction at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "engine/pull/pull_report.h"

namespace kestrove::sync::engine {

class Engine;

// How often, at most, a running load renews its unit lease.
inline constexpr std::int64_t kLeaseRenewEveryMs = 30'000;

// Keeps a unit lease through long work: renew() takes it again once kLeaseRenewEveryMs have passed since it was
// last taken. A renewal that fails, or finds the lease in another holder's hands, is logged with `failed_text`
// and changes nothing else: whoever writes afterwards re-checks the lease.
class LeaseKeeper {
 public:
  LeaseKeeper(Engine& engine, const core::Id16& unit, std::string holder, std::int64_t taken_ms,
              std::string_view failed_text);
  void renew();
  std::uint64_t renewals() const { return renewals_; }

 private:
  Engine& engine_;
  core::Id16 unit_;
  std::string holder_;
  std::int64_t taken_ms_;
  std::string_view failed_text_;
  std::uint64_t renewals_ = 0;
};

// True for the error that means the session is gone and a new login is needed.
bool login_needed(const SyncError& error);

// True for the errors that end a sync pass at once: a new login is needed, or the state database failed.
bool ends_pass(const SyncError& error);

}  // namespace kestrove::sync::engine
