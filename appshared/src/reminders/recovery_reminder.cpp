/*
 * Decides when the recovery reminder is due and keeps its three settings: the sign-up time, the
 * done flag and the snooze time. Loading gathers them into one state, which is_due judges without
 * touching the file. Without a settings file, loading gives the default state and the changes do
 * nothing.
 */
#include "kestrove/appshared/reminders/recovery_reminder.h"

#include "kestrove/platform/log/log.h"

namespace kestrove::appshared::reminders {
namespace {

// A failed write is logged and not passed on, so callers go on as if it were saved.
void dropped(const platform::files::FileResult<void>& written, std::string_view key) {
  if (!written) platform::log::Log("herinnering").error("kon " + std::string(key) + " niet bewaren");
}

}  // namespace

bool is_due(const ReminderState& state, bool has_check, Date now) {
  if (!has_check || state.done || !state.signed_up_at) return false;
  // Both bounds count as due: a snooze ends at its exact moment, and a wait of exactly kDelay is
  // enough.
  if (state.snoozed_until && now < *state.snoozed_until) return false;
  return now - *state.signed_up_at >= kDelay;
}

ReminderStore ReminderStore::standard() {
  auto path = platform::settings::SettingsFile::standard_path();
  if (!path) return ReminderStore(std::nullopt);
  return ReminderStore(platform::settings::SettingsFile(std::move(*path)));
}

ReminderState ReminderStore::load() const {
  ReminderState state;
  if (!file_) return state;
  // A value that cannot be read leaves its default; without a sign-up time the reminder is never
  // due.
  if (auto at = file_->date(kSignedUpKey)) state.signed_up_at = *at;
  if (auto done = file_->boolean(kDoneKey)) state.done = *done;
  if (auto until = file_->date(kSnoozedKey)) state.snoozed_until = *until;
  return state;
}

// A new sign-up also clears done and the snooze, which would otherwise hold back the new reminder.
// The three writes are separate, so one can fail while the others stand.
void ReminderStore::signed_up(Date at) {
  if (!file_) return;
  dropped(file_->set(kSignedUpKey, at), kSignedUpKey);
  dropped(file_->set(kDoneKey, false), kDoneKey);
  dropped(file_->remove(kSnoozedKey), kSnoozedKey);
}

void ReminderStore::start_if_unknown(Date at) {
  if (!file_) return;
  const auto present = file_->date(kSignedUpKey);
  // Only a key that is truly absent is filled in; another type, or a file that cannot be read, is left.
  if (present || present.error() != platform::settings::Miss::Absent) return;
  dropped(file_->set(kSignedUpKey, at), kSignedUpKey);
}

void ReminderStore::mark_done() {
  if (!file_) return;
  dropped(file_->set(kDoneKey, true), kDoneKey);
  dropped(file_->remove(kSnoozedKey), kSnoozedKey);
}

void ReminderStore::snooze(Date from) {
  if (!file_) return;
  dropped(file_->set(kSnoozedKey, from + kSnooze), kSnoozedKey);
}

}  // namespace kestrove::appshared::reminders
