// RecoveryReminderController: the reminder, a week after sign-up, to type the recovery code from the paper once.
// It holds what the reminder page shows (due, stage, the typed code, the message, busy) and runs the test of a
// typed code on this device: the Verifier (the program's one reads the key-encryption key and the check value
// from the keychain and asks the core off the main thread) answers right, wrong or none (it could not test).
// The persistent state is the ReminderStore's (appshared/reminders). Nothing is logged and nothing leaves the
// page.
//
// Main thread only; the verifier's answer arrives on the main loop. A test still running when the page is hidden
// is not cancelled: a right code is still stored as done. The controller outlives its tasks (it lives as long as
// the program), like the account controller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/appshared/reminders/recovery_reminder.h"
#include "kestrove/platform/loop/task.h"

namespace kestrove::app::pages {

using platform::loop::Task;
using appshared::reminders::Date;

class ReminderVerifier {
 public:
  virtual ~ReminderVerifier() = default;
  // Whether a recovery check value is stored here; a failing read counts as none.
  virtual bool has_check() = 0;
  // The test of a trimmed, non-empty code: none when it could not be made.
  virtual Task<std::optional<bool>> verify(std::string code) = 0;
};

class RecoveryReminderController {
 public:
  enum class Stage : std::uint8_t { Ask, Right, Lost };

  RecoveryReminderController(appshared::reminders::ReminderStore store, std::shared_ptr<ReminderVerifier> verifier);
  RecoveryReminderController(const RecoveryReminderController&) = delete;
  RecoveryReminderController& operator=(const RecoveryReminderController&) = delete;
  ~RecoveryReminderController();

  bool due() const { return due_; }
  Stage stage() const { return stage_; }
  const std::string& input() const { return input_; }
  const std::optional<std::string>& message() const { return message_; }
  bool busy() const { return busy_; }

  std::uint64_t observe(std::function<void()> observer);
  void stop_observing(std::uint64_t token);

  // The field, two-way bound.
  void set_input(std::string text);
  // After every opening of the core: starts the week on a device that has a check value but no date yet, then
  // decides `due` (and asks again from the start when it is).
  void refresh(Date now);
  // "Controleren" and Return in the field: nothing with a blank field or while a test runs.
  void verify();
  // "Nu niet": a day later.
  void later(Date now);
  // "Klaar", "Begrepen", and the coordinator after a sign-out: hidden, back to asking; the stored state stays.
  void close();
  // "Ik ben hem kwijt": stored as done at once; the page stays with the lost text.
  void lost();
  // The coordinator after a sign-up: the week starts now; hidden.
  void signed_up(Date now);

  // The page's texts.
  static constexpr std::string_view kCannotTest =
      "Kestrove kan de code nu niet controleren. Probeer het straks nog eens.";

 private:
  Task<void> run_test(std::string code);
  void notify();

  appshared::reminders::ReminderStore store_;
  std::shared_ptr<ReminderVerifier> verifier_;
  bool due_ = false;
  Stage stage_ = Stage::Ask;
  std::string input_;
  std::optional<std::string> message_;
  bool busy_ = false;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> observers_;
  std::uint64_t next_token_ = 1;
};

// Whether "Controleren" is enabled: not busy and the field not empty as typed (blanks count).
bool reminder_check_enabled(const RecoveryReminderController& reminder);

}  // namespace kestrove::app::pages
