// SessionApi over a ProfileApi and a real profile key store, against the loopback server.
#include "kestrove/client/session_api.h"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "kestrove/client/profile_api.h"
#include "kestrove/client/profile_lock.h"
#include "kestrove/testserver/test_server.h"

#include "session_fixture.h"

namespace kestrove::client {
namespace {

using namespace test_session;
using namespace std::chrono_literals;
using testserver::Reply;
// A key-store failure of the storage kind.
constexpr core::LocalFailure kStorageFailure = core::LocalFailure::storage();

// A lease in memory: free unless a test holds it for someone else.
class MemoryLease final : public RefreshLease {
 public:
  StorageResult<bool> acquire(std::string_view holder, std::int64_t) override {
    std::scoped_lock lock(mutex_);
    ++touched;
    if (holder_) return false;
    holder_ = std::string(holder);
    return true;
  }
  StorageResult<bool> renew(std::string_view holder, std::int64_t) override {
    std::scoped_lock lock(mutex_);
    ++touched;
    return holder_ == holder;
  }
  StorageResult<void> release(std::string_view holder) override {
    std::scoped_lock lock(mutex_);
    ++touched;
    if (holder_ == holder) holder_.reset();
    return {};
  }
  std::atomic<int> touched{0};

 private:
  std::mutex mutex_;
  std::optional<std::string> holder_;
};

class SessionApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_->route("POST", "/api/v1/auth/refresh", [this](const testserver::RecordedRequest& request, const auto&) {
      const auto body = nlohmann::json::parse(request.body);
      refresh_tokens_.push_back(body.at("refresh_token").get<std::string>());
      return Reply::json(200, {{"refresh_token", "refresh-1"}, {"access_token", "access-1"}});
    });
    auto store = ProfileKeyStore::open(home_.root(), key_of(7), random_);
    ASSERT_TRUE(store.has_value());
    keys_ = *store;
    auto api = api::Api::create(server_->base_url());
    ASSERT_TRUE(api.has_value());
    inner_ = std::make_shared<ProfileApi>(std::move(*api), keys_);
    session_ = std::make_shared<SessionApi>(inner_, keys_, lease_, "app-1");
  }

  std::vector<testserver::RecordedRequest> requests_to(std::string_view path_part) const {
    std::vector<testserver::RecordedRequest> found;
    for (auto& request : server_->requests()) {
      if (request.path.find(path_part) != std::string::npos) found.push_back(request);
    }
    return found;
  }

  ProfileHome home_;
  CollidingRandom random_;
  std::unique_ptr<testserver::TestServer> server_ = testserver::TestServer::start();
  std::vector<std::string> refresh_tokens_;
  std::shared_ptr<ProfileKeyStore> keys_;
  std::shared_ptr<ProfileApi> inner_;
  std::shared_ptr<MemoryLease> lease_ = std::make_shared<MemoryLease>();
  std::shared_ptr<SessionApi> session_;
};

TEST_F(SessionApiTest, APutRefusedOnceSendsTheSameBytesTwice) {
  server_->route("PUT", "/api/v1/folders/{folder}/blocks/{block}",
                 [](const auto&, const auto&) { return Reply::empty(200); });
  server_->script_next(Reply::error(401, "unauthorized", "Verlopen."));
  const std::vector<std::uint8_t> content{1, 2, 3, 0, 255};
  core::BlockId block{};
  block.fill(0xab);
  auto put = session_->put_block(id_of("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"), block, content);
  ASSERT_TRUE(put.has_value()) << put.error().describe();
  const auto puts = requests_to("/blocks/");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].body, std::string("\x01\x02\x03\x00\xff", 5));
  EXPECT_EQ(puts[1].body, puts[0].body);
  EXPECT_EQ(puts[0].header("authorization"), "Bearer access-0");
  EXPECT_EQ(puts[1].header("authorization"), "Bearer access-1");
  EXPECT_EQ(refresh_tokens_, std::vector<std::string>{"refresh-0"});
  EXPECT_EQ(text_of(home_.secrets().refresh_token), "refresh-1");
  EXPECT_EQ(text_of(home_.secrets().access_token), "access-1");
}

TEST_F(SessionApiTest, CreateAppKeyAndServerUrlNeverTouchTheServerOrTheStore) {
  fs::remove(home_.root() / "profiel.json");  // any key-store read would now fail
  auto created = session_->create_app_key(id_of("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"), api::NewAppKey{});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), ApiFailure::unsupported());
  auto direct = inner_->create_app_key(id_of("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"), api::NewAppKey{});
  EXPECT_EQ(direct.error(), ApiFailure::unsupported());
  EXPECT_EQ(session_->server_url(), server_->base_url());
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(lease_->touched, 0);
  // Every other operation stops at the key store before sending anything.
  auto listed = session_->list_folders();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(),
            (ApiFailure::Server{"keystore", std::string(key_store::kProfileGone), std::nullopt, 0, kStorageFailure}));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(SessionApiTest, ReauthFinishIsSentExactlyOnce) {
  server_->script_next(Reply::error(401, "unauthorized", "Verlopen."));
  auto finished = session_->reauth_finish("uitdaging", api::SecondFactorProof::Totp{"123456"});
  ASSERT_FALSE(finished.has_value());
  EXPECT_TRUE(session::is_unauthorized(finished.error()));
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(lease_->touched, 0);
  EXPECT_TRUE(refresh_tokens_.empty());
}

TEST_F(SessionApiTest, RefreshAdoptsAStoredTokenOrRefreshesAtTheServer) {
  // The stored token differs from the one in memory: adopted, no request.
  inner_->set_access_token("access-old");
  ASSERT_TRUE(session_->refresh(nullptr).has_value());
  EXPECT_EQ(text_of(*inner_->access_token()), "access-0");
  EXPECT_TRUE(refresh_tokens_.empty());
  // Equal tokens and a free lease: the stored refresh token goes to the server.
  ASSERT_TRUE(session_->refresh(nullptr).has_value());
  EXPECT_EQ(refresh_tokens_, std::vector<std::string>{"refresh-0"});
  EXPECT_EQ(text_of(*inner_->access_token()), "access-1");
  auto lock = ProfileLock::try_acquire(home_.root());
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->has_value());
  // A bare ProfileApi cannot renew the stream's session.
  auto bare = inner_->refresh(nullptr);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message(), events::kSessionEnded);
}

TEST_F(SessionApiTest, ProfileApiAdoptsARefreshTheOtherProgramAlreadyDid) {
  inner_->set_access_token("access-0");
  home_.set_tokens("access-7", "refresh-7");  // the other program refreshed first
  auto refresh_token = keys_->get("refresh-token");
  ASSERT_TRUE(refresh_token.has_value() && refresh_token->has_value());
  EXPECT_TRUE(keys_->holds_lock());
  auto pair = inner_->refresh_with_token(**refresh_token);
  ASSERT_TRUE(pair.has_value() && pair->has_value());
  EXPECT_EQ(text_of((*pair)->access_token), "access-7");
  EXPECT_EQ(text_of((*pair)->refresh_token), "refresh-7");
  EXPECT_EQ(text_of(*inner_->access_token()), "access-7");
  EXPECT_FALSE(keys_->holds_lock());
  EXPECT_TRUE(server_->requests().empty());

  // Same token on disk as in memory: the server is asked, the pair written, the lock released.
  ASSERT_TRUE(keys_->get("refresh-token").has_value());
  pair = inner_->refresh_with_token(core::SecretBuffer::from_text("refresh-7"));
  ASSERT_TRUE(pair.has_value() && pair->has_value());
  EXPECT_EQ(refresh_tokens_, std::vector<std::string>{"refresh-7"});
  EXPECT_EQ(text_of(home_.secrets().access_token), "access-1");
  EXPECT_FALSE(keys_->holds_lock());

  // A refused refresh token leaves the profile as it was and the lock free.
  server_->script_next(Reply::empty(401));
  const std::string before = home_.file_text();
  ASSERT_TRUE(keys_->get("refresh-token").has_value());
  pair = inner_->refresh_with_token(core::SecretBuffer::from_text("refresh-1"));
  ASSERT_TRUE(pair.has_value());
  EXPECT_FALSE(pair->has_value());
  EXPECT_EQ(home_.file_text(), before);
  EXPECT_FALSE(keys_->holds_lock());
}

TEST_F(SessionApiTest, TheStreamOpensAgainAfterARecovery) {
  server_->route("GET", "/api/v1/events", [](const auto&, const auto&) {
    Reply reply;
    reply.content_type = "text/event-stream";
    reply.body = "event: folder\ndata: {\"folder_id\":\"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3\",\"seq\":5}\n\n";
    return reply;
  });
  server_->script_next(Reply::error(401, "unauthorized", "Verlopen."));
  core::CancelFlag stop;
  events::EventStream stream(events::source_of(session_), stop);
  auto event = stream.next();
  ASSERT_TRUE(event.has_value() && event->has_value());
  EXPECT_EQ(std::get<events::FolderData>(**event).seq, 5u);
  const auto opens = requests_to("/api/v1/events");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1].header("authorization"), "Bearer access-1");
  EXPECT_EQ(opens[1].header("accept"), "text/event-stream");
  EXPECT_EQ(refresh_tokens_, std::vector<std::string>{"refresh-0"});
}

// Waits (generously) for a watch's destruction: true when it returned.
bool destroyed(std::unique_ptr<events::EventWatch> watch) {
  auto done = std::async(std::launch::async, [watch = std::move(watch)]() mutable { watch.reset(); });
  return done.wait_for(20s) == std::future_status::ready;
}

template <class Condition>
void wait_until(Condition condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(condition());
}

TEST_F(SessionApiTest, DestroyingAWatchReturnsWhileTheStreamWaitsForItsHeaders) {
  server_->route("GET", "/api/v1/events",
                 [](const auto&, const auto&) { return Reply::with_fault(testserver::Fault::StallBeforeHeaders, 120s); });
  auto watch = std::make_unique<events::EventWatch>(events::source_of(session_), [](const auto&) {});
  wait_until([&] { return !requests_to("/api/v1/events").empty(); });
  EXPECT_TRUE(destroyed(std::move(watch)));
}

TEST_F(SessionApiTest, DestroyingAWatchReturnsWhileItsRecoveryWaitsForTheLease) {
  ASSERT_TRUE(lease_->acquire("de-extensie", 30'000).value());  // the other program refreshes, and takes long
  server_->route("GET", "/api/v1/events",
                 [](const auto&, const auto&) { return Reply::error(401, "unauthorized", "Verlopen."); });
  auto watch = std::make_unique<events::EventWatch>(events::source_of(session_), [](const auto&) {});
  wait_until([&] { return lease_->touched >= 4; });
  EXPECT_TRUE(destroyed(std::move(watch)));
  EXPECT_TRUE(refresh_tokens_.empty());
}

// How long a watch's destruction took.
std::chrono::steady_clock::duration destruction_time(std::unique_ptr<events::EventWatch> watch) {
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(destroyed(std::move(watch)));
  return std::chrono::steady_clock::now() - began;
}

TEST_F(SessionApiTest, DestroyingAWatchReturnsWithinASecondWhileItsRecoveryWaitsForTheProfileLock) {
  std::mutex mutex;
  std::optional<ProfileLock> other_program;
  server_->route("GET", "/api/v1/events", [&](const auto&, const auto&) {
    // The other program takes the profile lock, and keeps it, just as this one's token is refused.
    std::scoped_lock lock(mutex);
    if (!other_program) other_program.emplace(ProfileLock::acquire(home_.root()).value());
    return Reply::error(401, "unauthorized", "Verlopen.");
  });
  auto watch = std::make_unique<events::EventWatch>(events::source_of(session_), [](const auto&) {});
  wait_until([&] { return lease_->touched >= 1; });
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(destruction_time(std::move(watch)), 1s);
  EXPECT_TRUE(refresh_tokens_.empty());
}

TEST_F(SessionApiTest, DestroyingAWatchReturnsWithinASecondWhileItsRefreshHangs) {
  server_->route("GET", "/api/v1/events",
                 [](const auto&, const auto&) { return Reply::error(401, "unauthorized", "Verlopen."); });
  server_->route("POST", "/api/v1/auth/refresh", [](const auto&, const auto&) {
    return Reply::with_fault(testserver::Fault::StallBeforeHeaders, 120s);
  });
  auto watch = std::make_unique<events::EventWatch>(events::source_of(session_), [](const auto&) {});
  wait_until([&] { return !requests_to("/api/v1/auth/refresh").empty(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(destruction_time(std::move(watch)), 1s);
  // The profile lock the refresh held is free again.
  EXPECT_TRUE(ProfileLock::try_acquire(home_.root()).value().has_value());
}

TEST_F(SessionApiTest, AFailedProfileWriteDuringARefreshKeepsTheSession) {
  // The server rotates the pair on every refresh and accepts only the newest access token.
  std::mutex mutex;
  int issued = 0;
  server_->route("POST", "/api/v1/auth/refresh", [&](const testserver::RecordedRequest& request, const auto&) {
    std::scoped_lock lock(mutex);
    const auto body = nlohmann::json::parse(request.body);
    refresh_tokens_.push_back(body.at("refresh_token").get<std::string>());
    if (refresh_tokens_.back() != "refresh-" + std::to_string(issued)) return Reply::empty(401);
    ++issued;
    return Reply::json(200, {{"refresh_token", "refresh-" + std::to_string(issued)},
                             {"access_token", "access-" + std::to_string(issued)}});
  });
  server_->route("GET", "/api/v1/ping", [&](const testserver::RecordedRequest& request, const auto&) {
    std::scoped_lock lock(mutex);
    // The stored "access-0" has expired.
    if (issued == 0 || request.header("authorization") != "Bearer access-" + std::to_string(issued)) {
      return Reply::empty(401);
    }
    return Reply::json(200, nlohmann::json::object());
  });
  const auto ping = [&] {
    return session_->session().call([&]() -> ApiResult<void> {
      auto reply = inner_->api().send(api::Method::Get, "/api/v1/ping", std::nullopt, 1024);
      if (!reply) return std::unexpected(std::move(reply.error()));
      return {};
    });
  };
  CollidingRandom::block_writes(home_.root());
  random_.collide = true;

  // The refresh succeeds at the server, but the new pair cannot be written: the store keeps it.
  EXPECT_TRUE(ping().has_value());
  EXPECT_TRUE(keys_->has_unsaved_pair());
  EXPECT_EQ(text_of(home_.secrets().refresh_token), "refresh-0");
  // Later calls carry the new access token, not the expired one on disk; no refresh token is sent again.
  EXPECT_TRUE(ping().has_value());
  EXPECT_EQ(refresh_tokens_, std::vector<std::string>{"refresh-0"});
  // A refresh meanwhile sends the unsaved refresh token, never the spent one.
  ASSERT_TRUE(session_->refresh(nullptr).has_value());
  EXPECT_TRUE(ping().has_value());
  EXPECT_EQ(refresh_tokens_, (std::vector<std::string>{"refresh-0", "refresh-1"}));

  // Once the profile can be written, the next call writes the pair.
  random_.collide = false;
  EXPECT_TRUE(ping().has_value());
  EXPECT_FALSE(keys_->has_unsaved_pair());
  EXPECT_EQ(text_of(home_.secrets().refresh_token), "refresh-2");
  EXPECT_EQ(text_of(home_.secrets().access_token), "access-2");
}

// The token is read from the profile only when the profile changed: every change the other program makes is
// still carried by the next request, also several in a row within one moment, and also when the change is made
// through the profile file itself rather than through a key store. Unchanged, the same token goes out again.
TEST_F(SessionApiTest, ATokenTheOtherProgramStoredIsCarriedByTheNextRequest) {
  server_->route("PUT", "/api/v1/folders/{folder}/blocks/{block}",
                 [](const auto&, const auto&) { return Reply::empty(200); });
  auto other = ProfileKeyStore::open(home_.root(), key_of(7), random_);
  ASSERT_TRUE(other.has_value());
  const auto folder = id_of("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
  core::BlockId block{};
  block.fill(0x5c);
  const std::vector<std::uint8_t> content{7};
  const auto carried = [&] {
    server_->clear_requests();
    auto put = session_->put_block(folder, block, content);
    EXPECT_TRUE(put.has_value()) << put.error().describe();
    const auto puts = requests_to("/blocks/");
    return puts.size() == 1 ? puts[0].header("authorization").value_or("") : std::string("(none)");
  };
  EXPECT_EQ(carried(), "Bearer access-0");
  EXPECT_EQ(carried(), "Bearer access-0");
  for (int i = 1; i <= 6; ++i) {
    const std::string token = "access-" + std::to_string(10 + i);  // same length every time
    SCOPED_TRACE(token);
    if (i % 2 == 1) {
      ASSERT_TRUE((*other)->put("access-token", std::span(reinterpret_cast<const std::uint8_t*>(token.data()),
                                                          token.size()))
                      .has_value());
    } else {
      home_.set_tokens(token, "refresh-0");
    }
    EXPECT_EQ(carried(), "Bearer " + token);
  }
  // A profile emptied of its token leaves the session with the one it holds, as before.
  home_.set_tokens("", "refresh-0");
  EXPECT_EQ(carried(), "Bearer access-16");
  EXPECT_EQ(refresh_tokens_, std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrove::client
