// End to end through the real Api calls against the behaving loopback server: enrolment by invitation, a
// second device logged in with TOTP, a folder with a real genesis, content changes from both devices with a
// chain conflict on the way, blocks up and down, and the "folder" events on both devices' streams.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/auth.h"
#include "kestrove/client/api/blocks.h"
#include "kestrove/client/api/devices.h"
#include "kestrove/client/api/enroll.h"
#include "kestrove/client/api/folders.h"
#include "kestrove/client/api/links.h"
#include "kestrove/client/api/web_handover.h"
#include "kestrove/client/events.h"
#include "kestrove/core/account.h"
#include "kestrove/core/append.h"
#include "kestrove/core/chain.h"
#include "kestrove/core/content.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/hpke.h"
#include "kestrove/core/share.h"
#include "kestrove/core/state.h"
#include "kestrove/core/web.h"
#include "kestrove/core/writer.h"
#include "kestrove/testserver/behaving_server.h"
#include "kestrove/testserver/certificate.h"
#include "kestrove/testserver/event_tap.h"
#include "kestrove/testserver/totp.h"

#include "../../../core/tests/fakes/fixed_random.h"

namespace kestrove::client::api {
namespace {

using core::Bytes;
using namespace std::chrono_literals;

// Starting value of now_, the one clock shared by the server and the tests. Tests move time
// forward by adding seconds to now_ and do not sleep for it.
constexpr std::uint64_t kStart = 1'800'000'000;

// One device as the tests play it. The secret and the certificate belong together, because the
// certificate is issued over the public key of that secret; replacing one without the other breaks
// the pair. The user and writer ids are copied into the changes that sign() makes.
struct Device {
  core::Id16 user;
  core::Id16 writer;
  // This initial value is there so that a Device can be default-constructed. make_device and
  // enrol_other overwrite it with a generated secret before the certificate is issued.
  core::WriterSecret secret = core::WriterSecret::from_seed({});
  core::WriterCert cert;
  // Empty until adopt_session fills it, so a Device fresh from make_device must not be used for
  // calls yet. Tests that need such a device pass it through new_device together with another Api.
  std::optional<Api> api;
  std::string access_token;
  std::string refresh_token;
};

// Holds the state of one account and one folder at a time, and the helpers depend on it in order.
// enrol() sets user_, account_, keys_ and totp_secret_; genesis() then needs those and sets
// folder_ and ring_; sign() and the folder calls read folder_. Tests that enrol by hand must set
// the members that their later helpers read.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::BehavingOptions options;
    // The server asks this closure for the time, so a change to now_ takes effect on its expiry
    // checks and its TOTP checks at once. The closure holds `this`, which ties the server's life
    // to the fixture's.
    options.now = [this] { return now_.load(); };
    // Short enough that the first test, which waits up to five seconds for a keep-alive comment,
    // gets one soon after the stream falls quiet.
    options.keep_alive = 200ms;
    server_ = testserver::BehavingServer::start(random_, options);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // server_.
    ASSERT_NE(server_, nullptr);
  }

  // Makes a separate client with no access token. Each call gives a new Api, so a session set on
  // one is not seen by another. EXPECT is used because the ASSERT macros return void and cannot
  // stand in a function with a result.
  Api anonymous() {
    auto api = Api::create(server_->base_url());
    EXPECT_TRUE(api.has_value());
    return std::move(*api);
  }

  // Builds a device locally; the server does not know it until its certificate is sent with an
  // enrolment, a login or register_device. account_ must already be set, since it is dereferenced
  // to issue the certificate.
  Device make_device(const core::Id16& user) {
    Device device;
    device.user = user;
    device.writer = core::Id16::random(random_);
    device.secret = core::WriterSecret::generate(random_);
    // The secret must be generated before this line, because its public key goes into the
    // certificate. The certificate ties that key and the writer id to the user under the account's
    // own secret.
    device.cert = core::WriterCert::issue(*account_, user, device.writer, core::WriterKind::Device,
                                          core::WriterScope::Full, std::nullopt, device.secret.public_key(), 1000)
                      .value();
    return device;
  }

  // Carries the encoded certificate and a display name and nothing of the writer secret, which
  // stays in the Device.
  NewDevice new_device(const Device& device, std::string name) {
    return NewDevice{std::move(name), device.cert.encode()};
  }

  // Turns a session reply into a usable device. The tokens are copied into strings, so they
  // outlive the response: tap() needs the access token later, and the refresh test needs the
  // refresh token. The device gets an Api of its own, so the laptop and the desk act under
  // separate sessions.
  void adopt_session(Device& device, const SessionResponse& session) {
    device.access_token = std::string(session.access_token.text());
    device.refresh_token = std::string(session.refresh_token.text());
    device.api.emplace(anonymous());
    device.api->set_access_token(device.access_token);
  }

  // Computes the code from the server's clock, so the two agree whatever the real time is.
  // totp_secret_ must have been set by an enrolment first. Two calls without a change of now_ in
  // between give the same code.
  std::string code() { return testserver::totp::code_at(totp_secret_, now_.load()); }

  // Enrols "ans@example.test" and returns the first device with its session.
  Device enrol() {
    // Each step needs the result of the one before: the invitation token gives the user id,
    // accepting gives an enrolment token, starting TOTP gives a registration token and the shared
    // secret, and finishing takes both tokens, a code and the device, and gives the session.
    const auto invitation = server_->invite("ans@example.test");
    Api api = anonymous();
    auto info = invitation_lookup(api, invitation.token).value();
    EXPECT_EQ(info.email, "ans@example.test");
    user_ = info.user_id;
    // The user id must be known by now, because the public keys are derived for that id. A new
    // AccountSecret here replaces any earlier account of the fixture.
    account_.emplace(core::AccountSecret::generate(random_));
    keys_ = account_->public_keys(user_);
    const Bytes public_keys = keys_.encode();
    // The spans point at these, which must live until the call.
    const Bytes wrapped_secret(154, 0x5a);
    // These are filler bytes, not real ciphertext. The recovery test relies on two of them: it
    // proves itself with 32 bytes of 0x7c and expects 154 bytes of 0x6b back, so a change here
    // must be made there too.
    const Bytes wrapped_recovery(154, 0x6b);
    const Bytes recovery_auth(32, 0x7c);
    const AcceptMaterial material{.kdf_params = kdf_,
                                  .auth_key = auth_key_,
                                  .account_public_keys = public_keys,
                                  .wrapped_account_secret = wrapped_secret,
                                  .wrapped_recovery_secret = wrapped_recovery,
                                  .recovery_auth = recovery_auth};
    auto enrollment = invitation_accept(api, invitation.token, material).value();
    auto start = enroll_totp_start(api, enrollment.text()).value();
    // Must be stored before enroll_finish below, where code() reads it.
    totp_secret_ = testserver::totp::secret_from_uri(start.otpauth_uri.text()).value();
    Device device = make_device(user_);
    auto session = enroll_finish(api, enrollment.text(), start.registration_token.text(),
                                 SecondFactorProof::Totp{code()}, "telefoon", new_device(device, "laptop"))
                       .value();
    // The reply has to echo the id from the lookup and the exact key bytes sent with the
    // acceptance, which shows that the server kept them unchanged through the steps.
    EXPECT_EQ(session.account.user_id, user_);
    EXPECT_EQ(session.account.account_public_keys, public_keys);
    adopt_session(device, session);
    return device;
  }

  // Logs in to the account made by enrol(), which must have run first: it reuses that account's
  // secret, password key and TOTP secret. Callers add 60 to now_ beforehand, so that the code
  // differs in time step from the one spent on the enrolment.
  Device log_in_second_device() {
    Api api = anonymous();
    // Prelogin takes the email address alone and gives back the KDF parameters sent at enrolment;
    // a real client needs them before it can derive the key for the password step.
    EXPECT_EQ(prelogin(api, "ans@example.test").value(), kdf_);
    auto challenge = password(api, "ans@example.test", auth_key_).value();
    EXPECT_EQ(challenge.factors, std::vector<std::string>{"totp"});
    Device device = make_device(user_);
    // Proves the second factor and registers the new device in one call, so the reply is a full
    // session. The login test takes the other route, with second_factor followed by
    // register_device.
    auto session = second_factor_with_device(api, challenge.challenge_token.text(), SecondFactorProof::Totp{code()},
                                             new_device(device, "werkstation"))
                       .value();
    adopt_session(device, session);
    return device;
  }

  // Builds and signs one link of the chain for folder_. The caller picks the position: seq must be
  // one above the head, and prev must be that head's hash. Nothing is checked here, so tests can
  // sign stale or forked links on purpose.
  core::SignedChange sign(const Device& by, std::uint8_t kind, const Bytes& payload, std::uint64_t seq,
                          const core::ChangeHash& prev) {
    core::Change change;
    change.folder = folder_;
    change.seq = seq;
    change.prev_hash = prev;
    change.user = by.user;
    change.writer = by.writer;
    change.kind = kind;
    change.generation = 1;
    // Gives times that rise with the sequence number and do not depend on now_: seq 2 is stamped
    // 5002, seq 4 is stamped 5004.
    change.time = 5000 + seq;
    // The change carries the hash of the payload, not the payload. The bytes posted beside the
    // change must therefore be the same ones that were signed; encoding a rebuilt payload could
    // give other bytes.
    change.payload_hash = core::state::payload_hash(payload);
    return core::chain::sign_change(change, by.secret);
  }

  // Makes the request for a new folder and points the fixture at it. folder_ is set first because
  // sign() and the key ring both read it. `by` must belong to the fixture's own account, since
  // keys_ and account_ go into the payload and the grant.
  NewFolder genesis(const Device& by) {
    folder_ = core::Id16::random(random_);
    ring_.emplace(core::FolderKeyRing::create(folder_, random_));
    auto& ring = *ring_;
    // The ring is sealed once and the blob kept: its hash goes into the genesis payload below and
    // the blob itself into the request. Sealing it a second time for the request would risk bytes
    // that no longer match the hash.
    const Bytes ring_blob = ring.seal_ring(random_);
    core::GenesisPayload payload{keys_, by.cert,
                                 core::SignedAppendPublicKey::sign(ring, folder_, user_, *account_).value(),
                                 core::state::payload_hash(ring_blob)};
    const Bytes payload_bytes = payload.encode();
    // The owner grants the folder key to their own account, so the same user and keys_ are the
    // receiving side. The anchor is empty because there is no chain yet to refer to; a grant for a
    // later member names the head it follows.
    const auto grant = core::share::grant_folder_key(*account_, user_, keys_, folder_, ring.current(),
                                                     core::ChainAnchor{}, 5000, random_)
                           .value();
    // The first link has seq 1 and an empty previous hash. The payload bytes, the ring blob and
    // the grant travel beside the signed change.
    return NewFolder{sign(by, core::kChangeGenesis, payload_bytes, 1, {}).encode(), payload_bytes, ring_blob,
                     grant.encode(), false};
  }

  // A minimal content payload with one entry that names one block; the other fields are filler.
  // The entry id is drawn from random_, so keep the returned bytes and give the same ones to
  // sign() and post_change.
  Bytes content_naming(const core::BlockId& block, std::uint64_t seq) {
    core::ContentPayload payload;
    payload.entries.push_back(
        core::ContentEntry{core::Id16::random(random_), seq, Bytes(78, 0x11), Bytes{1, 2, 3}, {block}});
    return payload.encode();
  }

  // Opens an event stream with the token the device holds at this moment, so adopt_session must
  // have run. Open it before the action whose events the test wants to see.
  std::unique_ptr<testserver::EventTap> tap(const Device& device) {
    return std::make_unique<testserver::EventTap>("127.0.0.1", server_->http().port(), device.access_token);
  }

  static bool folder_event(const testserver::StreamEvent& event, const core::Id16& folder, std::uint64_t seq) {
    if (event.name != "folder") return false;
    // With exceptions turned off, malformed JSON gives a discarded value, so the predicate answers
    // false and the wait goes on. A missing seq reads as 0, which matches none of the numbers the
    // tests ask for, as those start at 2.
    const auto data = nlohmann::json::parse(event.data, nullptr, false);
    return !data.is_discarded() && data.value("folder_id", "") == folder.to_uuid_text() &&
           data.value("seq", 0ULL) == seq;
  }

  test::FixedRandom random_;
  // Atomic because the test thread changes it while the server, which answers in the same process
  // during blocking client calls, reads it from another thread.
  std::atomic<std::uint64_t> now_{kStart};
  // Declared after random_ and now_, and so destroyed before them. The clock closure reads now_,
  // which must still exist while the server is shutting down.
  std::unique_ptr<testserver::BehavingServer> server_;
  core::Id16 user_;
  std::optional<core::AccountSecret> account_;
  core::AccountPublicKeys keys_;
  std::vector<std::uint8_t> totp_secret_;
  // enrol() registers these two values and log_in_second_device() logs in with them, so they have
  // to stay the same between the two. enrol_other() shares the KDF parameters but uses its own
  // key.
  Bytes kdf_ = Bytes(59, 0x42);
  Bytes auth_key_ = Bytes(32, 0x24);
  core::Id16 folder_;
  // Kept after genesis() so that a later test can grant the current folder key to another member.
  std::optional<core::FolderKeyRing> ring_;
};

// The chain grows to four links: genesis from the laptop, content from the laptop at 2, the desk's
// writer registration at 3 and the desk's content at 4. Two offers are refused along the way, one
// for a missing block and one for a stale head, and neither may move the chain.
TEST_F(EndToEnd, TwoDevicesShareOneChainWithAConflictOnTheWay) {
  Device laptop = enrol();
  now_ += 60;  // the second login's code is of a later step
  Device desk = log_in_second_device();

  // The folder, created from the laptop with a real genesis.
  const NewFolder request = genesis(laptop);
  // The reply's head is the anchor for what follows: its hash is the previous hash of every change
  // offered at seq 2.
  const auto created = create_folder(*laptop.api, request).value();
  EXPECT_EQ(created.folder_id, folder_);
  ASSERT_EQ(created.head.seq, 1u);
  // The same id again is refused.
  EXPECT_FALSE(create_folder(*laptop.api, request).has_value());

  // The taps are opened after the folder exists, so that the hello names it, and before the first
  // append, so that the events for seq 2 to 4 reach them.
  auto laptop_events = tap(laptop);
  auto desk_events = tap(desk);
  // Looks for the folder's id anywhere in the data of the hello; the sequence number is not
  // compared.
  const auto hello_with_seq_1 = [this](const testserver::StreamEvent& e) {
    return e.name == "hello" && e.data.find(folder_.to_uuid_text()) != std::string::npos;
  };
  // Waiting for the hello on both streams ensures that they are live before anything is appended.
  // Without it an early event could go out before a stream was listening.
  ASSERT_TRUE(laptop_events->wait_for(hello_with_seq_1, 5s));
  ASSERT_TRUE(desk_events->wait_for(hello_with_seq_1, 5s));

  // A block, up and down; its id is the hash of its bytes.
  const Bytes block_bytes{9, 8, 7, 6, 5, 4, 3, 2, 1};
  const core::BlockId block = core::crypto::blake3(block_bytes);
  EXPECT_FALSE(has_block(*laptop.api, folder_, block).value());
  // A content change naming it before it is there is refused.
  {
    // The change is otherwise in order, with seq 2 on the genesis hash, so the missing block is
    // what remains to refuse it.
    const Bytes payload = content_naming(block, 2);
    const auto early =
        post_change(*laptop.api, folder_, sign(laptop, core::kChangeContent, payload, 2, created.head.hash).encode(),
                    payload, std::nullopt);
    ASSERT_FALSE(early.has_value());
    // server() is a pointer, filled when the server itself sent the error. It is asserted before
    // it is dereferenced, so that a connection failure shows up as a failed test and not as a
    // crash.
    ASSERT_NE(early.error().server(), nullptr);
    EXPECT_EQ(early.error().server()->code, "chain_rejected");
    EXPECT_NE(early.error().server()->message.find("unknown-block"), std::string::npos);
  }
  ASSERT_TRUE(put_block(*laptop.api, folder_, block, block_bytes).has_value());
  EXPECT_TRUE(has_block(*desk.api, folder_, block).value());
  EXPECT_EQ(get_block(*desk.api, folder_, block).value(), block_bytes);

  // The laptop appends content at seq 2.
  const Bytes laptop_payload = content_naming(block, 2);
  // The early refusal left the head at seq 1, so seq 2 on the genesis hash is still the right
  // position. The payload is new, but it names the same block, which has been uploaded since.
  const auto head2 = post_change(*laptop.api, folder_,
                                 sign(laptop, core::kChangeContent, laptop_payload, 2, created.head.hash).encode(),
                                 laptop_payload, std::nullopt)
                         .value();
  EXPECT_EQ(head2.seq, 2u);

  // The desk registers its writer, offering it after the genesis it last saw: a conflict with the head.
  const core::MembershipPayload add_writer{core::MembershipPayload::AddWriter{desk.cert}};
  const Bytes add_payload = add_writer.encode();
  // The laptop has moved the chain to seq 2 by now, so a second change at seq 2 on the genesis
  // hash no longer fits.
  const auto stale =
      post_change(*desk.api, folder_, sign(desk, add_writer.tag(), add_payload, 2, created.head.hash).encode(),
                  add_payload, std::nullopt);
  ASSERT_FALSE(stale.has_value());
  ASSERT_NE(stale.error().chain_conflict(), nullptr);
  // The conflict carries the current head, seq and hash together, so a client can rebase from the
  // error alone without reading the chain first.
  EXPECT_EQ(stale.error().chain_conflict()->head, head2);

  // Rebased on the head the conflict named, it goes through; then the desk's content.
  const auto head3 = post_change(*desk.api, folder_, sign(desk, add_writer.tag(), add_payload, 3, head2.hash).encode(),
                                 add_payload, std::nullopt)
                         .value();
  // The payload is unchanged by a rebase, but seq and previous hash are part of what is signed, so
  // every new position needs a new signature. Here that is seq 4 on the hash of link 3.
  const Bytes desk_payload = content_naming(block, 4);
  const auto head4 =
      post_change(*desk.api, folder_, sign(desk, core::kChangeContent, desk_payload, 4, head3.hash).encode(),
                  desk_payload, std::nullopt)
          .value();
  EXPECT_EQ(head4.seq, 4u);

  // Both streams saw every append.
  for (std::uint64_t seq = 2; seq <= 4; ++seq) {
    SCOPED_TRACE(seq);
    // Sequence 1 is left out of the loop because the taps were opened after the genesis.
    const auto match = [&](const testserver::StreamEvent& e) { return folder_event(e, folder_, seq); };
    EXPECT_TRUE(laptop_events->wait_for(match, 5s));
    EXPECT_TRUE(desk_events->wait_for(match, 5s));
  }

  // The chain as either device reads it.
  const auto page = changes(*laptop.api, folder_, 0, 500).value();
  ASSERT_EQ(page.changes.size(), 4u);
  EXPECT_EQ(page.head.seq, 4u);
  // Index 3 holds seq 4, because the page starts at the genesis. The payload must come back byte
  // for byte, or its hash would no longer match the signed change.
  EXPECT_EQ(page.changes[3].payload, desk_payload);
  const auto listed = list_folders(*desk.api).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].head.seq, 4u);
  EXPECT_EQ(listed[0].role, "owner");
  const auto info = folder(*desk.api, folder_).value();
  ASSERT_EQ(info.members.size(), 1u);
  // One member with two devices: the laptop and the desk belong to the same account, so
  // registering the desk adds a device and not a member.
  EXPECT_EQ(info.members[0].devices.size(), 2u);

  // A quiet stream gets keep-alive comments.
  EXPECT_TRUE(desk_events->wait_for_comment(5s));
}

TEST_F(EndToEnd, RefreshTokensRotateAndASpentOneIsRefusedAndRecorded) {
  Device laptop = enrol();
  Api api = anonymous();
  // The token is used through a separate Api, so the calls below depend on what the refresh gives
  // and not on the laptop's own session.
  const auto first = core::SecretBuffer::from_text(laptop.refresh_token);
  auto pair = api.refresh_with_token(first);
  ASSERT_TRUE(pair.has_value());
  // The result has two layers. The outer one says whether the call itself worked; the inner one is
  // empty when the server turned the token down. The spent token below succeeds in the outer layer
  // and is empty in the inner one.
  ASSERT_TRUE(pair->has_value());
  // The spent token no longer works, and the server noted that it was tried.
  auto again = api.refresh_with_token(first);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(server_->refused_refresh_tokens(), std::vector<std::string>{laptop.refresh_token});
  // The new access token works; an expired one is refused until refreshed.
  EXPECT_TRUE(list_folders(api).has_value());
  // Ends access tokens but leaves refresh tokens usable, which the renewal below depends on.
  server_->expire_access_tokens();
  const auto expired = list_folders(api);
  ASSERT_FALSE(expired.has_value());
  ASSERT_NE(expired.error().server(), nullptr);
  EXPECT_EQ(expired.error().server()->code, "unauthorized");
  // Uses the token from the first rotation, since the one from the enrolment is spent. A
  // successful refresh also puts the new access token into `api`, so the next call works without
  // set_access_token.
  auto renewed = api.refresh_with_token((*pair)->refresh_token);
  ASSERT_TRUE(renewed.has_value() && renewed->has_value());
  EXPECT_TRUE(list_folders(api).has_value());
}

TEST_F(EndToEnd, LoginRefusesAWrongPasswordAndAWrongCode) {
  (void)enrol();
  Api api = anonymous();
  const auto wrong = password(api, "ans@example.test", Bytes(32, 0x99));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().server()->code, "unauthorized");
  auto challenge = password(api, "ans@example.test", auth_key_).value();
  // The wrong code is chosen after the right one is known. Should the right code happen to be
  // 000000, the test sends 111111, so the refusal does not depend on chance.
  const std::string good = code();
  const std::string bad = good == "000000" ? "111111" : "000000";
  // A wrong code does not use up the challenge: the same challenge token is accepted below with
  // the right code.
  const auto refused = second_factor(api, challenge.challenge_token.text(), SecondFactorProof::Totp{bad});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().server()->code, "unauthorized");
  // A device-less second factor gives a device token; the device then registers with it.
  auto setup = second_factor(api, challenge.challenge_token.text(), SecondFactorProof::Totp{good}).value();
  EXPECT_EQ(setup.account.user_id, user_);
  // A new writer is needed because this login named no device. The device token from the setup is
  // passed explicitly and is not set on `api`, so `api` still has no session when logout is tried.
  Device device = make_device(user_);
  EXPECT_TRUE(register_device(api, setup.device_token.text(), new_device(device, "tablet")).has_value());
  // Logging out needs a session.
  EXPECT_FALSE(logout(api).has_value());
  // Bodies of the wrong form are refused as such, whatever field is off.
  for (const auto& body :
       {nlohmann::json{{"email", 5}}, nlohmann::json{{"email", "ans@example.test"}, {"auth_key", "!"}},
        nlohmann::json{{"token", nullptr}}}) {
    SCOPED_TRACE(body.dump());
    // Picks the endpoint by the field the body contains. auth_key has to be tested before falling
    // through to prelogin, because the second body also has an email; the first has just an email,
    // of the wrong type.
    const std::string path = body.contains("token")      ? "/api/v1/invitations/lookup"
                             : body.contains("auth_key") ? "/api/v1/auth/password"
                                                         : "/api/v1/auth/prelogin";
    const auto malformed = api.call_empty(Method::Post, path, body);
    ASSERT_FALSE(malformed.has_value());
    ASSERT_NE(malformed.error().server(), nullptr);
    EXPECT_EQ(malformed.error().server()->code, "bad_request");
  }
}

TEST_F(EndToEnd, FaultSwitchesReachTheClient) {
  Device laptop = enrol();
  const auto created = create_folder(*laptop.api, genesis(laptop)).value();
  const Bytes bytes{1, 2, 3, 4};
  const core::BlockId block = core::crypto::blake3(bytes);
  ASSERT_TRUE(put_block(*laptop.api, folder_, block, bytes).has_value());

  // A corrupt block arrives with a changed byte; the client's id check would catch it.
  server_->corrupt_blocks(true);
  // get_block succeeds and hands over the changed bytes, so it does not compare them with the id.
  // The caller has to hash what it receives, as the next line does.
  const auto corrupt = get_block(*laptop.api, folder_, block).value();
  EXPECT_NE(core::crypto::blake3(corrupt), block);
  server_->corrupt_blocks(false);

  // Adoption answers 405: the client calls it not supported.
  const core::BlockId blocks[] = {block};
  server_->refuse_adopt(true);
  // Source and target are the same folder, which is enough to see how the client maps the answer.
  // The block is already there, so the second attempt can succeed once the switch is off.
  const auto adopted = adopt_blocks(*laptop.api, folder_, folder_, blocks);
  ASSERT_FALSE(adopted.has_value());
  EXPECT_EQ(adopted.error(), ApiFailure::unsupported());
  server_->refuse_adopt(false);
  EXPECT_TRUE(adopt_blocks(*laptop.api, folder_, folder_, blocks).has_value());

  // The reply of an applied change is lost: the client sees a failure, the chain has the change.
  server_->drop_reply_after_next_append(folder_);
  const Bytes payload = content_naming(block, 2);
  const auto lost =
      post_change(*laptop.api, folder_, sign(laptop, core::kChangeContent, payload, 2, created.head.hash).encode(),
                  payload, std::nullopt);
  ASSERT_FALSE(lost.has_value());
  // A lost connection does not say whether the change was applied. The client has to read the
  // chain again to find out; here the head stands at seq 2, so posting the change once more at
  // that position would no longer fit.
  EXPECT_EQ(lost.error().kind(), ApiFailure::Kind::Connection);
  EXPECT_EQ(changes(*laptop.api, folder_, 0, 500).value().head.seq, 2u);
}

TEST_F(EndToEnd, SecretsChangeOnlyAfterAFreshSecondFactor) {
  Device laptop = enrol();
  Api& api = *laptop.api;
  const Bytes new_key(32, 0x31);
  const Bytes new_kdf(59, 0x43);
  // Without a step-up, and with a wrong current key after one, nothing changes.
  const auto early = change_password(api, auth_key_, new_kdf, new_key, Bytes(154, 1));
  ASSERT_FALSE(early.has_value());
  // The current key is right in this call, so the missing step-up is the reason for the refusal.
  EXPECT_EQ(early.error().server()->code, "reauth_required");
  auto start = reauth_start(api).value();
  // Five digits cannot match a six-digit code. The failed attempt leaves the challenge usable, as
  // the same token succeeds on the next line.
  EXPECT_FALSE(reauth_finish(api, start.challenge_token.text(), SecondFactorProof::Totp{"12345"}).has_value());
  ASSERT_TRUE(reauth_finish(api, start.challenge_token.text(), SecondFactorProof::Totp{code()}).has_value());
  // Now the step-up is in place and the key is wrong, so the answer changes from "reauth_required"
  // to "unauthorized": both conditions are checked, each with its own code.
  const auto wrong = change_password(api, Bytes(32, 0x00), new_kdf, new_key, Bytes(154, 1));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().server()->code, "unauthorized");
  ASSERT_TRUE(change_password(api, auth_key_, new_kdf, new_key, Bytes(154, 1)).has_value());
  // Runs under the same step-up as the password change, so one fresh second factor covers several
  // changes within its lifetime.
  ASSERT_TRUE(replace_recovery_code(api, Bytes(32, 0x7d), Bytes(154, 2)).has_value());

  // The next login sees the new parameters and needs the new key.
  Api fresh = anonymous();
  EXPECT_EQ(prelogin(fresh, "ans@example.test").value(), new_kdf);
  EXPECT_FALSE(password(fresh, "ans@example.test", auth_key_).has_value());
  EXPECT_TRUE(password(fresh, "ans@example.test", new_key).has_value());

  // The step-up lapses with time.
  now_ += 600;
  // The current key is the right one here, new_key, so the refusal comes from the elapsed 600
  // seconds and not from a wrong password.
  EXPECT_EQ(change_password(api, new_key, new_kdf, auth_key_, Bytes(154, 1)).error().server()->code, "reauth_required");
}

TEST_F(EndToEnd, RecoveryByEmailedCodeEndsInANewEnrolment) {
  (void)enrol();
  Api api = anonymous();
  // The recovery proof is checked before any code is mailed to work with: a wrong proof already
  // fails at the start.
  EXPECT_EQ(recovery_start(api, "ans@example.test", Bytes(32, 0x00)).error().server()->code, "unauthorized");
  auto started = recovery_start(api, "ans@example.test", Bytes(32, 0x7c));
  ASSERT_TRUE(started.has_value()) << started.error().describe();
  auto token = std::move(*started);
  // A hook of the test server that stands in for the user's mailbox. It is read after
  // recovery_start has succeeded, because that call causes the code to be sent.
  const auto mailed = server_->email_code("ans@example.test");
  ASSERT_TRUE(mailed.has_value());
  EXPECT_EQ(mailed->size(), 8u);
  // The mailed code has eight characters, so a single one cannot match. The token survives the
  // failure and is used again with the real code.
  EXPECT_FALSE(recovery_second_factor(api, token.text(), RecoveryProofJson::EmailCode{"0"}).has_value());
  auto second = recovery_second_factor(api, token.text(), RecoveryProofJson::EmailCode{*mailed});
  ASSERT_TRUE(second.has_value()) << second.error().describe();
  auto proven = std::move(*second);
  EXPECT_EQ(proven.user_id, user_);
  // The blob comes back exactly as enrol() deposited it. A real client would open it to regain the
  // account secret before setting a new password.
  EXPECT_EQ(proven.wrapped_recovery_secret, Bytes(154, 0x6b));
  const Bytes new_key(32, 0x55);
  const Bytes new_kdf(59, 0x56);
  // Completing the recovery gives an enrolment token, just as accepting an invitation does. From
  // here on the steps are the same as in enrol(), with a new TOTP secret and a new device.
  auto enrollment =
      recovery_complete(
          api, proven.reset_token.text(),
          RecoveryMaterial{.kdf_params = new_kdf, .auth_key = new_key, .wrapped_account_secret = Bytes(154, 3)})
          .value();
  // The reset token is spent.
  EXPECT_FALSE(
      recovery_complete(
          api, proven.reset_token.text(),
          RecoveryMaterial{.kdf_params = new_kdf, .auth_key = new_key, .wrapped_account_secret = Bytes(154, 3)})
          .has_value());
  auto start = enroll_totp_start(api, enrollment.text()).value();
  // Replaces the secret from the first enrolment; otherwise code() below would still compute codes
  // for the old authenticator.
  totp_secret_ = testserver::totp::secret_from_uri(start.otpauth_uri.text()).value();
  Device device = make_device(user_);
  auto session = enroll_finish(api, enrollment.text(), start.registration_token.text(), SecondFactorProof::Totp{code()},
                               "nieuwe telefoon", new_device(device, "nieuw"))
                     .value();
  EXPECT_EQ(session.account.kdf_params, new_kdf);
  // The password parameters are new, but the public keys are those of the first enrolment:
  // recovery keeps the account's identity, so the new device's certificate can still be issued
  // from account_.
  EXPECT_EQ(session.account.account_public_keys, keys_.encode());
}

TEST_F(EndToEnd, ARevokedDeviceLosesItsSessionAndCannotComeBack) {
  Device laptop = enrol();
  now_ += 60;
  Device desk = log_in_second_device();
  auto listed = devices(*laptop.api).value();
  ASSERT_EQ(listed.size(), 2u);
  // The list covers both devices, and `current` marks the one whose session made the call, here
  // the laptop. The end check must come before the iterator is dereferenced.
  const auto current = std::ranges::find_if(listed, [](const OwnDevice& d) { return d.current; });
  ASSERT_NE(current, listed.end());
  EXPECT_EQ(current->writer_id, laptop.writer);
  EXPECT_TRUE(current->created_at.has_value());

  const PushRegistration push{"abcd", "sandbox", "app", "mac"};
  EXPECT_TRUE(register_push(*desk.api, desk.writer, push).has_value());
  EXPECT_TRUE(unregister_push(*desk.api, desk.writer).has_value());

  // Revoking takes effect at once: the desk's access token, which still worked for the push calls
  // above, is refused on the next line without any change of the clock.
  ASSERT_TRUE(revoke_device(*laptop.api, desk.writer).has_value());
  EXPECT_EQ(list_folders(*desk.api).error().server()->code, "unauthorized");
  EXPECT_EQ(devices(*laptop.api).value().size(), 1u);
  // Logging in again with the revoked writer is refused as "forbidden".
  now_ += 60;
  Api api = anonymous();
  auto challenge = password(api, "ans@example.test", auth_key_).value();
  // Password and code are both right, so this gets past authentication and fails on the writer id
  // in the certificate. That is why the code is "forbidden" and not "unauthorized".
  const auto refused = second_factor_with_device(api, challenge.challenge_token.text(), SecondFactorProof::Totp{code()},
                                                 new_device(desk, "werkstation"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().server()->code, "forbidden");

  // Others find the account and its remaining device.
  const auto contact = lookup_contact(*laptop.api, "ans@example.test").value();
  EXPECT_EQ(contact.user_id, user_);
  // The revoked desk is no longer listed for contacts, so others do not see it among the account's
  // devices.
  ASSERT_EQ(contact.devices.size(), 1u);
  EXPECT_EQ(contact.devices[0].writer_id, laptop.writer);
  EXPECT_EQ(lookup_contact(*laptop.api, "niemand@example.test").error().server()->code, "not_found");
  // Logging out ends the session.
  ASSERT_TRUE(logout(*laptop.api).has_value());
  EXPECT_EQ(list_folders(*laptop.api).error().server()->code, "unauthorized");
}

TEST_F(EndToEnd, LinksAndAppKeysFollowTheirLifecycle) {
  Device laptop = enrol();
  ASSERT_TRUE(create_folder(*laptop.api, genesis(laptop)).has_value());
  NewLink link;
  link.link_id = core::Id16::random(random_);
  link.kind = "file";
  link.owner_copy = Bytes(80, 1);
  link.node_id = core::Id16::random(random_);
  link.link_blob = Bytes(40, 2);
  link.key_generation = 1;
  ASSERT_TRUE(create_link(*laptop.api, folder_, link).has_value());
  EXPECT_FALSE(create_link(*laptop.api, folder_, link).has_value());  // the id is taken
  // Sets the key generation and leaves the other fields of the update unset. The list below shows
  // generation 2 even though the link has been revoked since.
  ASSERT_TRUE(update_link(*laptop.api, folder_, link.link_id, LinkUpdate{.key_generation = 2}).has_value());
  ASSERT_TRUE(revoke_link(*laptop.api, folder_, link.link_id).has_value());
  const auto listed = links(*laptop.api, folder_).value();
  // A revoked link stays in the list with its flag set. The refused duplicate has added nothing,
  // so there is exactly one. App keys behave the same way below.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].link_id, link.link_id);
  EXPECT_EQ(listed[0].key_generation, 2u);
  EXPECT_TRUE(listed[0].revoked);

  NewAppKey key{.app_key_id = core::Id16::random(random_), .name = "scanner", .scope = "append"};
  auto token = create_app_key(*laptop.api, folder_, key).value();
  EXPECT_GT(token.size(), 0u);
  ASSERT_TRUE(revoke_app_key(*laptop.api, folder_, key.app_key_id).has_value());
  const auto keys = app_keys(*laptop.api, folder_).value();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].name, "scanner");
  EXPECT_TRUE(keys[0].revoked);
  EXPECT_TRUE(purged(*laptop.api, folder_).value().empty());
}

// A second account, enrolled with its own keys and TOTP secret, with one device and its session.
struct Person {
  core::Id16 user;
  // Held here and not in the fixture's account_, so that the first account stays the one that
  // genesis(), make_device() and sign() work for.
  std::optional<core::AccountSecret> secret;
  core::AccountPublicKeys keys;
  Device device;
};

// Adds a second account beside the fixture's own, so that tests can act as owner and as member of
// the same folder. The inherited helpers keep working for the first account.
class EndToEndShared : public EndToEnd {
 protected:
  // Follows the steps of enrol() but keeps the results in the returned Person. Calling enrol() for
  // a second person would overwrite user_, account_, keys_ and totp_secret_, and the owner could
  // no longer issue grants or log in.
  Person enrol_other(const std::string& email) {
    const auto invitation = server_->invite(email);
    Api api = anonymous();
    Person person;
    person.user = invitation_lookup(api, invitation.token).value().user_id;
    person.secret.emplace(core::AccountSecret::generate(random_));
    person.keys = person.secret->public_keys(person.user);
    const Bytes public_keys = person.keys.encode();
    const Bytes wrapped(154, 1);
    const Bytes auth(32, 2);
    const AcceptMaterial material{.kdf_params = kdf_,
                                  .auth_key = auth,
                                  .account_public_keys = public_keys,
                                  .wrapped_account_secret = wrapped,
                                  .wrapped_recovery_secret = wrapped,
                                  .recovery_auth = auth};
    auto enrollment = invitation_accept(api, invitation.token, material).value();
    auto start = enroll_totp_start(api, enrollment.text()).value();
    // Stays local, because code() reads the owner's totp_secret_. The code for this person is
    // computed directly from this secret further down.
    const auto secret = testserver::totp::secret_from_uri(start.otpauth_uri.text()).value();
    person.device.user = person.user;
    person.device.writer = core::Id16::random(random_);
    person.device.secret = core::WriterSecret::generate(random_);
    // Issued from the person's own account secret. make_device() cannot be used here, since it
    // signs with the fixture's account_.
    person.device.cert =
        core::WriterCert::issue(*person.secret, person.user, person.device.writer, core::WriterKind::Device,
                                core::WriterScope::Full, std::nullopt, person.device.secret.public_key(), 1000)
            .value();
    auto session = enroll_finish(api, enrollment.text(), start.registration_token.text(),
                                 SecondFactorProof::Totp{testserver::totp::code_at(secret, now_.load())}, "telefoon",
                                 new_device(person.device, "laptop"))
                       .value();
    adopt_session(person.device, session);
    return person;
  }

  // Offers a membership change from `by` after `head`; the new head.
  ApiResult<core::ChainAnchor> offer(Device& by, const core::MembershipPayload& payload,
                                     const core::ChainAnchor& head) {
    // Encoded once, so the signed hash and the posted bytes agree. The position follows from the
    // head: after a head with seq 1 the change gets seq 2 and that head's hash. The result is
    // returned unopened, because some callers expect a refusal.
    const Bytes bytes = payload.encode();
    return post_change(*by.api, folder_, sign(by, payload.tag(), bytes, head.seq + 1, head.hash).encode(), bytes,
                       std::nullopt);
  }
};

TEST_F(EndToEndShared, MembershipReachesTheMemberAndItsStream) {
  Device laptop = enrol();
  const auto created = create_folder(*laptop.api, genesis(laptop)).value();
  Person bea = enrol_other("bea@example.test");
  auto bea_events = tap(bea.device);
  ASSERT_TRUE(bea_events->wait_for([](const auto& e) { return e.name == "hello"; }, 5s));
  // Before she is a member the folder is reported as not found, which does not reveal that it
  // exists. The same answer returns after her removal.
  EXPECT_EQ(folder(*bea.device.api, folder_).error().server()->code, "not_found");

  // The owner seals the current folder key to Bea's public keys and anchors the grant to the
  // genesis, the head that the membership change follows.
  const auto grant =
      core::share::grant_folder_key(*account_, user_, bea.keys, folder_, ring_->current(), created.head, 6000, random_)
          .value();
  // The hash of Bea's account keys goes into the signed payload, so the chain records which keys
  // the membership was given to. It must be taken from the same keys as the grant.
  const core::MembershipPayload add{core::MembershipPayload::AddMember{bea.user, core::Role::Viewer, grant,
                                                                       core::state::account_keys_hash(bea.keys)}};
  const auto head2 = offer(laptop, add, created.head).value();
  // Her stream was opened before she belonged to the folder, yet the change that adds her arrives
  // on it: membership is looked at when the event goes out, not when the stream opens.
  EXPECT_TRUE(bea_events->wait_for([&](const auto& e) { return folder_event(e, folder_, 2); }, 5s));

  const auto listed = list_folders(*bea.device.api).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].role, "viewer");
  EXPECT_FALSE(listed[0].is_root);
  EXPECT_EQ(folder(*bea.device.api, folder_).value().members.size(), 2u);

  // A viewer writes nothing.
  const Bytes bytes{4, 5, 6};
  // The id is the true hash of the bytes, so the refusal is about her role and not about a
  // mismatch.
  const auto refused = put_block(*bea.device.api, folder_, core::crypto::blake3(bytes), bytes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().server()->code, "read_only");
  // The change is signed by her own device and stands at seq 3 on the right head. The desk in the
  // first test could register itself this way because its account is the owner; a viewer cannot.
  const auto self_register =
      offer(bea.device, core::MembershipPayload{core::MembershipPayload::AddWriter{bea.device.cert}}, head2);
  ASSERT_FALSE(self_register.has_value());
  EXPECT_EQ(self_register.error().server()->code, "read_only");

  // Removing her leaves the folder waiting for a rotation, and out of her sight.
  const auto head3 =
      offer(laptop, core::MembershipPayload{core::MembershipPayload::RemoveMember{bea.user}}, head2).value();
  EXPECT_TRUE(list_folders(*laptop.api).value()[0].rotation_required);
  const Bytes payload = core::ContentPayload{}.encode();
  // The change is well placed, seq 4 on the hash of link 3, but a removed member still knows the
  // old folder key. Content is therefore held back until the key has been rotated.
  const auto deferred = post_change(
      *laptop.api, folder_, sign(laptop, core::kChangeContent, payload, 4, head3.hash).encode(), payload, std::nullopt);
  ASSERT_FALSE(deferred.has_value());
  EXPECT_EQ(deferred.error().server()->code, "rotation_required");
  EXPECT_EQ(folder(*bea.device.api, folder_).error().server()->code, "not_found");
}

TEST_F(EndToEndShared, ChainViewsServeRollbackWithheldAndFork) {
  Device laptop = enrol();
  const auto created = create_folder(*laptop.api, genesis(laptop)).value();
  const Bytes payload = core::ContentPayload{}.encode();
  const auto head2 =
      post_change(*laptop.api, folder_, sign(laptop, core::kChangeContent, payload, 2, created.head.hash).encode(),
                  payload, std::nullopt)
          .value();
  // A head signed by the laptop for seq 2 is stored before the views are switched, so that the
  // rollback has a newer head to hide and the withheld view has one to show.
  const auto signed_head = core::chain::sign_head(folder_, head2, user_, laptop.writer, 7000, laptop.secret);
  ASSERT_TRUE(put_head(*laptop.api, folder_, signed_head.encode()).has_value());

  // Rollback: the chain and the heads end at seq 1.
  ASSERT_TRUE(server_->serve_prefix(folder_, std::nullopt, 1, testserver::BehavingServer::Heads::HideNewer));
  EXPECT_EQ(changes(*laptop.api, folder_, 0, 500).value().changes.size(), 1u);
  EXPECT_EQ(list_folders(*laptop.api).value()[0].head.seq, 1u);
  // The one stored head names seq 2, which lies beyond the prefix of 1, so with HideNewer nothing
  // is left. The client sees a consistent but older folder.
  EXPECT_TRUE(heads(*laptop.api, folder_).value().empty());
  // Withheld: the links end at seq 1 while the head of seq 2 is listed.
  ASSERT_TRUE(server_->serve_prefix(folder_, user_, 1, testserver::BehavingServer::Heads::ShowAll));
  EXPECT_EQ(changes(*laptop.api, folder_, 0, 500).value().head.seq, 1u);
  // The contradiction is visible here: the chain ends at seq 1 while a signed head vouches for seq
  // 2. A client can notice the missing link by comparing the two.
  EXPECT_EQ(heads(*laptop.api, folder_).value().size(), 1u);
  // Fork: another second link, signed by the same writer, served to this account only.
  const Bytes other = core::ContentPayload{{}, {core::Id16::random(random_)}}.encode();
  // Read while the prefix of 1 is still being served, so the page holds the genesis alone. That
  // link is reused, which gives the fork the same beginning as the real chain.
  const auto page = changes(*laptop.api, folder_, 0, 500).value();
  // Signed by a real writer on the same genesis hash and the same seq as the true second link. The
  // different payload gives it a different hash, so the two heads agree in seq and differ in hash.
  const auto fork2 = sign(laptop, core::kChangeContent, other, 2, created.head.hash);
  ASSERT_TRUE(server_->serve_fork(folder_, user_,
                                  {testserver::ServedLink{page.changes[0].signed_change, page.changes[0].payload},
                                   testserver::ServedLink{fork2.encode(), other}}));
  const auto forked = changes(*laptop.api, folder_, 0, 500).value();
  ASSERT_EQ(forked.changes.size(), 2u);
  EXPECT_EQ(forked.head.seq, 2u);
  EXPECT_NE(forked.head.hash, Bytes(head2.hash.begin(), head2.hash.end()));
  server_->serve_real_chain(folder_);
  const auto real = changes(*laptop.api, folder_, 0, 500).value().head;
  EXPECT_EQ(real.seq, 2u);
  // The served views changed the answers and not the stored chain, so the real head is back once
  // they are switched off. The anchor's hash is copied into Bytes because the page holds its hash
  // in that type.
  EXPECT_EQ(real.hash, Bytes(head2.hash.begin(), head2.hash.end()));
}

TEST_F(EndToEnd, MoreFaultSwitchesReachTheClient) {
  Device laptop = enrol();
  const auto created = create_folder(*laptop.api, genesis(laptop)).value();
  const Bytes bytes{7, 7, 7};
  const core::BlockId block = core::crypto::blake3(bytes);
  const Bytes payload = core::ContentPayload{}.encode();
  // Signed once and posted again and again. Each failed attempt must leave the head at seq 1, or
  // these bytes would no longer fit and the final post under latency would end in a conflict.
  const Bytes change = sign(laptop, core::kChangeContent, payload, 2, created.head.hash).encode();
  // The switches for the next request match on method and path, so this has to be the path that
  // post_change uses.
  const std::string changes_path = folder_path(folder_) + "/changes";

  // Refusals a folder can be switched to.
  struct Case {
    const char* name;
    testserver::FolderFaults faults;
    const char* code;
  };
  const Case cases[] = {
      {"read-only", {.read_only = true}, "read_only"},
      {"quota", {.quota_exceeded = true}, "quota_exceeded"},
      {"rotation", {.rotation_required = true}, "rotation_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets one flag and leaves the others at their defaults, so the code that comes back
    // can be tied to that one fault.
    server_->set_folder_faults(folder_, c.faults);
    const auto refused = post_change(*laptop.api, folder_, change, payload, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().server()->code, c.code);
  }
  server_->set_folder_faults(folder_, {});
  EXPECT_EQ(put_block(*laptop.api, folder_, block, Bytes{1}).error().server()->code, "bad_request");  // id mismatch

  // A 5xx, then a request dropped before it is applied: the chain has not moved.
  server_->fail_next("POST", changes_path, 503);
  // The failure holds for one request. This one gets a proper server answer with a code, unlike
  // the dropped request after it, which the client reports as a connection failure.
  const auto unavailable = post_change(*laptop.api, folder_, change, payload, std::nullopt);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().server()->code, "unavailable");
  server_->drop_next_request("POST", changes_path);
  EXPECT_EQ(post_change(*laptop.api, folder_, change, payload, std::nullopt).error().kind(),
            ApiFailure::Kind::Connection);
  EXPECT_EQ(changes(*laptop.api, folder_, 0, 500).value().head.seq, 1u);

  // Latency delays the answer, not the outcome.
  server_->set_latency(150ms);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(post_change(*laptop.api, folder_, change, payload, std::nullopt).has_value());
  // Checks a lower bound and no upper one, so a slow machine cannot fail the test. The steady
  // clock is used because it does not jump when the system time is set.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
  server_->set_latency(0ms);

  // "resync" and "expired" reach the account's stream.
  auto events = tap(laptop);
  // The stream must be live before the server is told to send; the hello shows that it is.
  ASSERT_TRUE(events->wait_for([](const auto& e) { return e.name == "hello"; }, 5s));
  server_->send_event(user_, "resync");
  server_->send_event(user_, "expired");
  EXPECT_TRUE(events->wait_for([](const auto& e) { return e.name == "resync"; }, 5s));
  EXPECT_TRUE(events->wait_for([](const auto& e) { return e.name == "expired"; }, 5s));
}

// The device's side runs through the Api, the browser's through the server's hooks and the core's records.
TEST_F(EndToEnd, WebHandOverRelaysTheBrowserKeyAndTheBundle) {
  Device laptop = enrol();
  core::SecretKey32 geheim;
  random_.fill(geheim.fill());
  const auto pas = core::Doorgeefpas::uit_geheim(geheim);
  ASSERT_TRUE(web_doorgeven_aanmaken(*laptop.api, pas.pas()).has_value());
  // An empty value inside a successful result means that the browser has not answered yet. After
  // the pass has lapsed the same call fails with an error instead, so a polling client can tell
  // waiting from over.
  EXPECT_EQ(web_doorgeven_peilen(*laptop.api, pas.pas()).value(), std::nullopt);

  // The browser deposits its key with the MAC of the pass.
  core::SecretKey32 browser_secret;
  random_.fill(browser_secret.fill());
  std::array<std::uint8_t, 32> browser_public{};
  // Derives the X25519 public key that belongs to the browser's random secret. The public key goes
  // to the server; the secret is used at the end to open the bundle.
  crypto_scalarmult_base(browser_public.data(), browser_secret.view().data());
  ASSERT_TRUE(server_->browser_answer(pas.pas(), browser_public, pas.mac(browser_public)));
  const auto peil = web_doorgeven_peilen(*laptop.api, pas.pas()).value();
  ASSERT_TRUE(peil.has_value());
  // The device checks the MAC before it seals anything to this key. The key came by way of the
  // server, and without the check the account secret could be sealed to a key that the holder of
  // the pass did not supply.
  ASSERT_TRUE(pas.controleer_mac(peil->browser_sleutel, peil->mac).has_value());

  // The device seals its account secret to that key; the browser checks and opens it.
  const auto bundle = core::web::verzegel_doorgeefbundel(pas, peil->browser_sleutel, user_, *account_, random_).value();
  ASSERT_TRUE(web_doorgeven_bundel(*laptop.api, pas.pas(), bundle).has_value());
  const auto received = server_->browser_bundle(pas.pas());
  ASSERT_TRUE(received.has_value());
  ASSERT_EQ(*received, bundle);
  // The bundle is the sealed part followed by its MAC, so it is split at kSealedBundelSize: the
  // bytes before it are opened, the rest is compared with a MAC computed afresh.
  const core::ByteView sealed = core::ByteView(*received).first(core::web::kSealedBundelSize);
  // The MAC covers the browser's public key, the user id and the sealed bytes, so changing one of
  // the three makes the comparison fail. Opening uses associated data made from the pass and the
  // user id, which must equal what the device used for sealing.
  const auto mac = pas.bundel_mac(browser_public, user_, sealed);
  EXPECT_TRUE(std::ranges::equal(mac, core::ByteView(*received).subspan(core::web::kSealedBundelSize)));
  EXPECT_TRUE(
      core::hpke::hpke_open(browser_secret, core::labels::kWebBundel, core::web::doorgeef_aad(pas.pas(), user_), sealed)
          .has_value());

  // The pass lapses after two minutes.
  now_ += 121;
  // 121 seconds is one more than the two minutes allowed. Both sides are tested: the device's poll
  // and a late answer from the browser.
  EXPECT_EQ(web_doorgeven_peilen(*laptop.api, pas.pas()).error().server()->code, "not_found");
  EXPECT_FALSE(server_->browser_answer(pas.pas(), browser_public, pas.mac(browser_public)));
}

TEST_F(EndToEnd, AnEnrolmentWhoseReplyWasLostIsFinishedOnTheServer) {
  const auto invitation = server_->invite("cas@example.test");
  Api api = anonymous();
  const auto user = invitation_lookup(api, invitation.token).value().user_id;
  // Stored in the fixture, although this test enrols by hand, because make_device() below issues
  // the certificate from account_.
  account_.emplace(core::AccountSecret::generate(random_));
  const Bytes public_keys = account_->public_keys(user).encode();
  const Bytes filler(154, 9);
  const Bytes recovery(32, 8);
  const AcceptMaterial material{.kdf_params = kdf_,
                                .auth_key = auth_key_,
                                .account_public_keys = public_keys,
                                .wrapped_account_secret = filler,
                                .wrapped_recovery_secret = filler,
                                .recovery_auth = recovery};
  auto enrollment = invitation_accept(api, invitation.token, material).value();
  // The invitation is spent.
  EXPECT_EQ(invitation_lookup(api, invitation.token).error().server()->code, "not_found");
  auto start = enroll_totp_start(api, enrollment.text()).value();
  totp_secret_ = testserver::totp::secret_from_uri(start.otpauth_uri.text()).value();
  Device device = make_device(user);
  // Armed just before the call it is meant for. The server carries out the finish and then drops
  // the answer, so the account is complete although the client sees a failure.
  server_->drop_reply_after_next("POST", "/api/v1/enroll/totp/finish");
  const auto lost = enroll_finish(api, enrollment.text(), start.registration_token.text(),
                                  SecondFactorProof::Totp{code()}, "telefoon", new_device(device, "laptop"));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind(), ApiFailure::Kind::Connection);
  // What the client then sees: the enrolment token is spent, and the pre-login answers the sent parameters.
  EXPECT_EQ(enroll_totp_start(api, enrollment.text()).error().server()->code, "unauthorized");
  EXPECT_EQ(prelogin(api, "cas@example.test").value(), kdf_);
}

TEST_F(EndToEnd, ARevokedWriterCannotAppend) {
  Device laptop = enrol();
  const auto created = create_folder(*laptop.api, genesis(laptop)).value();
  now_ += 60;
  Device desk = log_in_second_device();
  const core::MembershipPayload add{core::MembershipPayload::AddWriter{desk.cert}};
  const Bytes add_bytes = add.encode();
  const auto head2 = post_change(*desk.api, folder_, sign(desk, add.tag(), add_bytes, 2, created.head.hash).encode(),
                                 add_bytes, std::nullopt)
                         .value();
  // This revokes the device with the server; the chain itself still contains the link that
  // registered the desk as a writer.
  ASSERT_TRUE(revoke_device(*laptop.api, desk.writer).has_value());
  // Even carried by another device's session, a change the revoked writer signed is refused.
  const Bytes payload = core::ContentPayload{}.encode();
  // The position, seq 3 on the hash of link 2, and the signature are in order, and the laptop's
  // session is live. What remains is the writer named in the change, which shows that the check
  // looks at the signer and not just at the sender.
  const auto refused = post_change(
      *laptop.api, folder_, sign(desk, core::kChangeContent, payload, 3, head2.hash).encode(), payload, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().server()->code, "forbidden");
  // The same rule holds for signed heads: one from the revoked writer is refused even though it
  // names the true head.
  const auto head = core::chain::sign_head(folder_, head2, user_, desk.writer, 8000, desk.secret);
  EXPECT_EQ(put_head(*laptop.api, folder_, head.encode()).error().server()->code, "forbidden");
}

// A passkey answer as the client renders it, with client data of `type` naming `challenge`.
nlohmann::json passkey_answer(std::string_view type, std::string_view challenge, std::string_view id = "c3NsLWtleQ") {
  // The client data is JSON text that carries the ceremony type and the challenge. It travels
  // base64url-encoded inside the outer answer, so a test can set either field to a wrong value and
  // still send a well-formed body.
  const std::string client_data =
      nlohmann::json{{"type", type}, {"challenge", challenge}, {"origin", "https://localhost"}}.dump();
  // sodium_base64_ENCODED_LEN counts the closing NUL that sodium_bin2base64 writes: 3 input bytes
  // give 4 characters and a length of 5. The string must have room for it, and it is cut off again
  // below, as otherwise the NUL would end up inside the JSON value.
  std::string encoded(sodium_base64_ENCODED_LEN(client_data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(client_data.data()),
                    client_data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  encoded.resize(encoded.size() - 1);
  return nlohmann::json{{"extensions", nlohmann::json::object()},
                        {"id", id},
                        {"rawId", id},
                        {"response", {{"clientDataJSON", encoded}, {"attestationObject", "o2NmbXRkbm9uZQ"}}},
                        {"type", "public-key"}};
}

TEST_F(EndToEnd, APasskeyEnrolsAndAnswersTheLoginChallenge) {
  const auto invitation = server_->invite("dirk@example.test");
  Api api = anonymous();
  user_ = invitation_lookup(api, invitation.token).value().user_id;
  account_.emplace(core::AccountSecret::generate(random_));
  keys_ = account_->public_keys(user_);
  const Bytes public_keys = keys_.encode();
  const Bytes filler(154, 9);
  const Bytes recovery(32, 8);
  const AcceptMaterial material{.kdf_params = kdf_,
                                .auth_key = auth_key_,
                                .account_public_keys = public_keys,
                                .wrapped_account_secret = filler,
                                .wrapped_recovery_secret = filler,
                                .recovery_auth = recovery};
  auto enrollment = invitation_accept(api, invitation.token, material).value();
  auto start = enroll_webauthn_start(api, enrollment.text()).value();
  // The challenge is made by the server and has to come back inside the client data, so it is read
  // from the options and not chosen by the test.
  const std::string challenge = start.options.at("challenge").get<std::string>();
  Device laptop = make_device(user_);
  // An answer to another challenge, or of the wrong ceremony, is refused; the right one enrols.
  for (const auto& wrong : {passkey_answer("webauthn.create", "bm9wZQ"), passkey_answer("webauthn.get", challenge)}) {
    // The first answer has the right type and a foreign challenge, the second the right challenge
    // and the type of a login. Neither refusal uses up the registration token, which succeeds
    // right after with the correct answer.
    EXPECT_FALSE(enroll_finish(api, enrollment.text(), start.registration_token.text(),
                               SecondFactorProof::Webauthn{wrong}, "sleutel", new_device(laptop, "laptop"))
                     .has_value());
  }
  ASSERT_TRUE(enroll_finish(api, enrollment.text(), start.registration_token.text(),
                            SecondFactorProof::Webauthn{passkey_answer("webauthn.create", challenge)}, "sleutel",
                            new_device(laptop, "laptop"))
                  .has_value());

  // The login offers the passkey with fresh options; the answer must name a registered credential.
  auto login = password(api, "dirk@example.test", auth_key_).value();
  EXPECT_EQ(login.factors, (std::vector<std::string>{"totp", "webauthn"}));
  ASSERT_TRUE(login.webauthn_options.has_value());
  const std::string get_challenge = login.webauthn_options->at("challenge").get<std::string>();
  Device desk = make_device(user_);
  // Type and challenge are right here and the credential id is not the enrolled one, so the
  // refusal is about the credential. The same login challenge is then answered with the default id
  // that the enrolment used.
  EXPECT_FALSE(
      second_factor_with_device(api, login.challenge_token.text(),
                                SecondFactorProof::Webauthn{passkey_answer("webauthn.get", get_challenge, "b3RoZXI")},
                                new_device(desk, "werkstation"))
          .has_value());
  EXPECT_TRUE(second_factor_with_device(api, login.challenge_token.text(),
                                        SecondFactorProof::Webauthn{passkey_answer("webauthn.get", get_challenge)},
                                        new_device(desk, "werkstation"))
                  .has_value());

  // Recovery offers the same passkey.
  auto token = recovery_start(api, "dirk@example.test", recovery).value();
  // Recovery has a challenge of its own, so its options are fetched anew; the one answered at
  // login is not reused.
  const auto options = recovery_webauthn_options(api, token.text()).value();
  ASSERT_TRUE(options.is_object());
  const auto proven = recovery_second_factor(
      api, token.text(),
      RecoveryProofJson::Webauthn{passkey_answer("webauthn.get", options.at("challenge").get<std::string>())});
  EXPECT_TRUE(proven.has_value());
}

// The client's own event stream reads what the server sends: the hello with the folder's head, a folder event
// after an append, and a resync.
TEST_F(EndToEnd, TheClientsEventStreamFollowsTheServer) {
  Device laptop = enrol();
  const auto created = create_folder(*laptop.api, genesis(laptop)).value();
  StopSignal stop;
  // The open closure below captures the token, the base address and the stop signal by reference,
  // and the stream may call it again to reconnect. They are declared before the stream so that
  // they outlive it.
  const auto token = core::SecretBuffer::from_text(laptop.access_token);
  const std::string base = server_->base_url();
  // refresh reports success without fetching a token, which is enough because the access token is
  // not expired during this test. open passes the stop signal along, so that a stop can also reach
  // the connection.
  events::EventStream stream(
      events::EventSource{.open = [&] { return open_event_stream(stream_client_settings(), base, &token, &stop); },
                          .refresh = []() -> ClientResult<void> { return {}; }},
      stop);
  auto hello = stream.next();
  // Two layers again: the call itself must have succeeded, and it must have produced an event.
  // Both are checked before the double dereference.
  ASSERT_TRUE(hello.has_value() && hello->has_value());
  ASSERT_TRUE(std::holds_alternative<events::HelloData>(**hello));
  EXPECT_EQ(std::get<events::HelloData>(**hello).folders, (std::vector<events::FolderData>{{folder_, 1}}));

  const Bytes payload = core::ContentPayload{}.encode();
  ASSERT_TRUE(post_change(*laptop.api, folder_,
                          sign(laptop, core::kChangeContent, payload, 2, created.head.hash).encode(), payload,
                          std::nullopt)
                  .has_value());
  auto appended = stream.next();
  ASSERT_TRUE(appended.has_value() && appended->has_value());
  // Compares the whole event, folder id and seq together, with the append just made; the hello
  // before it named the same folder at seq 1.
  EXPECT_EQ(**appended, events::StreamEvent(events::FolderData{folder_, 2}));

  server_->send_event(user_, "resync");
  auto resync = stream.next();
  ASSERT_TRUE(resync.has_value() && resync->has_value());
  EXPECT_TRUE(std::holds_alternative<events::Resync>(**resync));
  stop.request_stop();
}

// The same server over TLS, trusted through the test's own certificate only.
TEST(EndToEndTls, EnrolmentLookupRunsOverTls) {
  const auto certificate = testserver::make_loopback_certificate();
  ASSERT_TRUE(certificate.has_value());
  test::FixedRandom random;
  testserver::BehavingOptions options;
  options.http.certificate_pem = certificate->certificate_pem;
  options.http.private_key_pem = certificate->private_key_pem;
  auto server = testserver::BehavingServer::start(random, options);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->base_url().starts_with("https://"));
  const auto invitation = server->invite("eva@example.test");
  ApiOptions trusting;
  // The certificate is made for this test and no public authority vouches for it, so the client
  // has to be given it explicitly or the TLS handshake would fail.
  trusting.client.test_trust_pem = certificate->certificate_pem;
  auto api = Api::create(server->base_url(), trusting);
  ASSERT_TRUE(api.has_value());
  const auto info = invitation_lookup(*api, invitation.token);
  ASSERT_TRUE(info.has_value()) << info.error().describe();
  EXPECT_EQ(info->user_id, invitation.user_id);
  // An error code from the server also comes through over TLS, which tells a refused token apart
  // from a failed connection.
  EXPECT_EQ(invitation_lookup(*api, "onbekend").error().server()->code, "not_found");
}

}  // namespace
}  // namespace kestrove::client::api
