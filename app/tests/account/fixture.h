// The account controller over fake flows, scripted ceremonies and a fake clipboard, on a fake loop.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "account/account_controller.h"
#include "fakes.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/log/log.h"
#include "kestrove/platform/loop/fake_loop.h"

namespace kestrove::app::account::test {

inline core::SecretBuffer secret(std::string_view text) { return core::SecretBuffer::from_text(text); }

inline std::vector<std::string> texts(const std::vector<core::SecretBuffer>& groups) {
  std::vector<std::string> out;
  for (const auto& group : groups) out.emplace_back(group.text());
  return out;
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    platform::log::set_sink([this](platform::log::Level, std::string_view category, std::string_view line) {
      if (category == "app") log_lines.emplace_back(line);
    });
    controller.on_signed_in = [this]() -> Task<void> {
      ++signed_in;
      co_return;
    };
    controller.on_signed_up = [this] { ++signed_up; };
  }
  ~ControllerTest() override { platform::log::set_sink(nullptr); }

  // Runs an operation to its end (the fakes answer at once unless a gate holds them), then the posted jobs.
  void run(Task<void> task) {
    loop.run_ready();
    EXPECT_TRUE(task.done()) << "the operation is still running";
  }
  void settle() { loop.run_ready(); }

  FakeSignUp& sign_up() { return *maker->sign_ups.back(); }
  FakeLogin& login_flow() { return *maker->logins.back(); }
  FakeRecovery& recovery() { return *maker->recoveries.back(); }
  const AccountState& state() const { return controller.state(); }

  // A sign-up through the password, at the second-factor step with a set-up link.
  void to_second_factor() {
    controller.show_sign_up();
    run(controller.sign_up().submit_invitation("https://kestrove.nl/uitnodiging#abc", secret("lang-genoeg-1"),
                                     secret("lang-genoeg-1")));
    ASSERT_EQ(state().sign_up_step, SignUpStep::SecondFactor);
  }
  // A login at its second factor.
  void to_login_second_factor() {
    controller.show_login("anna@example.nl");
    run(controller.login().login("anna@example.nl", secret("wachtwoord-1")));
    ASSERT_EQ(state().login_step, LoginStep::SecondFactor);
  }
  // A recovery at its enrolment step.
  void to_enroll() {
    controller.recovery().show_recovery();
    ASSERT_EQ(state().mode, Mode::Recovery);
    run(controller.recovery().begin_recovery(secret("herstel-code")));
    run(controller.recovery().confirm_recovery(secret("123456")));
    run(controller.recovery().set_recovery_password(secret("nieuw-wachtwoord"), secret("nieuw-wachtwoord")));
    ASSERT_EQ(state().recovery_step, RecoveryStep::Enroll);
  }

  platform::clock::FakeClock clock;
  platform::loop::FakeLoop loop{clock};
  FakeClipboard clipboard;
  FakePrinter printer;
  std::shared_ptr<FakeMaker> maker = std::make_shared<FakeMaker>();
  std::shared_ptr<FakeCeremonies> ceremonies = std::make_shared<FakeCeremonies>();
  std::shared_ptr<RecoveryCodeOutput> output = std::make_shared<RecoveryCodeOutput>(loop, clipboard, printer);
  AccountController controller{AccountController::Setup{loop, maker, ceremonies, output}};
  int signed_in = 0;
  int signed_up = 0;
  std::vector<std::string> log_lines;
};

}  // namespace kestrove::app::account::test
