// The randomized model run: several devices of one account share one unit on the loopback server, the account's
// own root unit. Each applies random local operations through the intake (new files and folders, new content,
// renames, moves inside the unit, deletes, restores, reading a file back), interleaved with sync passes; with
// several units on, also "share this folder" on a folder of the root unit (the sync passes carry the split on:
// a mount point takes the folder's place and the folder's tree moves into the new unit) and moves of files and
// folders between units, into a shared folder's unit and back (every device of the account reads every unit);
// with faults on, the server deals random faults meanwhile; with crashes on, some steps run in a child process that
// is killed with SIGKILL and restarted: after a time or at a request, at an engine phase (model_kills.h), or the
// k-th time it passes a named point (model_points.h), which a replay of the seed meets again. After the operations
// (and the faults) every device runs passes until nothing is left to send, and the run checks what must hold:
//   - every device holds the same live tree over every unit it knows (units, ids, parents, names, kinds, content
//     hashes, mount points) and fetches the same bytes for every file;
//   - every file's bytes are exactly one content some device wrote (nothing corrupted or mixed), and a file read
//     back during the run gives the bytes last written or an error, never other bytes;
//   - no content is lost: a content nobody built on (no later write on it, on any device; a device's later write
//     on the node its push recreated the item as counts too) and nobody deleted while seeing it is still the
//     content of a live file. A device's delete of an item, or of the node its push recreated the item as, also
//     ends the device's own earlier writes on it, seen or not: its own changes since a delete's base do not
//     refuse the delete, and its view may still show an older content (a push whose closing pull failed). It
//     also takes along the device's own contents the outbox puts on the item (edits redirected onto a conflict
//     copy included), though its tree may not show them yet; so does a later write of the device on the item. A
//     delete of a folder takes along what lies below it in the device's tree, also what the device deleted before
//     where that delete lost to the server's side;
//   - a folder nobody deleted (directly, or as part of a deleted folder it was seen in) is still live;
//   - a file shows a content written for another item only where another device also changed, renamed, deleted or
//     restored that item (a conflict copy or a recreated node); a version another device wrote on the item counts
//     as a change, also where the model did not see it made (a killed child's push). A node the writing device's
//     own push recreated the item as (its lasting remaps, or the node an edit of the item landed on where the item
//     was gone) is the item under a new id, not another item (a conflict copy stays another item): a device's edit
//     of a file its own split already moved out of the folder, while its tree still showed the file there (the pull
//     after the move's delete was cut short), recreates the file in the folder, and the split takes that node along
//     too, beside the copy it made before (a conflict copy that keeps the recreated node's id);
//   - no content appears in two live files;
//   - nothing stays in the outbox but conflicts (the server's state won); no preparation copy is left in the spool,
//     and every spool copy is one a row names. A copy is stamped with the store's clock once it is filled; one a
//     kill cut short while it was being filled keeps the time of its last write, the wall clock's, which lies
//     years after the run's fake clock, so the cleanup a day later (by that clock) cannot judge it stale. On a
//     device's real clock it does, so such a copy (stamped after the fake clock's now) is allowed;
//   - no split is left open;
//   - and, last, an independent check that shares none of these rules (model_oracle.h): every content that went
//     through the intake is a live file on every device, in the trash or a version the server still serves,
//     unless its device's later write on the item or a delete by a device that saw it replaced it.
// Where a move across units or a split took an item, the item may live on under a new id in its new unit: the checks
// follow it through the moves the devices recorded (where each item went, out of every unit that holds the id: a split
// keeps an id that a later move out of the new unit changes), to every place where two devices moved it to different
// places. A shared folder itself gives way to a mount point and the new unit's root, so it need not stay live under its
// id; the engine's own folders (a unit's root, a mount point) are expected anywhere. A mount point and a unit's root
// are never a target of the run's own operations, and nothing holding a mount point is shared or moved; a device leaves
// alone what it moved into another unit (as it does what it deleted). Where a share or move across units met another
// device's change of an item it took along (a move racing an edit ends as a duplicate), or another device put a new
// item into a folder it took (the folder's delete at the source loses to the server's side, so the move ends as a
// duplicate too), or an item it took was restored from the trash the move left behind (also through the item an edit
// recreated it from, and where what it took is the node an edit recreated the item as), the checks are weaker for the contents it took: such a content may be held by two files (nothing
// lost, nothing corrupted). So may an item whose move's own device changed it, or a folder it lies in, at the source
// after planning the move (the move ends as a duplicate, by that device's record). The items followed are the one a
// content was written for and the files holding it, each back through the moves that made it (a conflict copy moves
// took). A split also takes what came into the folder after the request: an item a device's engine moved counts as
// changed by that device, and an item two devices moved (two devices sharing one folder at once) may be held twice too.
//
// Every content is unique (it starts with its own tag), and so is every name a device gives, so name collisions
// between devices never arise: the run checks content conflicts and the delete rules exactly and leaves name
// clashes to the conflict tests. Where a delete met a change it is weaker: what was deleted need not survive,
// and need not be gone either (the server's state may win).
//
// A run is reproduced by its seed: the seed picks every operation, its target (by name, never by id), every
// content, every fault and every kill point. Node ids, timings and a kill after a delay still differ between two
// runs of a seed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/sync/cancel.h"

#include "engine/across/moves_across.h"
#include "engine/core/facts.h"
#include "engine/fetch/fetch.h"
#include "engine/harness.h"
#include "engine/intake/intake.h"
#include "engine/intake/intake_modify.h"
#include "engine/intake/intake_ops.h"
#include "engine/items/items.h"
#include "engine/model_extension.h"
#include "engine/model_kills.h"
#include "engine/model_oracle.h"
#include "engine/model_points.h"
#include "store/tables/moves.h"
#include "engine/moves/moves_lapsed.h"
#include "engine/owner/owner.h"
#include "engine/pass/pass.h"
#include "engine/pull/pull.h"
#include "engine/push/push.h"
#include "engine/splits/splits.h"
#include "engine/splits/splits_request.h"
#include "engine/splits/splits_steps.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"
#include "store/tables/remaps.h"

namespace kestrove::sync::engine::test {

struct ModelOptions {
  int devices = 2;
  int steps = 40;
  // Random server faults while the operations run (off before the quiet passes); all zero: none.
  testserver::RandomFaults faults;
  // Some steps run a device's operations and a pass in a child process that is killed at a random point.
  bool crashes = false;
  // What else a replay needs besides the seed, as the environment of ModelTest.Replay spells it.
  std::string replay;
  // Devices picked by the seed also run the extension's engine on their database (model_extension.h).
  bool extension = false;
  // Crash children are killed at an engine phase the seed picks (model_kills.h) instead of at a request or a time.
  bool phase_kills = false;
  // With phase kills: every kill at this phase (a fixed case proving one phase); none: the seed picks each time.
  std::optional<KillPhase> kill_phase;
  // Crash children are killed the k-th time they pass a named point (model_points.h), both picked by the seed.
  bool point_kills = false;
  // With point kills: every kill at this point (its index in kNamedPoints); none: the seed picks each time.
  std::optional<std::size_t> kill_point;
  // Upper bound of quiet rounds (a pass on every device) before the run counts as not converging.
  int quiet_rounds = 8;
  // Several units: the operations include sharing a folder of the root unit and moving items between units.
  bool units = false;
};

class ModelRun {
 public:
  using Hash = std::array<std::uint8_t, 32>;

  ModelRun(std::uint64_t seed, ModelOptions options) : seed_(seed), options_(options), rng_(seed) {}

  // Runs the operations and the quiet passes, then the checks. False with the reasons in failures().
  bool run() {
    setup();
    if (!failures_.empty()) return false;
    const bool faulty = options_.faults.drop_request > 0 || options_.faults.server_error > 0 ||
                        options_.faults.drop_reply > 0 || options_.faults.chain_conflict > 0 ||
                        options_.faults.corrupt_block > 0 || options_.faults.max_latency.count() > 0;
    if (faulty) {
      auto faults = options_.faults;
      faults.seed = seed_ ^ 0x9e3779b97f4a7c15ULL;
      harness_.server().set_random_faults(faults);
    }
    for (int step = 0; step < options_.steps; ++step) random_step();
    if (faulty) {
      fault_counts_ = harness_.server().random_fault_counts();
      harness_.server().set_random_faults({});
      note("faults off: " + std::to_string(fault_counts_.faults()) + " dealt over " +
           std::to_string(fault_counts_.requests) + " requests");
    }
    quiet();
    check();
    return failures_.empty();
  }

  const std::vector<std::string>& failures() const { return failures_; }
  // The seed, the operations in order and what failed: printed when a run fails.
  std::string report() const {
    std::ostringstream out;
    out << "model run, seed " << seed_ << " (replay: KESTROVE_MODEL_SEED=" << seed_ << " " << options_.replay
        << " build/sync/kestrove_sync_tests --gtest_filter=ModelTest.Replay)\n";
    for (const auto& line : log_) out << "  " << line << "\n";
    for (const auto& failure : failures_) out << "FAILED: " << failure << "\n";
    return out.str();
  }
  std::size_t operations() const { return operations_; }
  const testserver::RandomFaultCounts& fault_counts() const { return fault_counts_; }
  std::size_t crashes() const { return crashes_; }
  const KillCounts& kills_by_phase() const { return kills_by_phase_; }
  const PointKillCounts& kills_by_point() const { return kills_by_point_; }
  // The independent check's count of contents and where it found them (model_oracle.h); set by run().
  const ContentOracle::Verdict& oracle_verdict() const { return oracle_verdict_; }

 private:
  // What one device did and sees.
  struct Dev {
    std::string label;
    Device* device = nullptr;
    std::shared_ptr<Engine> engine;
    // The extension's engine on the same database, when the device runs one.
    bool extension = false;
    std::shared_ptr<Engine> ext;
    // Items this device deleted, by unit and node; it touches neither them nor anything below them again (restores
    // aside). A split or a fast move keeps an item's node id in the new unit, and that copy is not deleted with it.
    std::set<model::ItemId> deleted;
    // Items this device moved into another unit, by unit and id: it leaves what stays behind alone.
    std::set<std::pair<core::Id16, core::Id16>> moved_away;
    int names = 0;
  };
  // One content written through the intake.
  struct Write {
    std::string tag;
    std::string bytes;
    std::size_t device = 0;
    core::Id16 item;
    bool superseded = false;
  };
  // One item of a device's view, with its path for picking targets by name.
  struct Seen {
    Item item;
    std::string path;
  };

  const core::Id16& unit() const { return chain_->folder(); }
  model::ItemId root() const { return model::ItemId{unit(), root_}; }

  void fail(std::string text) {
    emit("X " + text);
    failures_.push_back(std::move(text));
  }
  void note(std::string text) {
    emit("N " + text);
    log_.push_back("#" + std::to_string(log_.size()) + " " + std::move(text));
  }
  // In a crash child: one line of its journal, which the parent reads back once the child is gone. Each line is
  // one write(2), so a kill loses whole lines only. Lines that announce an operation come before the intake call.
  void emit(const std::string& line) {
    if (journal_fd_ < 0) return;
    const std::string out = line + "\n";
    [[maybe_unused]] const auto written = ::write(journal_fd_, out.data(), out.size());
  }
  static std::string hex(const Hash& hash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto byte : hash) {
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 15]);
    }
    return out;
  }

  void setup() {
    chain_ = std::make_unique<kestrove::test::TestChain>(seed_ | 1);
    root_ = chain_->new_node();
    chain_->add_folder_node(chain_->owner_device(), root_, "gedeeld");
    harness_.serve(*chain_);
    if (!harness_.server().set_root_folder(unit(), true)) return fail("the unit is not on the server");
    const Account& owner = harness_.adopt(chain_->owner());
    for (int i = 0; i < options_.devices; ++i) {
      Dev dev;
      dev.label = std::string(1, static_cast<char>('A' + i));
      dev.device = i == 0 ? &harness_.add_chain_device(owner, chain_->owner_device()) : &harness_.add_device(owner);
      auto engine = harness_.open(*dev.device);
      if (!engine) return fail("device " + dev.label + " did not open: " + engine.error().message());
      dev.engine = *engine;
      devs_.push_back(std::move(dev));
    }
    if (options_.extension) open_extensions();
    for (std::size_t d = 0; d < devs_.size(); ++d) pull(d);
  }

  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // --- The device's view ---

  // The live items the device shows (stored and pending), depth first, with their paths; none of those it
  // deleted itself, nor anything below them.
  std::vector<Seen> view(std::size_t d) {
    std::vector<Seen> out;
    tops_.clear();
    hidden_.clear();
    walk(d, root(), "", 0, out);
    return out;
  }
  void walk(std::size_t d, const model::ItemId& parent, const std::string& path, int depth, std::vector<Seen>& out) {
    if (depth > 32) return;
    auto children = children_with_pending(*devs_[d].engine, parent);
    if (!children) return note("  " + devs_[d].label + " cannot list children: " + children.error().message());
    std::vector<Seen> here;
    for (auto& item : *children) {
      if (item.trashed) continue;
      if (devs_[d].deleted.contains(item.id)) {
        if (!item.mount) hide(d, Seen{item, path + "/" + item.name}, depth);
        continue;
      }
      // Where another device's change kept the item here (the move's delete at its source lost), it stays in the
      // device's tree: no target, but a delete of a folder above it takes it along.
      if (devs_[d].moved_away.contains({item.id.folder_id, item.id.node_id})) {
        if (!item.mount) hide(d, Seen{item, path + "/" + item.name}, depth);
        continue;
      }
      here.push_back(Seen{item, path + "/" + item.name});
    }
    std::ranges::sort(here, {}, &Seen::path);
    for (auto& seen : here) {
      if (seen.item.mount) {
        walk_mount(d, seen, depth, out);
        continue;
      }
      out.push_back(seen);
      if (seen.item.is_folder) walk(d, seen.item.id, seen.path, depth + 1, out);
    }
  }
  // An item the device deleted is no target, but its delete may not have happened (the server's side won, say a
  // folder that got a new item meanwhile): then the item and what lies below it stay in the device's tree, and a
  // delete of a folder above them takes them along.
  void hide(std::size_t d, const Seen& seen, int depth) {
    hidden_.push_back(seen);
    if (!seen.item.is_folder || depth > 32) return;
    auto children = children_with_pending(*devs_[d].engine, seen.item.id);
    if (!children) return;
    for (auto& item : *children) {
      if (!item.trashed && !item.mount) hide(d, Seen{item, seen.path + "/" + item.name}, depth + 1);
    }
  }
  // A mount point shows its unit's tree in its place: the unit's root (a "top", a parent for new items and a
  // destination of moves, never a target itself) and everything below it. The mount point is no target either.
  void walk_mount(std::size_t d, const Seen& mount_point, int depth, std::vector<Seen>& out) {
    const core::Id16 mounted = *mount_point.item.mount;
    auto top = devs_[d].engine->with_read([&](store::Connection& c) { return root_node_of(c, mounted); });
    if (!top || !*top) return;
    Seen seen = mount_point;
    seen.item.id = model::ItemId{mounted, **top};
    seen.item.mount.reset();
    tops_.push_back(seen);
    walk(d, seen.item.id, seen.path, depth + 1, out);
  }
  std::vector<Seen> only(std::vector<Seen> items, bool folders) {
    std::erase_if(items, [&](const Seen& s) { return s.item.is_folder != folders; });
    return items;
  }

  // --- Operations ---

  std::string new_name(std::size_t d, bool folder) {
    const auto n = ++devs_[d].names;
    return (folder ? "map-" : "f-") + devs_[d].label + std::to_string(n) + (folder ? "" : ".txt");
  }
  // A fresh unique content in a source file of the device; registered with its hash.
  std::optional<std::filesystem::path> new_content(std::size_t d, std::string& tag) {
    tag = "w" + std::to_string(next_tag_++) + devs_[d].label;
    std::string bytes = "inhoud " + tag + "\n";
    const std::size_t extra = chance(0.1) ? pick(300'000) : pick(3'000);
    bytes.reserve(bytes.size() + extra);
    for (std::size_t i = 0; i < extra; ++i) bytes.push_back(static_cast<char>('a' + pick(26)));
    const auto dir = devs_[d].device->home->path() / "bron";
    std::filesystem::create_directories(dir);
    const auto path = dir / tag;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto measured = content_hash_of_file(*devs_[d].engine, path);
    if (!measured) {
      fail("content of " + tag + " not measured: " + measured.error().message());
      return std::nullopt;
    }
    pending_write_ = Write{tag, std::move(bytes), d, {}, false};
    pending_hash_ = measured->content_hash;
    return path;
  }
  // Announces the content about to go through the intake (with the content it builds on, if any).
  void announce_write(const std::optional<std::size_t>& base) {
    emit("W " + pending_write_.tag + " " + hex(pending_hash_) + " " + (base ? writes_[*base].tag : "-"));
  }
  void register_write(const core::Id16& item) {
    emit("w " + pending_write_.tag + " " + item.to_uuid_text());
    pending_write_.item = item;
    for (auto& write : writes_) {
      if (write.item == item && write.device == pending_write_.device) write.superseded = true;
    }
    by_hash_[pending_hash_] = writes_.size();
    writes_.push_back(std::move(pending_write_));
  }
  // The item and every id the device's pushes recreated or merged into it (the device's lasting remaps, followed
  // back): a later write of the device on the item replaces its earlier writes on those ids, as on the item itself.
  std::set<core::Id16> predecessors(std::size_t d, const core::Id16& item) {
    std::set<core::Id16> out{item};
    const auto remaps = lasting_remaps(d);
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [old_id, new_id] : remaps) {
        if (out.contains(new_id) && out.insert(old_id).second) grew = true;
      }
    }
    return out;
  }
  // The device's lasting remaps over every unit it knows: old id -> the node its push recreated or merged it as.
  store::tables::RemapMap lasting_remaps(std::size_t d) {
    store::tables::RemapMap remaps;
    for (const auto& each : units_of(d)) {
      auto rows = devs_[d].engine->with_read(
          [&](store::Connection& c) { return store::tables::persisted_remap(c, each); });
      if (rows) remaps.insert(rows->begin(), rows->end());
    }
    return remaps;
  }
  // Every node the device's own pushes recreated an item as: its lasting remaps, and the node an edit of its
  // landed on where the item was gone (the outbox row's effective node; such an edit may leave no lasting remap).
  store::tables::RemapMap recreations(std::size_t d) {
    auto out = lasting_remaps(d);
    for (const auto& write : writes_) {
      if (write.device != d) continue;
      for (const auto& each : units_of(d)) {
        auto rows = devs_[d].engine->with_read(
            [&](store::Connection& c) { return outbox::outbox_referencing(c, each, write.item); });
        if (!rows) continue;
        for (const auto& row : *rows) {
          if (row.kind != outbox::OpKind::Modify || row.state != outbox::OpState::Done) continue;
          if (row.node_id != write.item || !row.effective_node_id || *row.effective_node_id == write.item) continue;
          // Landed as the item itself, not as a conflict copy beside it (those stay other items).
          const auto outcome = nlohmann::json::parse(row.outcome_json.value_or(""), nullptr, false);
          if (!outcome.is_object() || outcome.value("kind", "") != "done") continue;
          out.emplace(write.item, *row.effective_node_id);
        }
      }
    }
    return out;
  }
  void supersede(const Hash& hash) {
    if (auto w = write_of(hash)) writes_[*w].superseded = true;
  }
  std::optional<std::size_t> write_of(const Hash& hash) const {
    const auto it = by_hash_.find(hash);
    return it == by_hash_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  }
  void touched(std::size_t d, const core::Id16& item) {
    emit("T " + item.to_uuid_text());
    touched_by_[item].insert(d);
  }
  // The device puts an item into `folder` (a new file or folder, or one renamed into it): a move of the folder
  // by another device that did not see it cannot delete the folder at its source.
  void filled(std::size_t d, const core::Id16& folder) {
    emit("I " + folder.to_uuid_text());
    filled_by_[folder].insert(d);
  }
  core::Id16 node_of_op(std::size_t d, std::int64_t op_id) {
    auto row = devs_[d].engine->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); });
    return row && *row ? (*row)->node_id : core::Id16{};
  }
  // Everything the device holds of the item and below it: what a delete of it takes away. That is what it sees,
  // and what its view hides because it deleted it before (a delete the server's side refused leaves it in the
  // device's tree, below the item), each where the device's renames still on their way put it (the view shows
  // it at its old place). Announced before the intake call and taken as done: a delete that did not happen only
  // makes the checks weaker.
  void mark_deleted(std::size_t d, const std::vector<Seen>& seen, const Seen& target) {
    std::vector<Seen> all = seen;
    all.insert(all.end(), hidden_.begin(), hidden_.end());
    // By unit and node: a split or a fast move keeps the node id in the new unit, so one id may stand in two
    // units at once, each copy in a folder of its own unit.
    std::map<model::ItemId, model::ItemId> parent_of;
    for (const auto& s : all) {
      if (s.item.parent) parent_of[s.item.id] = *s.item.parent;
    }
    auto rows = devs_[d].engine->with_read(
        [&](store::Connection& c) { return outbox::pending_outbox(c, target.item.id.folder_id); });
    for (const auto& row : rows.value_or(outbox::OutboxRows{})) {
      const bool open = row.state == outbox::OpState::Queued || row.state == outbox::OpState::Uploading ||
                        row.state == outbox::OpState::Committing;
      if (row.kind == outbox::OpKind::Rename && open && row.parent_id)
        parent_of[model::ItemId{row.folder_id, row.node_id}] = model::ItemId{row.folder_id, *row.parent_id};
    }
    const auto below = [&](const Seen& s) {
      model::ItemId at = s.item.id;
      for (int step = 0; step < 64; ++step) {
        if (at == target.item.id) return true;
        const auto up = parent_of.find(at);
        if (up == parent_of.end()) return false;
        at = up->second;
      }
      return false;
    };
    for (const auto& s : all) {
      if (!below(s)) continue;
      emit("D " + s.item.id.node_id.to_uuid_text() + " " + hex(s.item.content_hash) + " " +
           s.item.id.folder_id.to_uuid_text());
      deleted_seen(d, s.item.id, s.item.content_hash);
      for (const auto& hash : own_queued(d, s.item.id)) {
        emit("D " + s.item.id.node_id.to_uuid_text() + " " + hex(hash) + " " + s.item.id.folder_id.to_uuid_text());
        deleted_seen(d, s.item.id, hash);
      }
    }
  }
  // The device's own contents the outbox puts on the item. A delete of the item takes them along, and a later
  // write on it replaces them: after a push that made a conflict copy, the device's later edits of the item go
  // onto the copy, while its tree may still show the copy's first content (a pull cut short), so the device
  // deletes or overwrites them though it does not see them.
  std::vector<Hash> own_queued(std::size_t d, const model::ItemId& item) {
    std::vector<Hash> out;
    auto rows = devs_[d].engine->with_read(
        [&](store::Connection& c) { return outbox::outbox_referencing(c, item.folder_id, item.node_id); });
    if (!rows) return out;
    for (const auto& row : *rows) {
      if (row.kind != outbox::OpKind::Modify || !row.content_hash) continue;
      if (row.node_id != item.node_id && row.effective_node_id != item.node_id) continue;
      const auto w = write_of(*row.content_hash);
      if (w && writes_[*w].device == d) out.push_back(*row.content_hash);
    }
    return out;
  }
  void deleted_seen(std::size_t d, const model::ItemId& item, const Hash& hash) {
    const core::Id16& node = item.node_id;
    devs_[d].deleted.insert(item);
    deleted_anywhere_.insert(node);
    touched_by_[node].insert(d);
    if (auto w = write_of(hash)) writes_[*w].superseded = true;
    for (auto& write : writes_) {
      if (write.item == node && write.device == d) write.superseded = true;
    }
    own_deletes_.push_back(OwnDelete{d, node, writes_.size()});
  }

  // --- The independent check's records (model_oracle.h) ---

  // In a crash child, each record is a journal line: "C tag hash" before an intake write, "c tag hash item" once it
  // was taken, "Z node hash ..." before a delete (taken as done). The parent records directly.
  void oracle_announce(const std::string& tag) { emit("C " + tag + " " + hex(pending_hash_)); }
  void oracle_wrote(std::size_t d, const std::string& tag, const core::Id16& item) {
    if (journal_fd_ >= 0)
      emit("c " + tag + " " + hex(pending_hash_) + " " + item.to_uuid_text());
    else
      oracle_.wrote(d, tag, pending_hash_, item);
  }
  void oracle_removing(const std::vector<std::pair<core::Id16, Hash>>& shown) {
    std::string line = "Z";
    for (const auto& [node, hash] : shown) line += " " + node.to_uuid_text() + " " + hex(hash);
    emit(line);
  }
  // What the device shows at and below `target`: each item with its content.
  static std::vector<std::pair<core::Id16, Hash>> shown_under(const std::vector<Seen>& seen, const Seen& target) {
    std::vector<std::pair<core::Id16, Hash>> out;
    for (const auto& s : seen) {
      if (s.path == target.path || s.path.starts_with(target.path + "/"))
        out.emplace_back(s.item.id.node_id, s.item.content_hash);
    }
    return out;
  }
  // The child's records, in journal order. A write announced and never confirmed counts where the restarted
  // device's outbox holds its content (the child died between the intake's commit and its journal line).
  void oracle_reconcile(std::size_t d, const std::vector<std::string>& lines) {
    std::optional<std::pair<std::string, Hash>> open;
    for (const auto& line : lines) {
      if (line.size() < 2) continue;
      std::istringstream fields(line.substr(2));
      if (line[0] == 'C') {
        std::string tag, hash;
        fields >> tag >> hash;
        open = std::pair{tag, unhex(hash)};
      } else if (line[0] == 'c') {
        std::string tag, hash, item;
        fields >> tag >> hash >> item;
        if (auto id = core::Id16::parse_uuid_text(item)) oracle_.wrote(d, tag, unhex(hash), *id);
        open.reset();
      } else if (line[0] == 'Z') {
        std::vector<std::pair<core::Id16, Hash>> shown;
        for (std::string node, hash; fields >> node >> hash;) {
          if (auto id = core::Id16::parse_uuid_text(node)) shown.emplace_back(*id, unhex(hash));
        }
        oracle_.removed(d, shown);
      }
    }
    if (!open) return;
    auto rows = devs_[d].engine->with_read(
        [&](store::Connection& c) { return outbox::pending_outbox(c, std::nullopt); });
    for (const auto& row : rows.value_or(outbox::OutboxRows{})) {
      if (row.content_hash && *row.content_hash == open->second) {
        oracle_.wrote(d, open->first, open->second, row.node_id);
        return;
      }
    }
  }

  // Where the devices hold each content after the quiet passes, for the independent check.
  ContentOracle::Holdings oracle_holdings() {
    ContentOracle::Holdings held;
    for (std::size_t d = 0; d < devs_.size(); ++d) {
      held.devices.push_back(devs_[d].label);
      std::set<Hash> live;
      for (const auto& each : units_of(d)) {
        auto rows = devs_[d].engine->with_read(
            [&](store::Connection& c) { return store::tables::live_nodes_in_folder(c, each); });
        for (const auto& row : rows.value_or(std::vector<store::tables::NodeRow>{})) {
          if (row.kind == 1) live.insert(row.content_hash);
        }
        auto trashed = devs_[d].engine->with_read(
            [&](store::Connection& c) { return store::tables::trashed_nodes_in_folder(c, each); });
        for (const auto& row : trashed.value_or(std::vector<store::tables::NodeRow>{})) {
          if (row.kind == 1) held.trashed.insert(row.content_hash);
        }
      }
      held.live.push_back(std::move(live));
    }
    held.in_history = [this](const Hash& hash) { return oracle_history(hash); };
    return held;
  }
  // Every version the first device's store lists, by the content its metadata names (read once, when first asked).
  struct Listed {
    core::Id16 unit;
    core::Id16 node;
    std::uint64_t seq = 0;
  };
  std::string oracle_history(const Hash& hash) {
    if (!history_) {
      history_.emplace();
      std::set<core::Id16> asked;
      for (const auto& each : units_of(0)) {
        std::set<core::Id16> nodes;
        auto rows = devs_[0].engine->with_read(
            [&](store::Connection& c) { return store::tables::nodes_in_folder(c, each); });
        for (const auto& row : rows.value_or(std::vector<store::tables::NodeRow>{})) nodes.insert(row.node_id);
        for (const auto& node : nodes) {
          auto versions = devs_[0].engine->with_read(
              [&](store::Connection& c) { return store::tables::versions_of(c, each, node); });
          for (const auto& version : versions.value_or(std::vector<store::tables::VersionRow>{})) {
            ++history_versions_;
            if (version.purged) continue;
            auto target = fetch::read_target(*devs_[0].engine, each, node, version.seq);
            if (!target) continue;
            auto opened = fetch::open_target(*devs_[0].engine, *target);
            if (!opened) continue;
            (*history_)[opened->meta.content_hash].push_back(Listed{each, node, version.seq});
          }
        }
      }
    }
    const auto it = history_->find(hash);
    const std::string looked =
        "looked at " + std::to_string(history_versions_) + " versions listed on " + devs_[0].label;
    if (it == history_->end()) return looked + ", none names it";
    std::string why;
    for (const auto& listed : it->second) {
      const auto dir = devs_[0].device->home->path() / "uit";
      std::filesystem::create_directories(dir);
      const auto path = dir / "versie";
      core::CancelFlag never;
      auto fetched = fetch_content_with(*devs_[0].engine, listed.unit, listed.node, listed.seq, path, never);
      std::optional<Hash> got;
      if (fetched) {
        if (auto measured = content_hash_of_file(*devs_[0].engine, path)) got = measured->content_hash;
      }
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      if (got && *got == hash) return {};
      why += " version " + std::to_string(listed.seq) + " of " + listed.node.to_uuid_text() +
             (fetched ? " gave other bytes" : " did not come back: " + fetched.error().message()) + ";";
    }
    return looked + ";" + why;
  }

  void random_step() {
    const std::size_t d = pick(devs_.size());
    if (options_.crashes && chance(0.15)) return crash_step(d);
    step_on(d);
  }
  void step_on(std::size_t d) {
    auto& dev = devs_[d];
    const auto roll = pick(100);
    ++operations_;
    if (roll < 15) return pass(d);
    if (roll < 19) return pull(d);
    if (roll < 23) return push(d);
    if (options_.units && chance(0.15)) return unit_step(d);
    Engine& engine = intake_engine(d);
    const auto seen = view(d);
    auto folders = only(seen, true);
    folders.insert(folders.end(), tops_.begin(), tops_.end());
    const auto files = only(seen, false);
    // A parent: the root or one of the folders the device sees.
    auto parent_of = [&](std::string& path) {
      if (folders.empty() || chance(0.4)) {
        path = "";
        return root();
      }
      const auto& f = folders[pick(folders.size())];
      path = f.path;
      return f.item.id;
    };
    if (roll < 43 || files.empty()) {
      std::string path;
      const auto parent = parent_of(path);
      const auto name = new_name(d, false);
      std::string tag;
      const auto source = new_content(d, tag);
      if (!source) return;
      announce_write(std::nullopt);
      oracle_announce(tag);
      filled(d, parent.node_id);
      auto op = create_file(engine, parent, name, *source);
      note(dev.label + " create " + path + "/" + name + " " + tag + (op ? "" : " refused: " + op.error().message()));
      if (!op) return;
      const auto node = node_of_op(d, *op);
      oracle_wrote(d, tag, node);
      register_write(node);
      return;
    }
    if (roll < 51) {
      std::string path;
      const auto parent = parent_of(path);
      const auto name = new_name(d, true);
      emit("F " + name);
      filled(d, parent.node_id);
      auto op = create_folder(engine, parent, name);
      note(dev.label + " mkdir " + path + "/" + name + (op ? "" : " refused: " + op.error().message()));
      if (op) {
        const auto node = node_of_op(d, *op);
        emit("f " + name + " " + node.to_uuid_text());
        created_folders_.insert(node);
      }
      return;
    }
    if (roll < 71) {
      const auto& target = files[pick(files.size())];
      std::string tag;
      const auto source = new_content(d, tag);
      if (!source) return;
      const auto base = write_of(target.item.content_hash);
      const auto queued = own_queued(d, target.item.id);
      for (const auto& hash : queued) emit("U " + hex(hash));
      announce_write(base);
      oracle_announce(tag);
      touched(d, target.item.id.node_id);
      auto op = modify_file(engine, target.item.id, target.item.version, *source);
      note(dev.label + " modify " + target.path + " " + tag + " on " + (base ? writes_[*base].tag : std::string("?")) +
           (op ? "" : " refused: " + op.error().message()));
      if (!op) return;
      oracle_wrote(d, tag, target.item.id.node_id);
      if (base) writes_[*base].superseded = true;
      for (const auto& hash : queued) supersede(hash);
      register_write(target.item.id.node_id);
      return;
    }
    if (roll < 85) {
      if (seen.empty()) return;
      const auto& target = seen[pick(seen.size())];
      std::string path;
      const auto parent = roll < 78 ? target.item.parent.value_or(root()) : parent_of(path);
      if (roll < 78) path = target.path.substr(0, target.path.rfind('/'));
      const auto name = new_name(d, target.item.is_folder);
      touched(d, target.item.id.node_id);
      if (roll >= 78) filled(d, parent.node_id);
      auto op = rename(engine, target.item.id, target.item.version, parent, name);
      note(dev.label + " rename " + target.path + " -> " + path + "/" + name +
           (op ? "" : " refused: " + op.error().message()));
      return;
    }
    if (roll < 93) {
      if (seen.empty()) return;
      const auto& target = seen[pick(seen.size())];
      std::string what;
      if (journal_fd_ >= 0) mark_deleted(d, seen, target);
      const auto shown = shown_under(seen, target);
      if (journal_fd_ >= 0) oracle_removing(shown);
      bool done = false;
      if (target.item.is_folder) {
        auto ops = delete_tree(engine, target.item.id, target.item.version);
        what = ops ? "" : " refused: " + ops.error().message();
        done = ops.has_value();
      } else {
        auto op = delete_item(engine, target.item.id, target.item.version);
        what = op ? "" : " refused: " + op.error().message();
        done = op.has_value();
      }
      if (done && journal_fd_ < 0) mark_deleted(d, seen, target);
      if (done && journal_fd_ < 0) oracle_.removed(d, shown);
      note(dev.label + " delete " + target.path + what);
      return;
    }
    if (roll < 96) {
      // Reading a file back: the bytes are the content last written, or the fetch fails; never other bytes.
      if (files.empty()) return;
      const auto& target = files[pick(files.size())];
      const auto w = write_of(target.item.content_hash);
      if (target.item.pending || !w) return;
      note(dev.label + " read " + target.path + " (" + writes_[*w].tag + ")");
      const auto dir = dev.device->home->path() / "uit";
      std::filesystem::create_directories(dir);
      const auto path = dir / "gelezen";
      core::CancelFlag never;
      auto fetched =
          fetch_content_with(engine, target.item.id.folder_id, target.item.id.node_id, std::nullopt, path, never);
      if (!fetched) return note("  read failed: " + fetched.error().message());
      std::ifstream in(path, std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      in.close();
      std::filesystem::remove(path);
      if (bytes != writes_[*w].bytes)
        fail(dev.label + " read other bytes than " + writes_[*w].tag + " at " + target.path);
      return;
    }
    auto trashed = trash(engine, unit());
    if (!trashed || trashed->empty()) return note(dev.label + " restore: nothing in the trash");
    std::ranges::sort(*trashed, {}, &Item::name);
    const auto& target = (*trashed)[pick(trashed->size())];
    emit("R " + target.id.node_id.to_uuid_text() + " " + target.id.folder_id.to_uuid_text());
    auto op = restore(engine, target.id);
    note(dev.label + " restore " + target.name + (op ? "" : " refused: " + op.error().message()));
    if (op) {
      touched_by_[target.id.node_id].insert(d);
      restored_.insert(target.id.node_id);
      dev.deleted.erase(target.id);
    }
  }

  // --- Several units ---

  // Shares a folder of the root unit, or moves an item into another unit (or back).
  void unit_step(std::size_t d) {
    const auto seen = view(d);
    std::vector<Seen> destinations = tops_;
    if (chance(0.35) || destinations.empty()) return share(d, seen);
    move_to_unit(d, seen);
  }
  // The items at and below `target` as the device sees them.
  static std::vector<core::Id16> subtree(const std::vector<Seen>& seen, const Seen& target) {
    std::vector<core::Id16> out;
    for (const auto& s : seen) {
      if (s.path == target.path || s.path.starts_with(target.path + "/")) out.push_back(s.item.id.node_id);
    }
    return out;
  }
  // Whether a mount point lies at or below `target`: such an item is neither shared nor moved here.
  bool holds_mount(const Seen& target) const {
    return std::ranges::any_of(
        tops_, [&](const Seen& top) { return top.path == target.path || top.path.starts_with(target.path + "/"); });
  }
  // Records that the device shares (`shared`) or moves an item with `ids` below it: they count as touched by the
  // device, and a content among them may end in two places when another device changed one of them meanwhile. In
  // a crash child announced before the call and taken as done (which only weakens the checks).
  void relocating(std::size_t d, bool shared, const std::vector<core::Id16>& ids, const core::Id16& from) {
    std::string line = std::string(shared ? "S " : "M ") + from.to_uuid_text();
    for (const auto& id : ids) line += " " + id.to_uuid_text();
    emit(line);
    relocated(d, shared, ids, from);
  }
  void relocated(std::size_t d, bool shared, const std::vector<core::Id16>& ids, const core::Id16& from) {
    if (ids.empty()) return;
    if (!shared) {
      for (const auto& id : ids) devs_[d].moved_away.insert({from, id});
    }
    if (shared) shared_folders_.insert(ids.front());
    for (const auto& id : ids) touched_by_[id].insert(d);
    relocations_.push_back({d, std::set<core::Id16>(ids.begin(), ids.end())});
  }

  void share(std::size_t d, const std::vector<Seen>& seen) {
    auto& dev = devs_[d];
    std::vector<Seen> candidates;
    for (const auto& s : seen) {
      if (s.item.is_folder && s.item.id.folder_id == unit() && !holds_mount(s)) candidates.push_back(s);
    }
    if (candidates.empty()) return note(dev.label + " share: no folder to share");
    const auto& target = candidates[pick(candidates.size())];
    const auto ids = subtree(seen, target);
    if (journal_fd_ >= 0) relocating(d, true, ids, unit());
    auto made = make_shareable(*dev.engine, target.item.id);
    note(dev.label + " share " + target.path + (made ? "" : " refused: " + made.error().message()));
    if (made && journal_fd_ < 0) relocating(d, true, ids, unit());
  }

  void move_to_unit(std::size_t d, const std::vector<Seen>& seen) {
    auto& dev = devs_[d];
    std::vector<Seen> candidates;
    for (const auto& s : seen) {
      if (!holds_mount(s)) candidates.push_back(s);
    }
    if (candidates.empty()) return note(dev.label + " move: nothing to move");
    const auto& target = candidates[pick(candidates.size())];
    // A folder of another unit: a unit's top, the root, or a folder below either.
    std::vector<Seen> destinations;
    for (const auto& s : tops_) {
      if (s.item.id.folder_id != target.item.id.folder_id) destinations.push_back(s);
    }
    for (const auto& s : seen) {
      if (s.item.is_folder && s.item.id.folder_id != target.item.id.folder_id) destinations.push_back(s);
    }
    const bool to_root = target.item.id.folder_id != unit() && (destinations.empty() || chance(0.3));
    const std::string where = to_root                ? std::string("/")
                              : destinations.empty() ? std::string()
                                                     : destinations[pick(destinations.size())].path;
    if (!to_root && destinations.empty()) return note(dev.label + " move: no other unit for " + target.path);
    model::ItemId parent = root();
    for (const auto& s : destinations) {
      if (!to_root && s.path == where) {
        parent = s.item.id;
        break;
      }
    }
    const auto ids = subtree(seen, target);
    if (journal_fd_ >= 0) relocating(d, false, ids, target.item.id.folder_id);
    Engine& engine = *dev.engine;
    const ContentFetch fetch = engine_content_fetch(engine);
    core::CancelFlag never;
    auto moved = move_across(engine, target.item.id, parent, std::nullopt, never, fetch);
    note(dev.label + " move " + target.path + " into " + where + (moved ? "" : " refused: " + moved.error().message()));
    // The announced move ended: moved, or refused (the items stay where they were).
    emit(std::string("E ") + (moved ? "1" : "0"));
    if (moved && journal_fd_ < 0) relocating(d, false, ids, target.item.id.folder_id);
    // A crash child announced the move before the call: after a refusal it sees the items again, as the parent
    // does once it reads the journal, so that a later delete of a folder above them takes them along.
    if (!moved && journal_fd_ >= 0) unmove(d, target.item.id.folder_id, ids);
  }

  // --- Crashes ---

  // The device's program runs a few operations and a pass in a child process, killed with SIGKILL at the Nth
  // request it sends, after a random time, or not at all. The parent then opens the device's database and
  // profile again (a restart) and learns from the child's journal what it did.
  void crash_step(std::size_t d) {
    auto& dev = devs_[d];
    const auto steps = 1 + pick(5);
    const auto how = pick(3);
    const auto at_request = 1 + pick(40);
    const auto after_us = pick(40'000);
    const auto child_seed = rng_();
    std::optional<KillPoint> phase;
    if (options_.phase_kills) {
      phase = pick_kill_point([&](std::uint64_t n) { return pick(n); });
      if (options_.kill_phase) phase->phase = *options_.kill_phase;
    }
    std::optional<PointKill> point;
    if (options_.point_kills) point = pick_point_kill([&](std::uint64_t n) { return pick(n); }, options_.kill_point);
    note(dev.label + " crash run: " + std::to_string(steps) + " steps, killed " +
         (point      ? "at point " + point->describe()
          : phase    ? "at phase " + phase->describe()
          : how == 0 ? "at request " + std::to_string(at_request)
          : how == 1 ? "after " + std::to_string(after_us) + " us"
                     : std::string("never")));
    const auto journal = dev.device->home->path() / "journaal";
    std::filesystem::remove(journal);
    dev.engine.reset();
    dev.ext.reset();
    std::optional<ServerKill> server_kill;
    if (phase) {
      server_kill.emplace(harness_.server(), *phase);
      server_kill->arm();
      child_kill_ = phase;
    }
    std::optional<ServerPointKill> server_point;
    if (point) {
      server_point.emplace(harness_.server(), *point);
      server_point->arm();
      child_point_ = std::make_shared<PointCounter>(*point);
    }
    auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto child = std::make_shared<std::atomic<pid_t>>(0);
    if (how == 0 && !phase && !point) {
      harness_.server().on_request([count, child, at_request](const testserver::RecordedRequest&) {
        if (++*count == at_request && *child > 0) ::kill(*child, SIGKILL);
      });
    }
    const pid_t pid = ::fork();
    if (pid == 0) run_child(d, steps, child_seed, journal);
    *child = pid;
    child_kill_.reset();
    child_point_.reset();
    if (server_kill && pid > 0) server_kill->set_child(pid);
    if (server_point && pid > 0) server_point->set_child(pid);
    if (pid < 0) {
      harness_.server().on_request({});
      return fail("fork failed");
    }
    if (how == 1 && !phase && !point) {
      std::this_thread::sleep_for(std::chrono::microseconds(after_us));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        fail("the child of " + dev.label + " hung");
        break;
      }
      if (server_kill) server_kill->poll();
      std::this_thread::sleep_for(std::chrono::microseconds(server_kill ? 100 : 1000));
    }
    harness_.server().on_request({});
    server_kill.reset();
    server_point.reset();
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (killed && phase) ++kills_by_phase_[phase->phase];
    if (killed && point) ++kills_by_point_[std::string(point->name())];
    if (killed)
      ++crashes_;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail("the child of " + dev.label + " ended badly");
    note("  " + dev.label + (killed ? " killed" : " finished") + "; restarting");
    // The restart comes a day later: the child's leases have lapsed, its stale copies are old enough to clean.
    harness_.clock()->advance(25LL * 60 * 60 * 1000);
    auto engine = harness_.open(*dev.device);
    if (!engine) return fail(dev.label + " did not open again: " + engine.error().message());
    dev.engine = *engine;
    if (dev.extension && !open_extension(d)) return;
    reconcile(d, journal);
    next_tag_ += 1000;
    dev.names += 1000;
  }

  [[noreturn]] void run_child(std::size_t d, std::uint64_t steps, std::uint64_t seed,
                              const std::filesystem::path& journal) {
    journal_fd_ = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (journal_fd_ < 0) ::_exit(3);
    rng_.seed(seed);
    // The other engines belong to the parent: never used nor closed here (the child ends with _exit).
    auto engine = child_kill_    ? harness_.open(*devs_[d].device,
                                                 child_open_options(*child_kill_, "app-1", child_kill_count_))
                  : child_point_ ? harness_.open(*devs_[d].device, point_open_options("app-1", child_point_))
                                 : harness_.open(*devs_[d].device);
    if (!engine) {
      emit("X the child's engine did not open: " + engine.error().message());
      ::_exit(4);
    }
    if (child_point_) arm_store_point(**engine, child_point_);
    devs_[d].engine = *engine;
    if (devs_[d].extension && !open_extension(d)) ::_exit(4);
    for (std::uint64_t i = 0; i < steps; ++i) step_on(d);
    pass(d);
    ::_exit(0);
  }

  // Replays the child's journal into the model. An announced write counts when the child saw it queued, or
  // when the outbox holds its content now; an announced folder likewise by its name; announced deletes,
  // renames, restores and shares count as done (which only weakens the checks). An announced move across units
  // counts as done unless the child saw it refused, or was killed during it and the database records no such
  // move: the device hides what it moved away from its view, so a move taken as done that never happened would
  // hide items a later delete of a folder above them takes along, and the run would miss that delete.
  void reconcile(std::size_t d, const std::filesystem::path& journal) {
    std::vector<std::string> lines;
    {
      std::ifstream in(journal);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    oracle_reconcile(d, lines);
    std::map<std::string, core::Id16> queued;  // tag or folder name -> node, as the child saw it
    for (const auto& line : lines) {
      std::istringstream fields(line.size() > 2 ? line.substr(2) : "");
      std::string name, node;
      fields >> name >> node;
      if ((line.starts_with("w ") || line.starts_with("f ")) && core::Id16::parse_uuid_text(node)) {
        queued[name] = *core::Id16::parse_uuid_text(node);
      }
    }
    auto rows = devs_[d].engine->with_read(
        [&](store::Connection& c) { return outbox::pending_outbox(c, std::nullopt); });
    if (!rows) return fail("outbox unreadable after the restart: " + rows.error().message());
    auto in_outbox = [&](auto&& match) -> std::optional<core::Id16> {
      for (const auto& row : *rows) {
        if (match(row)) return row.node_id;
      }
      return std::nullopt;
    };
    // A move announced and not yet ended: the child was killed during it.
    std::optional<std::pair<core::Id16, std::vector<core::Id16>>> open_move;
    for (const auto& line : lines) {
      if (line.size() < 2) continue;
      const std::string rest = line.substr(2);
      std::istringstream fields(rest);
      std::string a, b, c;
      fields >> a >> b >> c;
      switch (line[0]) {
        case 'N':
          log_.push_back("#" + std::to_string(log_.size()) + "  | " + rest);
          break;
        case 'X':
          failures_.push_back("in the child: " + rest);
          break;
        case 'T':
          if (auto id = core::Id16::parse_uuid_text(a)) touched_by_[*id].insert(d);
          break;
        case 'I':
          if (auto id = core::Id16::parse_uuid_text(a)) filled_by_[*id].insert(d);
          break;
        case 'R':
          if (auto id = core::Id16::parse_uuid_text(a)) {
            touched_by_[*id].insert(d);
            restored_.insert(*id);
            if (auto of = core::Id16::parse_uuid_text(b)) devs_[d].deleted.erase(model::ItemId{*of, *id});
          }
          break;
        case 'D':
          if (auto id = core::Id16::parse_uuid_text(a), of = core::Id16::parse_uuid_text(c); id && of)
            deleted_seen(d, model::ItemId{*of, *id}, unhex(b));
          break;
        case 'U':
          supersede(unhex(a));
          break;
        case 'S':
        case 'M': {
          std::vector<core::Id16> ids;
          std::istringstream all(rest);
          std::string from_text;
          all >> from_text;
          const auto from = core::Id16::parse_uuid_text(from_text);
          for (std::string text; all >> text;) {
            if (auto id = core::Id16::parse_uuid_text(text)) ids.push_back(*id);
          }
          if (from) relocated(d, line[0] == 'S', ids, *from);
          if (from && line[0] == 'M' && !ids.empty()) open_move = std::pair{*from, ids};
          break;
        }
        case 'E':
          // A refused move left the items where they were: the device still sees them (and takes them along
          // when it deletes a folder above them). They stay touched, which only weakens the checks.
          if (open_move && a == "0") unmove(d, open_move->first, open_move->second);
          open_move.reset();
          break;
        case 'F': {
          auto node = queued.contains(a) ? std::optional<core::Id16>(queued.at(a)) : in_outbox([&](const auto& row) {
            return row.kind == outbox::OpKind::CreateFolder && row.name &&
                   std::string(row.name->begin(), row.name->end()) == a;
          });
          if (node) created_folders_.insert(*node);
          break;
        }
        case 'W': {
          const Hash hash = unhex(b);
          auto node = queued.contains(a)
                          ? std::optional<core::Id16>(queued.at(a))
                          : in_outbox([&](const auto& row) { return row.content_hash && *row.content_hash == hash; });
          if (!node) break;
          const auto source = devs_[d].device->home->path() / "bron" / a;
          std::ifstream in(source, std::ios::binary);
          std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
          if (c != "-") {
            for (auto& write : writes_) {
              if (write.tag == c) write.superseded = true;
            }
          }
          pending_write_ = Write{a, std::move(bytes), d, {}, false};
          pending_hash_ = hash;
          register_write(*node);
          break;
        }
        default:
          break;
      }
    }
    if (open_move && !move_recorded(d, open_move->first, open_move->second.front())) {
      unmove(d, open_move->first, open_move->second);
    }
  }
  // The device sees the items in `from` again: a move of them did not happen.
  void unmove(std::size_t d, const core::Id16& from, const std::vector<core::Id16>& ids) {
    for (const auto& id : ids) devs_[d].moved_away.erase({from, id});
  }
  // Whether the device's database records a move of the item out of `from` (a move writes its records in one
  // transaction: a child killed during it either wrote them all or none).
  bool move_recorded(std::size_t d, const core::Id16& from, const core::Id16& item) {
    for (const auto& each : units_of(d)) {
      if (each == from) continue;
      auto latest = devs_[d].engine->with_read(
          [&](store::Connection& c) { return store::tables::latest_move_of(c, model::ItemId{from, item}, each); });
      if (!latest || *latest) return true;
    }
    return false;
  }
  static Hash unhex(const std::string& text) {
    Hash out{};
    for (std::size_t i = 0; i < out.size() && 2 * i + 1 < text.size(); ++i) {
      out[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    }
    return out;
  }

  // --- Sync ---

  void pull(std::size_t d) {
    for (const auto& pulled : pull_all(*devs_[d].engine)) {
      if (!pulled) note("  " + devs_[d].label + " pull failed: " + pulled.error().message());
    }
  }
  // The units with operations in flight on the device.
  std::set<core::Id16> open_units(std::size_t d) {
    std::set<core::Id16> out;
    auto rows = devs_[d].engine->with_read(
        [&](store::Connection& c) { return outbox::pending_outbox(c, std::nullopt); });
    if (!rows) return out;
    for (const auto& row : *rows) {
      if (row.state == outbox::OpState::Queued || row.state == outbox::OpState::Uploading ||
          row.state == outbox::OpState::Committing) {
        out.insert(row.folder_id);
      }
    }
    return out;
  }
  void push(std::size_t d) {
    for (const auto& unit : open_units(d)) {
      auto report = push_with(*devs_[d].engine, unit, false);
      if (!report) {
        note("  " + devs_[d].label + " push failed: " + report.error().message());
        continue;
      }
      std::string line = "  " + devs_[d].label + " push:";
      for (const auto& outcome : report->outcomes) {
        line += " " + std::to_string(outcome.op_id) + "=" + outcome_label(outcome.result);
      }
      note(line);
    }
  }
  static std::string outcome_label(const model::OpResult& result) {
    return std::visit(
        [](const auto& value) -> std::string {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, model::OpResult::Done>)
            return "done";
          else if constexpr (std::is_same_v<T, model::OpResult::ConflictCopy>)
            return "copy";
          else if constexpr (std::is_same_v<T, model::OpResult::RemoteWins>)
            return "remote_wins";
          else if constexpr (std::is_same_v<T, model::OpResult::MergedInto>)
            return "merged";
          else if constexpr (std::is_same_v<T, model::OpResult::Deferred>)
            return "deferred";
          else
            return "failed";
        },
        result.value);
  }
  // One sync pass of the device, as the application runs it; with the extension, on either engine or on both.
  void pass(std::size_t d) {
    // Retry waits after failures are counted on the fake clock: a pass comes a minute after the last.
    harness_.clock()->advance(60 * 1000);
    const auto engines = pass_engines(d);
    note(devs_[d].label + " pass" +
         (engines.size() > 1          ? " (app and extension at once)"
          : engines[0].first == "app" ? ""
                                      : " (extension)"));
    for (const auto& run : run_passes(engines)) {
      const std::string who = devs_[d].label + (engines.size() > 1 ? " " + run.engine : "");
      const auto& report = *run.report;
      if (!report) note("  " + who + " pass failed: " + report.error().message());
      for (const auto& pushed : (report ? *report : run.done).pushes) {
        std::string line = "  " + who + " push:";
        for (const auto& outcome : pushed.outcomes) {
          line += " " + std::to_string(outcome.op_id) + "=" + outcome_label(outcome.result);
        }
        note(line);
      }
    }
  }

  // Whether a writer other than `writer` made a stored version of the node, in any unit the first device knows.
  bool written_by_other(const core::Id16& node, const core::Id16& writer) {
    for (const auto& each : units_of(0)) {
      auto versions = devs_[0].engine->with_read(
          [&](store::Connection& c) { return store::tables::versions_of(c, each, node); });
      if (!versions) continue;
      for (const auto& version : *versions) {
        if (version.author_writer != writer) return true;
      }
    }
    return false;
  }

  // The units the device knows (its root unit first).
  std::vector<core::Id16> units_of(std::size_t d) {
    std::vector<core::Id16> out{unit()};
    auto rows = devs_[d].engine->with_read([](store::Connection& c) { return store::tables::list_folders(c); });
    for (const auto& row : rows.value_or(std::vector<store::tables::FolderRow>{})) {
      if (row.folder_id != unit()) out.push_back(row.folder_id);
    }
    return out;
  }
  std::size_t open_split_count(std::size_t d) {
    auto rows = devs_[d].engine->with_read([](store::Connection& c) { return store::tables::open_splits(c); });
    return rows ? rows->size() : 0;
  }

  // --- The extension ---

  // The seed picks the devices that also run the extension's engine: one, or now and then each.
  void open_extensions() {
    const bool each = chance(0.3);
    const std::size_t one = pick(devs_.size());
    for (std::size_t d = 0; d < devs_.size(); ++d) {
      if (!each && d != one) continue;
      devs_[d].extension = true;
      if (!open_extension(d)) return;
      note(devs_[d].label + " runs the extension's engine too");
    }
  }
  bool open_extension(std::size_t d) {
    auto engine = harness_.open(*devs_[d].device, extension_options(d));
    if (!engine) {
      fail(devs_[d].label + ": the extension's engine did not open: " + engine.error().message());
      return false;
    }
    devs_[d].ext = *engine;
    if (child_point_) arm_store_point(*devs_[d].ext, child_point_);
    return true;
  }
  Harness::OpenOptions extension_options(std::size_t) {
    if (child_kill_) return child_open_options(*child_kill_, std::string(kExtensionHolder), child_kill_count_);
    if (child_point_) return point_open_options(std::string(kExtensionHolder), child_point_);
    Harness::OpenOptions options;
    options.holder = std::string(kExtensionHolder);
    return options;
  }
  // The engine an intake operation goes through: the application's, or the extension's half the time.
  Engine& intake_engine(std::size_t d) {
    auto& dev = devs_[d];
    if (!dev.ext || !chance(0.5)) return *dev.engine;
    note("  " + dev.label + " through the extension:");
    return *dev.ext;
  }
  std::vector<std::pair<std::string, Engine*>> pass_engines(std::size_t d) {
    auto& dev = devs_[d];
    if (!dev.ext) return {{"app", dev.engine.get()}};
    const auto which = static_cast<PassEngines>(pick(3));
    if (which == PassEngines::App) return {{"app", dev.engine.get()}};
    if (which == PassEngines::Extension) return {{"extension", dev.ext.get()}};
    return {{"app", dev.engine.get()}, {"extension", dev.ext.get()}};
  }

  // Passes on every device until none has anything in flight, then one pull each.
  void quiet() {
    note("quiet");
    for (int round = 0; round < options_.quiet_rounds; ++round) {
      harness_.clock()->advance(15 * 60 * 1000);
      bool busy = false;
      for (std::size_t d = 0; d < devs_.size(); ++d) {
        // A block the server handed out wrong blocked the unit; the user lifts that once the server behaves.
        for (const auto& each : units_of(d)) {
          if (auto lifted = unblock(*devs_[d].engine, each, false); !lifted) {
            note("  " + devs_[d].label + " unblock failed: " + lifted.error().message());
          }
        }
        if (!open_units(d).empty() || open_split_count(d) > 0) busy = true;
        pass(d);
      }
      if (!busy) break;
    }
    for (std::size_t d = 0; d < devs_.size(); ++d) {
      if (!open_units(d).empty()) fail("device " + devs_[d].label + " still has operations in flight");
      auto open = devs_[d].engine->with_read([](store::Connection& c) { return store::tables::open_splits(c); });
      for (const auto& split : open.value_or(std::vector<SplitRow>{})) {
        fail("device " + devs_[d].label + " still has a split open: " + split.source_node.to_uuid_text() +
             " in state " + split.state + " after " + std::to_string(split.rounds) + " rounds" +
             (split.error ? " (" + *split.error + ")" : ""));
      }
    }
  }

  // --- Checks ---

  struct Node {
    std::optional<core::Id16> parent;
    std::string name;
    std::uint8_t kind = 0;
    Hash hash{};
    std::optional<core::Id16> mount;
    bool operator==(const Node&) const = default;
  };
  // A node of the whole tree: its unit and its id there.
  using Key = std::pair<core::Id16, core::Id16>;
  // Every live node of every unit the device knows.
  std::map<Key, Node> tree(std::size_t d) {
    std::map<Key, Node> out;
    for (const auto& each : units_of(d)) {
      auto rows = devs_[d].engine->with_read(
          [&](store::Connection& c) { return store::tables::live_nodes_in_folder(c, each); });
      if (!rows) {
        fail("device " + devs_[d].label + " has no tree: " + rows.error().message());
        return out;
      }
      for (const auto& row : *rows) {
        out.emplace(Key{each, row.node_id}, Node{row.parent_id, std::string(row.name.begin(), row.name.end()), row.kind,
                                                 row.content_hash, row.mount});
      }
    }
    return out;
  }
  // Where the moves across units took each item, as the devices recorded them: old node id -> new node ids. An
  // item two devices moved to different places (both moves went through: a duplicate) has a destination of each.
  std::map<core::Id16, std::set<core::Id16>> destinations() {
    std::set<core::Id16> asked(created_folders_.begin(), created_folders_.end());
    for (const auto& write : writes_) asked.insert(write.item);
    for (const auto& [who, ids] : relocations_) asked.insert(ids.begin(), ids.end());
    // The node a device's push recreated an item as is the item under a new id: a split takes it along as well.
    for (std::size_t d = 0; d < devs_.size(); ++d) {
      for (const auto& [from, to] : recreations(d)) asked.insert(to);
    }
    std::map<core::Id16, std::set<core::Id16>> out;
    std::vector<core::Id16> queue(asked.begin(), asked.end());
    for (std::size_t i = 0; i < queue.size() && i < 100'000; ++i) {
      const auto old = queue[i];
      for (std::size_t d = 0; d < devs_.size(); ++d) {
        for (const auto& each : units_of(d)) {
          auto to = devs_[d].engine->with_read([&](store::Connection& c) {
            return store::tables::destination_of(c, model::ItemId{each, old});
          });
          if (!to || !*to) continue;
          movers_[old].insert(d);
          // A move that kept the id may have been followed by one out of the unit it went to.
          if ((*to)->node_id == old) continue;
          out[old].insert((*to)->node_id);
          if (asked.insert((*to)->node_id).second) queue.push_back((*to)->node_id);
        }
      }
    }
    return out;
  }
  // The item and every place the moves took it after.
  static std::vector<core::Id16> trail(const std::map<core::Id16, std::set<core::Id16>>& moved,
                                       const core::Id16& id) {
    std::vector<core::Id16> out{id};
    for (std::size_t i = 0; i < out.size() && out.size() < 64; ++i) {
      const auto it = moved.find(out[i]);
      if (it == moved.end()) continue;
      for (const auto& next : it->second) {
        if (std::ranges::find(out, next) == out.end()) out.push_back(next);
      }
    }
    return out;
  }
  // `id` and every node the moves across units took to it, however many moves back.
  static std::vector<core::Id16> sources(const std::map<core::Id16, std::set<core::Id16>>& moved,
                                         const core::Id16& id) {
    std::vector<core::Id16> out{id};
    for (bool grew = true; grew && out.size() < 64;) {
      grew = false;
      for (const auto& [old, news] : moved) {
        if (std::ranges::find(out, old) != out.end()) continue;
        const auto reached = [&](const core::Id16& next) { return std::ranges::find(out, next) != out.end(); };
        if (std::ranges::any_of(news, reached)) {
          out.push_back(old);
          grew = true;
        }
      }
    }
    return out;
  }
  // The places of a content's item: its trail, and the trail of every node the writing device's own push
  // recreated a place as (see recreations), which continues the item under a new id.
  static std::vector<core::Id16> places_of(const std::map<core::Id16, std::set<core::Id16>>& moved,
                                           const store::tables::RemapMap& recreated, const core::Id16& id) {
    auto out = trail(moved, id);
    for (std::size_t i = 0; i < out.size() && out.size() < 256; ++i) {
      const auto it = recreated.find(out[i]);
      if (it == recreated.end()) continue;
      for (const auto& place : trail(moved, it->second)) {
        if (std::ranges::find(out, place) == out.end()) out.push_back(place);
      }
    }
    return out;
  }
  // The files of `files` as device d fetches them in one batch per unit, several at once; a unit whose batch
  // fails is left out (its files are then fetched one by one, which names the file that fails).
  std::map<Key, std::string> batch_contents(std::size_t d, const std::vector<Key>& files) {
    const auto dir = devs_[d].device->home->path() / "uit-alles";
    std::filesystem::create_directories(dir);
    std::map<core::Id16, std::vector<core::Id16>> by_unit;
    for (const auto& [unit, node] : files) by_unit[unit].push_back(node);
    std::map<Key, std::string> out;
    for (const auto& [unit, nodes] : by_unit) {
      std::vector<FetchRequest> requests;
      for (const auto& node : nodes) requests.push_back({node, std::nullopt, dir / ("f-" + node.to_uuid_text())});
      core::CancelFlag never;
      auto fetched = fetch_many(*devs_[d].engine, unit, requests, never);
      for (const auto& request : requests) {
        if (fetched) {
          std::ifstream in(request.destination, std::ios::binary);
          out[Key{unit, request.node}] = std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        }
        std::filesystem::remove(request.destination);
      }
    }
    return out;
  }
  std::optional<std::string> content(std::size_t d, const core::Id16& of, const core::Id16& node) {
    const auto dir = devs_[d].device->home->path() / "uit";
    std::filesystem::create_directories(dir);
    const auto path = dir / ("f-" + node.to_uuid_text());
    core::CancelFlag never;
    auto fetched = fetch_content_with(*devs_[d].engine, of, node, std::nullopt, path, never);
    if (!fetched) {
      fail("device " + devs_[d].label + " cannot fetch " + node.to_uuid_text() + ": " + fetched.error().message());
      return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove(path);
    return bytes;
  }
  std::string describe(const std::map<Key, Node>& nodes, const Key& key) const {
    std::string path;
    std::optional<core::Id16> at = key.second;
    for (int i = 0; at && i < 64; ++i) {
      const auto it = nodes.find(Key{key.first, *at});
      if (it == nodes.end()) break;
      path = "/" + it->second.name + path;
      at = it->second.parent;
    }
    if (key.first != unit()) path = "[" + key.first.to_uuid_text().substr(0, 8) + "]" + path;
    return path.empty() ? key.second.to_uuid_text() : path;
  }

  // Whether one of the items was taken along by a share or a move across units while another device changed
  // something the share or move took (or put something new into a folder it took: the folder's delete at the
  // source then loses to the server's side and the move ends as a duplicate), or something it took was restored
  // from the trash it left behind: then both places may keep it (a duplicate).
  // `restored`: the items restored from the trash, with the nodes the engine restored for them.
  bool raced_relocation(const std::vector<core::Id16>& items, const std::set<core::Id16>& restored) const {
    const auto by_other = [](const std::map<core::Id16, std::set<std::size_t>>& of, const core::Id16& id,
                             const auto& is_other) {
      const auto it = of.find(id);
      return it != of.end() && std::ranges::any_of(it->second, is_other);
    };
    // A split also takes along what came into the folder after the request, which the share's record lacks: an
    // item the engine moved counts when it was restored or touched by a device that did not move it.
    for (const auto& id : items) {
      const auto moved_by = movers_.find(id);
      if (moved_by == movers_.end()) continue;
      // Two devices moved it (two shares of one folder race so): each move's create may stand.
      if (restored.contains(id) || moved_by->second.size() > 1) return true;
      const auto not_mover = [&](std::size_t d) { return !moved_by->second.contains(d); };
      if (by_other(touched_by_, id, not_mover) || by_other(filled_by_, id, not_mover)) return true;
    }
    for (const auto& [who, ids] : relocations_) {
      if (std::ranges::none_of(items, [&](const core::Id16& id) { return ids.contains(id); })) continue;
      for (const auto& id : ids) {
        if (restored.contains(id)) return true;
        const auto not_who = [&](std::size_t d) { return d != who; };
        if (by_other(touched_by_, id, not_who) || by_other(filled_by_, id, not_who)) return true;
      }
    }
    return false;
  }

  // The items and the folders each of them lies in, in any unit of any device, trashed ones too.
  std::vector<core::Id16> with_folders_above(const std::vector<core::Id16>& items) {
    std::vector<core::Id16> out = items;
    for (std::size_t i = 0; i < out.size() && out.size() < 256; ++i) {
      for (std::size_t d = 0; d < devs_.size(); ++d) {
        for (const auto& each : units_of(d)) {
          auto row = devs_[d].engine->with_read(
              [&](store::Connection& c) { return store::tables::get_node(c, each, out[i]); });
          if (!row || !*row || !(*row)->parent_id) continue;
          if (std::ranges::find(out, *(*row)->parent_id) == out.end()) out.push_back(*(*row)->parent_id);
        }
      }
    }
    return out;
  }

  // A device that changed an item itself after planning its move (a split's, too) keeps the item at the source
  // as well: the move ends as a duplicate, by the device's own record of it. A folder kept so keeps all it holds,
  // also what another device put into it meanwhile.
  bool kept_by_its_mover(const std::vector<core::Id16>& items) {
    for (const auto& id : with_folders_above(items)) {
      const auto moved_by = movers_.find(id);
      const auto touched = touched_by_.find(id);
      if (moved_by == movers_.end() || touched == touched_by_.end()) continue;
      for (const std::size_t d : moved_by->second) {
        if (!touched->second.contains(d)) continue;
        const auto units = units_of(d);
        for (const auto& source : units) {
          for (const auto& target : units) {
            if (source == target) continue;
            auto duplicates = devs_[d].engine->with_read([&](store::Connection& c) {
              return store::tables::count_duplicate_moves_of(c, model::ItemId{source, id}, target, 0);
            });
            if (duplicates && *duplicates > 0) return true;
          }
        }
      }
    }
    return false;
  }

  // A copy's stamp after the fake clock's now is the wall clock's: the time of a write no stamp followed.
  bool cut_short_while_filled(std::size_t d, const std::filesystem::path& path) const {
    auto meta = devs_[d].engine->local_fs().metadata(path);
    return meta && *meta && (*meta)->modified_ms > harness_.clock()->now_ms();
  }

  // No preparation copy is left (but one a kill cut short while it was filled: see the header), and every spool
  // copy is one a row names.
  void check_spool(std::size_t d) {
    const auto dir = std::filesystem::path(devs_[d].device->db_path().string() + ".spool");
    auto names =
        devs_[d].engine->with_read([&](store::Connection& c) { return outbox::outbox_spool_names(c); });
    if (!names) return fail(devs_[d].label + ": spool names unreadable");
    const std::set<std::string> named(names->begin(), names->end());
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("prep-") && !cut_short_while_filled(d, entry.path())) {
        fail(devs_[d].label + ": preparation copy left in the spool: " + name);
      }
      if (name.starts_with("tmp-") && !named.contains(name)) fail(devs_[d].label + ": orphan spool copy " + name);
    }
  }

  void check() {
    const auto reference = tree(0);
    if (options_.units) {
      std::map<core::Id16, std::size_t> per_unit;
      for (const auto& [key, node] : reference) ++per_unit[key.first];
      std::string line = "units at the end:";
      for (const auto& [each, count] : per_unit) {
        line += " " + (each == unit() ? std::string("root") : each.to_uuid_text().substr(0, 8)) + "=" +
                std::to_string(count);
      }
      note(line);
    }
    for (std::size_t d = 1; d < devs_.size(); ++d) {
      const auto other = tree(d);
      if (other == reference) continue;
      for (const auto& [id, node] : reference) {
        const auto it = other.find(id);
        if (it == other.end())
          fail(devs_[d].label + " lacks " + describe(reference, id));
        else if (!(it->second == node))
          fail(devs_[d].label + " differs at " + describe(reference, id) + ": " + describe(other, id));
      }
      for (const auto& [id, node] : other) {
        if (!reference.contains(id)) fail(devs_[d].label + " has more: " + describe(other, id));
      }
    }
    const auto moved = destinations();
    std::set<core::Id16> expected_folders;
    for (const auto& folder : created_folders_) {
      for (const auto& id : trail(moved, folder)) expected_folders.insert(id);
    }
    std::set<core::Id16> live;
    for (const auto& [key, node] : reference) live.insert(key.second);
    std::map<std::size_t, std::vector<Key>> holders;
    std::vector<store::tables::RemapMap> recreated;
    for (std::size_t d = 0; d < devs_.size(); ++d) recreated.push_back(recreations(d));
    std::vector<Key> files;
    for (const auto& [id, node] : reference) {
      if (node.kind != 2) files.push_back(id);
    }
    std::vector<std::map<Key, std::string>> batched;
    for (std::size_t d = 0; d < devs_.size(); ++d) batched.push_back(batch_contents(d, files));
    for (const auto& [id, node] : reference) {
      if (node.kind == 2) {
        // A unit's root and a mount point are the engine's own folders.
        if (!node.parent || node.mount) continue;
        if (!expected_folders.contains(id.second)) fail("unexpected folder " + describe(reference, id));
        continue;
      }
      const auto w = write_of(node.hash);
      if (!w) {
        fail("file " + describe(reference, id) + " holds a content nobody wrote");
        continue;
      }
      holders[*w].push_back(id);
      for (std::size_t d = 0; d < devs_.size(); ++d) {
        const auto found = batched[d].find(id);
        const auto bytes = found != batched[d].end() ? std::optional<std::string>(found->second)
                                                     : content(d, id.first, id.second);
        if (bytes && *bytes != writes_[*w].bytes) {
          fail(devs_[d].label + " fetched other bytes for " + describe(reference, id) + " (" + writes_[*w].tag + ")");
        }
      }
      const auto& write = writes_[*w];
      const auto places = places_of(moved, recreated[write.device], write.item);
      if (std::ranges::find(places, id.second) == places.end()) {
        bool contested = false;
        for (const auto& place : places) {
          if (const auto it = touched_by_.find(place); it != touched_by_.end()) {
            contested = contested || std::ranges::any_of(it->second, [&](std::size_t d) { return d != write.device; });
          }
          // A split another device ran moves what came into the folder after the request as well.
          if (const auto it = movers_.find(place); it != movers_.end()) {
            contested = contested || std::ranges::any_of(it->second, [&](std::size_t d) { return d != write.device; });
          }
        }
        // A version another device wrote on the item changed it too, also where the model never saw that device
        // make it (a conflict copy a killed child's push made of the device's own edit).
        contested = contested || std::ranges::any_of(places, [&](const core::Id16& place) {
                      return written_by_other(place, devs_[write.device].device->writer);
                    });
        if (!contested) {
          fail("file " + describe(reference, id) + " holds " + write.tag + " of another item nobody else changed");
        }
      }
    }
    // A restore names the item the trash showed; where an edit had recreated that item, the engine restores the
    // node it goes on as.
    std::set<core::Id16> restored = restored_;
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& remaps : recreated) {
        for (const auto& [from, to] : remaps) {
          if (restored.contains(from)) grew = restored.insert(to).second || grew;
        }
      }
    }
    for (const auto& [w, ids] : holders) {
      if (ids.size() < 2) continue;
      // The content may live in an item of its own (a conflict copy) that moves took along: follow each holder
      // back through the moves that made it, as well as the item it was written for.
      auto items = trail(moved, writes_[w].item);
      for (const auto& id : ids) {
        for (const auto& source : sources(moved, id.second)) {
          if (std::ranges::find(items, source) == items.end()) items.push_back(source);
        }
      }
      if (!raced_relocation(items, restored) && !kept_by_its_mover(items)) {
        std::string where;
        for (const auto& id : ids) where += " " + describe(reference, id);
        fail(writes_[w].tag + " is the content of " + std::to_string(ids.size()) + " files:" + where);
      }
    }
    // A device's later write on the node its push recreated an item as replaces its earlier writes on the item
    // (the device's lasting remaps are complete only now, after the quiet passes).
    for (std::size_t later = 0; later < writes_.size(); ++later) {
      const auto lineage = predecessors(writes_[later].device, writes_[later].item);
      for (std::size_t w = 0; w < later; ++w) {
        if (writes_[w].device == writes_[later].device && lineage.contains(writes_[w].item)) {
          writes_[w].superseded = true;
        }
      }
    }
    // Likewise a device's delete of that node replaces its earlier writes on the item, as a delete of the item
    // itself does: the device's own changes since a delete's base do not refuse it, even where its view still
    // showed an older content (a push whose closing pull failed leaves the pushed content to the next pull).
    for (const auto& del : own_deletes_) {
      const auto lineage = predecessors(del.device, del.node);
      for (std::size_t w = 0; w < del.writes_before && w < writes_.size(); ++w) {
        if (writes_[w].device == del.device && lineage.contains(writes_[w].item)) writes_[w].superseded = true;
      }
    }
    for (std::size_t w = 0; w < writes_.size(); ++w) {
      if (!writes_[w].superseded && !holders.contains(w)) fail("content " + writes_[w].tag + " was lost");
    }
    for (const auto& folder : created_folders_) {
      const auto places = trail(moved, folder);
      const bool excused = std::ranges::any_of(
          places, [&](const core::Id16& id) { return deleted_anywhere_.contains(id) || shared_folders_.contains(id); });
      const bool found = std::ranges::any_of(places, [&](const core::Id16& id) { return live.contains(id); });
      if (!excused && !found) fail("a folder nobody deleted was lost: " + folder.to_uuid_text());
    }
    for (std::size_t d = 0; d < devs_.size(); ++d) check_spool(d);
    for (std::size_t d = 0; d < devs_.size(); ++d) {
      auto rows = devs_[d].engine->with_read(
          [&](store::Connection& c) { return outbox::pending_outbox(c, std::nullopt); });
      if (!rows)
        fail(devs_[d].label + ": outbox unreadable");
      else {
        for (const auto& row : *rows) {
          // A conflict is an end state: the server's state won and the user was told why.
          if (row.state == outbox::OpState::Conflict) continue;
          fail(devs_[d].label + ": op " + std::to_string(row.op_id) + " left in state " +
               std::to_string(static_cast<int>(row.state)) + (row.error ? " (" + *row.error + ")" : ""));
        }
      }
    }
    // Last, beside the model's checks and sharing none of their rules: where each content went.
    oracle_verdict_ = oracle_.judge(oracle_holdings(), [](const Hash& hash) { return hex(hash); });
    note("independent check: contents checked " + oracle_verdict_.summary());
    for (const auto& loss : oracle_verdict_.losses) fail("independent check: " + loss);
  }

  std::uint64_t seed_;
  ModelOptions options_;
  std::mt19937_64 rng_;
  Harness harness_;
  std::unique_ptr<kestrove::test::TestChain> chain_;
  core::Id16 root_;
  std::vector<Dev> devs_;
  std::vector<Write> writes_;
  std::map<Hash, std::size_t> by_hash_;
  // Every delete a device made of a node it saw, with the writes registered before it.
  struct OwnDelete {
    std::size_t device = 0;
    core::Id16 node;
    std::size_t writes_before = 0;
  };
  std::vector<OwnDelete> own_deletes_;
  Write pending_write_;
  Hash pending_hash_{};
  std::set<core::Id16> created_folders_;
  std::set<core::Id16> deleted_anywhere_;
  // Folders shared (they turn into a mount point and a unit's root), and every share or move across units: the
  // device and the items it took along.
  std::set<core::Id16> shared_folders_;
  std::set<core::Id16> restored_;  // items some device restored from the trash
  // Items a move across units (or a split) took, with the devices that recorded the move (filled by check).
  std::map<core::Id16, std::set<std::size_t>> movers_;
  std::vector<std::pair<std::size_t, std::set<core::Id16>>> relocations_;
  // The units' tops the last view() met.
  std::vector<Seen> tops_;
  // What the last view() hid because the device deleted it, with everything below it (see hide()).
  std::vector<Seen> hidden_;
  std::map<core::Id16, std::set<std::size_t>> touched_by_;
  std::map<core::Id16, std::set<std::size_t>> filled_by_;  // folders and the devices that put an item into them
  std::vector<std::string> log_;
  std::vector<std::string> failures_;
  std::size_t operations_ = 0;
  std::size_t crashes_ = 0;  // children killed
  KillCounts kills_by_phase_;
  PointKillCounts kills_by_point_;
  // The independent check: its records, its verdict, and the versions it listed (model_oracle.h).
  ContentOracle oracle_;
  ContentOracle::Verdict oracle_verdict_;
  std::optional<std::map<Hash, std::vector<Listed>>> history_;
  std::size_t history_versions_ = 0;
  // The kill point of the crash child about to start (the child's engines open with it), and its count.
  std::optional<KillPoint> child_kill_;
  std::shared_ptr<std::atomic<int>> child_kill_count_ = std::make_shared<std::atomic<int>>(0);
  // The named point of the crash child about to start, with its count of passes (fresh for each child).
  std::shared_ptr<PointCounter> child_point_;
  std::size_t next_tag_ = 0;
  int journal_fd_ = -1;
  testserver::RandomFaultCounts fault_counts_;
};

// The fault rates of a run with faults: every kind the server can deal, often enough that most runs meet each.
inline testserver::RandomFaults model_faults() {
  testserver::RandomFaults faults;
  faults.drop_request = 0.03;
  faults.server_error = 0.03;
  faults.drop_reply = 0.03;
  faults.chain_conflict = 0.06;
  faults.corrupt_block = 0.05;
  faults.max_latency = std::chrono::milliseconds(2);
  return faults;
}

// The seed a replay asks for (KESTROVE_MODEL_SEED), if any.
inline std::optional<std::uint64_t> replay_seed() {
  const char* text = std::getenv("KESTROVE_MODEL_SEED");
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::strtoull(text, nullptr, 10);
}

}  // namespace kestrove::sync::engine::test
