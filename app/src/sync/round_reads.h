// The sync round's blocking reads of the core: what one round read (Snapshot), what a running pass shows
// (Progress) and the change feed. They hold no controller state and run on a worker; a failed call leaves its
// part out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrove/appshared/attention/attention.h"
#include "kestrove/appshared/notices/ledger.h"
#include "kestrove/appshared/sharing/records.h"
#include "kestrove/appshared/status/sync_status.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "model/app_model.h"

namespace kestrove::app::sync {

// What one round read of the core. Failed reads of the pending operations and of the unsent count keep the
// previous round's values and say so.
struct Snapshot {
  std::vector<appshared::status::UnitSnapshot> units;
  std::vector<kern::records::CorePendingOp> ops;
  std::vector<std::string> stalling;
  bool scan_flag = false;
  std::vector<appshared::attention::UnmountedShare> unmounted;
  std::uint64_t unsent = 0;
  std::optional<std::string> current_name;
  std::vector<std::string> recent_names;
  std::vector<model::FailedSend> failed_sends;
  std::vector<model::FailedSend> lost_sends;
  std::vector<model::TrashedEntry> trashed;
  std::vector<appshared::attention::SplitStatus> splits;
  appshared::notices::FolderIds invites_in_tree;
  std::vector<std::string> arrived;
  // Another's shared folders in this account's tree, as this round found them; `shares_read` once a round did.
  // A folder the extension's engine mounted is not in the app's pass: it arrives when it first shows up here.
  std::set<std::string> shares_in_tree;
  bool shares_read = false;
  std::map<std::string, kern::records::CoreSplitState> job_splits;
  bool ops_unread = false;     // this read of the pending operations failed
  bool unsent_unread = false;  // this read of the unsent count failed
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct ReadInputs {
  std::map<std::string, std::string> names;    // folder id to unit name
  std::map<std::string, std::string> sharers;  // folder id to sharer
  std::vector<std::string> changed;            // item ids the pass changed
  std::vector<std::string> mounted;            // units the pass mounted
  std::vector<appshared::sharing::SplitWatch> watches;
  std::vector<std::string> job_units;          // units of share jobs whose split runs
  std::set<std::string> hidden_trash;          // removed from ".Prullenbak" for good ("prullenbak-weg.json")
};

// At most this many trashed entries are shown.
inline constexpr std::size_t kTrashShown = 20;

// The round's read of the core: blocking, no controller state; a failed call leaves its part out (the
// pending operations and the unsent count: the previous snapshot's, logged).
Snapshot read_round(kern::synccore::SyncCoreProtocol& core, const ReadInputs& inputs, const Snapshot& previous);

// What the core shows while a pass runs: the pending operations, the unsent count, the current item's name
// and the units' states (a unit the pass found the server gone for is paused offline already). None when the
// operations cannot be read; no units when one of them cannot be read. Blocking.
struct Progress {
  std::vector<kern::records::CorePendingOp> ops;
  std::optional<std::uint64_t> unsent;
  std::optional<std::string> current_name;
  std::optional<std::vector<appshared::status::UnitSnapshot>> units;
};
std::optional<Progress> read_progress(kern::synccore::SyncCoreProtocol& core,
                                      const std::vector<appshared::status::UnitSnapshot>& units);

// The items the core's change feed names as updated after `anchor`, appended to `changed` (each once), and
// the feed's anchor to ask from next time. Without an anchor (the first round) only the anchor is taken:
// what changed before the app started is not recent. A feed with more than kFeedBatches batches after `anchor`
// gives the first ones and the feed's end, likewise. Blocking.
std::optional<std::string> follow_feed(kern::synccore::SyncCoreProtocol& core, const std::optional<std::string>& anchor,
                                       std::vector<std::string>& changed);
inline constexpr std::uint32_t kFeedBatch = 500;
inline constexpr int kFeedBatches = 4;

// The round's second push: every unit with operations waiting to be sent (queued, uploading or committing) whose
// status is Ok (a paused, blocked or revoked unit waits for the next round's pass), pushed once each, in the order
// first seen. Each push takes the operations open at its own start. A failed push leaves its unit to the next
// round; its error comes back for the log. Blocking.
struct SecondPush {
  std::vector<kern::records::CorePushReport> pushes;
  std::vector<kern::error::CoreError> failures;
};
SecondPush push_open_units(kern::synccore::SyncCoreProtocol& core);

// The error's case name, for logs.
std::string kind_name(const kern::error::CoreError& error);

}  // namespace kestrove::app::sync
