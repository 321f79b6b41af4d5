// Fakes of the core's account objects for the flow tests: each hands out scripted results in order and
// records what it was called with (secrets copied into plain strings: these are tests) and on which thread.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/appshared/flows/backend.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"

namespace kestrove::appshared::flows::fakes {

template <class T>
T next_of(std::deque<T>& script) {
  if (script.empty()) {
    ADD_FAILURE() << "a call the test did not script";
    return std::unexpected(FlowError::of(AccountFlowError::Kind::NotReady));
  }
  auto next = std::move(script.front());
  script.pop_front();
  return next;
}

inline Session session(std::string writer_id, std::string kek, std::optional<std::string> check = std::nullopt) {
  Session made;
  made.user_id = "u-1";
  made.writer_id = std::move(writer_id);
  made.email = "an@voorbeeld.nl";
  made.kek = kern::records::Secret::from_text(kek);
  if (check) made.recovery_check = kern::records::Bytes(check->begin(), check->end());
  return made;
}

struct FinishCall {
  std::string answer;  // the code or the assertion
  std::optional<std::string> old_password;
};

class FakeLogin : public LoginHandle {
 public:
  std::vector<Factor> factors_given{Factor::Totp};
  std::optional<std::string> request;
  bool needs_old = false;
  std::deque<FlowResult<Session>> finishes;
  std::vector<FinishCall> calls;
  std::vector<std::thread::id> threads;

  std::vector<Factor> factors() const override { return factors_given; }
  FlowResult<Session> finish_totp(std::string_view code, std::optional<std::string_view> old_password) override {
    return record(code, old_password);
  }
  FlowResult<Session> finish_webauthn(std::string_view assertion, std::optional<std::string_view> old_password) override {
    return record(assertion, old_password);
  }
  bool needs_old_password() const override { return needs_old; }
  std::optional<std::string> webauthn_request() const override { return request; }

 private:
  FlowResult<Session> record(std::string_view answer, std::optional<std::string_view> old_password) {
    threads.push_back(std::this_thread::get_id());
    calls.push_back({std::string(answer), old_password ? std::optional<std::string>(*old_password) : std::nullopt});
    return next_of(finishes);
  }
};

struct BeginLoginCall {
  std::string home;
  std::string email;
  std::string password;
  std::string device;
  bool home_had_profile = false;
};

class FakeBackend : public AccountBackend {
 public:
  std::deque<FlowResult<std::shared_ptr<LoginHandle>>> logins;
  std::vector<BeginLoginCall> login_calls;
  std::vector<std::thread::id> threads;

  FlowResult<Invitation> lookup_invitation(std::string_view) override { return refused(); }
  FlowResult<std::shared_ptr<EnrollmentHandle>> accept(std::string_view, std::string_view) override { return refused(); }
  FlowResult<std::shared_ptr<LoginHandle>> begin_login(std::string_view home, std::string_view email,
                                                       std::string_view password, std::string_view device) override {
    threads.push_back(std::this_thread::get_id());
    login_calls.push_back({std::string(home), std::string(email), std::string(password), std::string(device),
                           std::filesystem::exists(std::filesystem::path(home) / "profiel.json")});
    return next_of(logins);
  }
  FlowResult<std::shared_ptr<PasswordChangeHandle>> begin_password_change(std::string_view, std::string_view,
                                                                          std::string_view) override {
    return refused();
  }
  FlowResult<std::shared_ptr<RecoveryHandle>> begin_recovery(std::string_view, std::string_view) override {
    return refused();
  }
  FlowResult<std::shared_ptr<RecoveryCodeResetHandle>> begin_recovery_code_reset(std::string_view,
                                                                                std::span<const std::uint8_t>) override {
    return refused();
  }

 private:
  static std::unexpected<FlowError> refused() {
    ADD_FAILURE() << "a backend call the test did not script";
    return std::unexpected(FlowError::of(AccountFlowError::Kind::NotReady));
  }
};

// Runs the loop until `task` is done and hands back its result.
template <class T>
T run(platform::loop::FakeLoop& loop, platform::loop::Task<T> task) {
  EXPECT_TRUE(loop.run_until([&] { return task.done(); }));
  return std::move(task.result());
}

}  // namespace kestrove::appshared::flows::fakes
