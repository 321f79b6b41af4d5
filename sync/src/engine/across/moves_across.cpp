/*
 * Carries out the move of an item between units around one shared Plan. key_components must run
 * before fetch_contents, because it may clear a component's fast flag and fetch_contents skips
 * files that are still fast. The spool suffixes collected on the way are the caller's means of
 * undoing the fetches, so each failing exit after a fetch has to pass them to remove_spool_copies.
 * key_known_elsewhere stands apart from the move and compares stored node keys across units.
 */
#include "engine/across/moves_across.h"

#include <map>
#include <memory>
#include <utility>

#include "kestrove/core/node.h"
#include "kestrove/core/random.h"
#include "kestrove/sync/log.h"
#include "kestrove/sync/names.h"

#include "engine/across/moves_plan.h"
#include "engine/across/moves_write.h"
#include "engine/core/ring.h"
#include "engine/items/intake_read.h"
#include "spool.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine {
namespace {

namespace tables = store::tables;
using across::Component;
using across::Plan;

// Must equal kFile in moves_plan.cpp, since both are tested against the kind of the same node
// rows.
constexpr std::uint8_t kFile = 1;

using SharedRing = std::shared_ptr<const core::FolderKeyRing>;

// Never null.
Result<SharedRing> open_ring(Engine& engine, const tables::FolderRow& row) {
  // ring_of can succeed with a null ring. That case becomes an error here, so callers may
  // dereference the result without a test.
  auto ring = ring_of(engine, row);
  if (!ring) return std::unexpected(ring.error());
  if (!*ring) return std::unexpected(outbox::no_ring());
  return std::move(*ring);
}

// Wraps the key for the pair of target unit and component.new_id, so new_id must be final before
// this runs; unwrapping takes the same pair. The generation is stored with the wrapped key and has
// to come from the same ring.
void seal_for_target(Component& component, std::span<const std::uint8_t, 32> key, const core::FolderKeyRing& ring,
                     const core::Id16& target) {
  component.wrapped_key = core::node::wrap_node_key(key, ring.current(), target, component.new_id, core::system_random());
  component.wrap_generation = ring.generation();
}

void fresh_key(Component& component, const core::FolderKeyRing& ring, const core::Id16& target) {
  core::SecretKey32 key;  // wiped when it goes out of scope
  core::system_random().fill(key.fill());
  seal_for_target(component, key.view(), ring, target);
}

// Whether the node's id occurs in another unit while `unit` is the root unit.
Result<bool> id_elsewhere(Engine& engine, const core::Id16& unit, const core::Id16& node) {
  return engine.with_read([&](store::Connection& connection) -> Result<bool> {
    auto row = tables::get_folder(connection, unit);
    if (!row) return std::unexpected(row.error());
    // A unit without a folder row counts as not being a root, so it answers false without a
    // search.
    if (!*row || !(*row)->is_root) return false;
    return tables::id_in_other_unit(connection, unit, node, std::nullopt);
  });
}

// Gives every component that will be created or overwritten its key under the target's current generation:
// the item's own key for a fast item, the copy's key while it is still current, else a fresh one.
Result<void> key_components(Engine& engine, Plan& plan) {
  // Opened even when no component turns out to need a key, so a target without a ring stops the
  // move before anything is fetched.
  auto target_ring = open_ring(engine, plan.target);
  if (!target_ring) return std::unexpected(target_ring.error());
  // Opened at most once, at the first fast component. A move without fast items never asks for the
  // source ring and so cannot fail on it.
  SharedRing source_ring;
  for (const auto& component : plan.components) {
    if (!component.fast) continue;
    auto ring = open_ring(engine, plan.source);
    if (!ring) return std::unexpected(ring.error());
    source_ring = std::move(*ring);
    break;
  }
  const core::Id16& source = plan.source.folder_id;
  const core::Id16& target = plan.target.folder_id;
  for (auto& component : plan.components) {
    // A copy that already matches is left as it stands and needs no key. fetch_contents skips it
    // by the same test.
    if (component.copy && !component.copy_differs) continue;
    if (component.fast && source_ring) {
      // The node key lives only inside this block and is wiped when it ends.
      auto own = core::node::unwrap_node_key(*source_ring, source, component.row.node_id,
                                             component.row.wrapped_node_key);
      // A fast item whose own key does not unwrap fails the whole move; it does not fall back to a
      // fresh key.
      if (!own) return std::unexpected(across::no_key());
      if (!component.copy) {
        seal_for_target(component, own->second.key.view(), **target_ring, target);
        continue;
      }
      // The copy and the item must hold the same node key for the encrypted blocks to be readable
      // under the copy. A copy key that does not unwrap counts as different. Clearing fast here
      // makes fetch_contents fetch the file.
      auto held = core::node::unwrap_node_key(**target_ring, target, component.copy->node_id,
                                              component.copy->wrapped_node_key);
      if (!held || !across::same_key(held->second.key.view(), own->second.key.view())) component.fast = false;
    }
    if (!component.copy) {
      fresh_key(component, **target_ring, target);
      continue;
    }
    auto elsewhere = id_elsewhere(engine, target, component.copy->node_id);
    if (!elsewhere) return std::unexpected(elsewhere.error());
    // The copy's key is kept when it has reached the target's generation, its id is in no other
    // unit and the copy is not marked appended. A copy at generation 3 in a target at 4 therefore
    // gets a fresh key.
    if (component.copy->key_generation < plan.target_generation || *elsewhere || component.copy->appended) {
      fresh_key(component, **target_ring, target);
    } else {
      // Nothing is wrapped anew here, so the generation must come from the copy's row along with
      // the key, not from the ring.
      component.wrapped_key = component.copy->wrapped_node_key;
      component.wrap_generation = component.copy->wrap_generation;
    }
  }
  return {};
}

// The number counts suffixes handed to cleanup, including one whose fetch stopped before it wrote
// a file.
void log_copies(Engine& engine, std::size_t copies) {
  const Field fields[] = {{"copies", std::to_string(copies)}};
  emit(engine.events(), Level::Debug, "verplaatsing niet voorbereid", fields);
}

// Fetches the content of every file that is created or overwritten and cannot take its blocks along.
Result<void> fetch_contents(Engine& engine, Plan& plan, const core::CancelFlag& cancel, const ContentFetch& fetch,
                            std::vector<std::string>& cleanup) {
  const store::Store& store = engine.spool_side();
  for (auto& component : plan.components) {
    if (component.row.kind != kFile || component.fast) continue;
    if (component.copy && !component.copy_differs) continue;
    const std::string suffix = spool::fresh_suffix(core::system_random());
    const auto path = spool::spool_path(store, spool::prep_name(suffix));
    // The lambda gathers every way a fetch can fail into one result, so that the cleanup below
    // stands in a single place.
    auto fetched = [&]() -> Result<void> {
      if (auto stop = check_cancelled(cancel); !stop) return stop;
      if (auto done = fetch({plan.source.folder_id, component.row.node_id}, component.row.version, path, cancel); !done)
        return done;
      auto measured = spool::measure(engine.local_fs(), path);
      if (!measured) return std::unexpected(measured.error());
      // Both values are compared with the row the plan read; a fetch that delivered other content
      // must not be written under the planned size and hash.
      if (measured->size != component.row.size || measured->content_hash != component.row.content_hash)
        return std::unexpected(SyncError::storage_kind(kFetchMismatchDetail));
      return {};
    }();
    // Added before the result is looked at, so that a partly written file of a failed fetch is
    // removed too.
    cleanup.push_back(suffix);
    if (!fetched) {
      // Takes away the copies of the earlier files as well, since a move goes over whole or not at
      // all.
      remove_spool_copies(engine, cleanup);
      log_copies(engine, cleanup.size());
      return fetched;
    }
    // Set only after the content matched, so a component with this spool name has a complete copy.
    component.spool_name = suffix;
  }
  return {};
}

}  // namespace

Result<model::ItemId> move_across(Engine& engine, const model::ItemId& item, const model::ItemId& new_parent,
                                  const std::optional<std::string>& new_name, const core::CancelFlag& cancel,
                                  const ContentFetch& fetch) {
  if (new_name) {
    if (auto checked = names::check_name(*new_name); !checked) return std::unexpected(checked.error());
  }
  if (auto stop = check_cancelled(cancel); !stop) return std::unexpected(stop.error());
  // Read on its own, ahead of planning, because ever_linked calls the service and should not do so
  // inside a database read. A missing row gives false here and is reported as not found by
  // plan_in.
  auto is_root = engine.with_read([&](store::Connection& connection) -> Result<bool> {
    auto row = tables::get_folder(connection, item.folder_id);
    if (!row) return std::unexpected(row.error());
    return *row && (*row)->is_root;
  });
  if (!is_root) return std::unexpected(is_root.error());
  // The links count only for a fast move, and fast_unit refuses every source that is not a root
  // unit, so other units skip the service call.
  const std::optional<std::set<core::Id16>> links =
      *is_root ? ever_linked(engine, item.folder_id) : std::optional<std::set<core::Id16>>{};

  const std::optional<std::vector<std::uint8_t>> name_bytes =
      new_name ? std::optional{std::vector<std::uint8_t>(new_name->begin(), new_name->end())} : std::nullopt;
  auto plan = engine.with_read([&](store::Connection& connection) {
    return across::plan_in(connection, engine.identity().user_id, item, new_parent, name_bytes, links,
                           core::system_random());
  });
  if (!plan) return std::unexpected(plan.error());
  if (auto keyed = key_components(engine, *plan); !keyed) return std::unexpected(keyed.error());
  if (auto made = engine.local_fs().create_dir_all(engine.spool_dir()); !made)
    return std::unexpected(made.error());

  std::vector<std::string> cleanup;
  if (auto fetched = fetch_contents(engine, *plan, cancel, fetch, cleanup); !fetched)
    return std::unexpected(fetched.error());
  // fetch_contents cleans up after its own failures. Here it has succeeded, so a late cancel must
  // remove the copies itself.
  if (cancel.is_cancelled()) {
    remove_spool_copies(engine, cleanup);
    return std::unexpected(SyncError::cancelled());
  }
  // Guards the front() in the return value. With no components nothing was fetched either, so
  // there is nothing to clean up.
  if (plan->components.empty()) return std::unexpected(SyncError::not_found());

  const std::int64_t now_ms = engine.now_ms();
  auto written = engine.with_tx([&](store::WriteTx& tx) {
    return across::write_in(tx, engine.spool_side(), engine.local_fs(), *plan, item, new_parent, now_ms);
  });
  // The copies are removed only when the write fails; after a successful write they stay in the
  // spool.
  if (!written) {
    remove_spool_copies(engine, cleanup);
    return std::unexpected(written.error());
  }
  const Field fields[] = {{"move_id", std::to_string(written->move_id)},
                          {"ops", std::to_string(written->op_ids.size())}};
  emit(engine.events(), Level::Info, "verplaatsing tussen eenheden in de outbox", fields);
  // The first component is the moved item itself, so this is its id in the target unit, which may
  // differ from the one it had.
  return model::ItemId{plan->target.folder_id, plan->components.front().new_id};
}

std::optional<std::set<core::Id16>> ever_linked(Engine& engine, const core::Id16& unit) {
  auto links = engine.api().links(unit);
  if (!links) {
    // A failed listing does not fail the move. Without a set FastUnit::allows refuses the fast way
    // to each file, while folders may still take it; an empty set, by contrast, means no file is
    // linked.
    emit(engine.events(), Level::Debug, "linklijst niet beschikbaar; elk bestand gaat de oude weg");
    return std::nullopt;
  }
  return across::file_link_nodes(*links, engine.events());
}

void remove_spool_copies(Engine& engine, const std::vector<std::string>& suffixes) {
  // A copy that cannot be removed does not keep the loop from trying the rest.
  for (const auto& suffix : suffixes) {
    if (auto removed = spool::spool_remove_both(engine.spool_side(), engine.local_fs(), suffix); !removed)
      emit(engine.events(), Level::Warning, "spoolkopie van een verplaatsing niet te wissen");
  }
}

Result<bool> key_known_elsewhere(Engine& engine, const model::ItemId& item) {
  // Rows taken together in one read, so that the keys can be unwrapped after the read has ended
  // and still belong to the same state.
  struct Read {
    tables::FolderRow unit;
    tables::NodeRow node;
    std::vector<tables::KeyElsewhere> others;
  };
  auto read = engine.with_read([&](store::Connection& connection) -> Result<std::optional<Read>> {
    auto unit = tables::get_folder(connection, item.folder_id);
    if (!unit) return std::unexpected(unit.error());
    if (!*unit || !(*unit)->is_root) return std::nullopt;
    auto node = tables::get_node(connection, item.folder_id, item.node_id);
    if (!node) return std::unexpected(node.error());
    if (!*node) return std::nullopt;
    auto others = tables::keys_in_other_units(connection, item.folder_id, item.node_id);
    if (!others) return std::unexpected(others.error());
    return Read{std::move(**unit), std::move(**node), std::move(*others)};
  });
  if (!read) return std::unexpected(read.error());
  // Settled before any ring is opened: an item whose id occurs in no other unit needs no key work.
  if (!*read || (*read)->others.empty()) return false;

  auto ring = open_ring(engine, (*read)->unit);
  if (!ring) return std::unexpected(ring.error());
  // Plain keys live only inside this function and are wiped when it returns.
  auto own = core::node::unwrap_node_key(**ring, item.folder_id, item.node_id, (*read)->node.wrapped_node_key);
  if (!own) return std::unexpected(across::no_key());

  // Keeps one ring per unit for this call. A null entry is kept too, so a unit without a ring is
  // not looked up again.
  std::map<core::Id16, SharedRing> rings;
  for (const auto& other : (*read)->others) {
    auto known = rings.find(other.folder_id);
    if (known == rings.end()) {
      auto row = engine.with_read(
          [&](store::Connection& connection) { return tables::get_folder(connection, other.folder_id); });
      if (!row) return std::unexpected(row.error());
      SharedRing opened;
      if (*row) {
        // Uses ring_of, not open_ring, because a null ring is an answer here and not an error.
        auto other_ring = ring_of(engine, **row);
        if (!other_ring) return std::unexpected(other_ring.error());
        opened = std::move(*other_ring);
      }
      known = rings.emplace(other.folder_id, std::move(opened)).first;
    }
    // Without a ring or a candidate id the keys cannot be compared, and a key that may be the same
    // counts as the same.
    if (!known->second || other.candidates.empty()) return true;
    std::optional<core::NodeKey> theirs;
    // Unwrapping needs the node id the key was wrapped for, and the entry offers several; the
    // first that unwraps settles it.
    for (const auto& candidate : other.candidates) {
      auto opened = core::node::unwrap_node_key(*known->second, other.folder_id, candidate, other.wrapped_node_key);
      if (opened) {
        theirs = std::move(opened->second);
        break;
      }
    }
    if (!theirs) return true;
    if (across::same_key(theirs->key.view(), own->second.key.view())) return true;
  }
  // Reached only after every other key was unwrapped and found to differ.
  return false;
}

}  // namespace kestrove::sync::engine
