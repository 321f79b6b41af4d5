// The fixture of the end-to-end tests: a behaving loopback server with an injected clock, an account enrolled
// through the real calls, its devices with sessions, folders with real genesis changes and signed changes, and
// taps on the event stream. A second account for sharing tests, and passkey answers as the client renders them.
#pragma once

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

#include "fakes/fixed_random.h"

namespace kestrove::client::api::e2e {

using core::Bytes;

// Where the injected clock begins, in seconds; it moves only when a test adds to now_. At the
// usual 30 second TOTP step this is exactly step 60,000,000, so a run starts on a step boundary.
constexpr std::uint64_t kStart = 1'800'000'000;

// One device of an account. make_device fills the ids, the secret and the certificate; the client
// and both tokens stay empty until adopt_session, so `api` may only be dereferenced after that.
struct Device {
  core::Id16 user;
  core::Id16 writer;
  // A placeholder that gives the member an initial value. A generated secret must replace it
  // before the certificate is issued, because the certificate carries the public key.
  core::WriterSecret secret = core::WriterSecret::from_seed({});
  core::WriterCert cert;
  std::optional<Api> api;
  std::string access_token;
  std::string refresh_token;
};

// The state builds up in a fixed order. SetUp starts the server, enrol sets user_, account_, keys_
// and totp_secret_, and genesis then sets folder_ and ring_. log_in_second_device needs enrol to
// have run, and sign writes folder_ into each change, so it needs genesis first.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::BehavingOptions options;
    // Reads now_ on each call rather than copying it, so a test that advances now_ moves the
    // server's time as well.
    options.now = [this] { return now_.load(); };
    // Short, so that a test waiting up to five seconds for a keep-alive comment on a quiet stream
    // gets one quickly.
    options.keep_alive = std::chrono::milliseconds{200};
    server_ = testserver::BehavingServer::start(random_, options);
    ASSERT_NE(server_, nullptr);
  }

  Api anonymous() {
    auto api = Api::create(server_->base_url());
    EXPECT_TRUE(api.has_value());
    return std::move(*api);
  }

  // Local work only: the server learns of the device when enroll_finish or register_device carries
  // its certificate. account_ signs that certificate, so `user` has to be the account enrolled by
  // enrol.
  Device make_device(const core::Id16& user) {
    Device device;
    device.user = user;
    device.writer = core::Id16::random(random_);
    device.secret = core::WriterSecret::generate(random_);
    device.cert = core::WriterCert::issue(*account_, user, device.writer, core::WriterKind::Device,
                                          core::WriterScope::Full, std::nullopt, device.secret.public_key(), 1000)
                      .value();
    return device;
  }

  NewDevice new_device(const Device& device, std::string name) {
    return NewDevice{std::move(name), device.cert.encode()};
  }

  // Copies the tokens out as plain strings, because tap and some tests open further connections
  // with the access token. The client is a new one, separate from the one that made the login
  // calls.
  void adopt_session(Device& device, const SessionResponse& session) {
    device.access_token = std::string(session.access_token.text());
    device.refresh_token = std::string(session.refresh_token.text());
    device.api.emplace(anonymous());
    device.api->set_access_token(device.access_token);
  }

  // Takes the time from the same now_ as the server, so no real time is involved. Without a clock
  // change, a second call gives the same code; tests add 60 seconds before the second login to
  // reach a later step.
  std::string code() { return testserver::totp::code_at(totp_secret_, now_.load()); }

  // Enrols "ans@example.test" and returns the first device with its session.
  Device enrol() {
    const auto invitation = server_->invite("ans@example.test");
    Api api = anonymous();
    auto info = invitation_lookup(api, invitation.token).value();
    EXPECT_EQ(info.email, "ans@example.test");
    // The server assigns the user id, and the public keys are derived for that id, so the lookup
    // has to come before the keys.
    user_ = info.user_id;
    account_.emplace(core::AccountSecret::generate(random_));
    keys_ = account_->public_keys(user_);
    const Bytes public_keys = keys_.encode();
    // The spans point at these, which must live until the call.
    const Bytes wrapped_secret(154, 0x5a);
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
    // Must be stored before enroll_finish below, whose code() reads it.
    totp_secret_ = testserver::totp::secret_from_uri(start.otpauth_uri.text()).value();
    Device device = make_device(user_);
    auto session = enroll_finish(api, enrollment.text(), start.registration_token.text(),
                                 SecondFactorProof::Totp{code()}, "telefoon", new_device(device, "laptop"))
                       .value();
    EXPECT_EQ(session.account.user_id, user_);
    EXPECT_EQ(session.account.account_public_keys, public_keys);
    adopt_session(device, session);
    return device;
  }

  // Signs in to the account made by enrol, with the same auth_key_. Each reply supplies the token
  // for the next call: the password gives a challenge token, the second factor a device token, and
  // registering the device a session.
  Device log_in_second_device() {
    Api api = anonymous();
    // The KDF parameters uploaded at enrolment must come back unchanged.
    EXPECT_EQ(prelogin(api, "ans@example.test").value(), kdf_);
    auto challenge = password(api, "ans@example.test", auth_key_).value();
    EXPECT_EQ(challenge.factors, std::vector<std::string>{"totp"});
    // A new device: the second factor hands out a device token, the device registers with it.
    auto setup = second_factor(api, challenge.challenge_token.text(), SecondFactorProof::Totp{code()}).value();
    EXPECT_EQ(setup.account.user_id, user_);
    // Same account, but a new writer id and secret, so the chain sees a separate writer that must
    // be added before it can append content.
    Device device = make_device(user_);
    auto session = register_device(api, setup.device_token.text(), new_device(device, "werkstation")).value();
    adopt_session(device, session);
    return device;
  }

  // Signs whatever position it is given and checks nothing, which lets tests build stale changes,
  // such as seq 2 on the genesis hash when the head is already at 2. Only the payload's hash is
  // signed, so the caller must post exactly the same bytes.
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
    // Follows the sequence number instead of the clock, so seq 2 always gets 5002 and times rise
    // along the chain.
    change.time = 5000 + seq;
    change.payload_hash = core::state::payload_hash(payload);
    return core::chain::sign_change(change, by.secret);
  }

  // Only builds the request; create_folder sends it. Each call replaces folder_ and ring_, so
  // later helpers work on the newest folder. `by` must belong to the account in account_, since
  // that account signs the append key and grants the folder key to itself.
  NewFolder genesis(const Device& by) {
    folder_ = core::Id16::random(random_);
    ring_.emplace(core::FolderKeyRing::create(folder_, random_));
    auto& ring = *ring_;
    // Sealed once and kept: the genesis payload holds the hash of this blob, so the request must
    // carry these same bytes.
    const Bytes ring_blob = ring.seal_ring(random_);
    core::GenesisPayload payload{keys_, by.cert,
                                 core::SignedAppendPublicKey::sign(ring, folder_, user_, *account_).value(),
                                 core::state::payload_hash(ring_blob)};
    const Bytes payload_bytes = payload.encode();
    // The anchor is empty because no chain head exists before the genesis.
    const auto grant = core::share::grant_folder_key(*account_, user_, keys_, folder_, ring.current(),
                                                     core::ChainAnchor{}, 5000, random_)
                           .value();
    // The genesis is seq 1 with an empty previous hash; the next change is seq 2 and names the
    // hash of this one.
    return NewFolder{sign(by, core::kChangeGenesis, payload_bytes, 1, {}).encode(), payload_bytes, ring_blob,
                     grant.encode(), false};
  }

  // The entry id is random, so two calls with the same arguments give different bytes. Keep the
  // result and use it for both signing and posting. Callers pass the seq that the change itself
  // will have.
  Bytes content_naming(const core::BlockId& block, std::uint64_t seq) {
    core::ContentPayload payload;
    payload.entries.push_back(
        core::ContentEntry{core::Id16::random(random_), seq, Bytes(78, 0x11), Bytes{1, 2, 3}, {block}});
    return payload.encode();
  }

  // Needs a device with a session. Tests wait for the "hello" event before acting, so that the
  // stream is known to be open when the change is made.
  std::unique_ptr<testserver::EventTap> tap(const Device& device) {
    return std::make_unique<testserver::EventTap>("127.0.0.1", server_->http().port(), device.access_token);
  }

  static bool folder_event(const testserver::StreamEvent& event, const core::Id16& folder, std::uint64_t seq) {
    if (event.name != "folder") return false;
    // With exceptions turned off, text that is not JSON comes back as discarded and counts as no
    // match. A missing seq reads as 0, which matches no real change because chains start at 1.
    const auto data = nlohmann::json::parse(event.data, nullptr, false);
    return !data.is_discarded() && data.value("folder_id", "") == folder.to_uuid_text() &&
           data.value("seq", 0ULL) == seq;
  }

  test::FixedRandom random_;
  // Atomic because the server's callback may read it on another thread while a test advances it.
  // It is declared before server_, so it is destroyed after the server that reads it.
  std::atomic<std::uint64_t> now_{kStart};
  std::unique_ptr<testserver::BehavingServer> server_;
  core::Id16 user_;
  std::optional<core::AccountSecret> account_;
  core::AccountPublicKeys keys_;
  std::vector<std::uint8_t> totp_secret_;
  Bytes kdf_ = Bytes(59, 0x42);
  Bytes auth_key_ = Bytes(32, 0x24);
  // The one folder the helpers act on, set by genesis.
  core::Id16 folder_;
  std::optional<core::FolderKeyRing> ring_;
};

// A second account, enrolled with its own keys and TOTP secret, with one device and its session.
struct Person {
  core::Id16 user;
  std::optional<core::AccountSecret> secret;
  core::AccountPublicKeys keys;
  Device device;
};

// Adds a second account beside the first. folder_, ring_ and account_ keep belonging to the first
// one, which is therefore the side that grants access.
class EndToEndShared : public EndToEnd {
 protected:
  // Takes the same steps as enrol but keeps the results in the returned Person, so the first
  // account's members stay untouched.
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
    // Kept local, because overwriting totp_secret_ would break code() for the first account.
    const auto secret = testserver::totp::secret_from_uri(start.otpauth_uri.text()).value();
    // Built by hand because make_device would sign the certificate with account_, which is the
    // other account's secret.
    person.device.user = person.user;
    person.device.writer = core::Id16::random(random_);
    person.device.secret = core::WriterSecret::generate(random_);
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
    // Encoded once, so the signed hash and the posted payload agree. The change takes the place
    // right after `head`: a head at seq 1 gives seq 2. Passing on the returned head chains several
    // offers.
    const Bytes bytes = payload.encode();
    return post_change(*by.api, folder_, sign(by, payload.tag(), bytes, head.seq + 1, head.hash).encode(), bytes,
                       std::nullopt);
  }
};

// A passkey answer as the client renders it, with client data of `type` naming `challenge`.
inline nlohmann::json passkey_answer(std::string_view type, std::string_view challenge,
                                     std::string_view id = "c3NsLWtleQ") {
  const std::string client_data =
      nlohmann::json{{"type", type}, {"challenge", challenge}, {"origin", "https://localhost"}}.dump();
  // The length macro counts the terminating NUL that sodium writes. For 90 bytes of client data it
  // gives 121: 120 characters and the NUL.
  std::string encoded(sodium_base64_ENCODED_LEN(client_data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(client_data.data()),
                    client_data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Drops that NUL, which would otherwise end up inside the JSON string.
  encoded.resize(encoded.size() - 1);
  // The response has the same shape whatever `type` is; only the encoded client data changes with
  // the arguments.
  return nlohmann::json{{"extensions", nlohmann::json::object()},
                        {"id", id},
                        {"rawId", id},
                        {"response", {{"clientDataJSON", encoded}, {"attestationObject", "o2NmbXRkbm9uZQ"}}},
                        {"type", "public-key"}};
}

}  // namespace kestrove::client::api::e2e
