/*
 * Checks how provider identifiers, capability bits, moves and machine names translate into the
 * types the rest of the provider code works with. Raw text becomes an ItemRef, which can give back
 * that text or a core id. Two ItemRefs go into move_kind, its MoveKind goes into write_kind, and
 * the resulting WriteKind is the kind of value a DeviceRole can refuse. The table tests run each
 * row under a trace, so a failure names its row.
 */
#include "kestrove/appshared/provider/item_ref.h"

#include <optional>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

namespace kestrove::appshared::provider {
namespace {

// The slash matters: the part before it is the unit of the root, so a move from the root to
// "rootunit/B" stays within one unit.
constexpr const char* kRoot = "rootunit/rootnode";

// Matching is on the whole text and case-sensitive. The root text with one trailing space, or in
// lower case, is an ordinary item, and so is the empty text.
TEST(ItemRefTest, ContainerTextsMapToTheirCasesAndEverythingElseNamesAnItem) {
  struct Case {
    std::string raw;
    ItemRef ref;
  };
  const Case cases[] = {
      {"NSFileProviderRootContainerItemIdentifier", ItemRef::root_container()},
      {"NSFileProviderTrashContainerItemIdentifier", ItemRef::trash_container()},
      {"NSFileProviderWorkingSetContainerItemIdentifier", ItemRef::working_set()},
      {"", ItemRef::item("")},
      {"u/n", ItemRef::item("u/n")},
      {"NSFileProviderRootContainerItemIdentifier ", ItemRef::item("NSFileProviderRootContainerItemIdentifier ")},
      {"nsfileproviderrootcontaineritemidentifier", ItemRef::item("nsfileproviderrootcontaineritemidentifier")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto ref = ItemRef::from_raw_identifier(c.raw);
    EXPECT_EQ(ref, c.ref);
    // The round trip has to be exact for items as well as containers, or the system would get back
    // a different identifier than it handed in.
    EXPECT_EQ(ref.raw_identifier(), c.raw);
  }
}

TEST(ItemRefTest, CoreIdsEqualityAndHashing) {
  EXPECT_EQ(ItemRef::root_container().core_id(kRoot), kRoot);
  EXPECT_EQ(ItemRef::item("u/n").core_id(kRoot), "u/n");
  // Trash and working set have no core counterpart, so callers must handle nullopt before using a
  // core id. The root does have one, but only through the argument.
  EXPECT_EQ(ItemRef::trash_container().core_id(kRoot), std::nullopt);
  EXPECT_EQ(ItemRef::working_set().core_id(kRoot), std::nullopt);

  // An item whose id happens to be empty is not a container.
  EXPECT_NE(ItemRef::item(""), ItemRef::root_container());
  // Six entries surviving insertion shows that no two of them compare equal, including the empty
  // item next to the three containers.
  const std::unordered_set<ItemRef> set = {ItemRef::root_container(), ItemRef::trash_container(),
                                           ItemRef::working_set(),    ItemRef::item("a"),
                                           ItemRef::item("b"),        ItemRef::item("")};
  EXPECT_EQ(set.size(), 6u);
  EXPECT_TRUE(set.contains(ItemRef::item("a")));
  EXPECT_FALSE(set.contains(ItemRef::item("c")));
}

// Several own bits share a system bit, so the result has to be built with OR, not by adding.
// Reading and content enumerating both give 1, and together they still give 1.
TEST(SystemCapabilities, EachOwnBitMapsOntoItsSystemBit) {
  using C = ItemCapabilities;
  struct Case {
    std::uint32_t own;
    std::uint32_t system;
  };
  // The mixed rows add up from the single ones. 268 is 256 + 8 + 4: evicting gives 64, adding
  // sub-items 2 and enumerating 1, together 67. The last row has the low nine bits clear, which
  // are the ones with a mapping.
  const Case cases[] = {
      {0, 0},
      {C::kAllowsReading, 1},
      {C::kAllowsWriting, 2},
      {C::kAllowsContentEnumerating, 1},
      {C::kAllowsAddingSubItems, 2},
      {C::kAllowsRenaming, 8},
      {C::kAllowsReparenting, 4},
      {C::kAllowsTrashing, 16},
      {C::kAllowsDeleting, 32},
      {C::kAllowsEvicting, 64},
      {C::kAllowsReading | C::kAllowsContentEnumerating, 1},
      {C::kAllowsWriting | C::kAllowsAddingSubItems, 2},
      {499, 127},  // a writable file
      {508, 127},  // a writable folder
      {268, 67},   // the root
      {12, 3},     // the root while busy
      {4 | 256, 65},  // a read-only folder
      {4 | 32 | 128 | 256, 101},  // a trashed folder
      {0xFFFFFE00u, 0},  // bits we do not define set nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own);
    EXPECT_EQ(system_capabilities_raw(ItemCapabilities{c.own}), c.system);
  }
}

// A trash target or a trashed folder decides first, even over a source in the working set or a
// matching mount. A source in the trash gives Restore. After that the units are compared, and a
// side without a unit counts as across.
TEST(MoveKindTest, ClassifiesParentChangesAndTheWriteTheyAmountTo) {
  const auto item = [](const char* id) { return ItemRef::item(id); };
  const auto root = ItemRef::root_container();
  const auto trash = ItemRef::trash_container();
  const auto working = ItemRef::working_set();
  struct Case {
    const char* name;
    ItemRef from;
    ItemRef to;
    // When set, this is the unit mounted at the target and it outranks the target's own text. From
    // "U/A" to "V/B" with mount "U" the item lands on its own unit's root, while "U/A" to "U/B"
    // with mount "V" leaves the unit.
    std::optional<std::string> to_mount;
    bool to_trashed;
    MoveKind kind;
    WriteKind moved;    // parent changed
    WriteKind renamed;  // parent unchanged
  };
  const Case cases[] = {
      {"within a unit", item("U/A"), item("U/B"), {}, false, MoveKind::Rename, WriteKind::Move, WriteKind::Rename},
      {"to another unit", item("U/A"), item("V/B"), {}, false, MoveKind::MoveAcross, WriteKind::Move, WriteKind::Move},
      {"onto the unit's own root", item("U/A"), item("V/B"), "U", false, MoveKind::RenameToUnitRoot, WriteKind::Move,
       WriteKind::Move},
      {"onto another mount", item("U/A"), item("U/B"), "V", false, MoveKind::MoveAcross, WriteKind::Move,
       WriteKind::Move},
      {"into a trashed folder", item("U/A"), item("U/B"), "U", true, MoveKind::Trash, WriteKind::Trash,
       WriteKind::Trash},
      {"to the trash", working, trash, {}, false, MoveKind::Trash, WriteKind::Trash, WriteKind::Trash},
      {"out of the trash", trash, item("U/B"), {}, false, MoveKind::Restore, WriteKind::Move, WriteKind::Move},
      {"from the working set", working, item("U/B"), {}, false, MoveKind::MoveAcross, WriteKind::Move,
       WriteKind::Move},
      {"source without a slash", item("UA"), item("UA/B"), {}, false, MoveKind::MoveAcross, WriteKind::Move,
       WriteKind::Move},
      {"target without a slash", item("U/A"), item("U"), {}, false, MoveKind::MoveAcross, WriteKind::Move,
       WriteKind::Move},
      {"to the working set", item("U/A"), working, {}, false, MoveKind::MoveAcross, WriteKind::Move, WriteKind::Move},
      {"from the root within its unit", root, item("rootunit/B"), {}, false, MoveKind::Rename, WriteKind::Move,
       WriteKind::Rename},
      {"to the root from another unit", item("U/A"), root, {}, false, MoveKind::MoveAcross, WriteKind::Move,
       WriteKind::Move},
      {"the unit is the text before the first slash", item("U/A/x"), item("U/B"), {}, false, MoveKind::Rename,
       WriteKind::Move, WriteKind::Rename},
      {"a unit that is a prefix of another", item("U/A"), item("UU/B"), {}, false, MoveKind::MoveAcross,
       WriteKind::Move, WriteKind::Move},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kind = move_kind(c.from, c.to, c.to_mount, kRoot, c.to_trashed);
    EXPECT_EQ(kind, c.kind);
    // The flag says whether the parent changed. It makes a difference for MoveKind::Rename alone;
    // the other kinds give the same write either way.
    EXPECT_EQ(write_kind(kind, true), c.moved);
    EXPECT_EQ(write_kind(kind, false), c.renamed);
  }
}

// Anything that does not start with "iPad" in exactly that case becomes a phone, even empty text,
// so an unrecognised machine gets the role that refuses the most.
TEST(DeviceRoleTest, OnlyATabletIdentifierIsATabletAndOnlyAPhoneRefuses) {
  EXPECT_EQ(device_role_from_machine("iPad13,4"), DeviceRole::Tablet);
  EXPECT_EQ(device_role_from_machine("iPhone15,2"), DeviceRole::Phone);
  EXPECT_EQ(device_role_from_machine("ipad13,4"), DeviceRole::Phone);
  EXPECT_EQ(device_role_from_machine(""), DeviceRole::Phone);
  for (const auto kind : {WriteKind::CreateFile, WriteKind::CreateFolder, WriteKind::ModifyContent, WriteKind::Rename,
                          WriteKind::Move, WriteKind::Trash, WriteKind::Delete}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // A phone may still create files; the other six kinds are refused. The computer and tablet
    // roles refuse none of the seven.
    EXPECT_EQ(refuses(DeviceRole::Phone, kind), kind != WriteKind::CreateFile);
    EXPECT_FALSE(refuses(DeviceRole::Computer, kind));
    EXPECT_FALSE(refuses(DeviceRole::Tablet, kind));
  }
}

}  // namespace
}  // namespace kestrove::appshared::provider
