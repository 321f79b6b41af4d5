/*
 * Answers the host's requests to list a container, to list the working set and to report what
 * changed since an anchor. The listings and the change report run as tasks that take the bridge
 * from its slot, reach the core through it and end with either a finish or one error to the
 * observer. A change batch joins the core's feed with deletions and failed states remembered on
 * the bridge; build_batch sorts the entries and enumerate_changes delivers them. When building
 * fails, the deletions taken from that memory are put back.
 */
#include "enumerate/enumerators.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "items/provider_item.h"
#include "kestrove/appshared/provider/anchors.h"
#include "kestrove/appshared/provider/lookup.h"
#include "kestrove/fileprovider/hosting/host_seam.h"
#include "kestrove/platform/log/log.h"
#include "reader/reader.h"

namespace kestrove::fileprovider::enumerate {

namespace provider = platform::provider;
namespace records = kern::records;
using appshared::provider::ItemProps;
using appshared::provider::ItemRef;
using reader::ReadError;

namespace {

platform::log::Log& log() {
  static platform::log::Log l{"extensie"};
  return l;
}

std::string working_set_key() { return ItemRef::working_set().raw_identifier(); }

provider::Error as_host(const std::shared_ptr<const errors::HostError>& error) { return hosting::to_host(*error); }

// The working set's failures are remembered on the bridge, except an expired anchor (it asks for a re-list).
std::shared_ptr<const errors::HostError> noted(bridge::CoreBridge* bridge, const ReadError& error) {
  auto mapped = reader::host_error_of(error);
  const bool expired = mapped->domain == errors::kProviderDomain &&
                       mapped->code == errors::provider_code::kSyncAnchorExpired;
  // Without a bridge there is nowhere to remember the failure, but the observer still gets the
  // mapped error.
  if (!expired && bridge != nullptr) bridge->note_failure(*mapped, working_set_key());
  return mapped;
}

// What a task reports when the slot gives no bridge; the fail lambdas then run with a null bridge
// and have to test for it.
ReadError gone() { return appshared::provider::ProviderFailure::RetryLater; }

}  // namespace

// Sends the items in their order in groups of at most kGroup, moving each one out of the list. If
// kGroup were 100, 250 items would go as 100, 100 and 50; an empty list makes no call.
void deliver(std::vector<ItemProps> items, provider::ListObserver& observer) {
  for (std::size_t at = 0; at < items.size(); at += kGroup) {
    std::vector<provider::Item> group;
    const auto end = std::min(items.size(), at + kGroup);
    group.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) group.push_back(items::ProviderItem(std::move(items[i])).to_host());
    observer.did_enumerate(std::move(group));
  }
}

// -- Container.

void ContainerEnumerator::enumerate_items(std::shared_ptr<provider::ListObserver> observer, std::string) {
  // The task captures the slot and a copy of the container, not this enumerator, so it does not
  // depend on the enumerator still existing. The bridge is looked up when the task runs, not when
  // it is queued.
  work::Tasks::spawn(context_.tasks, [container = container_, slot = context_.bridge, observer] {
    auto bridge = slot->get();
    auto fail = [&](const ReadError& error) {
      auto mapped = reader::host_error_of(error);
      if (bridge) bridge->note_failure(*mapped, container.raw_identifier());
      observer->finish_with_error(as_host(mapped));
    };
    if (!bridge) return fail(gone());
    auto core = reader::engine_of(*bridge);
    if (!core) return fail(core.error());
    auto kids = reader::children(*bridge, **core, container);
    if (!kids) return fail(kids.error());
    // The children are read in full before the first group goes out, so a failed read is never
    // reported after part of a listing.
    deliver(std::move(*kids), *observer);
    observer->finish(std::nullopt);
    bridge->note_success(container.raw_identifier());
  });
}

// A container offers no anchor of its own, so a request for its changes is answered as an expired
// anchor whatever anchor was passed.
void ContainerEnumerator::enumerate_changes(std::shared_ptr<provider::ChangeObserver> observer, std::string) {
  observer->finish_with_error(provider::Error::provider(provider::code::kSyncAnchorExpired));
}

void ContainerEnumerator::current_anchor(std::function<void(std::optional<std::string>)> done) { done(std::nullopt); }

// -- Working set.

void WorkingSetEnumerator::enumerate_items(std::shared_ptr<provider::ListObserver> observer, std::string) {
  work::Tasks::spawn(context_.tasks, [slot = context_.bridge, observer] {
    auto bridge = slot->get();
    auto fail = [&](const ReadError& error) { observer->finish_with_error(as_host(noted(bridge.get(), error))); };
    if (!bridge) return fail(gone());
    auto core = reader::engine_of(*bridge);
    if (!core) return fail(core.error());
    bridge->start_all_pulls_if_due();
    auto scan = reader::tree(*bridge, **core);
    if (!scan) return fail(scan.error());
    deliver(std::move(scan->items), *observer);
    observer->finish(std::nullopt);
    bridge->note_success(working_set_key());
    // The stamp belongs to the tree just delivered, and the core hears of it only after the
    // finish. A failure here is logged only, since the observer already has its complete listing.
    if (auto done = (*core)->scan_completed(scan->stamp); !done) {
      log().info("scanCompleted: " + errors::kind(bridge::core_error_of(done.error())));
    }
  });
}

// Each failure on the way becomes "no anchor" and, unlike in the listings, is not noted on the
// bridge.
void WorkingSetEnumerator::current_anchor(std::function<void(std::optional<std::string>)> done) {
  work::Tasks::spawn(context_.tasks, [slot = context_.bridge, done = std::move(done)] {
    auto bridge = slot->get();
    if (!bridge) return done(std::nullopt);
    auto core = reader::engine_of(*bridge);
    if (!core) return done(std::nullopt);
    auto text = (*core)->current_anchor();
    if (!text) return done(std::nullopt);
    auto bytes = appshared::provider::anchor_text::encode(*text);
    done(std::string(bytes.begin(), bytes.end()));
  });
}

namespace {

// An id ends in at most one of updated, deleted and retry, and in none of them when it is simply
// skipped. An id in unhide is in updated as well.
struct Batch {
  std::vector<provider::Item> updated;
  std::vector<std::string> deleted;
  std::vector<std::string> unhide;
  std::set<std::string> retry;
};

// Steps 2 to 11 of a batch over an open core; `taken` is what the bridge gave (returned by the caller on a
// failure of the entries' handling).
reader::ReadResult<Batch> build_batch(bridge::CoreBridge& bridge, const reader::Engine& core,
                                      const records::CoreItem& root, const records::CoreChangeBatch& feed,
                                      const std::set<std::string>& taken, reader::UnitFlags& flags,
                                      const std::set<std::string>& changed_failed) {
  std::vector<std::pair<std::string, records::CoreChangeKind>> list;
  list.reserve(feed.items.size() + taken.size() + changed_failed.size());
  // Walked from the end so that, with `seen` below, the last feed entry of an id decides. A feed
  // of A updated, B updated, A deleted is listed as A deleted, B updated, A updated, and the
  // second A is dropped.
  for (auto it = feed.items.rbegin(); it != feed.items.rend(); ++it) list.emplace_back(it->id, it->kind);
  // These follow the feed, so an id that is also in the feed keeps the feed's kind; a taken
  // deletion in turn goes before an update for a changed failed state.
  for (const auto& id : taken) list.emplace_back(id, records::CoreChangeKind::Deleted);
  for (const auto& id : changed_failed) list.emplace_back(id, records::CoreChangeKind::Updated);

  const auto hidden = bridge.memory().hidden_trash();
  std::map<std::string, bool> in_tree;
  // Where an item shows depends on its parent alone (the parent, or the mount point when the parent is a
  // unit's root): the core is asked once per parent of the batch, not once per item.
  std::map<std::string, std::string> shown_under;
  std::set<std::string> seen;
  Batch batch;
  for (const auto& [id, kind] : list) {
    if (!seen.insert(id).second) continue;
    auto c = reader::read(core.item(id));
    if (!c) return std::unexpected(c.error());
    // Passed as functions, so it is left to feed_action whether the core is asked at all.
    auto state = [&]() -> std::expected<records::CoreItemState, kern::error::CoreError> {
      return bridge::lifted(core.item_state(id));
    };
    auto unit_in_tree = [&]() -> std::expected<bool, kern::error::CoreError> {
      const auto unit = bridge::unit_of(id);
      if (auto it = in_tree.find(unit); it != in_tree.end()) return it->second;
      auto answer = bridge::lifted(core.unit_in_tree(unit));
      // Only an answer is kept for the unit's other items; an error is not.
      if (answer) in_tree.emplace(unit, *answer);
      return answer;
    };
    auto action = appshared::provider::feed_action(kind, *c, state, unit_in_tree);
    if (!action) return std::unexpected(ReadError(action.error()));
    using Kind = appshared::provider::FeedAction::Kind;
    if (action->kind == Kind::Delete) {
      batch.deleted.push_back(id);
      continue;
    }
    if (action->kind == Kind::Skip) {
      // The core gave no item for this deletion and it cannot be reported yet, so it is kept for a
      // later batch. Other skipped entries are dropped.
      if (kind == records::CoreChangeKind::Deleted && !*c) batch.retry.insert(id);
      continue;
    }
    // Read without a test: feed_action has to answer Delete or Skip when there is no item.
    const auto& item = **c;
    if (item.trashed) {
      auto moved = reader::read(core.moved_to(id));
      if (!moved) return std::unexpected(moved.error());
      // A trashed item that moved elsewhere or is hidden leaves the host's view as a deletion; any
      // other trashed item goes on as an update.
      if (*moved || hidden.contains(id)) {
        batch.deleted.push_back(id);
        continue;
      }
    } else if (hidden.contains(id)) {
      batch.unhide.push_back(id);
    }
    std::optional<std::string> shown;
    if (item.parent) {
      if (auto it = shown_under.find(*item.parent); it != shown_under.end()) {
        shown = it->second;
      } else {
        auto asked = reader::read(core.display_parent(id));
        if (!asked) return std::unexpected(asked.error());
        // An empty answer is not stored, so the next item under this parent asks again. An item
        // without a parent keeps `shown` empty.
        if (*asked) shown = shown_under.emplace(*item.parent, **asked).first->second;
      }
    }
    auto built = reader::provider_item(core, item, root.id, flags, shown);
    if (!built) return std::unexpected(built.error());
    batch.updated.push_back(built->to_host());
  }
  return batch;
}

}  // namespace

void WorkingSetEnumerator::enumerate_changes(std::shared_ptr<provider::ChangeObserver> observer, std::string anchor) {
  const std::vector<std::uint8_t> bytes(anchor.begin(), anchor.end());
  auto text = appshared::provider::anchor_text::for_core(bytes);
  work::Tasks::spawn(context_.tasks, [slot = context_.bridge, tasks = context_.tasks, observer,
                                           text = std::move(text)] {
    auto bridge = slot->get();
    auto fail = [&](const ReadError& error) { observer->finish_with_error(as_host(noted(bridge.get(), error))); };
    if (!bridge) return fail(gone());
    auto core = reader::engine_of(*bridge);
    if (!core) return fail(core.error());
    bridge->start_all_pulls_if_due();
    auto root = reader::root_item(*bridge, **core);
    if (!root) return fail(root.error());
    auto feed = reader::read((*core)->enumerate_changes(text, kBatchLimit));
    if (!feed) return fail(feed.error());

    reader::UnitFlags flags(**core);
    // Taken only after the core's reads above have succeeded: their early returns put nothing
    // back.
    auto taken = bridge->memory().take_pending_deletes();
    // One snapshot serves both the comparison and set_failed_reported below, so a unit that fails
    // in between still counts as a change next time.
    const auto failed_now = flags.failed();
    const auto reported = bridge->memory().failed_reported();
    std::set<std::string> changed_failed;
    // Finds units that failed or recovered since the last delivered batch: with {A, B} failed now
    // and {B, C} reported, A and C are sent again and B is not. Both ranges must be sorted.
    std::ranges::set_symmetric_difference(failed_now, reported,
                                          std::inserter(changed_failed, changed_failed.end()));

    auto batch = build_batch(*bridge, **core, *root, *feed, taken, flags, changed_failed);
    if (!batch) {
      // Nothing of the batch was reported: every taken deletion waits for the next one.
      bridge->memory().add_pending_deletes(taken);
      return fail(batch.error());
    }
    // Waits until the whole batch is built, so a failure halfway unhides nothing.
    if (!batch->unhide.empty()) bridge->unhide_trash(batch->unhide);
    if (!batch->updated.empty()) observer->did_update(std::move(batch->updated));
    if (!batch->deleted.empty()) observer->did_delete(std::move(batch->deleted));
    // Only a delivered batch changes what counts as reported; before the batch ends, since the host may ask
    // for the next one as soon as it has.
    bridge->memory().set_failed_reported(failed_now);
    bridge->note_success(working_set_key());
    // Put back before finish_changes, so that a next batch asked for at once already finds them.
    if (!batch->retry.empty()) bridge->memory().add_pending_deletes(batch->retry);
    auto next = appshared::provider::anchor_text::encode(feed->anchor);
    // The new anchor comes from the feed alone; pending deletions and failed states do not move
    // it, as the bridge's memory tracks them.
    observer->finish_changes(std::string(next.begin(), next.end()), feed->more);
  });
}

}  // namespace kestrove::fileprovider::enumerate
