// The fixture of the account-flow tests: a behaving loopback server on a clock the test moves, a temporary
// profile home, a seeded random source (its seed printed, so a run replays), and an account enrolled through the
// server's routes whose signed-in profile the flows then find in the home.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/auth.h"
#include "kestrove/client/api/enroll.h"
#include "kestrove/client/profile.h"
#include "kestrove/core/account.h"
#include "kestrove/core/password.h"
#include "kestrove/core/recovery.h"
#include "kestrove/core/writer.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove/testserver/behaving_server.h"
#include "kestrove/testserver/totp.h"

namespace kestrove::client::account::testing {

// A replayable random source: a 64-bit Mersenne twister from a seed.
class SeededRandom final : public core::RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    // Each output byte uses up one 64-bit draw and keeps its low eight bits, so a fill of 3 and
    // then of 5 yields the same bytes as one fill of 8.
    for (auto& b : out) b = static_cast<std::uint8_t>(engine_());
  }

 private:
  // The state moves on with each fill, so an extra draw anywhere in a test shifts the values that
  // come after it, even under the same seed.
  std::mt19937_64 engine_;
};

inline std::uint64_t test_seed() {
  // A function-local static is set once per process, so the tests of one run share this seed.
  static const std::uint64_t seed = [] {
    std::random_device device;
    // The widening to 64 bits must come before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    const std::uint64_t drawn = (std::uint64_t{device()} << 32) | device();
    return drawn;
  }();
  return seed;
}

// Counted in seconds, so the same moment in milliseconds is this value times 1000.
constexpr std::uint64_t kStart = 1'800'000'000;
inline constexpr std::string_view kPassword = "paardenstal-42";

// Light parameters for the profiles the fixture writes: the flows under test use their own fixed ones.
inline core::KdfParams light_params(core::RandomSource& random) {
  // Drawing the parameters advances the random source; only memory and iterations are then
  // lowered, which keeps each key derivation cheap.
  core::KdfParams params = core::KdfParams::for_new_account(random);
  params.memory = core::KdfParams::kMinMemoryKib;
  params.iterations = core::KdfParams::kMinIterations;
  return params;
}

// SetUp only starts the server. The account members and the profile in home_ stay empty until a
// test calls sign_in.
class AccountFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed_));
    testserver::BehavingOptions options;
    // The server asks for the time through this callback, so a test that changes now_ moves the
    // server's clock as well.
    options.now = [this] { return now_.load(); };
    server_ = testserver::BehavingServer::start(server_random_, options);
    ASSERT_NE(server_, nullptr);
  }

  api::Api anonymous() {
    auto api = api::Api::create(server_->base_url());
    EXPECT_TRUE(api.has_value());
    return std::move(*api);
  }

  // Computed anew on each call from the movable clock. It needs totp_secret_, which sign_in fills
  // partway through.
  std::string totp_code() { return testserver::totp::code_at(totp_secret_, now_.load()); }

  // Enrols `email` with `password` through the server's routes (TOTP as second factor) and saves the signed-in
  // profile of its first device in home_, sealed under kek_.
  void sign_in(std::string email = "ans@example.test", std::string_view password = kPassword) {
    email_ = email;
    const auto invitation = server_->invite(email);
    api::Api api = anonymous();
    // The user id has to be known first, because the public keys and both wraps below are made for
    // it.
    user_ = api::invitation_lookup(api, invitation.token).value().user_id;
    account_.emplace(core::AccountSecret::generate(random_));
    recovery_.emplace(core::RecoveryCode::generate(random_));
    const auto params = light_params(random_);
    // These encoded bytes go both to the server and into the profile, so the two agree on how the
    // password becomes a key.
    kdf_params_ = params.encode();
    auto keys = core::password::derive_password_keys(password, params).value();
    kek_ = keys.kek.clone();
    const core::Bytes public_keys = account_->public_keys(user_).encode();
    const core::Bytes wrapped =
        core::account::wrap(*account_, core::account::WrapLabel::AccountSecret, user_, kek_, random_);
    const core::Bytes wrapped_recovery =
        core::account::wrap_account_secret_for_recovery(*account_, user_, *recovery_, random_);
    // Kept in a named local because the material below takes a view of it, which must stay valid
    // until the accept call returns.
    const auto recovery_auth = recovery_->recovery_auth();
    const api::AcceptMaterial material{.kdf_params = kdf_params_,
                                       .auth_key = keys.auth.view(),
                                       .account_public_keys = public_keys,
                                       .wrapped_account_secret = wrapped,
                                       .wrapped_recovery_secret = wrapped_recovery,
                                       .recovery_auth = recovery_auth.view()};
    auto enrollment = api::invitation_accept(api, invitation.token, material).value();
    auto start = api::enroll_totp_start(api, enrollment.text()).value();
    // Must be stored before enroll_finish, whose proof calls totp_code().
    totp_secret_ = testserver::totp::secret_from_uri(start.otpauth_uri.text()).value();

    writer_ = core::Id16::random(random_);
    auto writer_secret = core::WriterSecret::generate(random_);
    const auto cert = core::WriterCert::issue(*account_, user_, writer_, core::WriterKind::Device,
                                              core::WriterScope::Full, std::nullopt, writer_secret.public_key(), 1000)
                          .value();
    // The certificate sent here and the one saved below are the same, issued for writer_ and the
    // public half of writer_secret.
    auto session = api::enroll_finish(api, enrollment.text(), start.registration_token.text(),
                                      api::SecondFactorProof::Totp{totp_code()}, "telefoon",
                                      api::NewDevice{"laptop", cert.encode()})
                       .value();

    Profile profile;
    profile.server = server_->base_url();
    profile.email = email;
    profile.user_id = user_;
    profile.writer_id = writer_;
    profile.kdf_params = kdf_params_;
    profile.wrapped_account_secret = wrapped;
    Secrets secrets;
    secrets.writer_secret = writer_secret.seed().clone();
    secrets.writer_cert = cert.encode();
    secrets.refresh_token = session.refresh_token.clone();
    secrets.access_token = session.access_token.clone();
    // The home is prepared before the save writes into it. ASSERT macros return from the function,
    // which is why this helper returns void.
    ASSERT_TRUE(profile::ensure_home(home_.path()).has_value());
    ASSERT_TRUE(profile.save(home_.path(), kek_, secrets, random_).has_value());
  }

  // Reads the file on each call, so it shows what a flow has written since. The outer value is the
  // load's result, the inner one the profile if there is one.
  Profile saved_profile() const { return Profile::load(home_.path()).value().value(); }

  // Members are initialised in declaration order, so the seed must stay above the two sources
  // built from it.
  const std::uint64_t seed_ = test_seed();
  SeededRandom random_{seed_};
  // The XOR gives the server a stream of its own, so client and server do not draw the same bytes.
  SeededRandom server_random_{seed_ ^ 0x5eed};
  // Atomic because the clock may be read on another thread while a test moves it. It stands above
  // server_ so that it is destroyed after the server that reads it.
  std::atomic<std::uint64_t> now_{kStart};
  std::unique_ptr<testserver::BehavingServer> server_;
  kestrove::test::TempDir home_{"account"};

  std::string email_;
  core::Id16 user_;
  core::Id16 writer_;
  std::optional<core::AccountSecret> account_;
  std::optional<core::RecoveryCode> recovery_;
  core::Bytes kdf_params_;
  core::SecretKey32 kek_;
  core::Bytes totp_secret_;
};

}  // namespace kestrove::client::account::testing
