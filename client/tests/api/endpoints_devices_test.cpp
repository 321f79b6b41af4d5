// The device, push, contact and re-authentication operations against the loopback server, through the free
// functions and through the FolderApi of an Api.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/api/devices.h"
#include "kestrove/client/api/direct_api.h"

#include "endpoints_fixture.h"

namespace kestrove::client::api::test {
namespace {

using testserver::Reply;

// Runs the device, push, contact and re-authentication calls against the loopback server that the
// base fixture starts afresh, with a new Api, for each test. A test first scripts the reply and
// then makes the call, because a scripted reply answers the next request to arrive. One test
// compares the requests sent, the others what becomes of the replies.
class DeviceEndpoints : public EndpointTest {};

TEST_F(DeviceEndpoints, SendExactlyTheRequestsOfTheInterface) {
  // "AQID" is the base64 text of the bytes 1, 2, 3. The reply has no "devices" key, which the
  // contact reader takes as an empty list.
  const std::string contact = R"({"user_id":")" + kA + R"(","account_public_keys":"AQID"})";
  const std::string reauth = R"({"challenge_token":"c","factors":["totp"]})";
  // The members are set in the order token, environment, kind, app, while the expected body below
  // lists them as app, environment, kind, token. The comparison is on text, so it pins the order
  // of the keys too.
  const PushRegistration push{.token = "0a", .environment = "sandbox", .kind = "fileprovider", .app = "mac"};
  // Each row needs a reply its call can read, since expect_wire also demands that the call
  // succeeds. Operations without arguments still differ on the wire: the GET rows expect no body
  // and no content type, while revoke_device, unregister_push and reauth_start must send an empty
  // object.
  const std::vector<WireCase> cases = {
      {"lookup_contact, address unchanged", [](Api& a) { return lookup_contact(a, " Jan@Example.NL ").has_value(); },
       json_reply(contact), "POST", "/api/v1/contacts/lookup", "", R"({"email":" Jan@Example.NL "})"},
      {"contact", [](Api& a) { return DirectApi(a).contact("jan@example.nl").has_value(); }, json_reply(contact),
       "POST", "/api/v1/contacts/lookup", "", R"({"email":"jan@example.nl"})"},
      {"devices", [](Api& a) { return devices(a).has_value(); }, json_reply(R"({"devices":[]})"), "GET",
       "/api/v1/devices", "", std::nullopt},
      {"own_devices", [](Api& a) { return DirectApi(a).own_devices().has_value(); }, json_reply(R"({"devices":[]})"),
       "GET", "/api/v1/devices", "", std::nullopt},
      {"revoke_device", [](Api& a) { return revoke_device(a, kFolderA).has_value(); }, Reply::empty(204), "DELETE",
       "/api/v1/devices/" + kA, "", "{}"},
      {"register_push, keys in order, token unchecked",
       [&](Api& a) { return register_push(a, kFolderA, push).has_value(); }, Reply::empty(204), "PUT",
       "/api/v1/devices/" + kA + "/push", "",
       R"({"app":"mac","environment":"sandbox","kind":"fileprovider","token":"0a"})"},
      {"unregister_push", [](Api& a) { return unregister_push(a, kFolderB).has_value(); }, Reply::empty(204), "DELETE",
       "/api/v1/devices/" + kB + "/push", "", "{}"},
      {"reauth_start", [](Api& a) { return reauth_start(a).has_value(); }, json_reply(reauth), "POST",
       "/api/v1/auth/reauth/start", "", "{}"},
      {"reauth_finish, one-time code",
       [](Api& a) { return reauth_finish(a, "c1", SecondFactorProof::Totp{" 123 456"}).has_value(); },
       Reply::empty(204), "POST", "/api/v1/auth/reauth/finish", "",
       R"({"challenge_token":"c1","totp_code":" 123 456"})"},
      {"reauth_finish, passkey",
       [](Api& a) {
         // In nlohmann::json a braced list of pairs that each start with a string becomes an
         // object, here {"id":"x","type":"public-key"}. The expected body holds it as a nested
         // object under webauthn_response, not as quoted text.
         const SecondFactorProof proof = SecondFactorProof::Webauthn{{{"id", "x"}, {"type", "public-key"}}};
         return reauth_finish(a, "c2", proof).has_value();
       },
       Reply::empty(200), "POST", "/api/v1/auth/reauth/finish", "",
       R"({"challenge_token":"c2","webauthn_response":{"id":"x","type":"public-key"}})"},
  };
  // The recorded requests are cleared before each row and exactly one is expected after it, so an
  // operation that sends a second request fails its row.
  expect_wire(cases);
}

TEST_F(DeviceEndpoints, ReadTheRecordsWithTheirDefaultsAndRefusals) {
  // The closing brace is left off so that each use below can end the object at once or append more
  // keys first.
  const std::string device = R"({"writer_id":")" + kA + R"(","name":"Laptop","writer_cert":"AQID")";
  // Three entries come back: one with the required keys only, one with both optional keys and an
  // unknown "x", and one whose created_at is null. The unknown "y" beside the list must be skipped
  // as well.
  reply_json(R"({"devices":[)" + device + "}," + device + R"(,"current":true,"created_at":"2000-01-01T00:00:00Z",)" +
             R"("x":{}},)" + device + R"(,"created_at":null}],"y":0})");
  const auto listed = devices(api());
  ASSERT_TRUE(listed.has_value()) << listed.error().describe();
  ASSERT_EQ(listed->size(), 3u);
  // The members not named here keep their defaults. Entry 0 must equal this record because the
  // keys are absent, entry 2 because a null created_at counts as absent.
  const OwnDevice bare{.writer_id = kFolderA, .name = "Laptop", .writer_cert = {1, 2, 3}};
  EXPECT_EQ((*listed)[0], bare);
  EXPECT_TRUE((*listed)[1].current);
  // From 1970 to 2000 there are 30 years with 7 leap days, so 10957 days of 86,400 seconds, which
  // gives 946,684,800.
  EXPECT_EQ((*listed)[1].created_at, UtcTime{std::chrono::seconds{946'684'800}});
  EXPECT_EQ((*listed)[2], bare);

  reply_json(R"({"user_id":")" + kA + R"(","account_public_keys":"AQID","z":[]})");
  const auto no_devices = lookup_contact(api(), "a");
  ASSERT_TRUE(no_devices.has_value());
  EXPECT_TRUE(no_devices->devices.empty());
  // An empty account_public_keys text is accepted. The nested device needs only its id and
  // certificate, unlike an entry of the own device list, which also has a name.
  reply_json(R"({"user_id":")" + kA + R"(","account_public_keys":"","devices":[{"writer_id":")" + kB +
             R"(","writer_cert":"AQID"}]})");
  const auto with_devices = lookup_contact(api(), "a");
  ASSERT_TRUE(with_devices.has_value());
  EXPECT_EQ(with_devices->devices, (std::vector<ContactDevice>{{kFolderB, {1, 2, 3}}}));

  // A missing webauthn_options and a null one must both read as no value, and an empty factor list
  // is a valid reply.
  for (const std::string body :
       {R"({"challenge_token":"c","factors":[]})", R"({"challenge_token":"c","factors":[],"webauthn_options":null})"}) {
    SCOPED_TRACE(body);
    reply_json(body);
    const auto start = reauth_start(api());
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->challenge_token.text(), "c");
    EXPECT_TRUE(start->factors.empty());
    EXPECT_EQ(start->webauthn_options, std::nullopt);
  }
  reply_json(R"({"challenge_token":"c","factors":["webauthn","sms"],"webauthn_options":{"challenge":"q"}})");
  const auto start = reauth_start(api());
  ASSERT_TRUE(start.has_value());
  // The factor names are kept as sent and in the order of the reply, "sms" included.
  EXPECT_EQ(start->factors, (std::vector<std::string>{"webauthn", "sms"}));
  EXPECT_EQ(start->webauthn_options, (nlohmann::json{{"challenge", "q"}}));

  struct Case {
    std::string name;
    std::string body;
    std::function<std::optional<ApiFailure>(Api&)> call;
  };
  // Reduces results of different value types to one comparable type. Success becomes nullopt,
  // which equals no failure, so a broken reply that is accepted by mistake fails the comparison in
  // the loop.
  const auto failure_of = [](const auto& result) -> std::optional<ApiFailure> {
    if (result) return std::nullopt;
    return result.error();
  };
  const auto list = [&](Api& a) { return failure_of(devices(a)); };
  const auto contact = [&](Api& a) { return failure_of(lookup_contact(a, "a")); };
  const auto reauth = [&](Api& a) { return failure_of(reauth_start(a)); };
  // The rows mark where leniency ends. A null created_at is read above, but a null "current" is
  // refused; a contact may lack "devices", but may not send it as null.
  const Case cases[] = {
      {"device list without devices", "{}", list},
      {"device without writer_cert", R"({"devices":[{"writer_id":")" + kA + R"(","name":"n"}]})", list},
      {"current null", R"({"devices":[)" + device + R"(,"current":null}]})", list},
      {"created_at not a date-time", R"({"devices":[)" + device + R"(,"created_at":"gisteren"}]})", list},
      {"contact devices null", R"({"user_id":")" + kA + R"(","account_public_keys":"","devices":null})", contact},
      {"contact user id not a UUID", R"({"user_id":"jan","account_public_keys":""})", contact},
      {"reauth without factors", R"({"challenge_token":"c"})", reauth},
      {"reauth token not a string", R"({"challenge_token":1,"factors":[]})", reauth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply_json(c.body);
    EXPECT_EQ(c.call(api()), ApiFailure::unreadable());
  }
}

// A 200 MB answer to either call (a valid record padded with spaces, sent as it is asked for) is refused after
// the first mebibytes, never read to its end.
TEST_F(DeviceEndpoints, AHugeDeviceListOrContactIsRefusedWithoutReadingIt) {
  // A piece is 64 KiB, or 65,536 bytes, so 200 MiB takes 3200 pieces.
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  constexpr std::size_t kPieces = (std::size_t{200} << 20) / kPiece;
  const std::string contact = R"({"user_id":")" + kA + R"(","account_public_keys":"AQID"})";
  const std::vector<std::pair<std::string, std::function<bool(Api&)>>> calls = {
      {R"({"devices":[]})", [](Api& a) { return devices(a).has_value(); }},
      {contact, [](Api& a) { return lookup_contact(a, "a").has_value(); }},
  };
  for (const auto& [record, call] : calls) {
    SCOPED_TRACE(record);
    // The server's thread may ask for one more piece after the client gave up and this case ended: what the
    // stream reads is its own.
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    // The lambda owns a copy of the record and is mutable because "first" changes on the first
    // call. fetch_add returns the count before adding, so calls 0 to 3199 yield a piece and call
    // 3200 ends the body. Spaces after a JSON value are allowed, so the padding does not make the
    // record malformed.
    auto next = [served, record = record, first = true]() mutable -> std::optional<std::string> {
      if (served->fetch_add(1) >= kPieces) return std::nullopt;
      if (std::exchange(first, false)) return record;
      return std::string(kPiece, ' ');
    };
    reply_next(testserver::Reply{.status = 200, .stream = std::move(next)});
    EXPECT_FALSE(call(api()));
    // The limit is 320 pieces, or 20 MiB. The counter holds the pieces the server asked for, which
    // can run ahead of what the client has taken in, so the bound leaves room above the client's
    // own limit.
    EXPECT_LT(served->load(), kPieces / 10) << "read far past its limit";
  }
}

TEST_F(DeviceEndpoints, TheInterfaceGivesTheSameResultsAndFailures) {
  DirectApi direct(api());
  const std::string contact = R"({"user_id":")" + kA + R"(","account_public_keys":"AQID"})";
  // A scripted reply serves one request, so the same body is queued again before the second call.
  reply_json(contact);
  const auto via_function = lookup_contact(api(), "a");
  reply_json(contact);
  const auto via_interface = direct.contact("a");
  ASSERT_TRUE(via_function.has_value() && via_interface.has_value());
  EXPECT_EQ(*via_function, *via_interface);

  reply_next(Reply::error(404, "not_found", "Geen account met dit adres."));
  const auto missing = direct.contact("b");
  ASSERT_FALSE(missing.has_value());
  // The code, message and status of the error body must come through the interface unchanged;
  // nullopt stands for the part the reply did not give.
  EXPECT_EQ(missing.error(), (ApiFailure::Server{"not_found", "Geen account met dit adres.", std::nullopt, 404}));

  reply_next(Reply::empty(401));
  const auto expired = direct.own_devices();
  ASSERT_FALSE(expired.has_value());
  // With no body to read, the failure must be the one that status_failure derives from the status
  // alone.
  EXPECT_EQ(expired.error(), status_failure(401));

  EXPECT_EQ(direct.server_url(), server_->base_url());
}

}  // namespace
}  // namespace kestrove::client::api::test
