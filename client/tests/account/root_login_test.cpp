// The account root as logins meet it on the loopback server: created once, joined by later devices, and every
// listing that does not fit what the profile remembers refused without a change on the server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrove/client/account/root.h"
#include "kestrove/client/api/direct_api.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/membership/membership.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/client/pins.h"

#include "login_fixture.h"

namespace kestrove::client::account::login::test {
namespace {

using Kind = AccountError::Kind;
using nlohmann::json;

constexpr std::string_view kFoldersPath = "/api/v1/folders";

class RootLoginTest : public LoginTest {
 protected:
  // The device at `home`, opened with kPassword, and a connection with its session.
  struct Opened {
    Unlocked keys;
    api::Api api;
  };
  Opened open(const std::filesystem::path& home) {
    auto keys = keys::unlock(*Profile::load(home).value(), kPassword).value();
    auto api = api::Api::create(server_->base_url()).value();
    api.set_access_token(keys.secrets.access_token.text());
    return Opened{std::move(keys), std::move(api)};
  }

  chain::FolderView load(Opened& device, const core::Id16& unit) {
    api::DirectApi folders(device.api);
    chain::FolderApiSource source(folders);
    return chain::load_folder(source, device.keys, quiet_, unit, Confirm{Confirm::Defer{}}).value();
  }

  // The server's folder listing for the device, as JSON, to be told back changed.
  json listing(Opened& device) {
    auto reply = device.api.send(api::Method::Get, kFoldersPath, std::nullopt, api::kMaxJsonReply).value();
    return json::parse(reply.body.text());
  }
  void serve_listing_once(const json& folders) {
    server_->http().script("GET", std::string(kFoldersPath), testserver::Reply::json(200, folders));
  }

  std::size_t units_created() const {
    std::size_t count = 0;
    for (const auto& request : server_->http().requests()) {
      if (request.method == "POST" && request.path == kFoldersPath) ++count;
    }
    return count;
  }
};

TEST_F(RootLoginTest, FirstLoginCreatesTheRootAndLaterDevicesJoinIt) {
  enrol();
  const auto first = log_in(home_.path() / "eerste");
  auto device = open(home_.path() / "eerste");
  ASSERT_TRUE(device.keys.secrets.root_folder.has_value());
  const core::Id16 root = *device.keys.secrets.root_folder;
  const auto listed = listing(device);
  ASSERT_EQ(listed.at("folders").size(), 1u);
  EXPECT_EQ(listed["folders"][0].at("folder_id"), root.to_uuid_text());
  EXPECT_EQ(listed["folders"][0].at("is_root"), true);
  auto view = load(device, root);
  EXPECT_EQ(view.name(), "Kestrove");
  EXPECT_TRUE(view.state.writers.contains({user_, first.writer_id}));
  EXPECT_EQ(units_created(), 1u);

  // A second device finds the same root and registers itself as its writer.
  const auto second = log_in(home_.path() / "tweede");
  auto other = open(home_.path() / "tweede");
  EXPECT_EQ(other.keys.secrets.root_folder, root);
  EXPECT_TRUE(load(other, root).state.writers.contains({user_, second.writer_id}));
  EXPECT_EQ(units_created(), 1u);

  // The first device again: already a writer, so no membership change is offered.
  server_->http().clear_requests();
  log_in(home_.path() / "eerste");
  for (const auto& request : server_->http().requests()) {
    EXPECT_FALSE(request.method == "POST" && request.path.ends_with("/changes")) << request.path;
  }
}

TEST_F(RootLoginTest, ListingsThatDoNotFitTheRememberedRootChangeNothing) {
  enrol();
  log_in(home_.path() / "eerste");
  auto device = open(home_.path() / "eerste");
  const json real = listing(device);
  const json root_entry = real["folders"][0];
  json other_root = root_entry;
  other_root["folder_id"] = core::Id16::random(client_random_).to_uuid_text();
  json not_root = root_entry;
  not_root["is_root"] = false;

  struct Case {
    std::string_view name;
    std::filesystem::path home;
    json folders;
    ClientError expected;
  };
  const Case cases[] = {
      {"a new device offered two roots", home_.path() / "nieuw",
       json{{"folders", json::array({root_entry, other_root})}},
       ClientError::integrity(std::string(chain::kManyRoots))},
      {"another root than the remembered one", home_.path() / "eerste",
       json{{"folders", json::array({not_root, other_root})}},
       ClientError::integrity(std::string(chain::kOtherRoot))},
      {"the remembered root no longer a root", home_.path() / "eerste", json{{"folders", json::array({not_root})}},
       ClientError::integrity(std::string(chain::kRootGone))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->http().clear_requests();
    auto pending = start(c.home, kPassword);
    ASSERT_TRUE(pending.has_value());
    serve_listing_once(c.folders);
    const auto refused = finish(std::move(*pending));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, AccountError::protocol("integrity"));
    EXPECT_EQ(refused.error().cause, c.expected);
    EXPECT_EQ(units_created(), 0u);
    // The device is set up all the same; its profile keeps what it knew.
    ASSERT_TRUE(Profile::load(c.home).value().has_value());
  }
  EXPECT_EQ(open(home_.path() / "eerste").keys.secrets.root_folder,
            core::Id16::parse_uuid_text(root_entry["folder_id"].get<std::string>()));
  EXPECT_FALSE(open(home_.path() / "nieuw").keys.secrets.root_folder.has_value());
}

TEST_F(RootLoginTest, ASharedRootIsNoRootCandidate) {
  constexpr std::string_view kOther = "bert@example.test";
  enrol(false, kOther);
  const auto bert_user = user_;
  const auto bert_keys = account_->public_keys(user_);
  log_in(home_.path() / "bert", kPassword, kOther);
  enrol();
  log_in(home_.path() / "ans");

  // Ans admits Bert to her root.
  auto ans = open(home_.path() / "ans");
  const core::Id16 root = *ans.keys.secrets.root_folder;
  auto view = load(ans, root);
  Pins(ans.keys.secrets.pins).pin(bert_user, bert_keys, std::string(kOther), /*confirmed=*/true);
  api::DirectApi folders(ans.api);
  chain::WriteContext context{folders, quiet_, Confirm{Confirm::Defer{}}, client_random_};
  ASSERT_TRUE(chain::membership::commit_membership(context, view, ans.keys,
                                                   [&](const chain::FolderView& current, const Unlocked& unlocked) {
                                                     return chain::membership::add_member_payload(
                                                         current, unlocked, bert_keys, core::Role::Editor, env_.now(),
                                                         client_random_);
                                                   })
                  .has_value());

  // A new device of Ans is offered that root: it is hers by the listing, but no longer hers alone.
  auto pending = start(home_.path() / "nieuw", kPassword);
  ASSERT_TRUE(pending.has_value());
  const auto refused = finish(std::move(*pending));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountError::protocol("integrity"));
  EXPECT_EQ(refused.error().cause, ClientError::integrity(std::string(chain::kRootNotOwn)));
  EXPECT_FALSE(open(home_.path() / "nieuw").keys.secrets.root_folder.has_value());
}

// A root whose top folder never got made (its naming was refused) is completed by a later login, but not while
// its key must first be rotated.
TEST_F(RootLoginTest, ARootWithoutTopFolderGetsItUnlessTheKeyMustBeRotated) {
  // What a complete root weighs, measured on another account of the same shape.
  constexpr std::string_view kOther = "bert@example.test";
  enrol(false, kOther);
  log_in(home_.path() / "bert", kPassword, kOther);
  auto bert = open(home_.path() / "bert");
  const std::uint64_t complete_root = listing(bert)["folders"][0].at("used_bytes").get<std::uint64_t>();

  enrol();
  server_->set_quota(user_, complete_root - 1);  // room for the genesis, not for the top folder
  auto pending = start(home_.path(), kPassword);
  ASSERT_TRUE(pending.has_value());
  const auto refused = finish(std::move(*pending));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountError::server_refused("quota_exceeded"));
  server_->set_quota(user_, std::nullopt);

  auto device = open(home_.path());
  EXPECT_FALSE(device.keys.secrets.root_folder.has_value());
  const json listed = listing(device);
  ASSERT_EQ(listed.at("folders").size(), 1u);
  const auto root = core::Id16::parse_uuid_text(listed["folders"][0].at("folder_id").get<std::string>()).value();
  EXPECT_FALSE(load(device, root).root_node.has_value());

  server_->set_folder_faults(root, testserver::FolderFaults{.rotation_required = true});
  pending = start(home_.path(), kPassword);
  ASSERT_TRUE(pending.has_value());
  const auto rotation = finish(std::move(*pending));
  ASSERT_FALSE(rotation.has_value());
  EXPECT_EQ(rotation.error().kind, AccountError::protocol("refused"));
  EXPECT_NE(rotation.error().cause.message().find("is toegang ingetrokken"), std::string::npos);
  EXPECT_FALSE(load(device, root).root_node.has_value());
  // The root was found and checked all the same, and is remembered.
  EXPECT_EQ(open(home_.path()).keys.secrets.root_folder, root);

  server_->set_folder_faults(root, testserver::FolderFaults{});
  log_in(home_.path());
  EXPECT_EQ(load(device, root).name(), "Kestrove");
  EXPECT_EQ(units_created(), 2u);  // Bert's root and this one; never a second one for this account
}

}  // namespace
}  // namespace kestrove::client::account::login::test
