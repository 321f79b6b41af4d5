// The reminder to type the recovery code from the paper copy once: due a week after sign-up (or after the
// reminder first saw a recovery check value), put off by a day at a time, ended for good when the user
// confirms the code or says the paper is lost. The typed code is checked on this device against the check
// value in the keychain; nothing goes to the server.
//
// The state lives in the app's own settings file under three keys: "herstelcodeAangemeldOp" (date),
// "herstelcodeGecontroleerd" (Boolean), "herstelcodeLaterNa" (date). The store never fails: a missing or
// wrongly typed value reads as none or false, a write that fails is dropped. Safe on every thread (each call
// reads or changes the file under its lock).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "kestrove/appshared/texts/reworded.h"
#include "kestrove/platform/settings/settings.h"

namespace kestrove::appshared::reminders {

using Date = platform::settings::Date;

struct ReminderState {
  std::optional<Date> signed_up_at;
  bool done = false;
  std::optional<Date> snoozed_until;
  friend bool operator==(const ReminderState&, const ReminderState&) = default;
};

inline constexpr std::chrono::seconds kDelay{604800};   // from signed_up_at to the first reminder
inline constexpr std::chrono::seconds kSnooze{86400};   // how long "later" lasts

// Due only with a check value to test against, not done, a sign-up date, no snooze still running (at the
// snooze's own moment it may come again), and at least kDelay since the sign-up.
bool is_due(const ReminderState& state, bool has_check, Date now);

class ReminderStore {
 public:
  static constexpr std::string_view kSignedUpKey = "herstelcodeAangemeldOp";
  static constexpr std::string_view kDoneKey = "herstelcodeGecontroleerd";
  static constexpr std::string_view kSnoozedKey = "herstelcodeLaterNa";

  // Without a file (none could be named) every read is empty and every write is dropped.
  explicit ReminderStore(std::optional<platform::settings::SettingsFile> file) : file_(std::move(file)) {}
  // Over the app's own settings file.
  static ReminderStore standard();

  ReminderState load() const;
  // Starts the count again for a new account: the date, not done, no snooze.
  void signed_up(Date at);
  // Writes the date only when the key holds nothing at all: a value of another type is kept.
  void start_if_unknown(Date at);
  void mark_done();
  void snooze(Date from);

 private:
  std::optional<platform::settings::SettingsFile> file_;
};

namespace text {
inline constexpr std::string_view kTitle = "Heb je je herstelcode nog?";
inline constexpr std::string_view kIntro =
    "Een week geleden kreeg je een herstelcode. Typ hem hier \u00e9\u00e9n keer over van je papier, dan weet je zeker "
    "dat hij werkt. Hij gaat niet naar Kestrove.";
inline constexpr std::string_view kWrong =
    "Dat is niet je herstelcode. Kijk nog eens goed op je papier; je kunt het zo vaak proberen als je wilt.";
inline constexpr std::string_view kRight =
    "Klopt. Bewaar het papier op een veilige plek; je hoort hier niet meer over.";
inline constexpr std::string_view kLost = texts::reworded::kRecoveryReminderLost;
}  // namespace text

}  // namespace kestrove::appshared::reminders
