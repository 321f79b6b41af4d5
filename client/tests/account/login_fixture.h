// The fixture of the login tests: a behaving loopback server on an injected clock, one account enrolled through
// the real enrolment calls with a real password (cheap KDF parameters), a second factor by TOTP and, when
// asked, by a software passkey; and a profile home per device.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/client/account/device_setup.h"
#include "kestrove/client/account/login.h"
#include "kestrove/client/api/api.h"
#include "kestrove/client/api/auth.h"
#include "kestrove/client/api/enroll.h"
#include "kestrove/client/io.h"
#include "kestrove/core/account.h"
#include "kestrove/core/password.h"
#include "kestrove/core/writer.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove/testserver/behaving_server.h"
#include "kestrove/testserver/totp.h"

#include "../fakes/soft_authenticator.h"
#include "../fakes/test_chains.h"

namespace kestrove::client::account::login::test {

using core::Bytes;

inline constexpr std::uint64_t kStart = 1'800'000'000;
inline constexpr std::string_view kEmail = "ans@example.test";
inline constexpr std::string_view kPassword = "paardenbloem-42";

// Parameters at the lower bounds: a derivation takes milliseconds, not seconds.
inline core::KdfParams cheap_params(std::uint8_t salt) {
  core::KdfParams params;
  params.memory = core::KdfParams::kMinMemoryKib;
  params.iterations = core::KdfParams::kMinIterations;
  params.salt.fill(salt);
  return params;
}

inline core::SecretBuffer secret_text(std::string_view text) { return core::SecretBuffer::from_text(text); }

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::BehavingOptions options;
    options.now = [this] { return now_.load(); };
    server_ = testserver::BehavingServer::start(server_random_, options);
    ASSERT_NE(server_, nullptr);
    env_.random = &client_random_;
    env_.now_ms = [this] { return now_.load() * 1000 + ++tick_; };
  }

  api::Api anonymous() { return api::Api::create(server_->base_url()).value(); }

  // The server's side of a password: its parameters, proof key and the account secret wrapped under its key.
  struct PasswordMaterial {
    Bytes kdf_params;
    core::SecretKey32 auth;
    Bytes wrapped;
  };
  PasswordMaterial material_for(std::string_view password, std::uint8_t salt) {
    const auto params = cheap_params(salt);
    auto keys = core::password::derive_password_keys(password, params).value();
    return PasswordMaterial{
        params.encode(), std::move(keys.auth),
        core::account::wrap(*account_, core::account::WrapLabel::AccountSecret, user_, keys.kek, client_random_)};
  }

  // Enrols kEmail with kPassword; with `passkey` the second factor set up is the software passkey, else TOTP.
  // The enrolling device is another device than the ones the tests log in.
  void enrol(bool passkey = false, std::string_view email = kEmail) {
    const auto invitation = server_->invite(std::string(email));
    api::Api api = anonymous();
    user_ = api::invitation_lookup(api, invitation.token).value().user_id;
    account_.emplace(core::AccountSecret::generate(client_random_));
    const Bytes public_keys = account_->public_keys(user_).encode();
    auto material = material_for(kPassword, 0x11);
    kdf_params_ = material.kdf_params;
    const Bytes wrapped_recovery(154, 0x6b);
    const Bytes recovery_auth(32, 0x7c);
    const api::AcceptMaterial accept{.kdf_params = material.kdf_params,
                                     .auth_key = material.auth.view(),
                                     .account_public_keys = public_keys,
                                     .wrapped_account_secret = material.wrapped,
                                     .wrapped_recovery_secret = wrapped_recovery,
                                     .recovery_auth = recovery_auth};
    auto enrollment = api::invitation_accept(api, invitation.token, accept).value();
    const auto writer_secret = core::WriterSecret::generate(client_random_);
    const auto cert =
        core::WriterCert::issue(*account_, user_, core::Id16::random(client_random_), core::WriterKind::Device,
                                core::WriterScope::Full, std::nullopt, writer_secret.public_key(), 1000)
            .value();
    const api::NewDevice device{"telefoon", cert.encode()};
    if (passkey) {
      auto start = api::enroll_webauthn_start(api, enrollment.text()).value();
      const std::string answer = authenticator_.attest(client::test::SoftAuthenticator::challenge_of(start.options.dump()));
      ASSERT_TRUE(api::enroll_finish(api, enrollment.text(), start.registration_token.text(),
                                     api::SecondFactorProof::Webauthn{nlohmann::json::parse(answer)}, "sleutel", device)
                      .has_value());
      return;
    }
    auto start = api::enroll_totp_start(api, enrollment.text()).value();
    totp_secret_ = testserver::totp::secret_from_uri(start.otpauth_uri.text()).value();
    totp_by_email_[std::string(email)] = totp_secret_;
    ASSERT_TRUE(api::enroll_finish(api, enrollment.text(), start.registration_token.text(),
                                   api::SecondFactorProof::Totp{code()}, "app", device)
                    .has_value());
  }

  std::string code() const { return testserver::totp::code_at(totp_secret_, now_.load()); }
  std::string code_of(std::string_view email) const {
    const auto found = totp_by_email_.find(std::string(email));
    return found == totp_by_email_.end() ? code() : testserver::totp::code_at(found->second, now_.load());
  }

  Result<PendingLogin> start(const std::filesystem::path& home, std::string_view password,
                             std::string_view email = kEmail) {
    return login::start(StartRequest{home, server_->base_url(), std::string(email), secret_text(password), "laptop"},
                        env_);
  }

  Result<LoggedIn> finish(PendingLogin pending, std::optional<std::string_view> old_password = std::nullopt) {
    std::optional<core::SecretBuffer> old;
    if (old_password) old = secret_text(*old_password);
    const std::string answer = code_of(pending.email);
    return std::move(pending).complete(SecondFactor::totp(answer), std::move(old), Confirm{Confirm::Defer{}}, quiet_);
  }

  // A full login of the device at `home` with `password` and the TOTP code; fails the test on any refusal.
  LoggedIn log_in(const std::filesystem::path& home, std::string_view password = kPassword,
                  std::string_view email = kEmail) {
    auto pending = start(home, password, email);
    EXPECT_TRUE(pending.has_value()) << (pending ? "" : pending.error().cause.message());
    auto done = finish(std::move(*pending));
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().cause.message());
    return std::move(*done);
  }

  // The number of requests to `path` the server has seen.
  std::size_t requests_to(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : server_->http().requests()) {
      if (request.path == path) ++count;
    }
    return count;
  }

  kestrove::test::SeededRandom server_random_{0x5e12};
  kestrove::test::SeededRandom client_random_{0xc11e};
  std::atomic<std::uint64_t> now_{kStart};
  std::atomic<std::uint64_t> tick_{0};
  std::unique_ptr<testserver::BehavingServer> server_;
  Environment env_;
  Quiet quiet_;
  client::test::SoftAuthenticator authenticator_{client_random_};
  kestrove::test::TempDir home_{"login"};
  core::Id16 user_;
  std::optional<core::AccountSecret> account_;
  Bytes kdf_params_;
  std::vector<std::uint8_t> totp_secret_;
  std::map<std::string, std::vector<std::uint8_t>> totp_by_email_;
};

}  // namespace kestrove::client::account::login::test
