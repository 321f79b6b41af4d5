// ItemProps: one item as the extension reports it to the file system, built from the core's item and the
// facts the caller gathered (its display parent, the unit's state, whether it is being moved, …). The
// extension never hands core records to the system: everything the system asks of an item is here.
//
// A plain value; building one is pure. Safe on every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrove/appshared/provider/item_ref.h"
#include "kestrove/kern/records/engine.h"

namespace kestrove::appshared::provider {

// What the caller knows of an item beyond the core's record of it.
struct ItemFacts {
  std::optional<std::string> display_parent;  // the parent the core wants the item shown under
  std::string root_id;                        // the core's root item
  bool read_only = false;                     // the item's unit is read-only for this account
  bool blocked = false;                       // the item's unit is blocked
  std::optional<std::string> trashed_parent;  // in the trash: its parent, when that is in the trash too
  bool moving = false;                        // the item takes part in an unfinished move
  bool failed = false;                        // a local change of the item failed
  bool owns_mount = false;                    // this account owns the unit mounted here
  DeviceRole role = DeviceRole::Computer;     // this device; always a computer on this platform
};

struct ItemProps {
  using Moment = std::chrono::system_clock::time_point;

  ItemRef identifier = ItemRef::root_container();
  ItemRef parent_identifier = ItemRef::root_container();
  std::string filename;
  bool is_folder = false;
  std::optional<std::uint64_t> document_size;  // none for a folder
  Moment content_modification_date;
  std::vector<std::uint8_t> content_version;
  std::vector<std::uint8_t> metadata_version;  // "<version>:<meta version>" (ItemVersionText)
  bool is_uploaded = false;                    // no local change waits to be sent
  bool is_downloaded = false;                  // the content is on this device
  ItemCapabilities capabilities;
  std::set<ItemDecoration> decorations;
  ItemContentPolicy content_policy = ItemContentPolicy::Inherited;
  bool is_shared = false;                  // a mount point of another unit, not in the trash
  bool is_shared_by_current_user = false;  // shared, and this account owns the unit

  static ItemProps from_core(const kern::records::CoreItem& core, const ItemFacts& facts);

  // {"gedeeld": is_shared, "eigen": is_shared_by_current_user}, for the extension's menu rules.
  std::map<std::string, bool> user_info() const;
  // Attention, moving, shared, read-only: those present, in that order.
  std::vector<ItemDecoration> ordered_decorations() const;
  std::uint32_t system_capabilities() const { return system_capabilities_raw(capabilities); }
  // A copy whose content is on this device (the extension has just written it).
  ItemProps with_local_content() const;

  friend bool operator==(const ItemProps&, const ItemProps&) = default;
};

// The capabilities of a core item: see ItemProps::from_core.
ItemCapabilities item_capabilities(const kern::records::CoreItem& core, const ItemFacts& facts);

}  // namespace kestrove::appshared::provider
