/*
 * Checks how a Session keeps the client's access token in step with the key store and how it
 * recovers when a call is refused as unauthorized. In a recovery it takes a lease, sends the
 * stored refresh token, stores the new pair and then puts the access token in memory; a call is
 * then sent again. Three in-memory fakes replace the client, the key store and the lease, and the
 * fixture shares them with the Session, so a test can script them beforehand, change them during a
 * pause and count what was asked of them.
 */
#include "kestrove/client/session.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kestrove/client/events.h"

namespace kestrove::client {
namespace {

using namespace std::chrono_literals;
// A key-store failure of the storage kind, as the session layer passes every StorageError on.
constexpr core::LocalFailure kStorage = core::LocalFailure::storage();

std::string text_of(const core::SecretBuffer& buffer) { return std::string(buffer.text()); }

// The wrapped client: an in-memory token and a scripted refresh.
class FakeTokens final : public api::TokenApi {
 public:
  std::optional<core::SecretBuffer> access_token() const override {
    std::scoped_lock lock(mutex_);
    if (!token_) return std::nullopt;
    return core::SecretBuffer::from_text(*token_);
  }
  void set_access_token(std::string_view token) override {
    std::scoped_lock lock(mutex_);
    token_ = std::string(token);
    // Counted so that a test can tell a repeated write of an equal token from no write at all.
    ++sets_;
  }
  // Records the token it was sent before any outcome, so refused and failed attempts show up in
  // sent() too.
  ClientResult<std::optional<api::TokenPair>> refresh_with_token(const core::SecretBuffer& refresh_token,
                                                                 const core::CancelFlag* = nullptr) override {
    {
      std::scoped_lock lock(mutex_);
      sent_.emplace_back(refresh_token.text());
    }
    // The lock is already released here, so other threads can read the token while a slow refresh
    // is under way.
    if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
    // The outer optional is empty only after fail(), which also fills error_; an empty inner
    // optional is a refusal by the server, a normal result without a pair.
    if (!outcome_) return std::unexpected(*error_);
    if (!*outcome_) return std::optional<api::TokenPair>{};
    return std::optional<api::TokenPair>(api::TokenPair{core::SecretBuffer::from_text((*outcome_)->first),
                                                        core::SecretBuffer::from_text((*outcome_)->second)});
  }

  // Leaves sets_ alone, so sets() counts just the writes that came through set_access_token. It
  // takes no lock: call it before other threads use the object.
  void set(std::optional<std::string> token) { token_ = std::move(token); }
  std::optional<std::string> token() const {
    std::scoped_lock lock(mutex_);
    return token_;
  }
  int sets() const { return sets_; }
  std::vector<std::string> sent() const {
    std::scoped_lock lock(mutex_);
    return sent_;
  }
  // none: the server refused the refresh token.
  void answer(std::optional<std::pair<std::string, std::string>> pair) { outcome_ = std::move(pair); }
  void fail(ClientError error) {
    outcome_.reset();
    error_ = std::move(error);
  }
  std::chrono::milliseconds delay_{0};

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
  int sets_ = 0;
  std::vector<std::string> sent_;
  // Starts as a successful refresh to access-1 and refresh-1, so a test that scripts nothing gets
  // that pair.
  std::optional<std::optional<std::pair<std::string, std::string>>> outcome_ =
      std::optional<std::pair<std::string, std::string>>{{"access-1", "refresh-1"}};
  std::optional<ClientError> error_;
};

class FakeKeys final : public KeyStore {
 public:
  // A read counts in gets_ even when it fails or finds nothing; a missing name is an empty
  // optional, not an error.
  StorageResult<std::optional<core::SecretBuffer>> get(std::string_view name) override {
    std::scoped_lock lock(mutex_);
    ++gets_;
    if (fail_get_) return std::unexpected(StorageError{"kapot"});
    // Sleeps with the mutex held, so other reads and writes of the store wait as well.
    if (name == "refresh-token" && slow_refresh_read_ > 0ms) std::this_thread::sleep_for(slow_refresh_read_);
    const auto found = values_.find(std::string(name));
    if (found == values_.end()) return std::optional<core::SecretBuffer>{};
    return std::optional(core::SecretBuffer::from_text(found->second));
  }
  StorageResult<void> put(std::string_view name, std::span<const std::uint8_t> value) override {
    std::scoped_lock lock(mutex_);
    // A refused put returns before the map is touched, so the old value stays readable.
    if (fail_put_ == name) return std::unexpected(StorageError{"schrijven mislukt"});
    values_[std::string(name)] = std::string(value.begin(), value.end());
    return {};
  }
  StorageResult<void> remove(std::string_view name) override {
    std::scoped_lock lock(mutex_);
    values_.erase(std::string(name));
    return {};
  }
  // Takes no mutex, which is why the counter is atomic.
  void abandon_refresh() override { ++abandoned_; }

  void set(std::string name, std::string value) {
    std::scoped_lock lock(mutex_);
    values_[std::move(name)] = std::move(value);
  }
  std::optional<std::string> value(const std::string& name) {
    std::scoped_lock lock(mutex_);
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  int gets() {
    std::scoped_lock lock(mutex_);
    return gets_;
  }
  bool fail_get_ = false;
  std::chrono::milliseconds slow_refresh_read_{0};  // as a wait for the profile lock
  std::string fail_put_;
  std::atomic<int> abandoned_{0};

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
  int gets_ = 0;
};

// One holder slot without a clock: the time to live is checked but never runs out, so a taken
// lease becomes free only through release() by the same holder.
class FakeLease final : public RefreshLease {
 public:
  StorageResult<bool> acquire(std::string_view holder, std::int64_t ttl_ms) override {
    std::scoped_lock lock(mutex_);
    EXPECT_EQ(ttl_ms, 30'000);
    // Counted before the refusals below, so acquires() is the number of attempts, not of leases
    // obtained.
    ++acquires_;
    if (held_elsewhere_) return false;
    if (holder_) return false;
    holder_ = std::string(holder);
    holders_.emplace_back(holder);
    return true;
  }
  StorageResult<bool> renew(std::string_view holder, std::int64_t ttl_ms) override {
    std::scoped_lock lock(mutex_);
    EXPECT_EQ(ttl_ms, 30'000);
    ++renewals_;
    // Refuses the given number of renewals without touching holder_, so with 1 the first renewal
    // fails and the next one by the same holder succeeds again.
    if (refuse_renewals_ > 0) {
      --refuse_renewals_;
      return false;
    }
    return holder_ == holder;
  }
  StorageResult<void> release(std::string_view holder) override {
    std::scoped_lock lock(mutex_);
    // Counts a release by a name that does not hold the lease too; such a call leaves the slot as
    // it is.
    ++releases_;
    if (holder_ == holder) holder_.reset();
    return {};
  }
  int acquires() {
    std::scoped_lock lock(mutex_);
    return acquires_;
  }
  int renewals() {
    std::scoped_lock lock(mutex_);
    return renewals_;
  }
  int releases() {
    std::scoped_lock lock(mutex_);
    return releases_;
  }
  std::vector<std::string> holders() {
    std::scoped_lock lock(mutex_);
    return holders_;
  }
  bool held_elsewhere_ = false;
  int refuse_renewals_ = 0;

 private:
  std::mutex mutex_;
  std::optional<std::string> holder_;
  int acquires_ = 0;
  int renewals_ = 0;
  int releases_ = 0;
  std::vector<std::string> holders_;
};

class SessionTest : public ::testing::Test {
 protected:
  // The Session gets the fakes that the pointers refer to at this moment, so replace a fake before
  // calling make(). The callbacks capture the fixture, so the Session must not outlive it.
  Session make(session::Options options = {}) {
    if (!options.sleep)
      options.sleep = [this](std::chrono::milliseconds) {
        // Raised before on_sleep runs, so the hook sees 1 during the first pause. The requested
        // duration is ignored and the pause ends at once.
        ++sleeps_;
        on_sleep();
      };
    options.diagnostics = [this](key_store::Level level, std::string_view text) {
      // Lower levels are dropped, so tests can compare the whole list of warnings.
      if (level == key_store::Level::Warning) warnings_.emplace_back(text);
    };
    return Session(tokens_, keys_, lease_, "app-1", std::move(options));
  }

  // A request that the server accepts only with `valid`.
  auto request_with(std::string valid) {
    return [this, valid]() -> ApiResult<int> {
      ++requests_;
      // The token is read anew at each sending, so seen_ shows which token the first and the
      // repeated request carried; no token is recorded as empty text.
      seen_.push_back(tokens_->token().value_or(""));
      if (tokens_->token() == valid) return 42;
      return std::unexpected(session::unauthorized());
    };
  }

  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
  std::shared_ptr<FakeKeys> keys_ = std::make_shared<FakeKeys>();
  std::shared_ptr<FakeLease> lease_ = std::make_shared<FakeLease>();
  // Looked up at each pause, so a test may assign it before or after make().
  std::function<void()> on_sleep = [] {};
  int sleeps_ = 0;
  int requests_ = 0;
  std::vector<std::string> seen_;
  std::vector<std::string> warnings_;
};

TEST_F(SessionTest, AdoptsTheStoredTokenBeforeEachCall) {
  auto session = make();
  // Nothing stored, nothing in memory: the request goes without a token.
  auto none = session.sync_token();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  keys_->set("access-token", "access-5");
  tokens_->set("access-4");
  auto adopted = session.sync_token();
  ASSERT_TRUE(adopted.has_value() && adopted->has_value());
  EXPECT_EQ(text_of(**adopted), "access-5");
  EXPECT_EQ(tokens_->token(), "access-5");
  EXPECT_EQ(tokens_->sets(), 1);
  // Equal tokens: set_access_token is not called again.
  ASSERT_TRUE(session.sync_token().has_value());
  EXPECT_EQ(tokens_->sets(), 1);

  // A store that cannot be read stops the call before the request is sent, and its message reaches
  // the caller under the code "keystore".
  keys_->fail_get_ = true;
  auto failed = session.call(request_with("access-5"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (ApiFailure::Server{"keystore", "kapot", std::nullopt, 0, kStorage}));
  EXPECT_EQ(requests_, 0);
}

TEST_F(SessionTest, ARefusedCallRecoversOnceAndIsSentAgain) {
  auto session = make();
  keys_->set("access-token", "access-0");
  keys_->set("refresh-token", "refresh-0");
  auto result = session.call(request_with("access-1"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_EQ(seen_, (std::vector<std::string>{"access-0", "access-1"}));
  EXPECT_EQ(tokens_->sent(), std::vector<std::string>{"refresh-0"});
  EXPECT_EQ(keys_->value("access-token"), "access-1");
  EXPECT_EQ(keys_->value("refresh-token"), "refresh-1");
  EXPECT_EQ(lease_->releases(), 1);
  EXPECT_GE(keys_->abandoned_.load(), 1);  // the refresh was ended in the key store

  // A second "unauthorized" after the recovery reaches the caller unchanged: two requests, one recovery.
  requests_ = 0;
  // The recovery now brings access-2, but the request accepts neither that nor access-1, so the
  // repeated request is refused too.
  tokens_->answer(std::pair<std::string, std::string>{"access-2", "refresh-2"});
  auto refused = session.call(request_with("access-never"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(session::is_unauthorized(refused.error()));
  EXPECT_EQ(requests_, 2);
}

TEST_F(SessionTest, OtherFailuresAreNeverFollowedByARecovery) {
  // The second entry has status 401 but a code with a capital letter: the status alone does not
  // start a recovery.
  const ApiFailure failures[] = {
      ApiFailure::Server{"not_found", "Niet gevonden.", std::nullopt, 404},
      ApiFailure::Server{"Unauthorized", "anders geschreven", std::nullopt, 401},
      ApiFailure::ChainConflict{},
      ApiFailure::connection("kon geen verbinding maken"),
  };
  auto session = make();
  keys_->set("refresh-token", "refresh-0");
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.describe());
    int calls = 0;
    auto result = session.call([&]() -> ApiResult<void> {
      ++calls;
      return std::unexpected(failure);
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), failure);
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(lease_->acquires(), 0);
  EXPECT_TRUE(tokens_->sent().empty());
}

TEST_F(SessionTest, RecoveryFailuresAreConvertedAndTheLeaseIsReleased) {
  struct Case {
    std::string_view name;
    std::function<void(FakeTokens&, FakeKeys&)> arrange;
    ApiFailure expected;
  };
  // A missing and a refused refresh token both end as unauthorized, while connection trouble stays
  // a connection failure, so a caller can tell being signed out from being offline. Server errors
  // keep their code, other client errors become "refresh_failed", and storage errors carry
  // kStorage.
  const Case cases[] = {
      {"no refresh token stored", [](FakeTokens&, FakeKeys& k) { (void)k.remove("refresh-token"); },
       session::unauthorized()},
      {"server refused the refresh token", [](FakeTokens& t, FakeKeys&) { t.answer(std::nullopt); },
       session::unauthorized()},
      {"offline", [](FakeTokens& t, FakeKeys&) { t.fail(ClientError::offline("kon geen verbinding maken")); },
       ApiFailure::connection("kon geen verbinding maken")},
      {"server error", [](FakeTokens& t, FakeKeys&) { t.fail(ClientError::server("unavailable", "Later.")); },
       ApiFailure::Server{"unavailable", "Later.", std::nullopt, 0}},
      {"other client error", [](FakeTokens& t, FakeKeys&) { t.fail(ClientError::user("Anders.")); },
       ApiFailure::Server{"refresh_failed", "Anders.", std::nullopt, 0}},
      {"refresh token not text", [](FakeTokens&, FakeKeys& k) { k.set("refresh-token", "\xff"); },
       ApiFailure::Server{"keystore", "Een token in de sleutelbron is geen tekst.", std::nullopt, 0, kStorage}},
      {"writing the refresh token fails", [](FakeTokens&, FakeKeys& k) { k.fail_put_ = "refresh-token"; },
       ApiFailure::Server{"keystore", "schrijven mislukt", std::nullopt, 0, kStorage}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case, so counters start at zero and nothing scripted earlier carries
    // over.
    tokens_ = std::make_shared<FakeTokens>();
    keys_ = std::make_shared<FakeKeys>();
    lease_ = std::make_shared<FakeLease>();
    keys_->set("access-token", "access-0");
    keys_->set("refresh-token", "refresh-0");
    c.arrange(*tokens_, *keys_);
    auto session = make();
    // The token passed in equals the stored one, so there is no newer token to adopt and the
    // recovery has to go through the refresh.
    auto recovered = session.recover(core::SecretBuffer::from_text("access-0"));
    ASSERT_FALSE(recovered.has_value());
    EXPECT_EQ(recovered.error(), c.expected);
    // Released after a failure as well; otherwise the next recovery would find the lease taken.
    EXPECT_EQ(lease_->releases(), 1);
    EXPECT_GE(keys_->abandoned_.load(), 1);  // the profile lock of the read never stays held
    // The access token is written only after the refresh token, and set in memory only after both.
    EXPECT_EQ(keys_->value("access-token"), "access-0");
    EXPECT_NE(tokens_->token(), "access-1");
  }
}

TEST_F(SessionTest, WaitsForTheOtherHolderAndAdoptsItsToken) {
  lease_->held_elsewhere_ = true;
  keys_->set("access-token", "access-0");
  keys_->set("refresh-token", "refresh-0");
  // The other process stores its new token during our third pause.
  on_sleep = [this] {
    // Attempts and pauses alternate: attempts 1 and 2 are refused and the store still has access-0
    // after their pauses. After attempt 3 and its pause the store has access-9, which differs from
    // the refused token and is adopted without a fourth attempt. The lease was not ours, so
    // nothing is released.
    if (sleeps_ == 3) keys_->set("access-token", "access-9");
  };
  auto session = make();
  ASSERT_TRUE(session.recover(core::SecretBuffer::from_text("access-0")).has_value());
  EXPECT_EQ(tokens_->token(), "access-9");
  EXPECT_EQ(lease_->acquires(), 3);
  EXPECT_EQ(lease_->releases(), 0);
  EXPECT_TRUE(tokens_->sent().empty());
}

TEST_F(SessionTest, GivesUpAfterOneHundredFiftySecondsOfPauses) {
  lease_->held_elsewhere_ = true;
  keys_->set("access-token", "access-0");
  auto session = make();
  // Taken after make(), so that only reads during the recovery count.
  const int reads_before = keys_->gets();
  auto recovered = session.recover(core::SecretBuffer::from_text("access-0"));
  ASSERT_FALSE(recovered.has_value());
  EXPECT_EQ(recovered.error(), ApiFailure::connection(session::kLeaseHeld));
  // The first attempt comes before any pause and one more follows each pause: 750 pauses give 751
  // attempts, with one read of the store per pause. The fake sleep ignores durations, so the
  // number of pauses is checked here, not their length.
  EXPECT_EQ(lease_->acquires(), 751);
  EXPECT_EQ(sleeps_, 750);
  EXPECT_EQ(keys_->gets() - reads_before, 750);
  EXPECT_EQ(warnings_, std::vector<std::string>{"verversingslease bleef bezet; opgegeven"});
}

TEST_F(SessionTest, ASlowRefreshRenewsTheLeaseAndKeepsItsResultWhenARenewalIsLost) {
  keys_->set("access-token", "access-0");
  keys_->set("refresh-token", "refresh-0");
  // With a heartbeat of 100 ms, a refresh of 330 ms leaves room for renewals at about 100, 200 and
  // 300 ms. The bounds 2 and 4 below allow for thread scheduling.
  tokens_->delay_ = 330ms;
  lease_->refuse_renewals_ = 1;
  auto session = make({.heartbeat = 100ms});
  ASSERT_TRUE(session.recover(core::SecretBuffer::from_text("access-0")).has_value());
  EXPECT_GE(lease_->renewals(), 2);
  EXPECT_LE(lease_->renewals(), 4);
  // The refused renewal gives one warning and does not stop the heartbeat. The new pair is still
  // stored, since the server has already answered with it.
  EXPECT_EQ(warnings_, std::vector<std::string>{"verversingslease verloren tijdens het verversen"});
  EXPECT_EQ(keys_->value("refresh-token"), "refresh-1");
  EXPECT_EQ(tokens_->token(), "access-1");
}

TEST_F(SessionTest, TheLeaseIsRenewedFromAcquisitionToReleaseUnderAHolderPerRecovery) {
  keys_->set("access-token", "access-0");
  keys_->set("refresh-token", "refresh-0");
  keys_->slow_refresh_read_ = 300ms;  // the store waits for the profile lock before the request
  auto session = make({.heartbeat = 50ms});
  ASSERT_TRUE(session.recover(core::SecretBuffer::from_text("access-0")).has_value());
  // The request itself has no delay here, so these renewals must fall within the 300 ms read: the
  // heartbeat runs before the refresh is sent.
  EXPECT_GE(lease_->renewals(), 2);
  EXPECT_TRUE(warnings_.empty());

  keys_->slow_refresh_read_ = 0ms;
  tokens_->answer(std::pair<std::string, std::string>{"access-2", "refresh-2"});
  // access-1 is what the first recovery stored, so passing it as the refused token forces a second
  // refresh instead of an adoption.
  ASSERT_TRUE(session.recover(core::SecretBuffer::from_text("access-1")).has_value());
  const auto holders = lease_->holders();
  ASSERT_EQ(holders.size(), 2u);
  // The names differ although both begin with the name given in make(). With one shared name, a
  // late renewal or release of the first recovery would match the lease of the second.
  EXPECT_NE(holders[0], holders[1]);
  EXPECT_TRUE(holders[0].starts_with("app-1")) << holders[0];
  EXPECT_TRUE(holders[1].starts_with("app-1")) << holders[1];
}

TEST_F(SessionTest, AStopEndsTheWaitForTheLease) {
  lease_->held_elsewhere_ = true;
  keys_->set("access-token", "access-0");
  core::CancelFlag stop;
  on_sleep = [&] {
    // Cancelled during the second pause: the wait ends there, without a third attempt, and is
    // reported as a connection failure.
    if (sleeps_ == 2) stop.cancel();
  };
  auto session = make();
  auto recovered = session.recover(core::SecretBuffer::from_text("access-0"), &stop);
  ASSERT_FALSE(recovered.has_value());
  EXPECT_NE(recovered.error().connection_failure(), nullptr);
  EXPECT_EQ(sleeps_, 2);
  EXPECT_EQ(lease_->acquires(), 2);
}

TEST_F(SessionTest, TwoConcurrentRefusalsCauseOneRefresh) {
  keys_->set("access-token", "access-0");
  keys_->set("refresh-token", "refresh-0");
  tokens_->set("access-0");
  tokens_->delay_ = 50ms;
  // Real pauses of 5 ms let the waiting thread try again while the 50 ms refresh runs. The default
  // sleep would also change sleeps_ from two threads without a lock.
  auto session = make({.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(5ms); }});
  // Filled with failures, so a thread that stores no result fails the test. Each thread writes its
  // own element, and they are read after the joins.
  std::vector<ApiResult<int>> results(2, std::unexpected(ApiFailure::connection("")));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      results[i] = session.call([&]() -> ApiResult<int> {
        // Does not use request_with, whose counter and list have no lock.
        if (tokens_->token() == "access-1") return 1;
        return std::unexpected(session::unauthorized());
      });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(results[0].has_value());
  EXPECT_TRUE(results[1].has_value());
  // One entry means that the second thread adopted access-1; a refresh of its own would have added
  // another token to the list.
  EXPECT_EQ(tokens_->sent(), std::vector<std::string>{"refresh-0"});
}

}  // namespace
}  // namespace kestrove::client
