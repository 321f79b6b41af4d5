// The extension's read side: provider items and decorations, item lookup, the children of the root, the
// trash and a folder, the tree scan with its mounts, and the working set followed through our host.
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "fakes/extension_world.h"
#include "items/provider_item.h"
#include "kestrove/appshared/extension/remembered_ids.h"
#include "kestrove/platform/provider/scripted_front.h"

namespace kestrove::fileprovider::test {
namespace {

using namespace std::chrono_literals;
using appshared::provider::ItemDecoration;
using appshared::provider::ItemProps;
using appshared::provider::ItemRef;

// Takes its argument by value, so the temporary that names() returns can be sorted and handed
// back. Used where the order in which the extension lists its items is not part of the
// expectation.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

TEST(ProviderItemTest, ContentTypesComeFromTheExtensionThroughTheTable) {
  kestrove::test::TempDir dir;
  const auto globs = dir.path() / "globs2";
  // A line is weight:type:pattern. *.txt stands here twice, so the 50 has to beat the 40. The
  // comment line and "kapot" have no such fields, and the load must succeed in spite of them. The
  // stream is a temporary: it is flushed and closed at the end of this statement, before load()
  // reads the file.
  std::ofstream(globs) << "# comment\n80:image/x-eigen:*.eig\n50:text/plain:*.txt\n40:text/x-other:*.txt\n"
                          "50:application/x-odd:*.[ab]\nkapot\n";
  auto table = items::MimeTable::load(globs);
  ASSERT_TRUE(table);
  // A file that does not exist gives an empty result, not an empty table.
  EXPECT_FALSE(items::MimeTable::load(dir.path() / "geen"));
  struct Case { const char* name; bool folder; const items::MimeTable* table; std::string_view want; };
  // The two tables stay apart: the built-in one knows .pdf but not the .eig that the loaded file
  // defines, which the last two cases check.
  const auto builtin = items::MimeTable::builtin();
  const Case cases[] = {
      {"notities.txt", false, &*table, "text/plain"},       // the higher weight wins
      {"FOTO.EIG", false, &*table, "image/x-eigen"},        // case does not matter
      {"onbekend.xyz", false, &*table, items::kGenericType},
      {"zonder", false, &*table, items::kGenericType},
      {"punt.", false, &*table, items::kGenericType},
      {"map.txt", true, &*table, items::kFolderType},        // a folder by its kind, not its name
      {"a.pdf", false, &builtin, "application/pdf"},
      {"a.eig", false, &builtin, items::kGenericType},
  };
  for (const auto& c : cases) EXPECT_EQ(items::content_type(c.name, c.folder, *c.table), c.want) << c.name;
}

TEST(ProviderItemTest, DecorationsInTheirOrderOrNoneAndTheFixedAndUnchangedItems) {
  ItemProps props;
  props.identifier = ItemRef::item("u/a");
  props.filename = "a.txt";
  // No decorations is told apart inside the extension, as an empty optional, but the host's item
  // has a plain list, which is then empty.
  EXPECT_FALSE(items::ProviderItem(props).decorations().has_value());
  EXPECT_TRUE(items::ProviderItem(props).to_host().decorations.empty());
  // Given as ReadOnly, Attention, Shared, Moving and expected as Attention, Moving, Shared,
  // ReadOnly: the order is fixed by the item and does not follow the order of the input.
  props.decorations = {ItemDecoration::ReadOnly, ItemDecoration::Attention, ItemDecoration::Shared,
                       ItemDecoration::Moving};
  EXPECT_EQ(items::ProviderItem(props).decorations().value(),
            (std::vector<std::string>{"nl.kestrove.aandacht", "nl.kestrove.verplaatsen", "nl.kestrove.gedeeld",
                                      "nl.kestrove.alleenlezen"}));

  const auto& root = items::FixedItem::root_placeholder();
  const auto& trash = items::FixedItem::trash();
  EXPECT_EQ(root.to_host().name, "Kestrove");
  EXPECT_EQ(root.to_host().capabilities, 3U);
  EXPECT_EQ(trash.to_host().name, "Prullenbak");
  EXPECT_EQ(trash.to_host().capabilities, 1U);
  EXPECT_EQ(trash.to_host().parent, provider::kRootContainer);
  // Asked twice because the version has to stay the same between calls. ItemLookupTest recognises
  // the placeholder by the same "0:0".
  for (int i = 0; i < 2; ++i) EXPECT_EQ(root.item_version(), (provider::ItemVersion{"", "0:0"}));

  provider::Item tmpl;
  tmpl.id = "u/a";
  tmpl.name = "a.txt";
  tmpl.kind = provider::ItemKind::Folder;
  // An echo without a known item falls back to defaults: uploaded, downloaded, inherited policy.
  // The generic content type shows that neither the template's name a.txt nor its folder kind is
  // used to work one out.
  items::UnchangedItem bare(tmpl, std::nullopt, {"c", "4:1"});
  EXPECT_TRUE(bare.is_uploaded());
  EXPECT_TRUE(bare.is_downloaded());
  EXPECT_EQ(bare.content_policy(), items::policy_raw::kInherited);
  EXPECT_EQ(bare.capabilities(), 0U);
  EXPECT_EQ(bare.content_type(), items::kGenericType);
  EXPECT_EQ(bare.to_host().version, (provider::ItemVersion{"c", "4:1"}));
  // From here the sources differ by field: capabilities come from the template (9), while the
  // upload state, the decorations and the content type come from the known item. The version is
  // the one passed in.
  tmpl.capabilities = 9;
  props.decorations = {ItemDecoration::ReadOnly};
  props.is_uploaded = false;
  items::UnchangedItem known(tmpl, items::ProviderItem(props), {"c", "4:1"});
  EXPECT_EQ(items::UnchangedItem(tmpl, std::nullopt, {}).capabilities(), 9U);
  EXPECT_FALSE(known.is_uploaded());
  EXPECT_EQ(known.decorations().value(), std::vector<std::string>{"nl.kestrove.alleenlezen"});
  EXPECT_EQ(known.content_type(), "text/plain");

  // The date: the item's own; an echo keeps the template's when it has one, else the known item's.
  props.content_modification_date = ItemProps::Moment(std::chrono::milliseconds(1'700'000'000'123));
  EXPECT_EQ(items::ProviderItem(props).to_host().content_modification_date, props.content_modification_date);
  EXPECT_EQ(items::UnchangedItem(tmpl, items::ProviderItem(props), {}).to_host().content_modification_date,
            props.content_modification_date);
  EXPECT_EQ(items::UnchangedItem(tmpl, std::nullopt, {}).to_host().content_modification_date, std::nullopt);
  tmpl.content_modification_date = ItemProps::Moment(std::chrono::milliseconds(1'300'000'000'000));
  EXPECT_EQ(items::UnchangedItem(tmpl, items::ProviderItem(props), {}).to_host().content_modification_date,
            tmpl.content_modification_date);
  EXPECT_EQ(root.to_host().content_modification_date, std::nullopt);
}

TEST(ItemLookupTest, ContainersPlaceholderAndMissingItems) {
  World w;
  // The first full sync brings the tree, after a while.
  std::atomic<bool> release{false};
  // Holds the first sync open until the test releases it, so the lookups below surely fall within
  // it. The tree is made after the wait; until then the core has no root to give.
  w.engine->on_sync = [&] {
    while (!release) std::this_thread::sleep_for(5ms);
    w.small_tree();
  };
  w.start();
  // No root yet: the placeholder, and the first full sync starts once.
  EXPECT_EQ(w.item(std::string(provider::kRootContainer)).value().name, "Kestrove");
  EXPECT_EQ(w.item(std::string(provider::kRootContainer)).value().version.metadata, "0:0");
  EXPECT_EQ(w.item("u/los.txt").error().code, provider::file_code::kRetryLater);  // needs the root
  // The sync starts on another thread, so wait for it, at most about 2 s. The bound turns a sync
  // that does not start into a failed count below instead of a test that hangs.
  for (int i = 0; i < 1000 && w.engine->syncs.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  // While it runs, further lookups start no second one.
  EXPECT_EQ(w.item(std::string(provider::kRootContainer)).value().name, "Kestrove");
  EXPECT_EQ(w.engine->syncs.load(), 1);
  release = true;
  // The placeholder is recognised by its name. Polls for about 2 s at most; the check after the
  // loop then reports a root that did not come.
  for (int i = 0; i < 200 && w.item(std::string(provider::kRootContainer)).value().name == "Kestrove"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(w.item(std::string(provider::kRootContainer)).value().name, "Kestrove");
  // Still one: the many lookups of the polling loop have not started another full sync either.
  EXPECT_EQ(w.engine->syncs.load(), 1);

  {
    // The engine is also used from the extension's threads, so it is changed under its mutex. The
    // block ends before the next lookup, so the lock is not held while the extension asks the
    // core.
    std::scoped_lock lock(w.engine->mutex);
    w.engine->states["u/landt"] = kern::records::CoreItemState::Landing;
    // Keyed by the unit, the part of an identifier before the slash. It shows on u/los.txt below
    // as the read-only decoration.
    w.engine->read_only["u"] = true;
  }
  EXPECT_EQ(w.item(std::string(provider::kTrashContainer)).value().name, "Prullenbak");
  // The working set can be listed but is not an item that can be looked up.
  EXPECT_EQ(w.item(std::string(provider::kWorkingSet)).error().code, provider::file_code::kRetryLater);
  auto root = w.item(std::string(provider::kRootContainer));
  ASSERT_TRUE(root);
  // The core calls this item u/root; the host sees its own root identifier instead, both as the
  // item's id and as the parent of what lies directly in it. Deeper down the core's identifiers
  // stay, as with u/in.txt in u/map.
  EXPECT_EQ(root->id, provider::kRootContainer);
  auto file = w.item("u/los.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent, provider::kRootContainer);
  EXPECT_EQ(file->decorations, std::vector<std::string>{"nl.kestrove.alleenlezen"});
  EXPECT_EQ(file->version, (provider::ItemVersion{"c1", "1:1"}));
  EXPECT_EQ(w.item("u/in.txt").value().parent, "u/map");
  // Neither identifier has an item. For u/landt the state Landing makes the difference: the host
  // is told to try again later, not that the item is gone.
  EXPECT_EQ(w.item("u/weg").error().code, provider::code::kNoSuchItem);
  EXPECT_EQ(w.item("u/landt").error().code, provider::file_code::kRetryLater);
  // Unreachable is remembered under the item key; the core's error reaches the host mapped.
  { std::scoped_lock lock(w.engine->mutex); w.engine->fail_next.emplace("item", CoreError::of(CoreError::Kind::Offline)); }
  EXPECT_EQ(w.item("u/los.txt").error().code, provider::code::kServerUnreachable);
}

TEST(ChildrenTest, RootFolderAndTrashAsTheUserSeesThem) {
  World w;
  w.start();
  // Without a root in the core there is nothing to list yet. That must be an error to retry and
  // not an empty listing, which would say that the folder is empty.
  EXPECT_EQ(w.list(std::string(provider::kRootContainer)).error().code, provider::file_code::kRetryLater);
  w.small_tree();
  {
    std::scoped_lock lock(w.engine->mutex);
    auto& e = *w.engine;
    // Stores an item under its identifier with the trashed flag set. The parent stays the folder
    // it was in, so the root listing below also has to leave these out by their flag.
    auto trashed = [&](std::string id, std::string parent, std::string name, bool folder = false) {
      auto c = folder ? FakeEngine::folder(id, parent, name) : FakeEngine::file(id, parent, name);
      c.trashed = true;
      e.items[id] = c;
    };
    trashed("u/oud", "u/root", "oud", true);
    trashed("u/oud/diep.txt", "u/oud", "diep.txt");       // inside a trashed folder: listed there, not on top
    trashed("u/verborgen.txt", "u/root", "verborgen.txt");  // hidden 30 days ago
    trashed("u/lang.txt", "u/root", "lang.txt");            // hidden 32 days ago: shows again
    trashed("u/weg.txt", "u/root", "weg.txt");              // moved to another unit
    trashed("u/wees.txt", "", "wees.txt");
    // The helper takes the parent as a string, so it is cleared afterwards: an empty parent and no
    // parent are different values.
    e.items["u/wees.txt"].parent.reset();                   // without a parent
    // The core knows this item under a new identifier in unit v, so the trash must not show the
    // old one.
    e.moved["u/weg.txt"] = "v/weg.txt";
    e.states["u/landt"] = kern::records::CoreItemState::Landing;
  }
  // Written after w.start(), so the extension has to pick the file up later than its own start.
  // The two ages lie on either side of the limit: 30 days still hides an item, 32 days does not.
  appshared::extension::RememberedIds hidden;
  const auto now = std::chrono::system_clock::now();
  hidden.insert("u/verborgen.txt", now - std::chrono::hours(24 * 30));
  hidden.insert("u/lang.txt", now - std::chrono::hours(24 * 32));
  ASSERT_TRUE(hidden.save(w.dir.path() / appshared::extension::kHiddenTrashFile));

  EXPECT_EQ(sorted(w.list(std::string(provider::kRootContainer)).value().names()),
            (std::vector<std::string>{"los.txt", "map"}));
  EXPECT_EQ(w.list("u/map").value().names(), std::vector<std::string>{"in.txt"});
  // Of the items planted above, two are left: diep.txt lies inside oud, verborgen.txt is hidden,
  // weg.txt has moved and wees.txt has no parent.
  EXPECT_EQ(sorted(w.list(std::string(provider::kTrashContainer)).value().names()),
            (std::vector<std::string>{"lang.txt", "oud"}));
  EXPECT_EQ(w.list("u/oud").value().names(), std::vector<std::string>{"diep.txt"});
  EXPECT_EQ(w.list("u/niets").error().code, provider::code::kNoSuchItem);
  EXPECT_EQ(w.list("u/landt").error().code, provider::file_code::kRetryLater);
  // Listing the root pulls its unit, at most once per 10 s.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.list(std::string(provider::kRootContainer)));
  // The root was listed successfully four times, once above and three times here, yet one pull is
  // expected. Pulls run beside the listing, so the wait also gives a surplus one time to show up.
  std::this_thread::sleep_for(100ms);
  std::scoped_lock lock(w.engine->mutex);
  EXPECT_EQ(std::ranges::count(w.engine->pulls, "u"), 1);
}

TEST(ListingTest, ItemsAreHandedOverInGroupsOf500) {
  // An empty folder hands over no group at all, not one empty group. 1001 items make 500, 500 and
  // a last group of 1.
  for (std::size_t n : {0U, 1001U}) {
    World w;
    w.start();
    w.small_tree();
    {
      std::scoped_lock lock(w.engine->mutex);
      for (std::size_t i = 0; i < n; ++i) {
        auto id = "u/f" + std::to_string(i);
        w.engine->items[id] = FakeEngine::file(id, "u/map", "f" + std::to_string(i));
      }
      // in.txt is what small_tree() puts in this folder; without it the folder holds exactly n
      // items.
      w.engine->items.erase("u/in.txt");
    }
    auto listing = w.list("u/map");
    ASSERT_TRUE(listing);
    std::vector<std::size_t> sizes;
    for (const auto& g : listing->groups) sizes.push_back(g.size());
    EXPECT_EQ(sizes, n == 0 ? std::vector<std::size_t>{} : (std::vector<std::size_t>{500, 500, 1}));
  }
}

TEST(TreeScanTest, UnavailableMountsAreSkippedOrPutOffAsTheUnitsStateSays) {
  using records::CoreFolderStatus;
  using records::CorePauseReason;
  // The first three fields set up the mounted unit m and the scan: its status if it has one,
  // whether the core leaves it out of its list, and whether the scan may touch copies. put_off is
  // the outcome: true when the whole listing must fail with "retry later", false when just the
  // mount's content is skipped.
  struct Case {
    const char* what;
    std::optional<CoreFolderStatus> status;
    bool unlisted;
    bool may_touch_copies;
    bool put_off;
  };
  const CoreFolderStatus unavailable{CoreFolderStatus::Paused{CorePauseReason::Unavailable}};
  // Listing the mount fails in each case; the unit's state decides what follows. Unlisted or
  // revoked: skip it. Paused as unavailable: skip it while copies stay untouched, but put the scan
  // off when they may be touched. A status of Ok does not explain the failure, so the scan is put
  // off even with copies untouched.
  const Case cases[] = {
      {"unlisted", std::nullopt, true, true, false},
      {"paused unavailable, copies untouched", unavailable, false, false, false},
      {"paused unavailable, copies may be touched", unavailable, false, true, true},
      {"revoked", CoreFolderStatus{CoreFolderStatus::DeviceRevoked{}}, false, true, false},
      {"fine", CoreFolderStatus{CoreFolderStatus::Ok{}}, false, false, true},
  };
  for (const auto& c : cases) {
    World w;
    w.start();
    w.small_tree();
    {
      std::scoped_lock lock(w.engine->mutex);
      auto& e = *w.engine;
      auto mount = FakeEngine::folder("u/gedeeld", "u/root", "gedeeld");
      // The folder belongs to unit u, but its content is that of unit m. That is why the status,
      // the unlisted flag and the expected pull are keyed by "m".
      mount.mount = "m";
      e.items[mount.id] = mount;
      e.items["m/x.txt"] = FakeEngine::file("m/x.txt", "u/gedeeld", "x.txt");
      e.children_fail.emplace("u/gedeeld", CoreError::of(CoreError::Kind::Unavailable));
      if (c.status) e.status["m"] = *c.status;
      e.unlisted["m"] = c.unlisted;
      e.scan_flag.may_touch_copies = c.may_touch_copies;
      // The same folder reached twice is listed once.
      auto twice = FakeEngine::folder("u/tweede", "u/map", "tweede");
      e.items[twice.id] = twice;
    }
    auto listing = w.list(std::string(provider::kWorkingSet));
    if (c.put_off) {
      ASSERT_FALSE(listing) << c.what;
      EXPECT_EQ(listing.error().code, provider::file_code::kRetryLater) << c.what;
      // Putting the scan off also asks for a pull of the mounted unit, which runs beside the
      // listing; hence the short wait before counting.
      std::this_thread::sleep_for(50ms);
      std::scoped_lock lock(w.engine->mutex);
      EXPECT_EQ(std::ranges::count(w.engine->pulls, "m"), 1) << c.what;
      // A scan that was put off has no completion to check, so the rest is for the cases that skip
      // the mount.
      continue;
    }
    ASSERT_TRUE(listing) << c.what;
    // Skipping concerns what is inside the mount: the folder gedeeld itself is listed, x.txt is
    // not.
    EXPECT_EQ(sorted(listing->names()), (std::vector<std::string>{"gedeeld", "in.txt", "los.txt", "map", "tweede"}))
        << c.what;
    // The core hears of the completed scan after the listing was handed over.
    ASSERT_TRUE(w.ext->drop_core(5s));
    std::scoped_lock lock(w.engine->mutex);
    EXPECT_EQ(w.engine->scans_completed, std::vector<std::uint64_t>{7}) << c.what;
  }
}

TEST(TreeScanTest, TrashedItemsJoinTheScanAndAFolderIsListedOnce) {
  World w;
  w.start();
  w.small_tree();
  {
    std::scoped_lock lock(w.engine->mutex);
    auto oud = FakeEngine::folder("u/oud", "u/root", "oud");
    oud.trashed = true;
    auto diep = FakeEngine::file("u/diep.txt", "u/oud", "diep.txt");
    diep.trashed = true;
    w.engine->items[oud.id] = oud;
    w.engine->items[diep.id] = diep;
  }
  auto listing = w.list(std::string(provider::kWorkingSet));
  ASSERT_TRUE(listing);
  std::map<std::string, std::string> parent_of;
  for (const auto& i : listing->all()) parent_of[i.name] = i.parent;
  // The three items of the small tree and the two trashed ones. oud has u/root as its parent in
  // the core but is shown under the trash; diep.txt keeps its own folder, so the trash shows the
  // same nesting.
  EXPECT_EQ(parent_of.size(), 5U);
  EXPECT_EQ(parent_of["oud"], provider::kTrashContainer);
  EXPECT_EQ(parent_of["diep.txt"], "u/oud");
  EXPECT_EQ(parent_of["in.txt"], "u/map");
}

// -- Through our host, driven by the scripted front.

struct HostWorld : World {
  // Declared before the host, which keeps a pointer to it: members are destroyed in reverse order,
  // so the clock outlives the host.
  platform::clock::FakeClock clock;
  std::unique_ptr<provider::Host> host;
  HostWorld() {
    auto opened = provider::Host::open({.replica_dir = dir.path() / "replica", .container = dir.path(),
                                        .visible_root = dir.path() / "Kestrove", .clock = &clock,
                                        .answer_wait = 10s},
                                       ext);
    EXPECT_TRUE(opened) << opened.error().description;
    host = std::move(*opened);
    // The extension is started here with the real host, so tests on a HostWorld do not call
    // start() themselves.
    ext->start(*host);
  }
  // Closes the host while the clock and the members of World, the extension among them, still
  // exist.
  ~HostWorld() { host.reset(); }
  // Finishes the work that is ready, moves the fake clock past the delays, then finishes what
  // became due. No real time is waited for. Work that asks for a longer delay than kLongest, or
  // sets a new one in the second round, stays pending.
  void settle() {
    host->run_until_idle();
    clock.advance(kLongest);
    host->run_until_idle();
  }
  static constexpr std::chrono::seconds kLongest{61};
};

TEST(HostReadTest, APlaceholderUntilTheFirstPullThenTheTreeAndItsContent) {
  HostWorld w;
  w.host->run_until_idle();
  EXPECT_TRUE(w.host->list("").value().empty());
  EXPECT_FALSE(w.host->anchor());

  w.small_tree();
  w.settle();
  EXPECT_EQ(w.host->list("").value(), (std::vector<std::string>{"los.txt", "map"}));
  EXPECT_EQ(w.host->list("map").value(), std::vector<std::string>{"in.txt"});
  // The anchor is the feed's generation, then the number of its last change. Nothing has been
  // recorded through change() yet, hence 0.
  EXPECT_EQ(w.host->anchor().value_or(""), "1:0");

  provider::ScriptedFront front(*w.host);
  ASSERT_TRUE(front.run("open los.txt\nopen map/in.txt\n"));
  EXPECT_EQ(front.opened(), (std::vector<std::string>{"los", "binnen"}));
  // The host moved the fetched files out of its temporary directory.
  EXPECT_TRUE(std::filesystem::is_empty(w.host->temporary_directory().value()));
}

// What the folder shows as an item's time is the core's modification time: for what was listed, after a
// fetch, and for the items of a unit mounted later (a folder shared since).
TEST(HostReadTest, ItemsShowTheCoresModificationTimeAlsoAfterAFetchAndInANewlyMountedUnit) {
  HostWorld w;
  w.small_tree();
  // The 250 ms show that parts of a second survive. The negative time lies one second before the
  // epoch and must come through as a real time, not as a missing one.
  const std::map<std::string, std::int64_t> times = {
      {"u/map", 1'500'000'000'000}, {"u/los.txt", 1'600'000'000'250}, {"u/in.txt", -1'000}};
  {
    std::scoped_lock lock(w.engine->mutex);
    for (const auto& [id, ms] : times) w.engine->items[id].modified_ms = ms;
  }
  w.settle();
  // Walks the path one name at a time from the root node. For "map/in.txt" it looks up "map",
  // takes that node as the next parent, sets start to 4 and looks up "in.txt", which has no slash
  // after it and so gives the answer. A failed lookup, an unknown name and an item without a date
  // all give nullopt.
  const auto shown_ms = [&](const std::string& path) -> std::optional<std::int64_t> {
    provider::NodeId at = provider::kRootNode;
    std::size_t start = 0;
    for (;;) {
      const auto slash = path.find('/', start);
      auto found = w.host->lookup(at, path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (!found || !*found) return std::nullopt;
      if (slash == std::string::npos) {
        if (!(*found)->content_modification_date) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   (*found)->content_modification_date->time_since_epoch()).count();
      }
      at = (*found)->node;
      start = slash + 1;
    }
  };
  EXPECT_EQ(shown_ms("map"), 1'500'000'000'000);
  EXPECT_EQ(shown_ms("los.txt"), 1'600'000'000'250);
  EXPECT_EQ(shown_ms("map/in.txt"), -1'000);
  // Moves the host's clock well away from the first listing, so a time stamped at the fetch would
  // differ from the core's.
  w.clock.advance(std::chrono::hours(3));
  provider::ScriptedFront front(*w.host);
  ASSERT_TRUE(front.run("open los.txt\n"));
  EXPECT_EQ(shown_ms("los.txt"), 1'600'000'000'250);

  // A folder shared since: its unit is mounted in its place, with its items' own times.
  {
    std::scoped_lock lock(w.engine->mutex);
    auto mount = FakeEngine::folder("u/gedeeld", "u/root", "gedeeld");
    mount.mount = "m";
    mount.modified_ms = 1'650'000'000'000;
    w.engine->items[mount.id] = mount;
    auto inside = FakeEngine::file("m/x.txt", "u/gedeeld", "x.txt");
    inside.modified_ms = 1'640'000'000'500;
    w.engine->items[inside.id] = inside;
    w.engine->content["m/x.txt"][0] = "x";
  }
  // Planting the items is not enough: the host follows the feed, so the mount point and the file
  // inside it are both recorded as changes.
  w.engine->change("u/gedeeld", records::CoreChangeKind::Updated);
  w.engine->change("m/x.txt", records::CoreChangeKind::Updated);
  // The call returns an error if there is one, so false means that the signal was accepted.
  ASSERT_FALSE(w.host->signal_enumerator(provider::kWorkingSet));
  w.settle();
  EXPECT_EQ(shown_ms("gedeeld"), 1'650'000'000'000);
  EXPECT_EQ(shown_ms("gedeeld/x.txt"), 1'640'000'000'500);
}

TEST(HostReadTest, EachItemOfAFeedBatchShowsUnderItsOwnParentWhichTheCoreIsAskedOncePerParent) {
  HostWorld w;
  w.small_tree();
  {
    // A shared folder mounted in the tree: its unit's root shows as the mount point.
    std::scoped_lock lock(w.engine->mutex);
    auto mount = FakeEngine::folder("u/gedeeld", "u/root", "gedeeld");
    mount.mount = "m";
    w.engine->items[mount.id] = mount;
    // The root of unit m is an item of its own, without a name or a parent. shown_under ties it to
    // the mount point, so that files whose parent is m/root appear in gedeeld.
    w.engine->items["m/root"] = FakeEngine::folder("m/root", "", "");
    w.engine->items["m/root"].parent.reset();
    w.engine->shown_under["m/root"] = "u/gedeeld";
  }
  w.settle();
  // No two neighbours share a parent, so remembering just the last one would take six questions.
  // Three suffice when the answers are kept for the whole batch: m/root, u/map and u/root.
  const std::vector<std::pair<std::string, std::string>> arriving = {
      {"m/a.txt", "m/root"}, {"u/b.txt", "u/map"}, {"m/c.txt", "m/root"}, {"u/d.txt", "u/root"},
      {"u/e.txt", "u/map"},  {"m/f.txt", "m/root"}};
  for (const auto& [id, parent] : arriving) {
    // The name is the identifier without its unit and slash, which works because both units have
    // one letter: "m/a.txt" gives "a.txt".
    w.engine->put(FakeEngine::file(id, parent, id.substr(2)));
    w.engine->change(id, records::CoreChangeKind::Updated);
  }
  {
    std::scoped_lock lock(w.engine->mutex);
    // The first listing may have asked for parents too; start counting at the batch.
    w.engine->display_parents_asked = 0;
  }
  ASSERT_FALSE(w.host->signal_enumerator(provider::kWorkingSet));
  w.settle();
  EXPECT_EQ(w.host->list("gedeeld").value(), (std::vector<std::string>{"a.txt", "c.txt", "f.txt"}));
  EXPECT_EQ(w.host->list("map").value(), (std::vector<std::string>{"b.txt", "e.txt", "in.txt"}));
  EXPECT_EQ(w.host->list("").value(), (std::vector<std::string>{"d.txt", "gedeeld", "los.txt", "map"}));
  std::scoped_lock lock(w.engine->mutex);
  EXPECT_EQ(w.engine->display_parents_asked, 3);  // one batch, three parents
}

TEST(HostReadTest, ChangesFollowTheAnchorAndAnUnusableOneMakesTheHostListAgain) {
  HostWorld w;
  w.small_tree();
  w.settle();
  ASSERT_EQ(w.host->anchor().value_or(""), "1:0");

  w.engine->put(FakeEngine::file("u/nieuw.txt", "u/root", "nieuw.txt"));
  w.engine->change("u/nieuw.txt", records::CoreChangeKind::Updated);
  {
    std::scoped_lock lock(w.engine->mutex);
    w.engine->items.erase("u/los.txt");
  }
  w.engine->change("u/los.txt", records::CoreChangeKind::Deleted);
  ASSERT_FALSE(w.host->signal_enumerator(provider::kWorkingSet));
  w.settle();
  EXPECT_EQ(w.host->list("").value(), (std::vector<std::string>{"map", "nieuw.txt"}));
  // Two changes were recorded, the new file and the deletion, so the number went from 0 to 2
  // within the same generation.
  EXPECT_EQ(w.host->anchor().value_or(""), "1:2");

  // A new generation: the anchor is expired, the host lists again and keeps the new one.
  {
    std::scoped_lock lock(w.engine->mutex);
    // The file is removed without recording a change. The feed says nothing of it, so it can
    // disappear from the host just by a complete new listing.
    w.engine->generation = 2;
    w.engine->items.erase("u/nieuw.txt");
  }
  ASSERT_FALSE(w.host->signal_enumerator(provider::kWorkingSet));
  w.settle();
  EXPECT_EQ(w.host->list("").value(), std::vector<std::string>{"map"});
  // The generation is the new one; the number is still 2, as no change was added.
  EXPECT_EQ(w.host->anchor().value_or(""), "2:2");
}

}  // namespace
}  // namespace kestrove::fileprovider::test

namespace kestrove::fileprovider::test {
namespace {

TEST(EnumeratorChoiceTest, TheWorkingSetHasItsOwnEveryOtherIdentifierAContainerEnumerator) {
  World w;
  w.start();
  w.small_tree();
  // A container enumerator reports no changes; the working set's does.
  for (const std::string& id : {std::string(provider::kRootContainer), std::string(provider::kTrashContainer),
                               std::string("u/map"), std::string("u/onbekend")}) {
    // Making an enumerator succeeds even for u/onbekend, which names nothing.
    auto e = w.ext->enumerator(id);
    ASSERT_TRUE(e) << id;
    auto taker = std::make_shared<ChangeTaker>();
    (*e)->enumerate_changes(taker, "1:0");
    // An expired anchor makes the host list again, which is how a container without a change feed
    // is refreshed. The same "1:0" is accepted by the working set below, so the refusal is due to
    // the enumerator and not to the anchor.
    EXPECT_EQ(taker->answer.wait().value().error().code, provider::code::kSyncAnchorExpired) << id;
  }
  EXPECT_TRUE(w.changes("1:0"));
  // An identifier that names nothing fails only when it is listed.
  EXPECT_EQ(w.list("u/onbekend").error().code, provider::code::kNoSuchItem);
}

}  // namespace
}  // namespace kestrove::fileprovider::test
