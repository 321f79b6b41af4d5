// Refreshing tokens against the loopback server, with real profiles in a temporary home.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "kestrove/client/api/api.h"
#include "kestrove/client/profile_api.h"
#include "kestrove/client/profile_store.h"
#include "kestrove/client/profile.h"
#include "kestrove/testserver/test_server.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove/test/ids.h"

namespace kestrove::client::api {
namespace {

using testserver::Reply;
using testserver::TestServer;

// Always zeros: seals in a test need no fresh nonces, and the profile's temporary file name becomes predictable,
// which lets a test make the save fail.
class ZeroRandom final : public core::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override { std::ranges::fill(out, 0); }
};
// The name a save picks when its random source yields zeros. A file already standing under this
// name makes the save fail, so this text has to match the store's naming.
constexpr std::string_view kBlockedTemporary = "profiel.json.0000000000000000.tmp";

using kestrove::test::filled_id;

// The fill byte marks where an anchor came from, so a test can tell two anchors with the same seq
// apart.
core::ChainAnchor anchor(std::uint64_t seq, std::uint8_t fill) {
  core::ChainAnchor out{seq, {}};
  out.hash.fill(fill);
  return out;
}

std::string text(const core::SecretBuffer& buffer) { return std::string(buffer.text()); }

// The server's side of the refresh: one valid refresh token at a time, rotated on every use.
class RefreshServer {
 public:
  // The handler keeps a pointer to this object, so the object has to stay in place for as long as
  // requests can arrive.
  explicit RefreshServer(TestServer& server) {
    server.route("POST", "/api/v1/auth/refresh", [this](const testserver::RecordedRequest& request, const auto&) {
      const auto body = nlohmann::json::parse(request.body);
      // Held for the whole exchange, so checking the token and replacing it form one step. Two
      // requests cannot both spend the same token.
      std::scoped_lock lock(mutex_);
      // Recorded before the check, so sent() also shows tokens that were refused.
      sent_.push_back(body.at("refresh_token").get<std::string>());
      if (sent_.back() != valid_) return Reply::empty(401);
      // The counter goes up first: refresh-0 is answered with refresh-1 and access-1.
      ++issued_;
      valid_ = "refresh-" + std::to_string(issued_);
      return Reply::json(200, {{"refresh_token", valid_}, {"access_token", "access-" + std::to_string(issued_)}});
    });
  }
  void set_valid(std::string token) {
    std::scoped_lock lock(mutex_);
    valid_ = std::move(token);
  }
  // Returns a copy made under the lock, because the handler may append while a test reads.
  std::vector<std::string> sent() {
    std::scoped_lock lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::string valid_ = "refresh-0";
  int issued_ = 0;
  std::vector<std::string> sent_;
};

class TryRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = TestServer::start();
    ASSERT_NE(server_, nullptr);
    refresh_ = std::make_unique<RefreshServer>(*server_);
    // One nonzero byte is enough to make this a key of its own. Saving, loading and the stores all
    // have to use the same one.
    kek_.fill()[0] = 7;
    profile_ = Profile{.server = server_->base_url(),
                       .email = "a@b.nl",
                       .user_id = filled_id(1),
                       .writer_id = filled_id(2),
                       .kdf_params = {1, 2},
                       .wrapped_account_secret = {3, 4},
                       .sealed = {}};
  }

  // Without a second argument the access token is empty, as for a profile that holds only a
  // refresh token.
  Secrets secrets(std::string_view refresh_token, std::string_view access_token = "") const {
    Secrets out;
    out.writer_cert = {9};
    out.refresh_token = core::SecretBuffer::from_text(refresh_token);
    out.access_token = core::SecretBuffer::from_text(access_token);
    return out;
  }

  // Writes `on_disk` as the profile, as the other program would.
  void write_disk(const Secrets& on_disk, Profile profile) {
    // The profile is a copy, so whatever save changes in it stays out of profile_. A failed
    // assertion ends this helper, not the test that called it.
    ASSERT_TRUE(profile.save(home_, kek_, on_disk, random_).has_value());
  }
  void write_disk(const Secrets& on_disk) { write_disk(on_disk, profile_); }

  // Loads the file and opens it with the key, so tests compare what was really stored and not what
  // a store has in memory. It returns a value, which rules out the ASSERT macros here.
  Secrets read_disk() const {
    auto loaded = Profile::load(home_);
    EXPECT_TRUE(loaded.has_value() && loaded->has_value());
    auto opened = (*loaded)->open(kek_);
    EXPECT_TRUE(opened.has_value());
    return std::move(*opened);
  }

  // An Api with the profile store the account flows keep beside it, and their refresh through both.
  struct Connection {
    Api api;
    std::unique_ptr<ProfileStore> profile;

    // Passes a null pointer when the connection was made without a store; refresh_and_save turns
    // that into an error for the user.
    ClientResult<bool> try_refresh(Secrets& secrets) { return refresh_and_save(api, profile.get(), secrets); }
    ProfileStore* store() const { return profile.get(); }
    std::optional<core::SecretBuffer> token() const { return api.token(); }
    void set_access_token(std::string_view token) { api.set_access_token(token); }
    // Goes straight to the Api and past the store, so nothing is merged from or written to the
    // disk.
    ClientResult<std::optional<TokenPair>> refresh_with_token(const core::SecretBuffer& refresh_token) {
      return api.refresh_with_token(refresh_token);
    }
  };

  Connection make_api(bool with_store = true) {
    auto api = Api::create(server_->base_url());
    EXPECT_TRUE(api.has_value());
    std::unique_ptr<ProfileStore> store;
    // The store gets its own clone of the key, so the fixture can go on using kek_ to read the
    // disk. Stores made by separate calls share nothing in memory but use the same home directory.
    if (with_store) store = std::make_unique<ProfileStore>(home_, profile_, kek_.clone(), random_);
    return Connection{std::move(*api), std::move(store)};
  }

  // Has to be declared before home_, whose initializer uses it.
  kestrove::test::TempDir dir_{"tokens"};
  std::filesystem::path home_ = dir_ / "home";  // made by the first save
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<RefreshServer> refresh_;
  core::SecretKey32 kek_;
  ZeroRandom random_;
  Profile profile_;
};

TEST_F(TryRefresh, WithoutAStoreFailsAtOnceAndTouchesNothing) {
  auto api = make_api(/*with_store=*/false);
  auto mine = secrets("refresh-0");
  const auto result = api.try_refresh(mine);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ClientError::user("Geen profiel om de sessie mee te verversen."))
      << result.error().message();
  // The missing store is noticed before any work: no directory is made and no request goes out,
  // although the token would have been valid.
  EXPECT_FALSE(std::filesystem::exists(home_));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(TryRefresh, RefreshesSavesAndOnlyThenAdoptsTheToken) {
  write_disk(secrets("refresh-0", "access-old"));
  auto api = make_api();
  // Differs from the token on disk, so the recorded request shows which of the two was used.
  auto mine = secrets("stale-in-memory");
  const auto result = api.try_refresh(mine);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(*result);
  EXPECT_EQ(refresh_->sent(), std::vector<std::string>{"refresh-0"});  // the disk's token, not the caller's
  const auto request = server_->requests().back();
  EXPECT_EQ(request.body, R"({"refresh_token":"refresh-0"})");
  // A refresh is proved by the token in its body and carries no access token.
  EXPECT_EQ(request.header("authorization"), std::nullopt);
  EXPECT_EQ(text(mine.refresh_token), "refresh-1");
  EXPECT_EQ(text(mine.access_token), "access-1");
  // The Api, the caller's secrets and the disk all have to end up with the same new pair; the
  // checks below cover the disk.
  EXPECT_EQ(text(*api.token()), "access-1");
  const auto disk = read_disk();
  EXPECT_EQ(text(disk.refresh_token), "refresh-1");
  EXPECT_EQ(text(disk.access_token), "access-1");
}

TEST_F(TryRefresh, AnEmptyTokenOnDiskWinsAndSendsNothing) {
  write_disk(secrets(""));
  auto api = make_api();
  auto mine = secrets("refresh-0");
  const auto result = api.try_refresh(mine);
  ASSERT_TRUE(result.has_value());
  // Having nothing to refresh with is a normal answer, false, and not an error. The caller's
  // refresh-0 would have worked, but the merge replaces it with the empty token from the disk.
  EXPECT_FALSE(*result);
  EXPECT_TRUE(mine.refresh_token.empty());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(TryRefresh, WithoutAProfileFileTheCallersSecretsAreWrittenAnew) {
  auto api = make_api();
  auto mine = secrets("refresh-0");
  // Set only in memory, so finding it on disk afterwards proves that the save wrote the caller's
  // whole secrets and not just the new pair.
  mine.root_folder = filled_id(5);
  const auto result = api.try_refresh(mine);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(*result);
  const auto disk = read_disk();
  EXPECT_EQ(text(disk.refresh_token), "refresh-1");
  EXPECT_EQ(disk.root_folder, filled_id(5));
}

TEST_F(TryRefresh, RefusedTokenReturnsFalseAndSavesNothing) {
  // The server accepts only refresh-0 at this point, so this token gets a 401.
  write_disk(secrets("retired", "access-old"));
  auto api = make_api();
  api.set_access_token("cell");
  auto mine = secrets("mine");
  const auto result = api.try_refresh(mine);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_EQ(text(mine.refresh_token), "retired");  // what the merge brought
  // The Api keeps the access token it had; a refusal does not clear it.
  EXPECT_EQ(text(*api.token()), "cell");
  EXPECT_EQ(text(read_disk().refresh_token), "retired");

  // The direct call tells a refusal from a failure by nesting: the result succeeds, and the
  // optional inside it is empty.
  const auto none = api.refresh_with_token(core::SecretBuffer::from_text("retired"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(text(*api.token()), "cell");

  // An error body with the same code is the same refusal.
  server_->script_next(Reply::error(403, "unauthorized", "Nee."));
  // refresh-0 is still the valid token, so only the scripted reply can cause this refusal. The
  // unauthorized code decides here, since the status is 403 and not 401.
  EXPECT_FALSE(*api.refresh_with_token(core::SecretBuffer::from_text("refresh-0")));
}

TEST_F(TryRefresh, RefreshWithTokenAdoptsTheTokenAndLeavesTheDiskAlone) {
  auto api = make_api(/*with_store=*/false);
  // Called through the TokenApi interface, which shows that a caller holding only that can refresh
  // and read the adopted token.
  TokenApi& tokens = api.api;
  const auto pair = tokens.refresh_with_token(core::SecretBuffer::from_text("refresh-0"));
  ASSERT_TRUE(pair.has_value() && pair->has_value());
  EXPECT_EQ(text((*pair)->refresh_token), "refresh-1");
  EXPECT_EQ(text(*tokens.access_token()), "access-1");
  EXPECT_FALSE(std::filesystem::exists(home_));
}

TEST_F(TryRefresh, AnUnreadableReplyIsShownAsNoConnection) {
  write_disk(secrets("refresh-0"));
  auto api = make_api();
  // The first bodies have a missing, wrongly typed or repeated field. The escapes stay as typed in
  // a raw string and become control characters only when the JSON is parsed, so the check has to
  // look at the decoded text.
  for (auto body : {R"({"access_token":"a"})", R"({"access_token":"a","refresh_token":5})",
                    R"({"access_token":"a","refresh_token":"r","refresh_token":"s"})",
                    // A token with a line break or another control character would break every later call.
                    R"({"access_token":"a\r\nX-Injected: 1","refresh_token":"r"})",
                    R"({"access_token":"a","refresh_token":"r\n"})", R"({"access_token":"a\u0007","refresh_token":"r"})",
                    R"({"access_token":"a","refresh_token":"r\u007f"})",
                    R"({"access_token":"a\tb","refresh_token":"r"})",
                    // An empty token is no token: the next call would go out without one.
                    R"({"access_token":"","refresh_token":"r"})", R"({"access_token":"a","refresh_token":""})"}) {
    SCOPED_TRACE(body);
    // The scripted reply replaces the route for one request, so the server does not rotate its
    // token and each pass starts from the same state.
    server_->script_next(Reply{.status = 200, .body = body});
    auto mine = secrets("x");
    const auto result = api.try_refresh(mine);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ClientError::offline("onleesbaar antwoord van de server"));
    EXPECT_EQ(result.error().message(), "Geen verbinding met de server: onleesbaar antwoord van de server");
  }
  // After all those replies with status 200 the old token is still on disk: an unreadable pair is
  // refused before it can be saved.
  EXPECT_EQ(text(read_disk().refresh_token), "refresh-0");
}

TEST_F(TryRefresh, AProfileOfAnotherLoginIsRefused) {
  Profile other = profile_;
  // The same user but another writer, as after a new login on this machine. Merging would mix the
  // secrets of two logins.
  other.writer_id = filled_id(3);
  write_disk(secrets("refresh-0"), other);
  auto api = make_api();
  auto mine = secrets("refresh-0");
  const auto result = api.try_refresh(mine);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            ClientError::user("Het profiel is intussen vervangen door een andere login; probeer het opnieuw."));
  // The refusal comes before the request. Had refresh-0 been sent, the server would have retired a
  // token that the other login still needs.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(TryRefresh, MergeKeepsTheCallersViewExceptWhereTheDiskIsNewer) {
  Secrets disk = secrets("disk-refresh", "disk-access");
  // Together with the caller's heads below, this covers newer on disk (9 against 5), newer in
  // memory (5 against 9), equal (4 and 4) and present only on disk. Hashes starting with d come
  // from the disk.
  disk.known_heads = {{filled_id(1), anchor(9, 0xd1)},
                      {filled_id(2), anchor(5, 0xd2)},
                      {filled_id(3), anchor(4, 0xd3)},
                      {filled_id(4), anchor(1, 0xd4)}};
  disk.pins[filled_id(1)] = Pin{.account_public_keys = {1}, .fingerprint = "disk", .confirmed = false};
  disk.pins[filled_id(2)] = Pin{.account_public_keys = {2}, .fingerprint = "disk-only"};
  disk.root_folder = filled_id(8);
  write_disk(disk);

  Secrets mine = secrets("mine-refresh", "mine-access");
  mine.known_heads = {
      {filled_id(1), anchor(5, 0x01)}, {filled_id(2), anchor(9, 0x02)}, {filled_id(3), anchor(4, 0x03)}};
  mine.pins[filled_id(1)] = Pin{.account_public_keys = {1}, .fingerprint = "mine", .confirmed = true};
  const ProfileStore store(home_, profile_, kek_.clone(), random_);
  // Called directly on a store, so the merge is seen on its own, without a request or a save.
  ASSERT_TRUE(store.merge_from_disk(mine).has_value());
  // The tokens come from the disk whatever the caller holds, because another process may have
  // rotated them since.
  EXPECT_EQ(text(mine.refresh_token), "disk-refresh");
  EXPECT_EQ(text(mine.access_token), "disk-access");
  EXPECT_EQ(mine.known_heads.at(filled_id(1)), anchor(9, 0xd1));  // 5 in memory, 9 on disk
  EXPECT_EQ(mine.known_heads.at(filled_id(2)), anchor(9, 0x02));  // 9 in memory, 5 on disk
  EXPECT_EQ(mine.known_heads.at(filled_id(3)), anchor(4, 0x03));  // equal seq: the caller's hash stays
  EXPECT_EQ(mine.known_heads.at(filled_id(4)), anchor(1, 0xd4));  // only on disk
  // For an account pinned on both sides the caller's pin stays, with its confirmation; pins found
  // only on disk are added.
  EXPECT_EQ(mine.pins.at(filled_id(1)).fingerprint, "mine");
  EXPECT_TRUE(mine.pins.at(filled_id(1)).confirmed);
  EXPECT_EQ(mine.pins.at(filled_id(2)).fingerprint, "disk-only");
  // The caller had no root folder yet, so the one on disk fills the gap.
  EXPECT_EQ(mine.root_folder, filled_id(8));

  // Now the caller has one of its own, and a second merge leaves it alone although the disk still
  // says 8.
  mine.root_folder = filled_id(6);
  ASSERT_TRUE(store.merge_from_disk(mine).has_value());
  EXPECT_EQ(mine.root_folder, filled_id(6));
}

TEST_F(TryRefresh, ARotatedPairThatCouldNotBeSavedIsKeptForTheNextSave) {
  write_disk(secrets("refresh-0"));
  auto api = make_api();
  // The save's temporary file name is taken, so writing the profile fails.
  { std::ofstream(home_ / kBlockedTemporary) << "x"; }
  auto mine = secrets("x");
  // The server answers and rotates its token before the save fails, so refresh-0 is already spent
  // when this returns an error. Losing the new pair here would end the session.
  const auto failed = api.try_refresh(mine);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(text(mine.refresh_token), "refresh-1");
  EXPECT_EQ(text(*api.token()), "access-1");
  // The disk still holds the spent token, while the caller and the Api already have the new pair.
  EXPECT_EQ(text(read_disk().refresh_token), "refresh-0");

  // A fresh copy of the secrets (as after a restart of the flow) merges the stale disk token, but the store
  // supersedes it with the pair it holds; the next refresh sends the working token and saves.
  std::filesystem::remove(home_ / kBlockedTemporary);
  auto fresh = secrets("");
  const auto retried = api.try_refresh(fresh);
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_TRUE(*retried);
  // The second request has to carry refresh-1. Sending the token from the disk again would have
  // brought a 401.
  EXPECT_EQ(refresh_->sent(), (std::vector<std::string>{"refresh-0", "refresh-1"}));
  EXPECT_EQ(text(read_disk().refresh_token), "refresh-2");
}

TEST_F(TryRefresh, SaveMergedWritesTheUnsavedPairToo) {
  write_disk(secrets("refresh-0"));
  auto api = make_api();
  { std::ofstream(home_ / kBlockedTemporary) << "x"; }
  auto mine = secrets("x");
  // The failed save leaves refresh-1 in the store of this connection, which is why the same api is
  // used below.
  ASSERT_FALSE(api.try_refresh(mine).has_value());
  std::filesystem::remove(home_ / kBlockedTemporary);
  auto other = secrets("");
  // No refresh happens here: an ordinary save through the same store is enough to bring the kept
  // pair to the disk, even though the given secrets have an empty token.
  ASSERT_TRUE(api.store()->save_merged(other).has_value());
  EXPECT_EQ(text(read_disk().refresh_token), "refresh-1");
}

TEST_F(TryRefresh, TwoRefreshesInOneProcessFollowOneAnother) {
  write_disk(secrets("refresh-0"));
  // Two connections, each with its own Api and store, that meet only in the profile on disk and at
  // the server.
  auto first = make_api();
  auto second = make_api();
  std::atomic<int> refreshed = 0;
  std::vector<std::thread> threads;
  for (Connection* api : {&first, &second}) {
    // The pointer is captured by value because the loop variable changes before the thread may
    // run; the shared counter is atomic and captured by reference.
    threads.emplace_back([&, api] {
      for (int i = 0; i < 5; ++i) {
        // A stale token on every round forces each refresh to take its token from the merge.
        auto mine = secrets("stale");
        const auto result = api->try_refresh(mine);
        if (result.has_value() && *result) ++refreshed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every refresh merged the pair the one before it saved: none was sent a retired token.
  EXPECT_EQ(refreshed.load(), 10);
  const auto sent = refresh_->sent();
  ASSERT_EQ(sent.size(), 10u);
  // Request i carries the token issued by the request before it, so the list runs from refresh-0
  // to refresh-9 without a gap or a repeat, whichever thread sent it.
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], "refresh-" + std::to_string(i));
  EXPECT_EQ(text(read_disk().refresh_token), "refresh-10");
}

}  // namespace
}  // namespace kestrove::client::api
