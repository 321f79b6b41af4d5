/*
 * Translates item references between the system's identifiers and the core's ids, and classifies
 * devices, moves and writes. A move is handled in steps: the two parents and the target's mount
 * give a move kind, which write_kind turns into a kind of write, and refuses tells whether the
 * device role turns that write down. The functions keep no state.
 */
#include "kestrove/appshared/provider/item_ref.h"

#include <array>
#include <cassert>

#include "provider/system_names.h"

namespace kestrove::appshared::provider {
namespace {

// The unit of an item id: the text before the first "/"; nothing when there is no "/".
std::optional<std::string_view> unit_of(std::string_view id) {
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return id.substr(0, slash);
}

// The id a parent reference stands for in a move: the root's id for the root container, else the payload.
std::string_view parent_id(const ItemRef& ref, std::string_view root_id) {
  return ref.kind() == ItemRef::Kind::RootContainer ? root_id : std::string_view(ref.id());
}

}  // namespace

// The enumerator value is the index into the name table, so the order of the kinds and that of the
// table must change together. An item has no entry there; its own id is its identifier.
std::string_view container_identifier(ItemRef::Kind kind) {
  assert(kind != ItemRef::Kind::Item);
  return system_names::kContainerIdentifiers[static_cast<std::size_t>(kind)];
}

// Text that matches no container name becomes an item as it stands, even when empty or without a
// "/".
ItemRef ItemRef::from_raw_identifier(std::string_view raw) {
  for (const auto kind : {Kind::RootContainer, Kind::TrashContainer, Kind::WorkingSet}) {
    if (raw == container_identifier(kind)) return ItemRef(kind, {});
  }
  return item(std::string(raw));
}

std::string ItemRef::raw_identifier() const {
  return kind_ == Kind::Item ? id_ : std::string(container_identifier(kind_));
}

// The root needs its id from the caller; the trash and the working set have no id to give the
// core.
std::optional<std::string> ItemRef::core_id(std::string_view root_id) const {
  switch (kind_) {
    case Kind::RootContainer: return std::string(root_id);
    case Kind::Item: return id_;
    case Kind::TrashContainer:
    case Kind::WorkingSet: return std::nullopt;
  }
  return std::nullopt;
}

std::size_t ItemRef::hash() const {
  std::size_t seed = static_cast<std::size_t>(kind_);
  if (kind_ == Kind::Item) seed = seed * 31 + std::hash<std::string>{}(id_);
  return seed;
}

// File and folder rights share bits: reading and enumerating both set 1, writing and adding
// children both set 2. A file that may be read and evicted gives 1 + 64 = 65.
std::uint32_t system_capabilities_raw(ItemCapabilities c) {
  using C = ItemCapabilities;
  std::uint32_t raw = 0;
  if (c.has(C::kAllowsReading) || c.has(C::kAllowsContentEnumerating)) raw |= 1;
  if (c.has(C::kAllowsWriting) || c.has(C::kAllowsAddingSubItems)) raw |= 2;
  if (c.has(C::kAllowsReparenting)) raw |= 4;
  if (c.has(C::kAllowsRenaming)) raw |= 8;
  if (c.has(C::kAllowsTrashing)) raw |= 16;
  if (c.has(C::kAllowsDeleting)) raw |= 32;
  if (c.has(C::kAllowsEvicting)) raw |= 64;
  return raw;
}

// Anything without the tablet prefix, an empty string included, counts as a phone, the role with
// the fewest rights.
DeviceRole device_role_from_machine(std::string_view machine) {
  return machine.starts_with(system_names::kTabletMachinePrefix) ? DeviceRole::Tablet : DeviceRole::Phone;
}

bool refuses(DeviceRole role, WriteKind kind) { return role == DeviceRole::Phone && kind != WriteKind::CreateFile; }

// Trash as the target wins over trash as the source, so a move within the trash is Trash and not
// Restore. From "u1/a" to "u1/b" without a mount is Rename; to "u2/b" it is MoveAcross.
MoveKind move_kind(const ItemRef& from, const ItemRef& to, const std::optional<std::string>& to_mount,
                   std::string_view root_id, bool to_trashed) {
  using K = ItemRef::Kind;
  if (to_trashed || to.kind() == K::TrashContainer) return MoveKind::Trash;
  if (from.kind() == K::TrashContainer) return MoveKind::Restore;
  if (from.kind() == K::WorkingSet) return MoveKind::MoveAcross;
  // Without a "/" in the parent's id the unit is not known, and the move is treated as crossing
  // units.
  const auto source_unit = unit_of(parent_id(from, root_id));
  if (!source_unit) return MoveKind::MoveAcross;
  // When the target is a mount, the unit mounted there is compared instead of the one in the
  // target's own id.
  if (to_mount) return *to_mount == *source_unit ? MoveKind::RenameToUnitRoot : MoveKind::MoveAcross;
  if (to.kind() == K::WorkingSet) return MoveKind::MoveAcross;
  const auto target_unit = unit_of(parent_id(to, root_id));
  if (!target_unit) return MoveKind::MoveAcross;
  return *target_unit == *source_unit ? MoveKind::Rename : MoveKind::MoveAcross;
}

WriteKind write_kind(MoveKind kind, bool parent_changed) {
  switch (kind) {
    // Only here does parent_changed matter: within one unit it separates a move from a mere change
    // of name.
    case MoveKind::Rename: return parent_changed ? WriteKind::Move : WriteKind::Rename;
    case MoveKind::Trash: return WriteKind::Trash;
    case MoveKind::MoveAcross:
    case MoveKind::RenameToUnitRoot:
    case MoveKind::Restore: return WriteKind::Move;
  }
  return WriteKind::Move;
}

}  // namespace kestrove::appshared::provider
