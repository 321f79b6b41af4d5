// The records of one unit's push. A Job is the work of one operation in one push round: its claimed outbox row,
// the tree entries the next chain change carries for it with the origin of each entry's content, and what the
// preparation learned on the way. A Tally is the running record of the whole push: the outcome noted for each
// operation, the notices of moves between units that ended, the items whose node key the push replaced, and the
// per-push memories the upload code keeps. A Step is what preparing one job answers the push round.
// push::report turns a finished tally into the PushReport the core hands to the application.
//
// Nothing here touches the store, the server or the file system. Plain values: a Job and a Tally belong to one
// push on one thread at a time; a PushReport may be sent anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrove/client/chain/commit/commit.h"
#include "kestrove/client/client_error.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/model/status.h"
#include "kestrove/sync/sync.h"

#include "store/outbox/chunks.h"
#include "store/model/outbox_row.h"

namespace kestrove::sync::engine {

class SpoolSweep;

// Step::Fail texts that the upload code turns into a recovery instead of failing the operation.
// The stored block plan does not fit the spool copy, the key or the node.
inline constexpr std::string_view kRowsStale = "rows_stale";
// The server is removing the blocks of the operation.
inline constexpr std::string_view kBlockPurging = "block_purging";
// Block adoption cannot complete the copy; its content must come another way.
inline constexpr std::string_view kAdoptFallback = "adopt_fallback";

// The answer of preparing one job.
struct Step {
  // The job's content is on the server (or handed over to block adoption): on to the offer.
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  // Put aside for a later round; unless quota_full, the unit is paused with the reason.
  struct Defer {
    model::PauseReason reason;
    bool operator==(const Defer&) const = default;
  };
  // Put aside for a later round without a status change.
  struct Wait {
    bool operator==(const Wait&) const = default;
  };
  // The operation left the uploading state under us.
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  // The unit is blocked: put aside and record the status.
  struct Held {
    model::FolderStatus status;
    bool operator==(const Held&) const = default;
  };
  // The operation cannot be carried out: settled failed with this text (or one of the markers above).
  struct Fail {
    std::string text;
    bool operator==(const Fail&) const = default;
  };
  std::variant<Ready, Defer, Wait, Cancelled, Held, Fail> value;

  static Step ready() { return {Ready{}}; }
  static Step defer(model::PauseReason reason) { return {Defer{reason}}; }
  static Step wait() { return {Wait{}}; }
  static Step cancelled() { return {Cancelled{}}; }
  static Step held(model::FolderStatus status) { return {Held{std::move(status)}}; }
  static Step fail(std::string text) { return {Fail{std::move(text)}}; }

  bool is_ready() const { return std::holds_alternative<Ready>(value); }
  // True for Fail with exactly this text.
  bool is_fail(std::string_view text) const {
    const auto* failed = std::get_if<Fail>(&value);
    return failed != nullptr && failed->text == text;
  }
  bool operator==(const Step&) const = default;
};

// Where the content of one job entry comes from.
enum class Source : std::uint8_t {
  Spool,   // the operation's own new content (its spool copy and stored plan, or a source node's blocks)
  Node,    // an existing node of the unit, kept at its current version
  Folder,  // a folder entry: the unit's empty folder block
};

// What a push knows of the file links of one source unit.
struct SourceLinks {
  // The node ids that file links of the unit point at.
  struct Known {
    std::set<core::Id16> targets;
    bool operator==(const Known&) const = default;
  };
  // Not readable now: no connection, a transient server error, or "unauthorized".
  struct Transient {
    bool operator==(const Transient&) const = default;
  };
  // Not readable (another error), or a link that is not understood.
  struct Unavailable {
    bool operator==(const Unavailable&) const = default;
  };
  std::variant<Known, Transient, Unavailable> value;
  bool operator==(const SourceLinks&) const = default;
};

// The hand-over of a copy between units to block adoption.
struct Adoption {
  std::vector<outbox::UploadChunkRow> rows;
  std::size_t entry = 0;  // index in Job::entries of the entry the rows complete
  core::Id16 source_unit;
  core::Id16 source_node;
  std::uint64_t source_version = 0;
};

struct JobEntry {
  client::chain::PendingEntry entry;
  Source source = Source::Spool;
};

// The work of one operation in one push round; see the file comment.
struct Job {
  outbox::OutboxRow row;
  // The version of the operation's node this round's change builds on.
  std::optional<std::uint64_t> base;
  std::vector<JobEntry> entries;
  std::vector<core::Id16> removed;
  std::optional<Adoption> adoption;
  core::Id16 original;                   // the operation's node
  std::optional<std::string> copy_name;  // set when the operation lands as a conflict copy
  core::Id16 landed;                     // the node the content lands on
  std::optional<core::Id16> effective;   // the node the stored blocks were encrypted for
  std::optional<core::Id16> merged_into;
  std::optional<core::Id16> rekeyed;  // added to the tally's re-keyed items when the link commits
  outbox::OpState settle_state = outbox::OpState::Done;

  // Every node the job touches: the entries' node ids and the removed ids.
  std::set<core::Id16> nodes() const;
  // The result of the operation when its link commits at `version`: merged_into before conflict_copy before done.
  model::OpResult outcome(std::uint64_t version) const;
};

// The running record of one unit's push; created empty, consumed by push::report.
struct Tally {
  std::vector<std::string> prep_names;  // "prep-" spool names of temporary copies made during the push
  std::vector<model::MoveNotice> move_notices;
  std::map<std::int64_t, OpOutcome> outcomes;
  std::set<model::ItemId> rekeyed;
  // Operations whose confirmed block rows were checked against the server in this push.
  std::set<std::int64_t> checked_ops;
  std::map<core::Id16, SourceLinks> source_links;
  // Source units that refused block adoption in this push.
  std::set<core::Id16> no_adopt_sources;
  // The push's removal of its settled spool copies, shared by the offers of all its rounds, so that the copies
  // of the last link go while the push pulls once more; none: each offer removes its own before it returns.
  SpoolSweep* sweep = nullptr;

  // Records the result of the row's operation; an earlier outcome of the same op id is replaced.
  void note(const outbox::OutboxRow& row, model::OpResult result);
  // Appends the notice unless one for the same move is already there.
  void notice(model::MoveNotice notice);
};

namespace push {

PushReport report(const core::Id16& folder_id, Tally tally, model::FolderStatus status);
// The step itself when it makes a group of jobs wait (Defer or Held); none otherwise.
std::optional<Step> waiting(const Step& step);
// remote_wins with `reason`, the same name as old and new name, on (unit, node).
model::OpResult remote_wins(const core::Id16& unit, const core::Id16& node, std::string reason,
                            const std::vector<std::uint8_t>& name);
// The user's text of the sync error the client error stands for.
std::string failure_message(const client::ClientError& error);
// The bytes as UTF-8, each invalid sequence replaced by U+FFFD; none gives the empty text.
std::string lossy(const std::optional<std::vector<std::uint8_t>>& bytes);

}  // namespace push

}  // namespace kestrove::sync::engine
