// What each view of the share window shows, as plain values worked out from the controller and the view's own few
// fields (typed text, a chosen option, an open section): the window with its header, outcome line and content, the
// people card, the folder's link card and the link form, a share job's row and the key-confirmation block. The Qt
// renderers (ui/share_*) draw these and turn each button into one call of the controller. Pure; main thread (they
// read the controller).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/appshared/notices/invites.h"
#include "kestrove/appshared/sharing/lines.h"
#include "kestrove/appshared/sharing/records.h"
#include "model/texts.h"
#include "sharing/share_controller.h"

namespace kestrove::app::sharing {

using appshared::sharing::ShareRecipient;

// ---- the window

struct WindowPlan {
  enum class Content : std::uint8_t { Folder, FileLink, NotPossible, Loading };
  enum class Outcome : std::uint8_t { None, Confirmation, Message };
  bool file_symbol = false;  // "doc.fill" instead of "folder.fill"
  std::string title;
  std::string subtitle;
  Outcome outcome = Outcome::None;
  std::string outcome_text;
  Content content = Content::Loading;
  std::string notice;  // the not-possible text
  bool fair_note = false;  // the note under the cards
};

struct WindowTexts {
  static constexpr std::string_view kTitle = model::texts::kShare;
  static constexpr std::string_view kWithOthers = "Delen met anderen";
  static constexpr std::string_view kMakeLink = "Een deellink maken";
  static constexpr std::string_view kClose = model::texts::kClose;
  static constexpr std::string_view kLoading = "Even kijken wat er te delen valt.";
  static constexpr std::string_view kPeopleWithAccess = "Mensen met toegang";
  static constexpr std::string_view kShareLink = "Deellink";
  static constexpr std::string_view kForPeopleWithout = "Voor mensen zonder Kestrove-account.";
};

WindowPlan window_plan(const ShareController& share);

// ---- the people card

struct PeopleInput {
  std::string addresses;
  int role = 0;  // 0 "Bewerken", 1 "Kijken"
  std::optional<bool> codes_open;
};

struct MemberRow {
  MemberLine line;
  std::string role_text;
  bool stop = false;                      // a "Stop" button
  std::optional<std::string> code;        // "Controlecode …", while codes show and the member is trusted
  std::optional<std::string> warning;     // under the row, while codes show
  std::optional<std::string> warning_code;  // the unverified member's code beside the warning
};

struct PendingRow {
  ShareJob job;
  ShareRecipient recipient;
};

struct PeoplePlan {
  bool add_form = false;  // the owner's form; otherwise the explanation
  bool share_enabled = false;
  std::optional<std::string> space_note;
  std::optional<appshared::sharing::ShareJobLine> progress;
  // While a stop is asked: the confirmation instead of the list.
  std::optional<std::string> revoke_question;
  bool revoke_enabled = false;
  std::vector<MemberRow> members;
  std::vector<PendingRow> pending;
  std::optional<std::string> rest_line;
  std::optional<std::string> empty_line;
  bool extra_section = false;
  bool show_codes = false;
};

struct PeopleTexts {
  static constexpr std::string_view kAddTitle = "Mensen toevoegen";
  static constexpr std::string_view kAddressesLabel = "E-mailadressen";
  static constexpr std::string_view kAddressesPlaceholder = "naam@voorbeeld.nl, ander@voorbeeld.nl";
  static constexpr std::string_view kEdit = "Bewerken";
  static constexpr std::string_view kView = "Kijken";
  static constexpr std::string_view kOwner = "Eigenaar";
  static constexpr std::string_view kShare = model::texts::kShare;
  static constexpr std::string_view kNotOwner =
      "Deze map is van iemand anders. Alleen de eigenaar kan mensen toevoegen of weghalen.";
  static constexpr std::string_view kOnlyYou = "Alleen jij. Vul hierboven een adres in om de map te delen.";
  static constexpr std::string_view kNobodyElse = "Nog niemand anders.";
  // The same toggle as an invite's: it shows the codes to compare.
  static constexpr std::string_view kExtra = appshared::notices::InviteTexts::kExtra;
  static constexpr std::string_view kStop = "Stop";
  static constexpr std::string_view kStopTip = "Stop met delen met deze persoon";
  static constexpr std::string_view kStopYes = "Ja, stop met delen";
  static constexpr std::string_view kStopNo = model::texts::kNotAfterAll;
  static std::string rest(std::size_t count);
};

// Line breaks count as text here, as in the share button's rule.
bool addresses_typed(std::string_view addresses);
PeoplePlan people_plan(const ShareController& share, const FolderTarget& target, const PeopleInput& input);

// ---- job rows and the key confirmation

struct JobRowPlan {
  enum class Under : std::uint8_t { Nothing, ConfirmKey, Text };
  std::string email;
  bool spinner = false;
  std::string status;
  bool warning = false;  // the status in the warning colour
  std::string role;
  bool buttons = false;  // "Opnieuw" and "Laat maar"
  Under under = Under::Nothing;
  std::string under_text;
  std::string fingerprint;  // for the confirmation block
};

struct JobRowTexts {
  static constexpr std::string_view kRetry = model::texts::kAgain;
  static constexpr std::string_view kDismiss = model::texts::kNeverMind;
};

JobRowPlan job_row_plan(const ShareJob& job, const ShareRecipient& recipient);

struct ConfirmKeyPlan {
  std::optional<std::string> title;  // only when not compact
  std::string detail;
  std::string fingerprint;
  std::string acknowledge;
  bool confirm_enabled = false;
};

ConfirmKeyPlan confirm_key_plan(std::string_view name, std::string_view email, std::string_view fingerprint,
                                bool compact, bool acknowledged);

// ---- links

struct LinkCardPlan {
  enum class Body : std::uint8_t { OwnerOnly, Form, WaitsForSplit, NeedsSplit };
  std::string summary;
  Body body = Body::OwnerOnly;
  std::string body_text;  // for OwnerOnly, WaitsForSplit and NeedsSplit
  std::string folder_id;  // for Form
};

struct LinkTexts {
  static constexpr std::string_view kCardTitle = "Liever een deellink?";
  static constexpr std::string_view kNoLinks = "Voor iemand zonder Kestrove-account.";
  static constexpr std::string_view kOwnerOnly = "Alleen de eigenaar kan een deellink maken.";
  static constexpr std::string_view kPrepare = "Klaarzetten voor een deellink";
  static constexpr std::string_view kCopy = "Kopieer";
  static constexpr std::string_view kCopied = "Gekopieerd";
  static constexpr std::string_view kWithPassword = "Link met wachtwoord";
  static constexpr std::string_view kWithoutPassword = "Link zonder wachtwoord";
  static constexpr std::string_view kRevoke = "Intrekken";
  static constexpr std::string_view kPassword = model::texts::kPassword;
  static constexpr std::string_view kPasswordLabel = "Wachtwoord voor de link";
  static constexpr std::string_view kPasswordPlaceholder = "Minstens 8 tekens";
  static constexpr std::string_view kExpiry = "Vervaldatum";
  static constexpr std::string_view kNoExpiry = "Zonder vervaldatum";
  static constexpr std::string_view kCreate = "Link maken";
  static std::string summary(std::size_t live_links);
};

LinkCardPlan link_card_plan(const ShareController& share, const FolderTarget& target);

struct LinkInput {
  bool with_password = true;
  std::string password;
  bool with_expiry = true;
  int expiry_choice = 1;  // an index into LinkRules::kExpiryChoices
};

struct LinkRow {
  std::string link_id;
  std::string title;
  std::string expiry;
  bool revoke_enabled = false;
};

struct LinkFormPlan {
  bool owner_only = false;  // only the owner's sentence
  bool made_link = false;   // the row of the link made last
  std::string copy_title;
  bool copied = false;
  std::vector<LinkRow> rows;  // at most three
  bool password_field = false;
  bool expiry_picker = false;
  std::vector<std::string> expiry_options;
  std::string warning;
  bool create_enabled = false;
};

// Expiry dates in the system's time zone.
LinkFormPlan link_form_plan(const ShareController& share, const std::optional<std::string>& node_id, bool owner,
                            const LinkInput& input);

// What "Link maken" asks the controller for.
struct LinkRequest {
  std::optional<std::string> password;
  std::optional<int> days;
  friend bool operator==(const LinkRequest&, const LinkRequest&) = default;
};
LinkRequest link_request(const LinkInput& input);

// "Zonder vervaldatum", or "Tot " and the date in Dutch ("Tot 12 maart 2026") in the system's time zone.
std::string expiry_text(const std::optional<std::int64_t>& expires_at_ms);

// The caption note under the cards.
inline constexpr std::string_view kFairNote = appshared::sharing::ShareTexts::kRevoke;

}  // namespace kestrove::app::sharing
