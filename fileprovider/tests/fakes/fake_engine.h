// A core in memory for the extension's tests: items, their states, units with their flags, queued
// operations, the trash, a change feed with anchors "<generation>:<position>", and content per version. A
// test sets its answers, makes any call fail, and reads what was asked. Every call the extension does not
// make answers Internal("fake"). Safe on every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrove/kern/fake/refusing_sync_core.h"

namespace kestrove::fileprovider::test {

namespace records = kern::records;
using kern::Result;
using kern::error::CoreError;

// Keeps the whole core in public maps and lists that a test edits and the const overrides read,
// each under mutex. Many calls first ask failing for a scripted error and then look up their
// answer. put, change and anchor_now take the mutex themselves, so they must not be called with it
// held. The hooks on_sync and on_create run without it, so they may call those helpers.
class FakeEngine final : public kern::fake::RefusingSyncCore {
 public:
  FakeEngine() : RefusingSyncCore(CoreError::internal("fake")) {}

  // -- What a test sets (under mutex).
  mutable std::mutex mutex;
  // When set, it has to name an entry of items, because root_item looks it up with at(), which
  // throws for a missing key.
  std::optional<std::string> root;
  std::map<std::string, records::CoreItem> items;
  std::map<std::string, records::CoreItemState> states;  // for ids without an item (default Unknown)
  std::map<std::string, bool> read_only;                  // per unit (default false)
  std::set<std::string> read_only_fails;
  std::map<std::string, records::CoreFolderStatus> status;
  // A unit without an entry counts as false in both maps.
  std::map<std::string, bool> unlisted, released;
  std::map<std::string, std::string> moved;  // id -> where it went
  // Where the children of a parent show, when not under it (a mounted unit's root: its mount point).
  std::map<std::string, std::string> shown_under;
  // These errors stay until the test removes them, unlike those in fail_next, which are used up.
  std::map<std::string, CoreError> children_fail;  // parent id -> error
  std::vector<records::CorePendingOp> ops;
  std::set<std::string> units_out_of_tree;
  records::CoreScanFlag scan_flag{false, 7};
  // Raising this expires every anchor handed out before, since enumerate_changes compares the part
  // before the colon with it.
  std::uint64_t generation = 1;
  // Anchors are positions in this list, so entries should only be appended; removing one would
  // shift what older anchors point at.
  std::vector<records::CoreChange> feed;
  // Content per id and version (the current one under 0).
  std::map<std::string, std::map<std::uint64_t, std::string>> content;
  // Fails the named call (once per entry, in order) with the error.
  mutable std::multimap<std::string, CoreError> fail_next;
  // Fetches: write the bytes in steps of this many, looking at the token between steps; a pause per step.
  std::size_t fetch_step = 1 << 20;
  std::chrono::milliseconds fetch_pause{0};
  // Fails a fetch after it wrote this many bytes.
  std::optional<std::size_t> fetch_fail_after;

  // -- What the extension asked (under mutex).
  mutable std::vector<std::optional<std::uint64_t>> fetch_versions;
  // Grows together with fetch_versions, also for fetches that then fail, so the same index in both
  // describes one request.
  mutable std::vector<std::string> fetch_paths;
  mutable std::vector<std::string> pulls;
  mutable int display_parents_asked = 0;
  mutable std::vector<std::uint64_t> scans_completed;
  // Atomic because sync_all counts without taking the mutex.
  mutable std::atomic<int> syncs{0};
  // The restores, the policies set (in order), and the items whose content may not be dropped.
  mutable std::vector<std::string> restored;
  mutable std::vector<std::pair<std::string, std::optional<records::Policy>>> policies;
  std::set<std::string> not_evictable;

  // -- Building.
  static records::CoreItem file(std::string id, std::string parent, std::string name, std::uint64_t size = 3) {
    // Every item starts with the same version values, so a test that needs a visible edit has to
    // change them itself before put.
    records::CoreItem c;
    c.id = std::move(id);
    c.parent = std::move(parent);
    c.name = std::move(name);
    c.size = size;
    c.version = 1;
    c.content_version = "c1";
    c.metadata_version = "1:1";
    return c;
  }
  static records::CoreItem folder(std::string id, std::string parent, std::string name) {
    auto c = file(std::move(id), std::move(parent), std::move(name), 0);
    c.is_folder = true;
    return c;
  }
  void put(records::CoreItem c) {
    std::scoped_lock lock(mutex);
    // Replaces any item with the same id. std::move is only a cast here, so c.id is still intact
    // when the key is read.
    items[c.id] = std::move(c);
  }
  // A change in the feed (the item's state is whatever `items` says when the batch reads it).
  void change(std::string id, records::CoreChangeKind kind) {
    std::scoped_lock lock(mutex);
    // The last value is the entry's position counted from 1. The first change gets 1, and
    // anchor_now then gives "1:1" in generation 1.
    feed.push_back({std::move(id), kind, 1, feed.size() + 1});
  }
  std::string anchor_now() const {
    std::scoped_lock lock(mutex);
    return std::to_string(generation) + ":" + std::to_string(feed.size());
  }

  // -- The calls the extension makes.
  Result<std::optional<records::CoreItem>> root_item() const override {
    std::scoped_lock lock(mutex);
    if (auto e = failing("root_item")) return std::unexpected(*e);
    if (!root) return std::optional<records::CoreItem>{};
    return items.at(*root);
  }
  Result<std::optional<records::CoreItem>> item(const std::string& id) const override {
    std::scoped_lock lock(mutex);
    if (auto e = failing("item")) return std::unexpected(*e);
    auto it = items.find(id);
    if (it == items.end()) return std::optional<records::CoreItem>{};
    return it->second;
  }
  Result<records::CoreItemState> item_state(const std::string& id) const override {
    std::scoped_lock lock(mutex);
    if (auto e = failing("item_state")) return std::unexpected(*e);
    // An item that is present is Known whatever states says; states is looked at only for ids
    // missing from items.
    if (items.contains(id)) return records::CoreItemState::Known;
    auto it = states.find(id);
    return it == states.end() ? records::CoreItemState::Unknown : it->second;
  }
  Result<std::vector<records::CoreItem>> children(const std::string& parent) const override {
    std::scoped_lock lock(mutex);
    if (auto e = failing("children")) return std::unexpected(*e);
    // Checked before the parent is looked up, so the error also shows for a parent that is not in
    // items.
    if (auto f = children_fail.find(parent); f != children_fail.end()) return std::unexpected(kern::Error(f->second));
    if (!items.contains(parent)) return std::unexpected(kern::Error(CoreError::of(CoreError::Kind::NotFound)));
    std::vector<records::CoreItem> kids;
    for (const auto& [id, c] : items) {
      // Trashed children are left out here and come back through trash_all. The map is walked by
      // key, so children come sorted by id and not by name.
      if (c.parent == parent && !c.trashed) kids.push_back(c);
    }
    return kids;
  }
  Result<std::optional<std::string>> display_parent(const std::string& id) const override {
    std::scoped_lock lock(mutex);
    if (auto e = failing("display_parent")) return std::unexpected(*e);
    // Counted after the scripted failure, so calls made to fail are not in the number.
    ++display_parents_asked;
    auto it = items.find(id);
    if (it == items.end()) return std::optional<std::string>{};
    if (it->second.parent) {
      // The map is keyed by the parent's id and not the item's. With shown_under["m/root"] =
      // "u/map", each item whose parent is "m/root" shows under "u/map".
      if (auto shown = shown_under.find(*it->second.parent); shown != shown_under.end()) return shown->second;
    }
    // Empty for an item without a parent, which the caller cannot tell from the empty answer for
    // an unknown id.
    return it->second.parent;
  }
  Result<bool> folder_read_only(const std::string& unit) const override {
    std::scoped_lock lock(mutex);
    // Fails with Offline for as long as the unit is in the set; this call does not look at
    // fail_next.
    if (read_only_fails.contains(unit)) return std::unexpected(kern::Error(CoreError::of(CoreError::Kind::Offline)));
    auto it = read_only.find(unit);
    return it != read_only.end() && it->second;
  }
  Result<records::CoreFolderStatus> folder_status(const std::string& unit) const override {
    std::scoped_lock lock(mutex);
    if (auto e = failing("folder_status")) return std::unexpected(*e);
    auto it = status.find(unit);
    // A unit the test said nothing about is Ok.
    if (it == status.end()) return records::CoreFolderStatus{records::CoreFolderStatus::Ok{}};
    return it->second;
  }
  Result<bool> folder_unlisted(const std::string& unit) const override {
    std::scoped_lock lock(mutex);
    auto it = unlisted.find(unit);
    return it != unlisted.end() && it->second;
  }
  Result<bool> folder_released(const std::string& unit) const override {
    std::scoped_lock lock(mutex);
    auto it = released.find(unit);
    return it != released.end() && it->second;
  }
  Result<bool> folder_owned(const std::string&) const override { return true; }
  // The unit argument is ignored, so a test that cares about one unit puts only that unit's
  // operations in ops.
  Result<std::vector<records::CorePendingOp>> pending_ops(const std::optional<std::string>&) const override {
    std::scoped_lock lock(mutex);
    if (auto e = failing("pending_ops")) return std::unexpected(*e);
    return ops;
  }
  Result<std::vector<records::CoreItem>> trash_all() const override {
    std::scoped_lock lock(mutex);
    if (auto e = failing("trash_all")) return std::unexpected(*e);
    std::vector<records::CoreItem> out;
    for (const auto& [id, c] : items) {
      if (c.trashed) out.push_back(c);
    }
    return out;
  }
  // Follows one step only: with a moved to b and b moved to c, asking for a gives b.
  Result<std::optional<std::string>> moved_to(const std::string& id) const override {
    std::scoped_lock lock(mutex);
    auto it = moved.find(id);
    if (it == moved.end()) return std::optional<std::string>{};
    return it->second;
  }
  Result<records::CoreScanFlag> scan_may_touch_copies() const override {
    std::scoped_lock lock(mutex);
    return scan_flag;
  }
  // Only records the stamp. scan_flag stays as it is until the test changes it.
  Result<bool> scan_completed(std::uint64_t stamp) const override {
    std::scoped_lock lock(mutex);
    scans_completed.push_back(stamp);
    return true;
  }
  Result<bool> unit_in_tree(const std::string& unit) const override {
    std::scoped_lock lock(mutex);
    return !units_out_of_tree.contains(unit);
  }
  Result<std::string> current_anchor() const override {
    // Goes through failing_locked, which has released the mutex by the time anchor_now locks it;
    // holding it across both would deadlock.
    if (auto e = failing_locked("current_anchor")) return std::unexpected(*e);
    return anchor_now();
  }
  // Reads the feed from the position in the anchor. With five entries, since "1:2" and a limit of
  // 2 it returns the third and fourth, the anchor "1:4" and more = true. The next call returns the
  // fifth with "1:5" and more = false.
  Result<records::CoreChangeBatch> enumerate_changes(const std::string& since, std::uint32_t limit) const override {
    std::scoped_lock lock(mutex);
    if (auto e = failing("enumerate_changes")) return std::unexpected(*e);
    const auto colon = since.find(':');
    const auto expired = std::unexpected(kern::Error(CoreError::of(CoreError::Kind::AnchorExpired)));
    // An anchor without a colon or from another generation is answered as expired, so the caller
    // has to start over.
    if (colon == std::string::npos || since.substr(0, colon) != std::to_string(generation)) return expired;
    std::size_t from = 0;
    try {
      from = std::stoul(since.substr(colon + 1));
    } catch (...) {
      // A position that is no number, as in "1:" or "1:x", makes stoul throw and counts as expired
      // too.
      return expired;
    }
    // A position equal to the size is valid and gives an empty batch with the same anchor; only
    // one past the end is expired.
    if (from > feed.size()) return expired;
    records::CoreChangeBatch batch;
    const auto to = std::min<std::size_t>(feed.size(), from + limit);
    batch.items.assign(feed.begin() + static_cast<std::ptrdiff_t>(from), feed.begin() + static_cast<std::ptrdiff_t>(to));
    batch.anchor = std::to_string(generation) + ":" + std::to_string(to);
    batch.more = to < feed.size();
    return batch;
  }
  // Copies all it needs under the mutex, then writes to dest without it in steps. Between steps it
  // reports progress and can be cancelled, failed or slowed down. A fetch that stops halfway
  // leaves the bytes written so far in dest.
  Result<records::CoreItem> fetch_content(const std::string& id, std::optional<std::uint64_t> version,
                                          const std::string& dest, const kern::cancel::CancelToken& cancel,
                                          const std::shared_ptr<kern::callback::FetchProgress>& progress) const override {
    std::string bytes;
    std::size_t step = 0;
    std::chrono::milliseconds pause{0};
    std::optional<std::size_t> fail_after;
    records::CoreItem c;
    {
      // Held only while copying. A fetch with pauses would otherwise block every other call, and
      // the copies keep a running fetch unaffected by what the test changes meanwhile.
      std::scoped_lock lock(mutex);
      fetch_versions.push_back(version);
      fetch_paths.push_back(dest);
      if (auto e = failing("fetch_content")) return std::unexpected(*e);
      auto it = items.find(id);
      auto versions = content.find(id);
      if (it == items.end() || versions == content.end()) {
        return std::unexpected(kern::Error(CoreError::of(CoreError::Kind::NotFound)));
      }
      // A fetch without a version reads key 0. A named version has to exist under its own number;
      // there is no fallback to the current content.
      auto v = versions->second.find(version.value_or(0));
      if (v == versions->second.end()) return std::unexpected(kern::Error(CoreError::of(CoreError::Kind::NotFound)));
      bytes = v->second;
      c = it->second;
      step = fetch_step;
      pause = fetch_pause;
      fail_after = fetch_fail_after;
    }
    // Opened only after the lookups succeeded, so a fetch refused above leaves dest untouched.
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    std::size_t done = 0;
    // The second condition lets empty content through once, so it too is checked for cancellation
    // and reports progress of 0 out of 0 before the break below.
    while (done < bytes.size() || done == 0) {
      // Checked before each step, so a token cancelled during the pause stops the fetch before it
      // writes more.
      if (cancel.is_cancelled()) return std::unexpected(kern::Error(CoreError::of(CoreError::Kind::Cancelled)));
      // The last step is cut to what remains: six bytes in steps of 4 are written as 4 and then 2.
      // The step has to be at least 1 for the loop to advance.
      const auto n = std::min(step, bytes.size() - done);
      out.write(bytes.data() + done, static_cast<std::streamsize>(n));
      // Flushed before progress is reported, so a test that reacts to the progress finds those
      // bytes in the file.
      out.flush();
      done += n;
      if (progress) progress->progressed(done, bytes.size());
      // Tested after a whole step, so more can be written than the limit says: with steps of 4 and
      // a limit of 3, four bytes are in the file when Offline is returned. A limit above the
      // content's size never triggers.
      if (fail_after && done >= *fail_after) return std::unexpected(kern::Error(CoreError::of(CoreError::Kind::Offline)));
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      if (bytes.empty()) break;
    }
    // Set on the local copy only; the entry in items keeps its own flag.
    c.materialized = true;
    return c;
  }
  Result<void> mark_materialized(const std::string&, bool) const override { return {}; }
  // Runs inside sync_all (a first full sync that brings the tree, say).
  std::function<void()> on_sync;
  Result<records::CoreSyncReport> sync_all() const override {
    ++syncs;
    // Called without the mutex, so the hook can use put and change to make a tree appear during
    // the sync.
    if (on_sync) on_sync();
    return records::CoreSyncReport{};
  }
  Result<std::vector<records::CoreFolder>> folders() const override { return std::vector<records::CoreFolder>{}; }
  Result<records::CorePullReport> pull_now(const std::string& unit) const override {
    std::scoped_lock lock(mutex);
    pulls.push_back(unit);
    records::CorePullReport report;
    // Names the unit and leaves the rest of the report at its defaults; a pull changes neither
    // items nor the feed.
    report.folder_id = unit;
    return report;
  }
  Result<records::CorePushReport> push_now(const std::string& unit) const override {
    records::CorePushReport report;
    report.folder_id = unit;
    return report;
  }

  // -- Everything else answers Internal("fake") (RefusingSyncCore); these script a little.
  // Runs inside create_file_item (which then refuses), to hold a write in flight.
  std::function<void()> on_create;
  Result<records::CoreCreated> create_file_item(const std::string&, const std::string&, const std::string&, bool) const override {
    // Runs without the mutex, so while the hook blocks, other threads can still call the engine.
    if (on_create) on_create();
    return refused();
  }
  Result<bool> evictable(const std::string& id) const override {
    std::scoped_lock lock(mutex);
    if (auto e = failing("evictable")) return std::unexpected(*e);
    // Anything not listed may be evicted, including ids that are not in items.
    return !not_evictable.contains(id);
  }
  Result<std::uint32_t> restore_tree(const std::vector<std::string>& ids) const override {
    std::scoped_lock lock(mutex);
    if (auto e = failing("restore_tree")) return std::unexpected(*e);
    // Records the ids as given, without checking that they exist or clearing their trashed flag.
    // The count returned is simply the number asked for, so two ids give 2.
    restored.insert(restored.end(), ids.begin(), ids.end());
    return static_cast<std::uint32_t>(ids.size());
  }
  Result<void> set_policy(const std::string& id, const std::optional<records::Policy>& policy) const override {
    std::scoped_lock lock(mutex);
    if (auto e = failing("set_policy")) return std::unexpected(*e);
    // Reached only when no failure was scripted, so a refused call leaves no entry.
    policies.emplace_back(id, policy);
    return {};
  }
 private:
  // Requires: mutex held.
  std::optional<kern::Error> failing(const std::string& call) const {
    // Entries are keyed by the method's name as each override spells it; a name that no method
    // passes in is never used up.
    auto it = fail_next.find(call);
    if (it == fail_next.end()) return std::nullopt;
    // Copied before the erase, which destroys the stored error.
    kern::Error e(it->second);
    fail_next.erase(it);
    return e;
  }
  // For callers that do not hold the mutex yet. Calling it with the mutex held would lock it twice
  // on one thread.
  std::optional<kern::Error> failing_locked(const std::string& call) const {
    std::scoped_lock lock(mutex);
    return failing(call);
  }
};

}  // namespace kestrove::fileprovider::test
