/*
 * Checks how the keychain wrapper and the session store on top of it treat absent items, failures
 * and the sign-out mark. The KeychainTable tests run twice, over a store in memory and over a
 * private Secret Service, with FaultyStore in between to record calls and inject failures. Both
 * backends outlive a single case, so the loops clean up after themselves through the inner store.
 * The last test needs a process that has not yet connected to a bus, and therefore runs its checks
 * in a child.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/account/session_store.h"
#include "kestrove/appshared/signout/sign_out_mark.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/keychain/test_access.h"
#include "kestrove/test/temp_dir.h"
#include "secret_service_fixture.h"

namespace kestrove::appshared::account {
namespace {

using platform::keychain::SecretStore;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Folds a failed load and an absent item into nullopt. Where the difference matters, a test looks
// at has_value() of the result itself.
std::optional<std::string> text_of(const KeychainResult<std::optional<core::SecretBuffer>>& loaded) {
  if (!loaded || !*loaded) return std::nullopt;
  return std::string((*loaded)->text());
}

// Puts failures in front of any store, so the same table runs over the Secret Service and memory, and
// counts the calls that reach the store.
class FaultyStore : public SecretStore {
 public:
  // Keeps a reference, so the inner store must outlive this one.
  explicit FaultyStore(SecretStore& inner) : inner_(inner) {}
  KeychainResult<std::optional<core::SecretBuffer>> load(std::string_view account) override {
    // Noted before the refusal is decided, so a call that is made to fail still appears in the
    // list. The check on the delete order relies on that.
    calls.push_back("load " + std::string(account));
    if (refuses("load", account)) return std::unexpected(refusal());
    return inner_.load(account);
  }
  KeychainResult<void> save(std::string_view account, std::span<const std::uint8_t> value) override {
    calls.push_back("save " + std::string(account));
    if (refuses("save", account)) return std::unexpected(refusal());
    return inner_.save(account, value);
  }
  KeychainResult<void> remove(std::string_view account) override {
    calls.push_back("remove " + std::string(account));
    if (refuses("remove", account)) {
      // The detail names the account, unlike the fixed text of the other refusals, so a test with
      // two failing deletes can tell which error came out.
      return std::unexpected(KeychainError(KeychainError::Kind::Failed, "remove " + std::string(account)));
    }
    return inner_.remove(account);
  }
  // The failure holds for this operation and account as long as the object lives; there is no way
  // to withdraw it. Failing "save" for "kek" leaves loading and removing it untouched.
  void fail(std::string op, std::string account) { failing_.emplace(std::move(op), std::move(account)); }

  std::vector<std::string> calls;

 private:
  bool refuses(std::string op, std::string_view account) const { return failing_.contains({op, std::string(account)}); }
  static KeychainError refusal() { return KeychainError(KeychainError::Kind::Failed, "injected"); }
  SecretStore& inner_;
  std::set<std::pair<std::string, std::string>> failing_;
};

enum class Backend { Memory, SecretService };

class KeychainTable : public ::testing::TestWithParam<Backend> {
 protected:
  // One private Secret Service for the whole program: a process keeps its first bus connection.
  static void SetUpTestSuite() { service_ = new test::PrivateSecretService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // The memory store starts empty for each test, but the Secret Service is shared by the suite and
  // may hold items from an earlier one, hence the removals. Without a service the test is skipped
  // here, and its body, which would use the unset store_, does not run.
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      inner_ = std::make_unique<platform::keychain::MemorySecretStore>();
    } else {
      if (!service_->ready()) GTEST_SKIP() << "no private Secret Service: " << service_->why();
      inner_ = platform::keychain::make_secret_service_store(std::string(kService));
      for (auto account : {kKekAccount, kRecoveryCheckAccount, kDeviceMarkAccount}) {
        ASSERT_TRUE(inner_->remove(account).has_value());
      }
    }
    store_ = std::make_unique<FaultyStore>(*inner_);
  }

  static test::PrivateSecretService* service_;
  std::unique_ptr<SecretStore> inner_;
  // Declared after inner_, which it refers to: members are destroyed in reverse order, so the
  // wrapper goes first.
  std::unique_ptr<FaultyStore> store_;
};

// A static data member that is not inline needs this one definition outside the class.
test::PrivateSecretService* KeychainTable::service_ = nullptr;

TEST_P(KeychainTable, SavingAddsOrReplacesAndAbsentIsNotAnError) {
  Keychain keychain(*store_);
  EXPECT_EQ(text_of(keychain.load_kek()), std::nullopt);
  ASSERT_TRUE(keychain.load_kek().has_value()) << "absent is a value, not an error";
  ASSERT_TRUE(keychain.save_kek(bytes("first key")).has_value());
  ASSERT_TRUE(keychain.save_kek(bytes("second key, longer")).has_value());
  EXPECT_EQ(text_of(keychain.load_kek()), "second key, longer");
  // The zeros, the newline and the 255 would be cut or changed by a store that treats the value as
  // text, so the comparison covers the full five bytes.
  const std::vector<std::uint8_t> binary = {0, 255, 10, 0, 7};
  ASSERT_TRUE(keychain.save_recovery_check(binary).has_value());
  auto check = keychain.load_recovery_check();
  ASSERT_TRUE(check && *check);
  EXPECT_EQ(std::vector<std::uint8_t>((*check)->view().begin(), (*check)->view().end()), binary);

  ASSERT_TRUE(keychain.delete_kek().has_value());
  ASSERT_TRUE(keychain.delete_kek().has_value()) << "deleting an absent item succeeds";
  EXPECT_EQ(text_of(keychain.load_kek()), std::nullopt);

  // The key was deleted just above, so without the injected failure this load would report an
  // absent item. The two must stay distinct, or a broken keychain would look like a signed-out
  // one.
  store_->fail("load", std::string(kKekAccount));
  EXPECT_FALSE(keychain.load_kek().has_value()) << "a failing store is an error, not absent";
}

TEST_P(KeychainTable, DeleteAllDeletesBothInOrderReportsTheFirstErrorAndKeepsTheDeviceMark) {
  struct Case {
    const char* name;
    std::vector<std::string> failing;  // accounts whose delete fails
    std::optional<std::string> error;  // which failure comes out
  };
  const Case cases[] = {
      {"both succeed", {}, std::nullopt},
      {"key fails", {"kek"}, "remove kek"},
      {"check fails", {"herstelcontrole"}, "remove herstelcontrole"},
      {"both fail", {"kek", "herstelcontrole"}, "remove kek"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh wrapper for each case, since injected failures cannot be taken back. The store
    // underneath is the same throughout.
    FaultyStore store(*inner_);
    Keychain keychain(store);
    ASSERT_TRUE(keychain.save_kek(bytes("k")).has_value());
    ASSERT_TRUE(keychain.save_recovery_check(bytes("c")).has_value());
    ASSERT_TRUE(keychain.save_device_mark("0F8E").has_value());
    for (const auto& account : c.failing) store.fail("remove", account);
    // Drops the three saves from the list, so that what follows holds just the calls of
    // delete_all().
    store.calls.clear();
    const auto deleted = keychain.delete_all();
    // The same two calls are expected in each case: a failed first delete must not stop the
    // second. With both failing, "remove kek" is reported, as it came first.
    EXPECT_EQ(store.calls, (std::vector<std::string>{"remove kek", "remove herstelcontrole"}));
    if (c.error) {
      ASSERT_FALSE(deleted.has_value());
      EXPECT_EQ(deleted.error().detail(), *c.error);
    } else {
      EXPECT_TRUE(deleted.has_value());
    }
    // An item is still there exactly when its own delete was made to fail. In "key fails" the
    // count for "kek" is 1, so the key must load, while the check must be gone.
    EXPECT_EQ(text_of(keychain.load_kek()).has_value(), std::ranges::count(c.failing, "kek") == 1);
    EXPECT_EQ(text_of(keychain.load_recovery_check()).has_value(), std::ranges::count(c.failing, "herstelcontrole") == 1);
    EXPECT_EQ(keychain.load_device_mark().value(), "0f8e") << "the device mark stays";
    // Goes past the wrapper, whose injected failures would otherwise leave items behind for the
    // next case. The device mark stays, and the next case overwrites it.
    ASSERT_TRUE(Keychain(*inner_).delete_all().has_value());
  }
}

TEST_P(KeychainTable, TheDeviceMarkIsStoredLowerCasedAndBytesThatAreNotUtf8ReadAsAbsent) {
  Keychain keychain(*store_);
  ASSERT_TRUE(keychain.save_device_mark("0F8E1234-ABCD-4EF0-9ABC-DEF012345678").has_value());
  EXPECT_EQ(keychain.load_device_mark().value(), "0f8e1234-abcd-4ef0-9abc-def012345678");
  // The first byte is a plain "0", but 0xff and 0xfe occur nowhere in UTF-8. The bytes are saved
  // straight into the store, beside the Keychain, and must read as absent without an error.
  const std::vector<std::uint8_t> not_utf8 = {0x30, 0xff, 0xfe};
  ASSERT_TRUE(store_->save(kDeviceMarkAccount, not_utf8).has_value());
  auto mark = keychain.load_device_mark();
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(*mark, std::nullopt);
}

TEST_P(KeychainTable, StoringASignInSettlesTheSignOutMark) {
  // One directory for the whole table, so each case has to end with the mark cleared.
  test::TempDir group("group");
  struct Case {
    const char* name;
    bool mark_before;
    const char* failing;  // account whose save fails, or nullptr
    bool succeeds;
    bool mark_after;
  };
  // A mark that was set may disappear only when both the key and the check are saved; on failure
  // it must be as it was before. The device mark does not count: when its save fails, the sign-in
  // stands and the sign-out mark is still cleared.
  const Case cases[] = {
      {"mark cleared by a new sign-in", true, nullptr, true, false},
      {"mark put back when the key cannot be saved", true, "kek", false, true},
      {"mark put back when the check cannot be saved", true, "herstelcontrole", false, true},
      {"no mark, failure leaves none", false, "kek", false, false},
      {"device mark failure does not fail the call", true, "apparaatmerk", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyStore store(*inner_);
    if (c.mark_before) {
      ASSERT_TRUE(signout::set(group.path()).has_value());
    }
    if (c.failing != nullptr) store.fail("save", c.failing);
    KeychainSessionStore session(Keychain(store), group.path());
    const auto stored = session.store(bytes("kek"), bytes("check"), "ABC-DEVICE");
    EXPECT_EQ(stored.has_value(), c.succeeds);
    if (!stored) {
      // The caller gets the same error whichever account failed; the detail of the injected one
      // does not come through.
      EXPECT_EQ(stored.error(), SharedError::keychain());
    }
    EXPECT_EQ(signout::is_set(group.path()), c.mark_after);
    signout::clear(group.path());
    ASSERT_TRUE(Keychain(*inner_).delete_all().has_value());
  }
}

TEST_P(KeychainTable, TheSessionStoreKeepsAnEarlierCheckWhenNoneIsGivenAndReportsStorageKeychain) {
  KeychainSessionStore session(Keychain(*store_), std::nullopt);
  EXPECT_EQ(session.has_kek(), false);
  ASSERT_TRUE(session.store(bytes("kek"), bytes("old check"), "Device").has_value());
  // Leaving the check out means keep it, not delete it: the key becomes "kek 2" while "old check"
  // remains.
  ASSERT_TRUE(session.store(bytes("kek 2"), std::nullopt, "Device").has_value());
  EXPECT_EQ(session.has_kek(), true);
  EXPECT_EQ(text_of(Keychain(*store_).load_recovery_check()), "old check");
  EXPECT_EQ(session.device_mark().value(), "device");
  store_->fail("load", "kek");
  // has_kek() has three results: true, false or an error. A failing load must not come out as
  // false, which would say that nobody is signed in.
  EXPECT_EQ(session.has_kek().error(), SharedError::keychain());
  ASSERT_TRUE(Keychain(*inner_).delete_all().has_value());
  ASSERT_TRUE(Keychain(*inner_).delete_device_mark().has_value());
}

// The generator ends each test name with its backend, as in
// Backends/KeychainTable.StoringASignInSettlesTheSignOutMark/Memory, so a failure shows which
// store it concerns.
INSTANTIATE_TEST_SUITE_P(Backends, KeychainTable, ::testing::Values(Backend::Memory, Backend::SecretService),
                         [](const ::testing::TestParamInfo<Backend>& backend) {
                           return backend.param == Backend::Memory ? "Memory" : "SecretService";
                         });

// A process keeps its first connection to a session bus, so the check runs in a fresh copy of this program
// whose bus address names nothing.
constexpr const char* kAbsentChild = "KESTROVE_TEST_NO_SECRET_SERVICE";

// The same test body serves both processes. The environment variable tells them apart: unset in
// the parent, and in the child set to the temporary directory, which so reaches it without another
// channel.
TEST(SecretServiceAbsent, EveryCallIsStorageKeychainAndNothingFallsBackToAFile) {
  if (std::getenv(kAbsentChild) == nullptr) {
    test::TempDir dir("nobus");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child replaces itself at once with a new run of this program, limited to this test. If
    // that fails, _exit(127) ends it without running exit handlers; otherwise a second copy of the
    // test run would carry on from here.
    if (child == 0) {
      const std::string nowhere = "unix:path=" + (dir / "no-bus-here").string();
      ::setenv("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str(), 1);
      ::setenv(kAbsentChild, dir.path().c_str(), 1);
      ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=SecretServiceAbsent.*", nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit status has a meaning only after a normal exit, so a child killed by a signal has to
    // fail here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks failed in the child; its output is above";
    return;
  }
  // The directory belongs to the parent, which waits for the child and so keeps it in place during
  // these checks.
  const std::filesystem::path dir = std::getenv(kAbsentChild);
  auto store = platform::keychain::make_secret_service_store(std::string(kService));
  const auto loaded = store->load("kek");
  ASSERT_FALSE(loaded.has_value());
  // Unavailable, and not the Failed that the injected errors carry: there is no service to ask.
  // The session store reports both as the same keychain error.
  EXPECT_EQ(loaded.error().kind(), KeychainError::Kind::Unavailable);
  KeychainSessionStore session(Keychain(*store), dir);
  EXPECT_EQ(session.has_kek().error(), SharedError::keychain());
  EXPECT_EQ(session.store(bytes("kek"), std::nullopt, "d").error(), SharedError::keychain());
  EXPECT_EQ(session.device_mark().error(), SharedError::keychain());
  EXPECT_EQ(session.store_recovery_check(bytes("c")).error(), SharedError::keychain());
  EXPECT_FALSE(Keychain(*store).delete_all().has_value());
  // Covers the sign-out mark too, as this directory is the one given to the session store: a store
  // call that fails where no mark was set must not leave one.
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "no secret lands in a file";
}

}  // namespace
}  // namespace kestrove::appshared::account
