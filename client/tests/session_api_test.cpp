// SessionApi over a ProfileApi and a real profile key store, against the loopback server.
#include "kestrove/client/session_api.h"

#include <mutex>

#include <gtest/gtest.h>

#include "kestrove/client/profile_api.h"
#include "kestrove/testserver/test_server.h"

#include "session_fixture.h"

namespace kestrove::client {
namespace {

using namespace test_session;
using testserver::Reply;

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
  int touched = 0;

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
    auto store = ProfileKeyStore::open(home_.root(), key_of(7), core::system_random());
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
            (ApiFailure::Server{"keystore", std::string(key_store::kTextProfileGone), std::nullopt, 0}));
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
  ASSERT_TRUE(session_->refresh().has_value());
  EXPECT_EQ(text_of(*inner_->access_token()), "access-0");
  EXPECT_TRUE(refresh_tokens_.empty());
  // Equal tokens and a free lease: the stored refresh token goes to the server.
  ASSERT_TRUE(session_->refresh().has_value());
  EXPECT_EQ(refresh_tokens_, std::vector<std::string>{"refresh-0"});
  EXPECT_EQ(text_of(*inner_->access_token()), "access-1");
  auto lock = ProfileLock::try_acquire(home_.root());
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->has_value());
  // A bare ProfileApi cannot renew the stream's session.
  auto bare = inner_->refresh();
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message(), events::kTextSessionEnded);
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
  StopSignal stop;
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

}  // namespace
}  // namespace kestrove::client
