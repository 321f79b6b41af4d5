// Opening an engine object: the checks in their order, the owner-only folders, the profile's failures, the
// shared key stores, the identity texts, the device name, the restored sharers and the hold on the lock file.
#include <sys/stat.h>

#include <fstream>

#include <sqlite3.h>

#include "kestrove/client/profile.h"
#include "kestrove/sync/engine.h"

#include "engine/core_fixture.h"
#include "lock/db_lock.h"
#include "store/tables/pins.h"

namespace kestrove::coreapi::engine::test {
namespace {

using Kind = CoreError::Kind;

// Opens cores over the phone profile and database that the base fixture prepares, and judges the
// outcome by the returned error, the file system, the database and the event log. A test typically
// takes a config, changes one part of it and opens a core; two tests call open_core with their own
// seams, to inspect the config afterwards or to act in the middle of an opening. The helpers that
// rewrite the profile work on the saved file, so they must run before the opening that is to see
// the change. Pins are read back through the fixture's own engine, which shares the database with
// the cores.
class OpenTest : public CoreTest {
 protected:
  // The phone's profile re-sealed under another key (as a password change leaves it); returns that key.
  core::SecretKey32 reseal_phone() {
    // The result has two levels, and both are checked because the double dereference below needs a
    // profile that was read and is there.
    auto profile = client::Profile::load(phone_.home->path());
    EXPECT_TRUE(profile.has_value() && profile->has_value());
    auto secrets = (**profile).open(phone_.kek);
    EXPECT_TRUE(secrets.has_value());
    core::SecretKey32 other;
    core::system_random().fill(other.fill());
    (**profile).wrapped_account_secret = core::account::wrap(ana_.secret, core::account::WrapLabel::AccountSecret,
                                                             ana_.user, other, core::system_random());
    // The account secret is wrapped apart from the other secrets, so both must move to the new
    // key: the wrap above does the one, this save seals the rest under it.
    EXPECT_TRUE((**profile).save(phone_.home->path(), other, *secrets, core::system_random()).has_value());
    return other;
  }
  // Changes the phone's profile with `change` and saves it under its own key.
  template <class Change>
  void edit_phone(Change change) {
    // The ASSERT macros return from this helper only: a failure is recorded, but the calling test
    // runs on with the old profile.
    auto profile = client::Profile::load(phone_.home->path());
    ASSERT_TRUE(profile.has_value() && profile->has_value());
    auto secrets = (**profile).open(phone_.kek);
    ASSERT_TRUE(secrets.has_value());
    // The callback gets the profile and its opened secrets, since the wrapped account secret sits
    // in the first and the pins in the second; the save below writes both back.
    change(**profile, *secrets);
    ASSERT_TRUE((**profile).save(phone_.home->path(), phone_.kek, *secrets, core::system_random()).has_value());
  }
  std::vector<sync::store::PinRow> pins_in_database() {
    auto rows = engine_->with_read([](sync::store::Connection& c) { return sync::store::tables::list_pins(c); });
    EXPECT_TRUE(rows.has_value());
    // ASSERT cannot be used in a function that returns a value, so a failed read is recorded above
    // and then looks like an empty table.
    return rows.value_or(std::vector<sync::store::PinRow>{});
  }
  // The fingerprint is a fixed text, not derived from the keys; that suffices because the tests
  // compare only the user ids of restored rows.
  static client::Pin pin_of(const sync::engine::test::Account& account) {
    client::Pin pin;
    pin.account_public_keys = account.keys.encode();
    pin.fingerprint = "fingerprint";
    pin.email = account.email;
    pin.confirmed = true;
    return pin;
  }
};

TEST_F(OpenTest, ChecksComeInTheirOrderAndFailWithTheirCase) {
  const fs::path home = phone_.home->path();
  // This folder exists but holds no profile, unlike "nergens" below, which is never created; both
  // must end in the same profile error.
  const fs::path empty_home = home / "leeg";
  fs::create_directory(empty_home);
  struct Case {
    std::string_view name;
    std::size_t key_length;
    std::string home;
    std::string db_path;
    std::string temp_dir;
    CoreError expected;
  };
  const std::string db = phone_.db_path().string();
  const std::string temp = (home / "tmp").string();
  // Rows may carry more than one fault, and the expected error then tells which check came first.
  // A 31-byte key with three relative paths must give kek_length, and a relative temp dir with a
  // home that has no profile must give path, not profile.
  const Case cases[] = {
      // The key is judged before any path, however bad the paths are.
      {"31-byte key", 31, "rel", "rel.db", "tmp", CoreError::internal("kek_length")},
      {"33-byte key", 33, "rel", "rel.db", "tmp", CoreError::internal("kek_length")},
      {"relative home", 32, "rel", "rel.db", temp, CoreError::storage("path")},
      {"relative database", 32, home.string(), "toestand.sqlite", temp, CoreError::storage("path")},
      {"relative temp dir", 32, empty_home.string(), db, "tmp", CoreError::storage("path")},
      // The database's folder is looked at before the profile: this home has none.
      {"database at the root", 32, empty_home.string(), "/", temp, CoreError::storage("path")},
      {"home without profile", 32, empty_home.string(), db, temp, CoreError::storage("profile")},
      {"home that does not exist", 32, (home / "nergens").string(), db, temp, CoreError::storage("profile")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The members are filled by position, so this line depends on their order in CoreConfig. The
    // 0xAB key is not the phone's, which does not matter because these cases must fail before a
    // profile is unsealed.
    CoreConfig config{c.home, c.db_path, c.temp_dir, std::vector<std::uint8_t>(c.key_length, 0xAB), "app", false, {}};
    auto core = open(std::move(config));
    ASSERT_FALSE(core.has_value());
    EXPECT_EQ(core.error(), c.expected);
  }
  EXPECT_FALSE(fs::exists(home / "nergens"));  // a missing home is not made
}

TEST_F(OpenTest, TheCallersKeyBufferIsZeroedWhateverTheLength) {
  for (const std::size_t length : {31u, 32u, 33u}) {
    SCOPED_TRACE(length);
    CoreConfig config = config_for(phone_);
    config.db_path = "relative";  // fails after the key is taken
    config.kek.assign(length, 0xAB);
    // The address and capacity are noted before the call, because the vector is expected to be
    // empty afterwards and its size would no longer tell how much to inspect.
    const std::uint8_t* storage = config.kek.data();
    const std::size_t capacity = config.kek.capacity();
    // open_core works on this very config, so its key vector can be inspected after the call.
    auto core = open_core(config, {.pid = 1, .cores_opened = &cores_opened_, .key_stores = &registry_});
    ASSERT_FALSE(core.has_value());
    EXPECT_TRUE(config.kek.empty());
    ASSERT_EQ(config.kek.data(), storage);  // the same allocation, still owned by the caller
    // The count runs over the whole capacity, not the length. Assigning 31 bytes to a vector that
    // held 32 can leave the last byte of the earlier key behind its end, and that byte must be
    // zero too.
    EXPECT_EQ(std::count(storage, storage + capacity, 0), static_cast<std::ptrdiff_t>(capacity));
  }
}

TEST_F(OpenTest, MissingFoldersAreMadeOwnerOnlyAndExistingOnesAreLeftAlone) {
  const fs::path home = phone_.home->path();
  fs::create_directory(home / "bestaand");
  // This mode is 0750, deliberately wider than the 0700 of new folders, so that an opening which
  // tightened existing folders would show at the end.
  fs::permissions(home / "bestaand", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  CoreConfig config = config_for(phone_);
  config.db_path = (home / "bestaand" / "diep" / "toestand.sqlite").string();
  // Three levels are missing here, so the parents made on the way are checked as well as the last
  // folder.
  config.temp_dir = (home / "tijdelijk" / "a" / "b").string();
  auto core = open(config);
  ASSERT_TRUE(core.has_value()) << core.error().code_text();
  for (const auto& made : {home / "bestaand" / "diep", home / "tijdelijk", home / "tijdelijk" / "a",
                           home / "tijdelijk" / "a" / "b"}) {
    SCOPED_TRACE(made.string());
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so the
    // mode must be exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
  struct stat existing {};
  ASSERT_EQ(::stat((home / "bestaand").c_str(), &existing), 0);
  EXPECT_EQ(existing.st_mode & 07777, 0750u);
}

TEST_F(OpenTest, AProfileThatDoesNotOpenFailsByItsKind) {
  {
    SCOPED_TRACE("another key");
    CoreConfig config = config_for(phone_);
    // The length is right, so this key passes the length check and fails only when the profile is
    // unsealed.
    config.kek.assign(32, 0x11);
    auto core = open(config);
    ASSERT_FALSE(core.has_value());
    EXPECT_EQ(core.error(), CoreError::of(Kind::WrongKek));
  }
  {
    SCOPED_TRACE("the account secret is missing from the profile");
    // The secrets are saved under the phone's own key, so unsealing them works and the failure is
    // not WrongKek. This block comes last because it leaves a profile that no longer opens.
    edit_phone([](client::Profile& profile, client::Secrets&) { profile.wrapped_account_secret.clear(); });
    auto core = open(config_for(phone_));
    ASSERT_FALSE(core.has_value());
    EXPECT_EQ(core.error(), CoreError::internal("crypto"));
  }
}

TEST_F(OpenTest, OneKeyStorePerProfileAndKey) {
  const fs::path link = phone_.home->path().parent_path() / (phone_.home->path().filename().string() + "-link");
  fs::create_directory_symlink(phone_.home->path(), link);
  auto first = open(config_for(phone_));
  CoreConfig through_link = config_for(phone_);
  // The same folder under another spelling: the key store must be found by the folder meant and
  // not by the text of its path.
  through_link.home = link.string();
  auto second = open(through_link);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->state().key_store, (*second)->state().key_store);

  // The first two cores stay open over the re-sealed profile, so one profile now has two keys in
  // use and needs two stores.
  const core::SecretKey32 other = reseal_phone();
  CoreConfig with_other = config_for(phone_);
  with_other.kek = key_bytes(other);
  auto third = open(with_other);
  // The key is set again because an opening empties the key vector of the config it works on.
  with_other.kek = key_bytes(other);
  auto fourth = open(with_other);
  ASSERT_TRUE(third.has_value()) << third.error().code_text();
  ASSERT_TRUE(fourth.has_value()) << fourth.error().code_text();
  EXPECT_NE((*third)->state().key_store, (*first)->state().key_store);
  EXPECT_EQ((*third)->state().key_store, (*fourth)->state().key_store);
  EXPECT_TRUE((*first)->state().key_store->same_kek(phone_.kek));  // the older cores keep their own store
  // This removes the link and not the home it points to; the link lies beside the home, not inside
  // it.
  fs::remove(link);
}

TEST_F(OpenTest, IdentityTextsNumberTheCoresOfAProcessFailuresIncluded) {
  // The cores are kept open together, so the numbering is seen with several alive at once.
  std::vector<std::shared_ptr<SyncCore>> cores;
  for (int i = 0; i < 3; ++i) {
    auto core = open(config_for(phone_));
    ASSERT_TRUE(core.has_value());
    cores.push_back(*core);
  }
  EXPECT_EQ(cores[0]->identity_text(), "app-812");
  EXPECT_EQ(cores[1]->identity_text(), "app-812-1");
  EXPECT_EQ(cores[2]->identity_text(), "app-812-2");
  // The engine refuses a database file that is none: the opening got as far as the engine, so it used a number.
  CoreConfig broken = config_for(phone_);
  broken.db_path = (phone_.home->path() / "kapot" / "toestand.sqlite").string();
  fs::create_directory(phone_.home->path() / "kapot");
  // The temporary stream is closed at the end of this statement, so the 4096 bytes are on disk
  // before the opening; they do not begin with the SQLite header.
  std::ofstream(broken.db_path) << std::string(4096, 'x');
  auto failed = open(broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), Kind::Storage);
  auto next = open(config_for(phone_));
  ASSERT_TRUE(next.has_value());
  // The three cores above used the plain text, -1 and -2, and the failed opening used up 3, so
  // this one gets 4.
  EXPECT_EQ((*next)->identity_text(), "app-812-4");
  // The engine works under the same text: its opening event names it.
  EXPECT_EQ(core_log_.field_of("motor geopend", "label"), "app-812-4");
}

TEST_F(OpenTest, ABlankDisplayNameLeavesTheProfilesNameAndAnotherIsUsedAsGiven) {
  struct Case {
    std::string display_name;
    std::string expected;
  };
  // Whitespace counts only in deciding whether the name is blank: a space, a tab and a space fall
  // back to "ana", while "  Werkplek  " keeps its outer spaces.
  const Case cases[] = {{"", "ana"}, {" \t ", "ana"}, {"  Werkplek  ", "  Werkplek  "}};
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.display_name + "\"");
    CoreConfig config = config_for(phone_);
    config.display_name = c.display_name;
    auto core = open(config);
    ASSERT_TRUE(core.has_value());
    EXPECT_EQ(sync::engine::identity_of(*(*core)->state().engine_).name, c.expected);
  }
}

TEST_F(OpenTest, SavedSharersGoOnlyIntoAnEmptyPinsTable) {
  // This reference is still used after the second account is added, so add_account must keep
  // earlier references valid.
  const auto& bob = harness_.add_account("bob@example.test");
  const auto& cas = harness_.add_account("cas@example.test");
  edit_phone([&](client::Profile&, client::Secrets& secrets) { secrets.pins = {{bob.user, pin_of(bob)}}; });

  // The restore depends on an empty table, so the starting state is checked first; otherwise the
  // row found below might not come from the profile.
  ASSERT_TRUE(pins_in_database().empty());
  auto core = open(config_for(phone_));
  ASSERT_TRUE(core.has_value());
  auto pins = pins_in_database();
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].user_id, bob.user);
  EXPECT_EQ(core_log_.field_of("bevestigde delers uit het profiel teruggezet", "inserted"), "1");

  // A table that holds a pin keeps what it has.
  edit_phone([&](client::Profile&, client::Secrets& secrets) { secrets.pins = {{cas.user, pin_of(cas)}}; });
  // The profile now names only cas while the table holds bob, so both replacing the row and adding
  // to it would show below.
  auto again = open(config_for(phone_));
  ASSERT_TRUE(again.has_value());
  pins = pins_in_database();
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].user_id, bob.user);
}

TEST_F(OpenTest, AFailureWhileRestoringSharersStillOpensTheCore) {
  const auto& bob = harness_.add_account("bob@example.test");
  edit_phone([&](client::Profile&, client::Secrets& secrets) { secrets.pins = {{bob.user, pin_of(bob)}}; });
  // Once the engine is open, another connection takes the database's write lock until the opening returns.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(phone_.db_path().c_str(), &other), SQLITE_OK);
  OpenSeams seams;
  seams.pid = 812;
  seams.cores_opened = &cores_opened_;
  seams.key_stores = &registry_;
  auto sink = core_log_.sink();
  // The wrapper acts on the engine's own opening event. Taking the lock earlier would hit the
  // opening of the engine itself, and taking it after open_core returns would be too late for the
  // restore.
  seams.events = [&](sync::engine::Level level, std::string_view message, std::span<const sync::engine::Field> fields) {
    if (message == "motor geopend") {
      // BEGIN EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first
      // statement.
      EXPECT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // The event is passed on, so the log still receives the messages that are checked below.
    sink(level, message, fields);
  };
  CoreConfig config = config_for(phone_);
  auto core = open_core(config, std::move(seams));
  // The lock is given up before the first ASSERT, which could leave the test early, and before the
  // pins are read back through another connection.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(core.has_value()) << core.error().code_text();
  EXPECT_TRUE(core_log_.field_of("bevestigde delers niet teruggezet", "error").has_value());
  EXPECT_TRUE(pins_in_database().empty());
}

TEST_F(OpenTest, AnOpenCoreHoldsTheDatabaseLockFileUntilItIsReleased) {
  auto first = open(config_for(phone_));
  auto second = open(config_for(phone_));
  ASSERT_TRUE(first && second);
  // Two cores hold the file at the same time, so their holds are shared ones, and an exclusive
  // request must fail while either is left.
  EXPECT_EQ(lock::DbLock::exclusive(phone_.db_path()).error(), lock::DbLock::Failure::Busy);
  // The arrow reaches the shared pointer inside the result, so this releases the core itself.
  first->reset();
  EXPECT_EQ(lock::DbLock::exclusive(phone_.db_path()).error(), lock::DbLock::Failure::Busy);
  second->reset();
  auto exclusive = lock::DbLock::exclusive(phone_.db_path());
  ASSERT_TRUE(exclusive.has_value());
  // While the database is being deleted, no core opens on it.
  auto refused = open(config_for(phone_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CoreError::busy(0));
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
