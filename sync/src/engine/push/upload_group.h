// Uploading a group of small new files of one push round with their bookkeeping shared.
//
// A job that fits a group is an operation with one entry whose content is its own spool copy, no stored plan yet,
// a copy of at most one block, its key fresh for the ring (no new key needed) and its blocks for its own node.
// Each such job needs, one after the other: its plan stored, a gate (lease renewed, unit and operation looked
// at), its block sent, and a gate that confirms the block. For a group of them the rows go together:
//
//   1. one read: the stored plans (a job that already has one leaves the group);
//   2. each copy cut into its plan (a copy gone, grown past one block or unreadable leaves the group);
//   3. one write: every plan stored, the lease renewed once, and each operation looked at as its gate does;
//   4. the blocks sent one after the other, each read and sealed again and checked against its plan (a block
//      that comes out different leaves its job to the one-job path, which mends the plan); the first send that
//      pauses the unit or finds the account full ends the sending, and the jobs after it are not answered;
//   5. one write: the lease renewed once, every block sent confirmed, each operation looked at again.
//
// For each job the writes keep their order (plan, lease, block, confirmation), so a crash leaves every job of
// the group where a crash of its own upload could have left it: a plan without confirmations (its block is
// sent again) or a confirmed block. A confirmation commits only in a transaction that renewed the lease and
// re-read the unit and the operation, as the gate does for one job. A job that leaves the group is prepared
// afterwards by prepare_and_upload, as if it had never been in it.
//
// Blocking (disk, network, store); one call on one thread, the jobs owned by the caller for its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "kestrove/client/chain/view.h"
#include "kestrove/sync/error.h"

#include "engine/push/jobs.h"

namespace kestrove::sync::engine {

class Engine;

// Whether the job has the form a group takes (see the file comment); what only the store and the disk can tell
// is checked by upload_group.
bool fits_group(const Job& job, const client::chain::FolderView& view);

// One job's answer from a group.
struct GroupAnswer {
  // Left to prepare_and_upload.
  struct Alone {};
  // Not answered: a send before it paused the sending; like a job not started.
  struct NotStarted {};
  std::variant<Alone, NotStarted, Result<Step>> value;
};

// One member: the job and the tally it records into.
struct GroupMember {
  Job* job = nullptr;
  Tally* tally = nullptr;
};

// Uploads the members (each fits_group) as one group; the answers by member. An answer Ready has the entry's
// block list set and the operation in its tally's checked_ops, as prepare_and_upload leaves them.
[[nodiscard]] std::vector<GroupAnswer> upload_group(Engine& engine, const client::chain::FolderView& view,
                                                    const std::vector<GroupMember>& members);

}  // namespace kestrove::sync::engine
