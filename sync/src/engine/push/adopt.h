// Block adoption for a group of copies between units: the creates of one push round whose content is a version
// of a file in one other unit (the source unit) are taken over together. Their stored plans name blocks that
// already exist on the server in the source unit; the server is asked to copy those blocks into the target unit
// (the unit being pushed), at most kAdoptBatch distinct block ids per request, each id asked once however many
// operations share it. Nothing is read from disk and no block byte is sent.
//
// Every request is followed by the group gate: one write transaction that renews the unit lease, confirms the
// block rows the request covered and re-reads the unit status and the operations' states. A lost lease or a
// blocked unit stops the whole group; an operation that stopped uploading meanwhile is cancelled for this round.
// What the group cannot finish (a failed check, a refused batch of one operation's blocks) goes on alone: the
// one-operation path of spool_blocks, which may materialize the content from the source and upload it.
//
// Blocking (network, store); called by the push round on its thread, one group after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "kestrove/client/chain/view.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/status.h"

#include "engine/push/jobs.h"
#include "engine/push/upload_spool.h"

namespace kestrove::sync::engine {

class Engine;

// The answer of the group gate.
struct GroupGate {
  // Lease held and unit not blocked; `gone` holds the asked op ids that are missing or no longer uploading.
  struct Go {
    std::set<std::int64_t> gone;
    bool operator==(const Go&) const = default;
  };
  // Another holder's lease is live: nothing was confirmed.
  struct LeaseLost {
    bool operator==(const LeaseLost&) const = default;
  };
  // The unit is blocked, with this status.
  struct Stop {
    model::FolderStatus status;
    bool operator==(const Stop&) const = default;
  };
  std::variant<Go, LeaseLost, Stop> value;
  bool operator==(const GroupGate&) const = default;
};

// Where one job of a group stands during adopt_group.
struct Phase {
  // Still part of the group's adoption.
  struct Pending {
    bool operator==(const Pending&) const = default;
  };
  // Every block is in the target unit; the entry is completed at the end.
  struct Adopted {
    bool operator==(const Adopted&) const = default;
  };
  // Done with here: its step slot holds its outcome.
  struct Gone {
    bool operator==(const Gone&) const = default;
  };
  // Leaves the group and goes on alone at the end.
  struct Alone {
    bool operator==(const Alone&) const = default;
  };
  // Goes on alone at the end with a step already decided (a marker).
  struct Verdict {
    Step step;
    bool operator==(const Verdict&) const = default;
  };
  std::variant<Pending, Adopted, Gone, Alone, Verdict> value;

  static Phase pending() { return {Pending{}}; }
  static Phase adopted() { return {Adopted{}}; }
  static Phase gone() { return {Gone{}}; }
  static Phase alone() { return {Alone{}}; }
  static Phase verdict(Step step) { return {Verdict{std::move(step)}}; }
  bool is_pending() const { return std::holds_alternative<Pending>(value); }
  bool is_adopted() const { return std::holds_alternative<Adopted>(value); }
  bool is_gone() const { return std::holds_alternative<Gone>(value); }
  bool operator==(const Phase&) const = default;
};

// Phases by job index.
using Phases = std::map<std::size_t, Phase>;

// One block row to confirm: (op id, block index).
using Confirmation = std::pair<std::int64_t, std::uint32_t>;

// In one write transaction: renews the unit lease (LeaseLost when another holder has it; nothing else happens
// then), confirms the listed block rows, and, when `ops` is not empty, reads the unit's status (Stop when
// blocked or tampered with; a paused unit goes on) and the operations' states. NotFound when the unit has no
// folders row; nothing is kept then.
[[nodiscard]] Result<GroupGate> gate_group(Engine& engine, const core::Id16& unit, std::span<const std::int64_t> ops,
                                           std::span<const Confirmation> confirm = {});

namespace push {

// The group-wide step of a gate (Defer busy for a lost lease, Held for a blocked unit); for Go, every Pending
// job whose op id is gone is cancelled in its slot and becomes Gone, and the answer is none.
std::optional<Step> group_gate_step(const GroupGate& gate, const std::vector<Job>& jobs, Phases& phases,
                                    std::vector<Step>& steps);
// The op ids of the Pending jobs, by job index.
std::vector<std::int64_t> live_ops(const std::vector<Job>& jobs, const Phases& phases);
// Every phase but Adopted and Gone becomes a Verdict with the kAdoptFallback marker.
void fall_back_all(Phases& phases);
// Takes the job's block rows out of it and completes the entry they belong to, as after an upload.
void finish_adopted(Job& job, std::uint32_t chunk_size);

}  // namespace push

// One job that left the group: its block rows are taken out of it and, when it had any, its blocks are brought
// onto the server by spool_blocks from the stored plan, with the Verdict's step as the decided one.
[[nodiscard]] Result<Step> adopt_alone(Engine& engine, const client::chain::FolderView& view, Job& job,
                                       const Phase& phase, Tally& tally, const Materialize& materialize);

// Adopts the blocks of the jobs at `group` (indexes into `jobs`, all copies from `source_unit` into the view's
// unit) as the file comment says. Each job ends with its outcome in its slot of `steps`, or keeps Step::Ready
// with its entry completed. Uses and fills tally.checked_ops and tally.no_adopt_sources. Store errors and the
// errors of the one-job path end the call; the slots keep what was written so far.
[[nodiscard]] Result<void> adopt_group(Engine& engine, const core::Id16& source_unit,
                                       const client::chain::FolderView& view, std::vector<Job>& jobs,
                                       std::span<const std::size_t> group, std::vector<Step>& steps, Tally& tally,
                                       const Materialize& materialize);

}  // namespace kestrove::sync::engine
