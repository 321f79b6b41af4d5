// The link and app-key operations against the loopback server.
#include <string>

#include <gtest/gtest.h>

#include "kestrove/client/api/datetime.h"
#include "kestrove/client/api/links.h"

#include "endpoints_fixture.h"

namespace kestrove::client::api::test {
namespace {

using testserver::Reply;

// Expected times are built as offsets from this base: kY2k + 43'200 is twelve hours later, which
// must appear on the wire as 2000-01-01T12:00:00.
constexpr std::int64_t kY2k = 946'684'800;                 // 2000-01-01T00:00:00Z
const std::vector<std::uint8_t> kLinkOneTwoThree = {1, 2, 3};  // "AQID"

// Seconds and nanoseconds are added as durations, so at(kY2k, 250'000'000) is a quarter second
// past the base and matches ".250Z" in a body.
UtcTime at(std::int64_t seconds, std::int64_t nanos = 0) {
  return UtcTime{std::chrono::seconds{seconds} + std::chrono::nanoseconds{nanos}};
}

class LinkEndpoints : public EndpointTest {};

// Each WireCase pairs one call with the reply the server will give and the exact request it must
// receive. Bodies are compared as text with their keys in alphabetical order, whatever the order
// of the struct's fields, so a new field must be put in its sorted place in the expected string.
// The GET operations expect std::nullopt for the body, while the DELETE ones expect an empty
// object.
TEST_F(LinkEndpoints, SendExactlyTheRequestsOfTheInterface) {
  // The fields left unset here, such as node_id and expires_at, must be missing from the body
  // altogether, not sent as null.
  const NewLink folder_link{.link_id = kFolderB,
                            .kind = "folder",
                            .owner_copy = kLinkOneTwoThree,
                            .account_public_keys = std::vector<std::uint8_t>{9}};
  // The empty owner_copy must still be sent, as "", because it is not an optional that can be left
  // out. The key generation is the largest 32-bit unsigned value and must reach the body as
  // 4294967295, neither wrapped nor negative.
  const NewLink file_link{.link_id = kFolderB,
                          .kind = "file",
                          .owner_copy = {},
                          .node_id = kFolderA,
                          .link_blob = kLinkOneTwoThree,
                          .key_generation = 4'294'967'295u,
                          .kdf_params = std::vector<std::uint8_t>{2},
                          .expires_at = at(kY2k + 43'200, 250'000'000)};
  // The quotes in the name show that text is escaped on its way into the body: the expected string
  // holds them with a backslash before each.
  const NewAppKey minimal_key{.app_key_id = kFolderB, .name = "Scanner \"kantoor\"", .scope = "upload:/"};
  // An optional that is set but empty is not the same as an unset one: pseudo_public_keys is an
  // empty vector here and must be sent as "", while minimal_key leaves it unset and its body has
  // no such key.
  const NewAppKey full_key{.app_key_id = kFolderB,
                           .name = "n",
                           .scope = "",
                           .writer_cert = kLinkOneTwoThree,
                           .pseudo_public_keys = std::vector<std::uint8_t>{},
                           .parent_node = kFolderA};
  const std::string links_path = "/api/v1/folders/" + kA + "/links";
  const std::string keys_path = "/api/v1/folders/" + kA + "/app-keys";
  const std::vector<WireCase> cases = {
      {"links", [](Api& a) { return links(a, kFolderA).has_value(); }, json_reply(R"({"links":[]})"), "GET", links_path,
       "", std::nullopt},
      {"create_link, folder link without password or expiry",
       [&](Api& a) { return create_link(a, kFolderA, folder_link).has_value(); }, Reply::empty(201), "POST", links_path,
       "", R"({"account_public_keys":"CQ","kind":"folder","link_id":")" + kB + R"(","owner_copy":"AQID"})"},
      {"create_link, file link with everything",
       [&](Api& a) { return create_link(a, kFolderA, file_link).has_value(); }, Reply::empty(201), "POST", links_path,
       "",
       R"({"expires_at":"2000-01-01T12:00:00.250Z","kdf_params":"Ag","key_generation":4294967295,"kind":"file",)"
       R"("link_blob":"AQID","link_id":")" +
           kB + R"(","node_id":")" + kA + R"(","owner_copy":""})"},
      {"update_link, nothing set", [](Api& a) { return update_link(a, kFolderA, kFolderB, {}).has_value(); },
       Reply::empty(204), "PUT", links_path + "/" + kB, "", "{}"},
      {"update_link, re-wrapped",
       [&](Api& a) {
         // Zero is a real generation number. Whether the field is sent depends on the optional
         // being set, so a test on the value itself would drop it from this body.
         return update_link(a, kFolderA, kFolderB, {.link_blob = kLinkOneTwoThree, .key_generation = 0}).has_value();
       },
       Reply::empty(204), "PUT", links_path + "/" + kB, "", R"({"key_generation":0,"link_blob":"AQID"})"},
      {"update_link, owner copy back",
       [&](Api& a) { return update_link(a, kFolderA, kFolderB, {.owner_copy = kLinkOneTwoThree}).has_value(); },
       Reply::empty(204), "PUT", links_path + "/" + kB, "", R"({"owner_copy":"AQID"})"},
      {"revoke_link", [](Api& a) { return revoke_link(a, kFolderA, kFolderB).has_value(); }, Reply::empty(204),
       "DELETE", links_path + "/" + kB, "", "{}"},
      {"app_keys", [](Api& a) { return app_keys(a, kFolderA).has_value(); }, json_reply(R"({"app_keys":[]})"), "GET",
       keys_path, "", std::nullopt},
      {"create_app_key, required fields", [&](Api& a) { return create_app_key(a, kFolderA, minimal_key).has_value(); },
       json_reply(R"({"token":"t"})"), "POST", keys_path, "",
       R"({"app_key_id":")" + kB + R"(","name":"Scanner \"kantoor\"","scope":"upload:/"})"},
      {"create_app_key, every field", [&](Api& a) { return create_app_key(a, kFolderA, full_key).has_value(); },
       json_reply(R"({"token":"t"})"), "POST", keys_path, "",
       R"({"app_key_id":")" + kB + R"(","name":"n","parent_node":")" + kA +
           R"(","pseudo_public_keys":"","scope":"","writer_cert":"AQID"})"},
      {"revoke_app_key", [](Api& a) { return revoke_app_key(a, kFolderA, kFolderB).has_value(); }, Reply::empty(204),
       "DELETE", keys_path + "/" + kB, "", "{}"},
  };
  expect_wire(cases);
}

// Builds one complete link object and pastes extra just before the closing brace, so extra must be
// empty or start with a comma. The creation time is written with an offset: 01:00 at +01:00 is
// midnight UTC, so it has to read back as kY2k.
std::string link_json(std::string extra) {
  return R"({"link_id":")" + kA + R"(","kind":"file","owner_copy":"AQID","created_at":"2000-01-01T01:00:00+01:00",)" +
         R"("revoked":false,"expired":true)" + extra + "}";
}

TEST_F(LinkEndpoints, ReadLinksWithTheirOptionalAndRequiredFields) {
  // The three links differ only in their optional fields: left out, all null next to an unknown
  // nested key, and all filled. Unknown keys, both inside a link and beside the list, must be
  // skipped without failing the reply.
  reply_json(R"({"links":[)" + link_json("") + "," +
             link_json(R"(,"node_id":null,"key_generation":null,)"
                       R"("current_key_generation":null,"kdf_params":null,)"
                       R"("expires_at":null,"x":{"y":[]})") +
             "," +
             link_json(R"(,"node_id":")" + kB + R"(","key_generation":4294967295,"current_key_generation":0,)" +
                       R"("kdf_params":"","expires_at":"2000-01-01T00:00:00.250Z")") +
             R"(],"more":1})");
  const auto listed = links(api(), kFolderA);
  ASSERT_TRUE(listed.has_value()) << listed.error().describe();
  ASSERT_EQ(listed->size(), 3u);
  // The expected value for the first two links alike, since a missing optional and a null one must
  // both read as unset.
  const LinkInfo bare{.link_id = kFolderA,
                      .kind = "file",
                      .owner_copy = kLinkOneTwoThree,
                      .created_at = at(kY2k, 0),
                      .revoked = false,
                      .expired = true};
  EXPECT_EQ((*listed)[0], bare);
  EXPECT_EQ((*listed)[1], bare);
  EXPECT_EQ((*listed)[2].node_id, kFolderB);
  EXPECT_EQ((*listed)[2].key_generation, 4'294'967'295u);
  EXPECT_EQ((*listed)[2].current_key_generation, 0u);
  // An empty string decodes to a set but empty vector; reading it as unset would lose the
  // difference from the links above.
  EXPECT_EQ((*listed)[2].kdf_params, std::vector<std::uint8_t>{});
  EXPECT_EQ((*listed)[2].expires_at, (at(kY2k, 250'000'000)));

  // An empty list is a valid answer and must come back as success, not as an unreadable reply.
  reply_json(R"({"links":[]})");
  const auto none = links(api(), kFolderA);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Deliberately stops before the closing brace and lacks both revoked and expired. Two of the
  // bodies below each add one of them and close the object, so exactly one required field is
  // missing.
  const std::string required =
      R"({"link_id":")" + kA + R"(","kind":"file","owner_copy":"AQID",)" + R"("created_at":"2000-01-01T00:00:00Z")";
  // One bad link makes the whole list unreadable; it is not skipped. The numbers sit just outside
  // what a generation may be: 4294967296 is one past the 32-bit maximum, -1 is below zero, and 1.0
  // is refused for being written as a fraction although its value is whole. A date without a time
  // is refused too.
  const std::string unreadable[] = {
      "{}",
      R"({"links":null})",
      R"({"links":[)" + required + R"(,"revoked":false}]})",
      R"({"links":[)" + required + R"(,"expired":false}]})",
      R"({"links":[)" + link_json(R"(,"key_generation":4294967296)") + "]}",
      R"({"links":[)" + link_json(R"(,"current_key_generation":-1)") + "]}",
      R"({"links":[)" + link_json(R"(,"key_generation":1.0)") + "]}",
      R"({"links":[)" + link_json(R"(,"expires_at":"2000-01-01")") + "]}",
      R"({"links":[)" + link_json(R"(,"owner_copy":"AQ=")") + "]}",
      R"({"links":[)" + link_json(R"(,"revoked":null)") + "]}",
      R"({"links":[{"link_id":")" + kA + R"(","kind":"file","owner_copy":"AQID","created_at":null,)" +
          R"("revoked":false,"expired":false}]})",
  };
  // The trace prints the body with a failure, which is the only way to tell the turns of this loop
  // apart.
  for (const auto& body : unreadable) {
    SCOPED_TRACE(body);
    reply_json(body);
    const auto result = links(api(), kFolderA);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(is_unreadable(result.error()));
  }
}

TEST_F(LinkEndpoints, ReadAppKeysAndTheTokenOfANewOne) {
  // The first key leaves out writer_id, parent_node and last_used_at and carries an unknown array;
  // the second has a null parent and a last use one second after its creation.
  reply_json(R"({"app_keys":[{"app_key_id":")" + kA +
             R"(","name":"n","scope":"s","created_at":"2000-01-01T00:00:00Z",)" +
             R"("revoked":true,"extra":[1]},{"app_key_id":")" + kB + R"(","name":"m","scope":"","writer_id":")" + kA +
             R"(","parent_node":null,"created_at":"2000-01-01T00:00:00Z","last_used_at":"2000-01-01T00:00:01Z",)" +
             R"("revoked":false}]})");
  const auto listed = app_keys(api(), kFolderA);
  ASSERT_TRUE(listed.has_value()) << listed.error().describe();
  ASSERT_EQ(listed->size(), 2u);
  // The extra parentheses are needed: the preprocessor does not group by braces, so the commas in
  // the initializer would otherwise split it into several macro arguments.
  EXPECT_EQ(
      (*listed)[0],
      (AppKeyInfo{.app_key_id = kFolderA, .name = "n", .scope = "s", .created_at = at(kY2k, 0), .revoked = true}));
  EXPECT_EQ((*listed)[1].writer_id, kFolderA);
  EXPECT_EQ((*listed)[1].parent_node, std::nullopt);
  EXPECT_EQ((*listed)[1].last_used_at, (at(kY2k + 1, 0)));

  // The first body has no list at all, the second a key without the required revoked field.
  for (const std::string& body :
       std::vector<std::string>{R"({})", R"({"app_keys":[{"app_key_id":")" + kA +
                                             R"(","name":"n","scope":"s","created_at":"2000-01-01T00:00:00Z"}]})"}) {
    SCOPED_TRACE(body);
    reply_json(body);
    const auto result = app_keys(api(), kFolderA);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(is_unreadable(result.error()));
  }

  // The token is found by its key, so an unknown field ahead of it does no harm.
  reply_json(R"({"other":"x","token":"app-secret"})");
  const auto token = create_app_key(api(), kFolderA, NewAppKey{.app_key_id = kFolderB});
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->text(), "app-secret");
  // A token that is missing, null or given twice makes the reply unreadable; with a duplicate,
  // neither value is picked.
  for (const std::string body : {R"({})", R"({"token":null})", R"({"token":"a","token":"b"})"}) {
    SCOPED_TRACE(body);
    reply_json(body);
    const auto result = create_app_key(api(), kFolderA, NewAppKey{.app_key_id = kFolderB});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(is_unreadable(result.error()));
  }

  // Refusals come back as the failure mapping made them; "not_supported" is what the folder actions look for.
  reply_next(Reply::error(501, "not_supported", "Dit kan via deze verbinding niet."));
  // The reply carries the same code, text and status 501 that ApiFailure::unsupported() holds, so
  // the comparison succeeds only if all of them come through the mapping unchanged.
  const auto unsupported = app_keys(api(), kFolderA);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error(), ApiFailure::unsupported());
}

}  // namespace
}  // namespace kestrove::client::api::test
