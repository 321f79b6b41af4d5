/*
 * Tests how ItemProps::from_core combines a core item with the facts around it into what the
 * system gets to see: capabilities, parent, sharing, decorations, content policy, dates and
 * versions. Small builders give a plain file, folder or root, and most table rows change just the
 * fields their rule depends on. Rows that set several fields at once fix which rule wins. Items
 * and facts are copied or built anew for each row, so no row affects the next.
 */
#include "kestrove/appshared/provider/item_props.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrove::appshared::provider {
namespace {

using namespace std::chrono_literals;
using kern::records::CoreItem;
using kern::records::Policy;

// Used both as the root item's id and as root_id in the facts. A display parent equal to it is
// reported as the root container instead of as an ordinary item.
constexpr const char* kRootId = "R/root";

// The baseline is a live, materialized file without a mount. Its content and metadata versions
// differ, so mixing them up would show.
CoreItem file(std::string id = "U/f") {
  CoreItem item;
  item.id = std::move(id);
  item.parent = "U/p";
  item.name = "Begroting.ods";
  item.size = 1234;
  item.modified_ms = 1'700'000'000'123;
  item.version = 3;
  item.content_version = "c3";
  item.metadata_version = "3:5";
  item.materialized = true;
  return item;
}

// Built from file(), so it still carries the size of 1234; the content test uses that to show that
// a folder reports no size.
CoreItem folder(std::string id = "U/d") {
  auto item = file(std::move(id));
  item.is_folder = true;
  item.name = "Map";
  return item;
}

CoreItem root() {
  auto item = folder(kRootId);
  item.parent.reset();
  return item;
}

// Fields not named here keep their defaults, and the rows count on those meaning writable, not
// blocked, not failed and not moving.
ItemFacts facts() { return ItemFacts{.display_parent = "U/p", .root_id = kRootId}; }

TEST(ItemPropsCapabilities, FollowTheFirstMatchingRule) {
  using C = ItemCapabilities;
  struct Case {
    const char* name;
    CoreItem core;
    // Gets both the item and the facts, because several rules, such as the one for a read-only
    // mount, depend on a field of each.
    std::function<void(CoreItem&, ItemFacts&)> change;
    std::uint32_t raw;
  };
  // Rows without a change still need something to call: an empty std::function throws when it is
  // invoked.
  const auto none = [](CoreItem&, ItemFacts&) {};
  // 256 is the evicting bit, the only one a busy or blocked item loses: a file goes from 499 to
  // 243, a folder from 508 to 252, the root from 268 to 12. Order shows where rules overlap. A
  // read-only root keeps 268, so the root rule comes before read-only. A read-only mount keeps
  // renaming, reparenting, trashing and deleting, which a plain read-only folder lacks, yet on a
  // phone it keeps just enumerating and evicting, so the phone rule comes before the mount
  // exception.
  const Case cases[] = {
      {"writable file", file(), none, 499},
      {"writable folder", folder(), none, 508},
      {"root", root(), none, 268},
      {"root while busy", root(), [](CoreItem& c, ItemFacts&) { c.pending = true; }, 12},
      {"read-only root", root(), [](CoreItem&, ItemFacts& f) { f.read_only = true; }, 268},
      {"pending file keeps all but evicting", file(), [](CoreItem& c, ItemFacts&) { c.pending = true; }, 499 - 256},
      {"blocked unit's folder", folder(), [](CoreItem&, ItemFacts& f) { f.blocked = true; }, 508 - 256},
      {"read-only folder", folder(), [](CoreItem&, ItemFacts& f) { f.read_only = true; },
       C::kAllowsContentEnumerating | C::kAllowsEvicting},
      {"read-only folder while busy", folder(),
       [](CoreItem& c, ItemFacts& f) { f.read_only = true; c.pending = true; }, C::kAllowsContentEnumerating},
      {"read-only file", file(), [](CoreItem&, ItemFacts& f) { f.read_only = true; },
       C::kAllowsReading | C::kAllowsEvicting},
      {"read-only mount point", folder(),
       [](CoreItem& c, ItemFacts& f) { f.read_only = true; c.mount = "V"; },
       C::kAllowsContentEnumerating | C::kAllowsEvicting | C::kAllowsRenaming | C::kAllowsReparenting |
           C::kAllowsTrashing | C::kAllowsDeleting},
      {"read-only trashed mount point", folder(),
       [](CoreItem& c, ItemFacts& f) { f.read_only = true; c.mount = "V"; c.trashed = true; },
       C::kAllowsContentEnumerating | C::kAllowsEvicting | C::kAllowsReparenting | C::kAllowsDeleting},
      {"trashed file", file(), [](CoreItem& c, ItemFacts&) { c.trashed = true; },
       C::kAllowsReading | C::kAllowsEvicting | C::kAllowsReparenting | C::kAllowsDeleting},
      {"phone folder", folder(), [](CoreItem&, ItemFacts& f) { f.role = DeviceRole::Phone; },
       C::kAllowsContentEnumerating | C::kAllowsEvicting | C::kAllowsAddingSubItems},
      {"phone file", file(), [](CoreItem&, ItemFacts& f) { f.role = DeviceRole::Phone; },
       C::kAllowsReading | C::kAllowsEvicting},
      {"phone trashed folder", folder(),
       [](CoreItem& c, ItemFacts& f) { f.role = DeviceRole::Phone; c.trashed = true; },
       C::kAllowsContentEnumerating | C::kAllowsEvicting},
      {"phone read-only mount point", folder(),
       [](CoreItem& c, ItemFacts& f) { f.role = DeviceRole::Phone; f.read_only = true; c.mount = "V"; },
       C::kAllowsContentEnumerating | C::kAllowsEvicting},
      {"tablet file", file(), [](CoreItem&, ItemFacts& f) { f.role = DeviceRole::Tablet; }, 499},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the table is const and change writes to the item.
    auto core = c.core;
    auto f = facts();
    c.change(core, f);
    const auto props = ItemProps::from_core(core, f);
    EXPECT_EQ(props.capabilities.raw, c.raw);
    // Ties the method to the free function applied to the expected mask, so both must translate
    // the bits alike.
    EXPECT_EQ(props.system_capabilities(), system_capabilities_raw(ItemCapabilities{c.raw}));
  }
}

TEST(ItemPropsParent, TrashFirstThenRootThenTheDisplayParent) {
  struct Case {
    const char* name;
    CoreItem core;
    std::optional<std::string> display_parent;
    std::optional<std::string> trashed_parent;
    // Checked beside the parent because the root's own id is replaced too: R/root becomes
    // root_container(), also when the root is trashed.
    ItemRef identifier;
    ItemRef parent;
  };
  auto trashed = [](CoreItem item) {
    item.trashed = true;
    return item;
  };
  // Trash decides first: a trashed item, even the root, goes to its trashed parent if there is one
  // and otherwise to the trash container. A live root is its own parent, whatever the display
  // parent says. Any other live item gets its display parent, or the root container if that is
  // absent or equals the root's id; its trashed parent plays no part.
  const Case cases[] = {
      {"trashed root", trashed(root()), std::nullopt, std::nullopt, ItemRef::root_container(),
       ItemRef::trash_container()},
      {"trashed root in a trashed folder", trashed(root()), std::nullopt, "U/t", ItemRef::root_container(),
       ItemRef::item("U/t")},
      {"trashed file", trashed(file()), "U/p", std::nullopt, ItemRef::item("U/f"), ItemRef::trash_container()},
      {"trashed file in a trashed folder", trashed(file()), "U/p", "U/t", ItemRef::item("U/f"), ItemRef::item("U/t")},
      {"root", root(), "U/p", std::nullopt, ItemRef::root_container(), ItemRef::root_container()},
      {"no display parent", file(), std::nullopt, std::nullopt, ItemRef::item("U/f"), ItemRef::root_container()},
      {"display parent is the root", file(), kRootId, std::nullopt, ItemRef::item("U/f"), ItemRef::root_container()},
      {"display parent", file(), "V/q", std::nullopt, ItemRef::item("U/f"), ItemRef::item("V/q")},
      {"a trashed parent of a live item is ignored", file(), "V/q", "U/t", ItemRef::item("U/f"),
       ItemRef::item("V/q")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = facts();
    // Overwritten in every row, also with nullopt, so the U/p that facts() fills in never decides
    // a result by accident.
    f.display_parent = c.display_parent;
    f.trashed_parent = c.trashed_parent;
    const auto props = ItemProps::from_core(c.core, f);
    EXPECT_EQ(props.identifier, c.identifier);
    EXPECT_EQ(props.parent_identifier, c.parent);
  }
}

TEST(ItemPropsSharing, FlagsDecorationsAndTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(CoreItem&, ItemFacts&)> change;
    bool shared;
    bool by_me;
    std::vector<ItemDecoration> ordered;
  };
  using D = ItemDecoration;
  // The flags and the Shared decoration follow different rules. A trashed mount keeps the
  // decoration but is no longer flagged as shared, by us or anyone, and it loses Moving. Blocked,
  // corrupt and failed all lead to the same Attention mark. The last row fixes the full order:
  // Attention, Moving, Shared, ReadOnly.
  const Case cases[] = {
      {"plain folder", [](CoreItem&, ItemFacts&) {}, false, false, {}},
      {"someone else's mount", [](CoreItem& c, ItemFacts&) { c.mount = "V"; }, true, false, {D::Shared}},
      {"our own mount", [](CoreItem& c, ItemFacts& f) { c.mount = "V"; f.owns_mount = true; }, true, true,
       {D::Shared}},
      {"owning is meaningless without a mount", [](CoreItem&, ItemFacts& f) { f.owns_mount = true; }, false, false,
       {}},
      {"trashed mount, moving", [](CoreItem& c, ItemFacts& f) {
         c.mount = "V"; c.trashed = true; f.owns_mount = true; f.moving = true; }, false, false, {D::Shared}},
      {"read-only and blocked", [](CoreItem&, ItemFacts& f) { f.read_only = true; f.blocked = true; }, false, false,
       {D::Attention, D::ReadOnly}},
      {"corrupt", [](CoreItem& c, ItemFacts&) { c.corrupt = true; }, false, false, {D::Attention}},
      {"failed change", [](CoreItem&, ItemFacts& f) { f.failed = true; }, false, false, {D::Attention}},
      {"everything", [](CoreItem& c, ItemFacts& f) {
         c.mount = "V"; f.read_only = true; f.failed = true; f.moving = true; }, true, false,
       {D::Attention, D::Moving, D::Shared, D::ReadOnly}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = folder();
    auto f = facts();
    c.change(core, f);
    const auto props = ItemProps::from_core(core, f);
    EXPECT_EQ(props.is_shared, c.shared);
    EXPECT_EQ(props.is_shared_by_current_user, c.by_me);
    EXPECT_EQ(props.ordered_decorations(), c.ordered);
    // Compares the whole map, so both keys must be present even when their value is false, and an
    // extra key fails the test.
    EXPECT_EQ(props.user_info(), (std::map<std::string, bool>{{"gedeeld", c.shared}, {"eigen", c.by_me}}));
  }
}

TEST(ItemPropsContent, PolicySizeDatesVersionsAndLocalContent) {
  struct PolicyCase {
    CoreItem core;
    std::optional<Policy> policy;
    ItemContentPolicy content;
  };
  // Without a policy an item inherits, except the root, which downloads lazily. The root does so
  // even when AlwaysLocal is set on it, where a folder would be downloaded eagerly and kept.
  const PolicyCase policies[] = {
      {file(), std::nullopt, ItemContentPolicy::Inherited},
      {file(), Policy::OnlineOnly, ItemContentPolicy::DownloadLazily},
      {folder(), Policy::AlwaysLocal, ItemContentPolicy::DownloadEagerlyAndKeepDownloaded},
      {root(), Policy::AlwaysLocal, ItemContentPolicy::DownloadLazily},
      {root(), std::nullopt, ItemContentPolicy::DownloadLazily},
  };
  for (const auto& c : policies) {
    auto core = c.core;
    core.policy = c.policy;
    auto f = facts();
    if (core.id == kRootId) core.trashed = true;  // the trashed root keeps its policy too
    EXPECT_EQ(ItemProps::from_core(core, f).content_policy, c.content) << core.id;
  }

  auto core = file();
  // Pending makes is_uploaded false and materialized = false makes is_downloaded false, so each
  // flag is seen to follow its own field.
  core.pending = true;
  core.materialized = false;
  auto props = ItemProps::from_core(core, facts());
  EXPECT_EQ(props.filename, "Begroting.ods");
  EXPECT_EQ(props.document_size, 1234u);
  // Versions are passed on as the bytes of their text: c3 becomes the two characters c and 3, not
  // the single byte 0xC3.
  EXPECT_EQ(props.content_version, (std::vector<std::uint8_t>{'c', '3'}));
  EXPECT_EQ(props.metadata_version, (std::vector<std::uint8_t>{'3', ':', '5'}));
  EXPECT_FALSE(props.is_uploaded);
  EXPECT_FALSE(props.is_downloaded);
  const auto local = props.with_local_content();
  EXPECT_TRUE(local.is_downloaded);
  // Undoing the one flag and comparing the whole value shows that with_local_content touched
  // nothing else; is_uploaded, for one, stays false.
  auto back = local;
  back.is_downloaded = false;
  EXPECT_EQ(back, props) << "nothing else changes";
  EXPECT_FALSE(ItemProps::from_core(folder(), facts()).document_size.has_value());

  // Times before 1970 keep their sign and their fraction: -1500 ms is one and a half seconds
  // before the epoch. Zero gives the epoch itself and is not treated as a missing date.
  for (const auto& [ms, since_epoch] : {std::pair{std::int64_t{1}, std::chrono::nanoseconds(1ms)},
                                        std::pair{std::int64_t{-1500}, std::chrono::nanoseconds(-1500ms)},
                                        std::pair{std::int64_t{0}, std::chrono::nanoseconds(0)}}) {
    core.modified_ms = ms;
    EXPECT_EQ(ItemProps::from_core(core, facts()).content_modification_date.time_since_epoch(), since_epoch) << ms;
  }
  // The largest 64-bit count of milliseconds does not fit once scaled to a finer unit: times
  // 1,000,000 for nanoseconds it would wrap to -1,000,000, just before the epoch. The check
  // therefore asks only that the date lies after the epoch, not which date it is.
  core.modified_ms = std::numeric_limits<std::int64_t>::max();
  EXPECT_GT(ItemProps::from_core(core, facts()).content_modification_date, ItemProps::Moment{})
      << "a damaged time does not wrap around";
}

}  // namespace
}  // namespace kestrove::appshared::provider
