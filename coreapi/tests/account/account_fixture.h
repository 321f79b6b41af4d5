// The fixture of the account-object tests: a behaving loopback server and the objects' clock on one time the
// test moves, profile homes, seeded random sources, and an account put on the server through its enrolment
// routes (cheap password parameters, a real recovery code, TOTP or the software passkey as second factor).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/enroll.h"
#include "kestrove/client/profile.h"
#include "kestrove/core/account.h"
#include "kestrove/core/clock.h"
#include "kestrove/core/password.h"
#include "kestrove/core/recovery.h"
#include "kestrove/core/writer.h"
#include "kestrove/coreapi/account/session.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove/testserver/behaving_server.h"
#include "kestrove/testserver/totp.h"

#include "soft_authenticator.h"
#include "test_chains.h"

namespace kestrove::coreapi::account::test {

inline constexpr std::uint64_t kStart = 1'800'000'000;
inline constexpr std::string_view kEmail = "ans@example.test";
inline constexpr std::string_view kPassword = "paardenbloem-42";

inline core::SecretBuffer secret(std::string_view text) { return core::SecretBuffer::from_text(text); }

// Two finishes of one call at once: the first (run by `first`) is held at the server on its request to `path`
// until the second (run by `second`) has been called and has had time to return. Whether the second returned while
// the first was still held: a second finish that does not wait for the first does.
template <class First, class Second>
bool second_returned_while_first_held(testserver::BehavingServer& server, std::string_view path, First first,
                                      Second second) {
  std::mutex mutex;
  std::condition_variable changed;
  bool first_held = false;
  bool second_called = false;
  bool second_done = false;
  bool second_done_while_first_held = false;
  server.on_request([&](const testserver::RecordedRequest& request) {
    if (request.path != path) return;
    std::unique_lock lock(mutex);
    first_held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return second_called; });
    second_done_while_first_held = changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return second_done; });
  });
  std::thread first_finish(first);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return first_held; });
  }
  std::thread second_finish([&] {
    {
      std::scoped_lock lock(mutex);
      second_called = true;
    }
    changed.notify_all();
    second();
    {
      std::scoped_lock lock(mutex);
      second_done = true;
    }
    changed.notify_all();
  });
  first_finish.join();
  second_finish.join();
  server.on_request({});
  return second_done_while_first_held;
}

// The test's time, in whole seconds for the server and milliseconds for the core, where a tick of a few
// milliseconds keeps two readings apart.
class TestClock final : public core::Clock {
 public:
  explicit TestClock(const std::atomic<std::uint64_t>& seconds) : seconds_(seconds) {}
  std::int64_t now_ms() const override { return static_cast<std::int64_t>(seconds_.load() * 1000 + ++tick_ % 10); }
  std::int32_t tz_offset_minutes() const override { return 0; }

 private:
  const std::atomic<std::uint64_t>& seconds_;
  mutable std::atomic<std::uint64_t> tick_{0};
};

// Parameters at the lower bounds: a derivation takes milliseconds.
inline core::KdfParams cheap_params(std::uint8_t salt) {
  core::KdfParams params;
  params.memory = core::KdfParams::kMinMemoryKib;
  params.iterations = core::KdfParams::kMinIterations;
  params.salt.fill(salt);
  return params;
}

class AccountObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::BehavingOptions options;
    options.now = [this] { return now_.load(); };
    options.admin_routes = true;  // a test of the programs flips the server's switches over HTTP (a freeze)
    server_ = testserver::BehavingServer::start(server_random_, options);
    ASSERT_NE(server_, nullptr);
  }

  client::api::Api anonymous() { return client::api::Api::create(server_->base_url()).value(); }

  // The server's record of `password` under cheap parameters: parameters, proof key, secret wrapped under its key.
  struct PasswordMaterial {
    core::Bytes kdf_params;
    core::SecretKey32 auth;
    core::Bytes wrapped;
  };
  PasswordMaterial material_for(std::string_view password, std::uint8_t salt) {
    const auto params = cheap_params(salt);
    auto keys = core::password::derive_password_keys(password, params).value();
    return PasswordMaterial{
        params.encode(), std::move(keys.auth),
        core::account::wrap(*account_, core::account::WrapLabel::AccountSecret, user_, keys.kek, random_)};
  }

  // Puts an account for `email` with kPassword on the server, its first device being some other device. The
  // recovery code is recovery_; its wrapped secret opens with `wrapping_code` when given (a server that hands out
  // a secret the code cannot open), else with recovery_.
  void enrol(bool passkey = false, std::string_view email = kEmail, const core::RecoveryCode* wrapping_code = nullptr) {
    const auto invitation = server_->invite(std::string(email));
    auto api = anonymous();
    user_ = client::api::invitation_lookup(api, invitation.token).value().user_id;
    account_.emplace(core::AccountSecret::generate(random_));
    recovery_.emplace(core::RecoveryCode::generate(random_));
    const core::Bytes public_keys = account_->public_keys(user_).encode();
    auto material = material_for(kPassword, 0x11);
    const core::Bytes wrapped_recovery = core::account::wrap_account_secret_for_recovery(
        *account_, user_, wrapping_code != nullptr ? *wrapping_code : *recovery_, random_);
    const auto recovery_auth = recovery_->recovery_auth();
    const client::api::AcceptMaterial accept{.kdf_params = material.kdf_params,
                                             .auth_key = material.auth.view(),
                                             .account_public_keys = public_keys,
                                             .wrapped_account_secret = material.wrapped,
                                             .wrapped_recovery_secret = wrapped_recovery,
                                             .recovery_auth = recovery_auth.view()};
    auto enrollment = client::api::invitation_accept(api, invitation.token, accept).value();
    const auto writer_secret = core::WriterSecret::generate(random_);
    const auto cert = core::WriterCert::issue(*account_, user_, core::Id16::random(random_), core::WriterKind::Device,
                                              core::WriterScope::Full, std::nullopt, writer_secret.public_key(), 1000)
                          .value();
    const client::api::NewDevice device{"telefoon", cert.encode()};
    if (passkey) {
      auto start = client::api::enroll_webauthn_start(api, enrollment.text()).value();
      const std::string answer = authenticator_.attest(client::test::SoftAuthenticator::challenge_of(start.options.dump()));
      ASSERT_TRUE(client::api::enroll_finish(api, enrollment.text(), start.registration_token.text(),
                                             client::api::SecondFactorProof::Webauthn{nlohmann::json::parse(answer)},
                                             "sleutel", device)
                      .has_value());
      return;
    }
    auto start = client::api::enroll_totp_start(api, enrollment.text()).value();
    totp_secret_ = testserver::totp::secret_from_uri(start.otpauth_uri.text()).value();
    ASSERT_TRUE(client::api::enroll_finish(api, enrollment.text(), start.registration_token.text(),
                                           client::api::SecondFactorProof::Totp{code()}, "app", device)
                    .has_value());
  }

  // The current one-time code of the enrolled account's TOTP factor (a new step each call: no code is used twice).
  std::string code() {
    now_ += 30;
    return testserver::totp::code_at(totp_secret_, now_.load());
  }
  std::string code_for(const std::vector<std::uint8_t>& totp_secret) {
    now_ += 30;
    return testserver::totp::code_at(totp_secret, now_.load());
  }

  // The password was changed on another device to `password` (salt picks the new parameters).
  void change_password_elsewhere(std::string_view password, std::uint8_t salt) {
    auto material = material_for(password, salt);
    ASSERT_TRUE(server_->change_password(kEmail, material.kdf_params, material.auth.view(), material.wrapped));
  }

  std::size_t requests_to(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : server_->http().requests()) {
      if (request.path == path) ++count;
    }
    return count;
  }
  std::size_t request_count() const { return server_->http().requests().size(); }

  std::optional<client::Profile> profile_in(const std::filesystem::path& home) const {
    return client::Profile::load(home).value();
  }

  Environment env() { return Environment{.random = &random_, .clock = &clock_}; }

  kestrove::test::SeededRandom server_random_{0x5e12};
  kestrove::test::SeededRandom random_{0xc11e};
  std::atomic<std::uint64_t> now_{kStart};
  TestClock clock_{now_};
  std::unique_ptr<testserver::BehavingServer> server_;
  client::test::SoftAuthenticator authenticator_{random_};
  kestrove::test::TempDir home_{"account"};
  kestrove::test::TempDir other_home_{"account-other"};
  core::Id16 user_;
  std::optional<core::AccountSecret> account_;
  std::optional<core::RecoveryCode> recovery_;
  std::vector<std::uint8_t> totp_secret_;
};

}  // namespace kestrove::coreapi::account::test
