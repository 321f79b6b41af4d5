// What a button of the panel, the attention overview or one of its cards does, as a value: the plans carry one per
// button (so the tests read which action a button starts, with which arguments), and the views hand it to
// perform() when the button is clicked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "model/app_model.h"
#include "model/status_records.h"

namespace kestrove::app::model {

namespace action {
// Opened by the panel's host; they work without the coordinator.
struct OpenMain {
  friend bool operator==(const OpenMain&, const OpenMain&) = default;
};
struct OpenSettings {
  friend bool operator==(const OpenSettings&, const OpenSettings&) = default;
};
#define KESTROVE_PLAIN_ACTION(Name)                             \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  }
KESTROVE_PLAIN_ACTION(OpenKestroveFolder);
KESTROVE_PLAIN_ACTION(OpenWebAccess);
KESTROVE_PLAIN_ACTION(OpenWebsite);
KESTROVE_PLAIN_ACTION(RevealOtherCopies);
KESTROVE_PLAIN_ACTION(Quit);
KESTROVE_PLAIN_ACTION(SwitchOnFileManagerLink);
#undef KESTROVE_PLAIN_ACTION
// An action of the sync controller on one folder, by its id (the mount item's id for RestoreShare).
struct OnFolder {
  enum class Verb : std::uint8_t {
    Postpone,
    Release,
    RetryMount,
    RestoreShare,
    Reload,
    ShowChangedKey,
    ForgetChangedKey,
    Repair
  };
  Verb verb;
  std::string id;
  friend bool operator==(const OnFolder&, const OnFolder&) = default;
};
struct AcceptInvite {
  PendingInvite invite;
  friend bool operator==(const AcceptInvite&, const AcceptInvite&) = default;
};
struct DismissNotice {
  ExtensionNotice notice;
  friend bool operator==(const DismissNotice&, const DismissNotice&) = default;
};
struct TrustChangedKey {
  std::string folder_id;
  std::string fingerprint;
  friend bool operator==(const TrustChangedKey&, const TrustChangedKey&) = default;
};
struct RestoreFromTrash {
  TrashedEntry entry;
  friend bool operator==(const RestoreFromTrash&, const RestoreFromTrash&) = default;
};
struct Reveal {
  std::string item_id;
  friend bool operator==(const Reveal&, const Reveal&) = default;
};
struct StopSending {
  StopChoice choice;
  friend bool operator==(const StopSending&, const StopSending&) = default;
};
// "Wie zit erin": the share window for the folder, then the main window forward.
struct OpenShareAndMain {
  std::string folder_id;
  std::string name;
  friend bool operator==(const OpenShareAndMain&, const OpenShareAndMain&) = default;
};
struct RetrySplit {
  SplitWatch watch;
  friend bool operator==(const RetrySplit&, const RetrySplit&) = default;
};
// Forgets the split watch, then asks for a round.
struct DismissSplit {
  std::string unit_id;
  friend bool operator==(const DismissSplit&, const DismissSplit&) = default;
};
// Forgets the split watch, then opens the share window for the new unit.
struct ShareNow {
  SplitWatch watch;
  friend bool operator==(const ShareNow&, const ShareNow&) = default;
};
struct ConfirmShareKey {
  std::string job_id;
  std::string email;
  std::string fingerprint;
  friend bool operator==(const ConfirmShareKey&, const ConfirmShareKey&) = default;
};
struct RetryShareJob {
  std::string job_id;
  std::optional<std::string> email;
  friend bool operator==(const RetryShareJob&, const RetryShareJob&) = default;
};
struct DismissShareJob {
  std::string job_id;
  std::optional<std::string> email;
  friend bool operator==(const DismissShareJob&, const DismissShareJob&) = default;
};
// "Deellink maken" for the issue's item.
struct MakeShareLink {
  ShareJobIssue issue;
  friend bool operator==(const MakeShareLink&, const MakeShareLink&) = default;
};
}  // namespace action

using Action =
    std::variant<action::OpenMain, action::OpenSettings, action::OpenKestroveFolder, action::OpenWebAccess,
                 action::OpenWebsite, action::RevealOtherCopies, action::Quit, action::SwitchOnFileManagerLink,
                 action::OnFolder, action::AcceptInvite, action::DismissNotice, action::TrustChangedKey,
                 action::RestoreFromTrash, action::Reveal, action::StopSending, action::OpenShareAndMain,
                 action::RetrySplit, action::DismissSplit, action::ShareNow, action::ConfirmShareKey,
                 action::RetryShareJob, action::DismissShareJob, action::MakeShareLink>;

// The two windows the panel's host opens.
struct HostWindows {
  std::function<void()> open_main;
  std::function<void()> open_settings;
};

// Carries out the action. Host windows open through `host` whatever the model holds; every other action goes to
// the model's actions (the coordinator) and does nothing once that is gone.
void perform(const AppModel& model, const Action& action, const HostWindows& host = {});

}  // namespace kestrove::app::model
