// How the extension names items to the file system, and the small classifiers it uses on a request: the
// reference of an item or of one of the system's three containers (root, trash, working set), our own
// capability bits and their mapping onto the system's, the system's changed-field bits, the decorations
// and download policies an item can carry, and what a change of parent amounts to (moveKind, writeKind),
// with the device roles that may refuse a write.
//
// Plain values and pure functions; safe on every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove::appshared::provider {

class ItemRef {
 public:
  // Declaration order is the hashing order; do not reorder.
  enum class Kind : std::uint8_t { RootContainer = 0, TrashContainer = 1, WorkingSet = 2, Item = 3 };

  static ItemRef root_container() { return ItemRef(Kind::RootContainer, {}); }
  static ItemRef trash_container() { return ItemRef(Kind::TrashContainer, {}); }
  static ItemRef working_set() { return ItemRef(Kind::WorkingSet, {}); }
  static ItemRef item(std::string id) { return ItemRef(Kind::Item, std::move(id)); }
  // The three containers' identifier texts, compared whole, give their cases; every other text, the empty
  // one included, names an item.
  static ItemRef from_raw_identifier(std::string_view raw);

  Kind kind() const { return kind_; }
  // The core id an item reference carries; empty for the containers.
  const std::string& id() const { return id_; }
  // The system's identifier: the container's text, or the item's id.
  std::string raw_identifier() const;
  // The core id the reference stands for: `root_id` for the root container, the id of an item; nothing for
  // the trash and the working set.
  std::optional<std::string> core_id(std::string_view root_id) const;

  std::size_t hash() const;
  friend bool operator==(const ItemRef&, const ItemRef&) = default;

 private:
  ItemRef(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {}
  Kind kind_;
  std::string id_;
};

// The system's identifier text of a container. Requires: `kind` is not Item.
std::string_view container_identifier(ItemRef::Kind kind);

// Our own capability bits (not the system's; see system_capabilities_raw).
struct ItemCapabilities {
  static constexpr std::uint32_t kAllowsReading = 1;
  static constexpr std::uint32_t kAllowsWriting = 2;
  static constexpr std::uint32_t kAllowsContentEnumerating = 4;
  static constexpr std::uint32_t kAllowsAddingSubItems = 8;
  static constexpr std::uint32_t kAllowsRenaming = 16;
  static constexpr std::uint32_t kAllowsReparenting = 32;
  static constexpr std::uint32_t kAllowsTrashing = 64;
  static constexpr std::uint32_t kAllowsDeleting = 128;
  static constexpr std::uint32_t kAllowsEvicting = 256;

  std::uint32_t raw = 0;
  bool has(std::uint32_t bits) const { return (raw & bits) == bits; }
  friend bool operator==(const ItemCapabilities&, const ItemCapabilities&) = default;
};

// The system's capability bits for ours: reading or enumerating 1, writing or adding sub-items 2,
// reparenting 4, renaming 8, trashing 16, deleting 32, evicting 64. No other bit is ever set.
std::uint32_t system_capabilities_raw(ItemCapabilities capabilities);

// The system's changed-field bits that shared code tests.
namespace item_field {
inline constexpr std::uint32_t kContents = 1;
inline constexpr std::uint32_t kFilename = 2;
inline constexpr std::uint32_t kParentItemIdentifier = 4;
inline constexpr std::uint32_t kContentModificationDate = 128;
}  // namespace item_field

enum class ItemDecoration : std::uint8_t { Shared, ReadOnly, Attention, Moving };
enum class ItemContentPolicy : std::uint8_t { Inherited, DownloadLazily, DownloadEagerlyAndKeepDownloaded };

enum class MoveKind : std::uint8_t { Rename, MoveAcross, RenameToUnitRoot, Trash, Restore };
enum class WriteKind : std::uint8_t { CreateFile, CreateFolder, ModifyContent, Rename, Move, Trash, Delete };

enum class DeviceRole : std::uint8_t { Computer, Tablet, Phone };
// Tablet when the machine identifier begins with "iPad" (case-sensitive), otherwise Phone; never Computer.
DeviceRole device_role_from_machine(std::string_view machine);
// A phone refuses every write but creating a file; a computer and a tablet refuse nothing.
bool refuses(DeviceRole role, WriteKind kind);

// What moving an item from parent `from` to parent `to` amounts to. `to_mount` is the unit mounted at the
// new parent (none when it is no mount point), `to_trashed` whether the new parent lies in the trash.
// Item ids are "<unit>/<node>"; an id without "/" counts as another unit.
MoveKind move_kind(const ItemRef& from, const ItemRef& to, const std::optional<std::string>& to_mount,
                   std::string_view root_id, bool to_trashed);
// The write a move amounts to: a rename within the unit is a Move when the parent changed.
WriteKind write_kind(MoveKind kind, bool parent_changed);

}  // namespace kestrove::appshared::provider

template <>
struct std::hash<kestrove::appshared::provider::ItemRef> {
  std::size_t operator()(const kestrove::appshared::provider::ItemRef& ref) const { return ref.hash(); }
};
