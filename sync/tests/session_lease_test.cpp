// Two programs over one profile and one state database, each with its own key store, server client, session and
// holder label, against the loopback server: the refresh lease of the state database and the profile lock
// together make one refresh out of two refusals.
#include "session_lease.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/client/key_store.h"
#include "kestrove/client/profile_api.h"
#include "kestrove/client/session.h"
#include "kestrove/testserver/test_server.h"

#include "fakes/store_helpers.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::sync {
namespace {

using namespace std::chrono_literals;
using client::ApiFailure;
using client::ApiResult;
using testserver::Reply;

core::SecretKey32 kek() {
  core::SecretKey32 key;
  std::ranges::fill(key.fill(), 7);
  return key;
}

// Counts renewals on the way to the real lease.
class CountingLock final : public store::RefreshLock {
 public:
  explicit CountingLock(std::shared_ptr<store::RefreshLock> inner) : inner_(std::move(inner)) {}
  Result<bool> acquire(std::string_view holder, std::int64_t ttl_ms) override {
    return inner_->acquire(holder, ttl_ms);
  }
  Result<bool> renew(std::string_view holder, std::int64_t ttl_ms) override {
    ++renewals;
    return inner_->renew(holder, ttl_ms);
  }
  Result<void> release(std::string_view holder) override { return inner_->release(holder); }
  std::atomic<int> renewals{0};

 private:
  std::shared_ptr<store::RefreshLock> inner_;
};

// The server: rotates the refresh token on every use, records every refresh token sent, and accepts the folder
// listing only with the current access token.
class Server {
 public:
  Server() {
    server_->route("POST", "/api/v1/auth/refresh", [this](const testserver::RecordedRequest& request, const auto&) {
      if (slow_ > 0ms) std::this_thread::sleep_for(slow_);
      const auto body = nlohmann::json::parse(request.body);
      std::scoped_lock lock(mutex_);
      sent_.push_back(body.at("refresh_token").get<std::string>());
      if (sent_.back() != valid_refresh_) return Reply::empty(401);
      ++issued_;
      valid_refresh_ = "refresh-" + std::to_string(issued_);
      valid_access_ = "access-" + std::to_string(issued_);
      return Reply::json(200, {{"refresh_token", valid_refresh_}, {"access_token", valid_access_}});
    });
    server_->route("GET", "/api/v1/ping", [this](const testserver::RecordedRequest& request, const auto&) {
      std::scoped_lock lock(mutex_);
      if (request.header("authorization") != "Bearer " + valid_access_) return Reply::empty(401);
      return Reply::json(200, nlohmann::json::object());
    });
  }
  std::string url() const { return server_->base_url(); }
  std::vector<std::string> sent() {
    std::scoped_lock lock(mutex_);
    return sent_;
  }
  std::chrono::milliseconds slow_{0};

 private:
  std::unique_ptr<testserver::TestServer> server_ = testserver::TestServer::start();
  std::mutex mutex_;
  std::string valid_refresh_ = "refresh-0";
  std::string valid_access_ = "access-live";  // the stored "access-0" has expired
  int issued_ = 0;
  std::vector<std::string> sent_;
};

// One program: its own key store, server client, store connection and session.
struct Program {
  std::shared_ptr<client::ProfileKeyStore> keys;
  std::shared_ptr<client::ProfileApi> api;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<CountingLock> lock;
  std::unique_ptr<client::Session> session;

  ApiResult<void> ping() {
    return session->call([&]() -> ApiResult<void> {
      auto reply = api->api().send(client::api::Method::Get, "/api/v1/ping", std::nullopt, 1024);
      if (!reply) return std::unexpected(std::move(reply.error()));
      return {};
    });
  }
};

class TwoPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    client::Profile profile;
    profile.server = server_.url();
    profile.email = "ana@example.nl";
    profile.user_id = *core::Id16::parse_uuid_text("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
    profile.writer_id = *core::Id16::parse_uuid_text("11111111-2222-4333-8444-555555555555");
    profile.kdf_params = {0x01};
    profile.wrapped_account_secret = {0x02};
    client::Secrets secrets;
    secrets.access_token = core::SecretBuffer::from_text("access-0");
    secrets.refresh_token = core::SecretBuffer::from_text("refresh-0");
    ASSERT_TRUE(profile.save(home(), kek(), secrets, core::system_random()).has_value());
  }

  std::filesystem::path home() const { return dir_ / "profiel"; }

  Program open(std::string holder, client::session::Options options = {}) {
    Program program;
    auto keys = client::ProfileKeyStore::open(home(), kek(), core::system_random());
    EXPECT_TRUE(keys.has_value());
    program.keys = *keys;
    auto api = client::api::Api::create(server_.url());
    EXPECT_TRUE(api.has_value());
    program.api = std::make_shared<client::ProfileApi>(std::move(*api), program.keys);
    program.store = test::open_store(dir_ / "toestand.sqlite", clock_);
    program.lock = std::make_shared<CountingLock>(std::make_shared<store::StoreRefreshLock>(program.store));
    if (!options.sleep) options.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(10ms); };
    program.session = std::make_unique<client::Session>(
        program.api, program.keys, std::make_shared<SessionLease>(program.lock), std::move(holder), std::move(options));
    return program;
  }

  kestrove::test::TempDir dir_;
  std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
  Server server_;
};

TEST_F(TwoPrograms, OneExpiredTokenCausesExactlyOneRefresh) {
  Program app = open("app-1");
  Program extension = open("extensie-2");
  server_.slow_ = 100ms;
  ApiResult<void> results[2] = {std::unexpected(ApiFailure::connection("")),
                                std::unexpected(ApiFailure::connection(""))};
  std::thread first([&] { results[0] = app.ping(); });
  std::thread second([&] { results[1] = extension.ping(); });
  first.join();
  second.join();
  EXPECT_TRUE(results[0].has_value()) << (results[0] ? "" : results[0].error().describe());
  EXPECT_TRUE(results[1].has_value()) << (results[1] ? "" : results[1].error().describe());
  EXPECT_EQ(server_.sent(), std::vector<std::string>{"refresh-0"});

  // Later calls of both use the stored pair; the spent refresh token is never sent again.
  ASSERT_TRUE(app.ping().has_value());
  ASSERT_TRUE(extension.ping().has_value());
  EXPECT_EQ(server_.sent(), std::vector<std::string>{"refresh-0"});
  auto loaded = client::Profile::load(home());
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  auto secrets = (*loaded)->open(kek());
  ASSERT_TRUE(secrets.has_value());
  EXPECT_EQ(secrets->access_token.text(), "access-1");
  EXPECT_EQ(secrets->refresh_token.text(), "refresh-1");
  // The profile lock is free again.
  auto lock = client::ProfileLock::try_acquire(home());
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->has_value());
}

TEST_F(TwoPrograms, ASlowRefreshRenewsTheLease) {
  Program app = open("app-1", {.heartbeat = 60ms});
  server_.slow_ = 400ms;
  ASSERT_TRUE(app.ping().has_value());
  EXPECT_GE(app.lock->renewals.load(), 3);
  EXPECT_EQ(server_.sent(), std::vector<std::string>{"refresh-0"});
}

TEST_F(TwoPrograms, AReplacedLoginFailsTheCallBeforeAnyRequest) {
  Program app = open("app-1");
  auto loaded = client::Profile::load(home());
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  auto secrets = (*loaded)->open(kek());
  ASSERT_TRUE(secrets.has_value());
  (*loaded)->user_id = *core::Id16::parse_uuid_text("99999999-2222-4333-8444-555555555555");
  ASSERT_TRUE((*loaded)->save(home(), kek(), *secrets, core::system_random()).has_value());
  auto result = app.ping();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (ApiFailure::Server{"keystore", std::string(client::key_store::kReplaced), std::nullopt,
                                                0, core::LocalFailure::storage()}));
  EXPECT_TRUE(server_.sent().empty());
}

// A third process that holds "profiel.lock" (flock(1), the same kind of lock) until release() closes its input.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& home) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    const std::string lock_path = (home / client::kProfileLockFileName).string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], STDIN_FILENO);
      ::dup2(from_child[1], STDOUT_FILENO);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execlp("flock", "flock", lock_path.c_str(), "-c", "echo held; read ignored", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    char line[8] = {};
    held_ = ::read(from_child[0], line, sizeof line) > 0;  // "held" once the lock is taken
    ::close(from_child[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { release(); }
  bool held() const { return held_; }
  void release() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool held_ = false;
};

TEST_F(TwoPrograms, ALongWaitForTheProfileLockNeverSpendsOneRefreshTokenTwice) {
  // Two threads of one program need a refresh while a third process holds the profile lock for longer than
  // the lease lives (the state database's clock is stepped past it meanwhile).
  Program app = open("app-1", {.heartbeat = 5ms});
  app.api->set_access_token("access-0");  // the refused token, as a call would have left it
  server_.slow_ = 200ms;
  LockHolder holder(home());
  ASSERT_TRUE(holder.held());
  ApiResult<void> results[2] = {std::unexpected(ApiFailure::connection("")),
                                std::unexpected(ApiFailure::connection(""))};
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] { result = app.session->recover(core::SecretBuffer::from_text("access-0")); });
  }
  std::this_thread::sleep_for(200ms);  // both are waiting now: one for the profile lock, one for the lease
  for (int step = 0; step < 8; ++step) {
    clock_->advance(5'000);
    std::this_thread::sleep_for(50ms);
  }
  holder.release();
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(server_.sent(), std::vector<std::string>{"refresh-0"});
  EXPECT_TRUE(results[0].has_value()) << (results[0] ? "" : results[0].error().describe());
  EXPECT_TRUE(results[1].has_value()) << (results[1] ? "" : results[1].error().describe());
  EXPECT_EQ(app.api->access_token()->text(), "access-1");
  EXPECT_FALSE(app.keys->holds_lock());
}

TEST(SessionLease, CarriesTheStoreErrorAsItsTextAndKind) {
  EXPECT_EQ(to_storage_error(SyncError::storage_kind("taak afgebroken")),
            (client::StorageError{"De lokale toestand is niet te lezen of te schrijven (taak afgebroken).",
                                  core::LocalFailure::storage()}));
}

// A refresh lease whose every call fails with one error, as the state database's would.
class FailingLock final : public store::RefreshLock {
 public:
  explicit FailingLock(SyncError error) : error_(std::move(error)) {}
  Result<bool> acquire(std::string_view, std::int64_t) override { return std::unexpected(error_); }
  Result<bool> renew(std::string_view, std::int64_t) override { return std::unexpected(error_); }
  Result<void> release(std::string_view) override { return std::unexpected(error_); }

 private:
  SyncError error_;
};

TEST_F(TwoPrograms, AFailingLeaseComesBackAsTheSameStoreError) {
  // A full disk and a damaged database under the lease, through the session layer's failure and the client
  // error, back into the sync layer: the same Storage or Io error, kind and text, not a server refusal.
  const SyncError full = SyncError::from_errno(ENOSPC);
  const SyncError damaged = SyncError::from_db(store::DbError::sqlite(SQLITE_CORRUPT));
  const SyncError database_full = SyncError::from_db(store::DbError::sqlite(SQLITE_FULL));
  for (const SyncError& failure : {full, damaged, database_full}) {
    SCOPED_TRACE(failure.message());
    Program app = open("app-1");
    const client::Session session(app.api, app.keys,
                                  std::make_shared<SessionLease>(std::make_shared<FailingLock>(failure)), "app-1");
    const auto recovered = session.recover(core::SecretBuffer::from_text("access-0"));
    ASSERT_FALSE(recovered.has_value());
    EXPECT_EQ(SyncError::from_client(client::ClientError::from(recovered.error())), failure);
    EXPECT_EQ(SyncError::from_api(recovered.error()), failure);
  }
  const SyncError back =
      SyncError::from_client(client::ClientError::from(client::session::keystore_failure(to_storage_error(full))));
  EXPECT_EQ(back.kind(), SyncError::Kind::Io);
  EXPECT_EQ(back.io_error_kind(), IoKind::StorageFull);
  EXPECT_TRUE(SyncError::from_api(client::session::keystore_failure(to_storage_error(damaged))).is_damaged_database());
  EXPECT_TRUE(server_.sent().empty());
}

}  // namespace
}  // namespace kestrove::sync
