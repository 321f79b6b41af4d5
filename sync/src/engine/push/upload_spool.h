// Bringing the blocks of one tree entry whose content is the operation's own onto the server, in whichever way
// fits the operation, and recovering when the stored plan cannot be used.
//
//   fast path   a copy from another unit without a spool copy of its own: its stored plan names blocks of the
//               source version, and the server is asked to adopt them into the target unit (adopt_rows).
//               Nothing is read from disk and nothing is uploaded.
//   upload      every other operation: its blocks go from its spool copy following the stored plan
//               (upload_rows), confirmed rows asked again once per operation per push.
//
// Three Step::Fail markers say the plan cannot be used: kAdoptFallback, kBlockPurging, kRowsStale. A copy on the
// fast path then leaves it for good: its content is materialized from the source into the spool (the caller's
// Materialize), a new plan is cut from that copy, and it is uploaded like any other create. An operation with a
// spool copy gets a fresh node key and plan from its copy instead (after checking, for a stale plan, that the
// copy still holds the operation's content); that recovery is made at most three times per job.
//
// Also here: removing a spool copy, which never fails its caller. Blocking (disk, network, store); any thread,
// one call per job at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrove/client/chain/view.h"
#include "kestrove/client/client_error.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "engine/push/jobs.h"
#include "store/outbox/chunks.h"
#include "store/model/outbox_row.h"

namespace kestrove::sync::engine {

class Engine;

inline constexpr std::size_t kAdoptBatch = 64;
inline constexpr std::uint32_t kMaxRecoveries = 3;
inline constexpr std::string_view kStaleAgain =
    "De blokken van deze opdracht passen steeds niet bij haar kopie; probeer het later.";
inline constexpr std::string_view kPurgedAgain =
    "De server ruimt blokken van deze opdracht steeds op; probeer het later.";

// Materializes a fast-path copy's content from its source into the spool: on Step::Ready the job's row is the
// operation's current row, with a spool copy of its own and no source.
using Materialize = std::function<Result<Step>(Engine& engine, Job& job)>;

namespace push {
// The source of a copy on the fast path: the row's source when it has no spool copy; none otherwise.
std::optional<outbox::OutboxSource> adopt_source(const outbox::OutboxRow& row);
// "not_found" and "forbidden" give kAdoptFallback; otherwise classify_upload, with any Fail that is not the
// purging marker turned into kAdoptFallback.
Step classify_adopt(const client::ClientError& error);
}  // namespace push

// The fast path of one operation: adopts the plan's blocks that are not confirmed (and, unless `checked`, the
// confirmed ones the server lost) from `source_unit`, at most kAdoptBatch distinct ids per request, each batch
// confirmed by a gate. A source that answers "forbidden" or "not_supported" goes into `no_adopt_sources`.
[[nodiscard]] Result<Step> adopt_rows(Engine& engine, const core::Id16& unit, std::int64_t op_id,
                                      const core::Id16& source_unit, const std::vector<outbox::UploadChunkRow>& plan,
                                      bool checked, std::set<core::Id16>& no_adopt_sources);

// A new plan cut from the row's spool copy under `key` and `node`, stored (every row unconfirmed) before it is
// returned; a copy with too many blocks is Step::Fail with the too-large text.
using PlanOrStep = std::variant<std::vector<outbox::UploadChunkRow>, Step>;
[[nodiscard]] Result<PlanOrStep> rows_from_spool(Engine& engine, const outbox::OutboxRow& row, const core::NodeKey& key,
                                                 const core::Id16& node, std::uint32_t chunk_size);

// Whether the spool copy hashes to `expected`; false without a name or a hash (nothing is opened).
[[nodiscard]] Result<bool> spool_matches(Engine& engine, const std::optional<std::string>& spool_name,
                                         const std::optional<outbox::Hash32>& expected);

// Takes a fast-path copy off it: materializes it, and the entry takes the operation's node key. Without a
// materializer the answer is the kAdoptFallback marker.
[[nodiscard]] Result<Step> leave_fast_path(Engine& engine, const client::chain::FolderView& view, Job& job,
                                           std::size_t entry, Tally& tally, const Materialize& materialize);

// Brings the blocks of job.entries[entry] onto the server; see the file comment. `plan` is the stored plan,
// `verdict` a step decided before (used on the first pass only), `purges` the job's recovery counter. On
// Step::Ready the entry's block list holds the plan's ids and the op id is in tally.checked_ops. Without a
// materializer a fast-path marker is returned as it is.
struct SpoolBlocks {
  const client::chain::FolderView& view;
  Job& job;
  std::size_t entry = 0;
  std::vector<outbox::UploadChunkRow> plan;
  std::optional<Step> verdict;
  Tally& tally;
  std::uint32_t& purges;
  Materialize materialize;
};
[[nodiscard]] Result<Step> spool_blocks(Engine& engine, SpoolBlocks call);

// Deletes one spool file by its name; no name does nothing. A failure is logged ("spoolkopie niet te wissen")
// and never reaches the caller.
void remove_spool(Engine& engine, const std::optional<std::string>& name);

}  // namespace kestrove::sync::engine
