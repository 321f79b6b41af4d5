// The settings model, its window's rules and the always-local walk.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "settings/always_local.h"
#include "settings/login_item.h"
#include "settings/settings_model.h"
#include "settings/settings_plan.h"
#include "kestrove/kern/kern.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::app::settings {
namespace {

using Tab = SettingsModel::Tab;

// Raw values run from 0 to 3. A number outside that range gives no tab instead of the nearest one,
// so the caller has to handle the empty case.
TEST(SettingsModel, TabsHaveTheirRawValuesTitlesAndNoTabBeyondTheLast) {
  EXPECT_EQ(SettingsModel::tab_from_raw(0), Tab::General);
  EXPECT_EQ(SettingsModel::tab_from_raw(3), Tab::About);
  EXPECT_EQ(SettingsModel::tab_from_raw(4), std::nullopt);
  EXPECT_EQ(SettingsModel::tab_from_raw(-1), std::nullopt);
  std::vector<std::string> titles;
  for (const auto tab : SettingsModel::kTabs) titles.emplace_back(SettingsModel::title(tab));
  EXPECT_EQ(titles, (std::vector<std::string>{"Algemeen", "Account", "Ruimte sparen", "Over"}));
  EXPECT_EQ(SettingsModel::symbol(Tab::Space).name(), "cloud");
  SettingsModel model;
  EXPECT_EQ(model.tab(), Tab::General);
}

TEST(SettingsModel, VersionLine) {
  EXPECT_EQ(version_text("1.4.2", "88"), "Versie 1.4.2 (88)");
  EXPECT_EQ(version_text("1.4.2", std::nullopt), "Versie 1.4.2");
  // A missing version falls back to 0.1.0, while a missing build number just leaves out the
  // brackets.
  EXPECT_EQ(version_text(std::nullopt, "88"), "Versie 0.1.0 (88)");
  EXPECT_TRUE(SettingsModel::version().starts_with("Versie "));
}

struct RecordingActions : SettingsActions {
  // Not owned: the list belongs to the test and can still be read after the actions are destroyed.
  std::vector<std::string>* calls;
  explicit RecordingActions(std::vector<std::string>* c) : calls(c) {}
  void refresh_settings() override { calls->push_back("refresh"); }
  void open_kestrove_folder() override { calls->push_back("open"); }
  void sign_out() override { calls->push_back("signout"); }
};

struct FakeDesktop : StartAtLogin {
  bool on = false;
  bool refuse = false;
  // Counts attempts, refused ones included, so a test can tell "not tried" from "tried and
  // failed".
  int switches = 0;
  bool enabled() const override { return on; }
  platform::files::FileResult<void> switch_on() override { return change(true); }
  platform::files::FileResult<void> switch_off() override { return change(false); }
  platform::files::FileResult<void> change(bool value) {
    ++switches;
    if (refuse) return std::unexpected(platform::files::FileError{EACCES, "autostart"});
    on = value;
    return {};
  }
};

TEST(SettingsWindow, ShowingRefreshesOnceAndChoosingATabRefreshesAfterTheDeviceList) {
  test::TempDir dir("settings");
  platform::settings::SettingsFile file(dir / "instellingen.json");
  FakeDesktop desktop;
  LoginItem login(desktop, file);
  SettingsModel model;
  std::vector<std::string> calls;
  auto actions = std::make_shared<RecordingActions>(&calls);
  // The model does not keep the actions alive. Once the test lets go of its pointer further down,
  // a chosen tab reaches nobody.
  model.set_actions(actions);
  const auto refresh_devices = [&calls] { calls.push_back("devices"); };

  // The user switched the login item off elsewhere while the app ran: shown again, the switch says off.
  desktop.on = true;
  window_shown(model, login);
  EXPECT_TRUE(login.enabled());
  desktop.on = false;
  // Showing the window reads the desktop's state again. Without that, the switch would still say
  // on from the first showing.
  window_shown(model, login);
  EXPECT_FALSE(general_tab(model, login).start_at_login);
  EXPECT_EQ(calls, (std::vector<std::string>{"refresh", "refresh"}));

  calls.clear();
  choose_tab(model, Tab::Account, refresh_devices);
  choose_tab(model, Tab::Account, refresh_devices);  // no change, nothing runs
  choose_tab(model, Tab::Space, refresh_devices);
  choose_tab(model, Tab::Account, refresh_devices);
  // Account gives devices then refresh, the same tab again gives nothing, Space gives refresh
  // alone, and going back to Account gives both once more.
  EXPECT_EQ(calls, (std::vector<std::string>{"devices", "refresh", "refresh", "devices", "refresh"}));
  // Shown again on the account tab: only the refresh, the device list is not reloaded.
  calls.clear();
  window_shown(model, login);
  EXPECT_EQ(calls, (std::vector<std::string>{"refresh"}));

  // Once the coordinator is gone the requests do nothing.
  actions.reset();
  // The tab does change here, from Account to General, so only the missing actions can explain why
  // no second refresh is recorded.
  choose_tab(model, Tab::General, refresh_devices);
  EXPECT_EQ(calls, (std::vector<std::string>{"refresh"}));
}

TEST(SettingsWindow, OpenFolderFollowsSignedInAndTheAlwaysLocalCard) {
  test::TempDir dir("settings");
  platform::settings::SettingsFile file(dir / "instellingen.json");
  FakeDesktop desktop;
  LoginItem login(desktop, file);
  SettingsModel model;
  int redraws = 0;
  model.observe([&redraws] { ++redraws; });
  EXPECT_FALSE(general_tab(model, login).open_folder_enabled);
  model.set_signed_in(true);
  EXPECT_TRUE(general_tab(model, login).open_folder_enabled);
  EXPECT_EQ(redraws, 1);

  // "More" is set while the list is still empty: the card then shows its empty text and holds back
  // "and more" until there are names to follow.
  model.set_always_local_more(true);
  auto card = always_local_card(model);
  EXPECT_EQ(card.nothing, "Niets: alles staat alleen online, tot je het opent.");
  EXPECT_FALSE(card.and_more);
  model.set_always_local({"a", "b"});
  card = always_local_card(model);
  EXPECT_EQ(card.nothing, std::nullopt);
  EXPECT_EQ(card.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(card.and_more);

  const auto about = about_tab(nullptr);
  EXPECT_FALSE(about.update_button);
  EXPECT_EQ(about.version, SettingsModel::version());
}

// A tree of items in memory; children() of a folder listed in `unreadable` fails.
struct FakeTree {
  std::optional<kern::records::CoreItem> root = kern::records::CoreItem{.id = "root", .is_folder = true};
  bool root_fails = false;
  std::map<std::string, std::vector<kern::records::CoreItem>> children_of;
  std::set<std::string> unreadable;
  mutable std::map<std::string, int> reads;

  kern::Result<std::optional<kern::records::CoreItem>> root_item() const {
    if (root_fails) return std::unexpected(kern::Error(kern::error::CoreError::of(kern::error::CoreError::Kind::Offline)));
    return root;
  }
  kern::Result<std::vector<kern::records::CoreItem>> children(const std::string& id) const {
    // Counted before the failure check, so an unreadable folder counts as read too. The map is
    // mutable because the walk's calls are const.
    ++reads[id];
    if (unreadable.contains(id)) return std::unexpected(kern::Error(kern::error::CoreError::of(kern::error::CoreError::Kind::Offline)));
    const auto found = children_of.find(id);
    // An id without an entry is an empty folder, not an error, so a test lists only the folders
    // that hold something.
    if (found == children_of.end()) return std::vector<kern::records::CoreItem>{};
    return found->second;
  }
};

// The name differs from the id, so a result that held ids by mistake would show. No policy means
// the item has made no choice of its own.
kern::records::CoreItem item(std::string id, bool folder, std::optional<kern::records::Policy> policy = std::nullopt,
                             bool trashed = false) {
  kern::records::CoreItem entry;
  entry.id = id;
  entry.name = "n-" + id;
  entry.is_folder = folder;
  entry.policy = policy;
  entry.trashed = trashed;
  return entry;
}

constexpr auto kLocal = kern::records::Policy::AlwaysLocal;
constexpr auto kOnline = kern::records::Policy::OnlineOnly;

TEST(AlwaysLocalList, BreadthFirstOwnChoicesOnlyAndBounded) {
  {
    FakeTree tree;
    tree.root_fails = true;
    // A root that cannot be read and a root that is not there both give the empty result; the walk
    // reports no error.
    EXPECT_EQ(collect_always_local(tree), AlwaysLocal{});
    tree.root_fails = false;
    tree.root.reset();
    EXPECT_EQ(collect_always_local(tree), AlwaysLocal{});
  }
  {
    // A marked folder is listed by name, what it holds only when marked itself; trashed items are neither
    // listed nor entered; an unreadable folder adds nothing; a folder reached twice is read once.
    FakeTree tree;
    tree.children_of["root"] = {item("deep", true, kOnline), item("L", true, kLocal), item("t", true, kLocal, true),
                                item("bad", true)};
    tree.children_of["L"] = {item("inherits", false), item("marked", false, kLocal), item("deep", true)};
    tree.children_of["deep"] = {item("x", false, kLocal)};
    tree.children_of["t"] = {item("hidden", false, kLocal)};
    tree.unreadable = {"bad"};
    const auto found = collect_always_local(tree);
    // Level by level: the root gives L and queues deep, L and bad; deep gives x; L gives marked
    // and names deep a second time, which is skipped. Going depth first into L would put marked
    // before x.
    EXPECT_EQ(found.names, (std::vector<std::string>{"n-L", "n-x", "n-marked"}));
    EXPECT_FALSE(found.more);
    EXPECT_EQ(tree.reads["deep"], 1);
    // Uses `count` because `reads["t"]` would itself add the entry.
    EXPECT_EQ(tree.reads.count("t"), 0u);
  }
  // Six names fit. With exactly six marked items nothing is left over; the seventh is not listed
  // and only sets `more`.
  for (const int marked : {6, 7}) {
    FakeTree tree;
    for (int i = 0; i < marked; ++i) tree.children_of["root"].push_back(item(std::to_string(i), false, kLocal));
    const auto found = collect_always_local(tree);
    EXPECT_EQ(found.names.size(), 6u) << marked;
    EXPECT_EQ(found.more, marked == 7) << marked;
  }
  {
    // 6,000 folders in a chain: the walk reads 5,000 and says there is more, with one name found.
    FakeTree tree;
    tree.children_of["root"] = {item("f0", true, kLocal)};
    for (int i = 0; i < 6000; ++i) {
      tree.children_of["f" + std::to_string(i)] = {item("f" + std::to_string(i + 1), true)};
    }
    const auto found = collect_always_local(tree);
    EXPECT_EQ(found.names, (std::vector<std::string>{"n-f0"}));
    EXPECT_TRUE(found.more);
    // The root counts towards the limit, so the last folder read is f4998. The rest of the chain
    // goes unread, which is why `more` is true with only one name.
    EXPECT_EQ(tree.reads.size(), kFolderLimit);
  }
}

TEST(LoginItem, SwitchedOnOnceAtTheFirstStartAndLeftAloneAfterwards) {
  test::TempDir dir("login");
  platform::settings::SettingsFile file(dir / "instellingen.json");
  FakeDesktop desktop;
  {
    // Each LoginItem stands for one start of the app; the file and the desktop are what lasts
    // between them.
    LoginItem first(desktop, file);
    EXPECT_FALSE(first.enabled());
    first.apply_default_at_first_start();
    EXPECT_TRUE(first.enabled());
    // The decision is stored apart from the switch itself. That is how a later start can tell
    // "switched off by the user" from "never set".
    EXPECT_EQ(file.boolean(kLoginItemDecidedKey), true);
    first.set(false);  // the user switches it off
    EXPECT_FALSE(first.enabled());
  }
  LoginItem later(desktop, file);
  later.apply_default_at_first_start();
  EXPECT_FALSE(later.enabled());
  // One switch on at the first start and one off by the user; the later start did not touch the
  // desktop at all.
  EXPECT_EQ(desktop.switches, 2);
}

TEST(LoginItem, ARefusedFirstSwitchIsTriedAgainAtTheNextStart) {
  test::TempDir dir("login");
  platform::settings::SettingsFile file(dir / "instellingen.json");
  FakeDesktop desktop;
  desktop.refuse = true;
  LoginItem first(desktop, file);
  first.apply_default_at_first_start();
  EXPECT_FALSE(first.enabled());
  // The key is written only after the switch has worked. Storing it on a refusal would make the
  // next start skip the default for good.
  EXPECT_FALSE(file.boolean(kLoginItemDecidedKey).has_value());
  desktop.refuse = false;
  LoginItem second(desktop, file);
  second.apply_default_at_first_start();
  EXPECT_TRUE(second.enabled());
}

TEST(AutostartEntry, OnWhenTheEntryIsThereAndNotHidden) {
  test::TempDir dir("autostart");
  const auto entry = dir / "autostart" / "kestrove.desktop";
  // The path holds a space, quotes and a percent sign, each of which means something in an Exec
  // line: the whole is quoted, quotes get a backslash and the percent sign is doubled.
  AutostartEntry autostart(entry, "/opt/my \"apps\"/100%/kestrove");
  EXPECT_FALSE(autostart.enabled());
  ASSERT_TRUE(autostart.switch_on());
  EXPECT_TRUE(autostart.enabled());
  const auto text = platform::files::read_file(entry, 4096);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"/opt/my \\\"apps\\\"/100%%/kestrove\"\n"), std::string::npos) << *text;
  // The desktop's own settings hide an entry rather than remove it.
  ASSERT_TRUE(platform::files::write_atomic(entry, "[Desktop Entry]\nType=Application\nHidden = true\n"));
  // The file still exists, so its presence alone is not enough: the Hidden key is read too, also
  // with spaces around the equals sign.
  EXPECT_FALSE(autostart.enabled());
  ASSERT_TRUE(autostart.switch_off());
  EXPECT_FALSE(autostart.enabled());
  EXPECT_TRUE(autostart.switch_off());  // already gone
}

}  // namespace
}  // namespace kestrove::app::settings
