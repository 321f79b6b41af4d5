/*
 * Turns the controller's published state and the user's unsent input into plain plans: texts, rows
 * and switches for a view to show. The functions keep no state of their own and take the
 * controller as const, so a plan holds only for the moment it was built. window_plan chooses the
 * content; people_plan and link_card_plan fill a folder's cards, with job_row_plan and
 * confirm_key_plan for a pending recipient. link_form_plan decides whether a link may be made, and
 * link_request turns the same input into the password and days to make it with.
 */
#include "sharing/share_plans.h"

#include <algorithm>

#include "kestrove/appshared/sharing/submit.h"
#include "model/texts.h"
#include "settings/device_text.h"

namespace kestrove::app::sharing {
namespace {

using appshared::sharing::FingerprintTrust;
using appshared::sharing::LinkRules;
using appshared::sharing::ShareIssueTexts;
using appshared::sharing::ShareRecipientState;
using appshared::sharing::ShareTexts;
using appshared::sharing::ShareWindowTexts;

bool split_ready(const ShareJob& job) {
  return std::holds_alternative<appshared::sharing::ShareSplitPhase::Ready>(job.split.value);
}

}  // namespace

// ---- the window

WindowPlan window_plan(const ShareController& share) {
  WindowPlan plan;
  const auto& screen = share.screen().value;
  plan.file_symbol = std::holds_alternative<Screen::FileLink>(screen);
  plan.title = share.name().empty() ? std::string(WindowTexts::kTitle) : share.name();
  plan.subtitle = std::string(plan.file_symbol ? WindowTexts::kMakeLink : WindowTexts::kWithOthers);
  // The confirmation wins when a message is set as well; the plan has room for one outcome.
  if (share.jobs().confirmation()) {
    plan.outcome = WindowPlan::Outcome::Confirmation;
    plan.outcome_text = *share.jobs().confirmation();
  } else if (share.message()) {
    plan.outcome = WindowPlan::Outcome::Message;
    plan.outcome_text = *share.message();
  }
  if (std::holds_alternative<Screen::Folder>(screen)) {
    plan.content = WindowPlan::Content::Folder;
    plan.fair_note = true;
  } else if (std::holds_alternative<Screen::FileLink>(screen)) {
    plan.content = WindowPlan::Content::FileLink;
    plan.fair_note = true;
  } else if (const auto* refused = std::get_if<Screen::NotPossible>(&screen)) {
    plan.content = WindowPlan::Content::NotPossible;
    plan.notice = refused->text;
  } else {
    plan.content = WindowPlan::Content::Loading;
  }
  return plan;
}

// ---- the people card

std::string PeopleTexts::rest(std::size_t count) {
  // Expects at least 1, which people_plan checks before it asks for the line.
  if (count == 1) return "En nog 1 ander.";
  return model::texts::kAndMore + std::to_string(count) + " anderen.";
}

// Only spaces and tabs count as blank, so "" and "  " give false; whether the text holds a valid
// address is not judged here.
bool addresses_typed(std::string_view addresses) {
  return std::ranges::any_of(addresses, [](char c) { return c != ' ' && c != '\t'; });
}

PeoplePlan people_plan(const ShareController& share, const FolderTarget& target, const PeopleInput& input) {
  PeoplePlan plan;
  const auto jobs = share.jobs().jobs_for_screen();
  plan.add_form = target.owner;
  plan.share_enabled = addresses_typed(input.addresses) && !share.jobs().confirmation();
  // The note on space shows until the first job exists; from then on the progress line below can
  // take its place.
  if (target.needs_split && jobs.empty()) plan.space_note = ShareWindowTexts::split_note(target.bytes);
  if (target.needs_split) {
    // One line serves the whole card: the first job that has something to tell gives it.
    for (const auto& job : jobs) {
      if (auto line = appshared::sharing::share_job_line(job, std::nullopt)) {
        plan.progress = std::move(line);
        break;
      }
    }
  }
  std::vector<PendingRow> pending;
  for (const auto& job : jobs) {
    for (const auto& recipient : job.recipients) {
      if (!std::holds_alternative<ShareRecipientState::Done>(recipient.state.value)) pending.push_back({job, recipient});
    }
  }
  const bool confirming = std::ranges::any_of(pending, [](const PendingRow& row) {
    return std::holds_alternative<ShareRecipientState::ConfirmKey>(row.recipient.state.value);
  });
  plan.show_codes = input.codes_open.value_or(false);
  // The question takes the place of the lists: returning here leaves members, pending rows, rest
  // line and empty line at their defaults, while the form and progress set above stay. The button
  // is off while an action runs.
  if (share.members().pending_revoke()) {
    plan.revoke_question = "Stoppen met delen met " + share.members().pending_revoke()->name + "?";
    plan.revoke_enabled = !share.working();
    return plan;
  }
  const auto& members = share.members().members();
  // The card has five rows, or two while a key waits for confirmation. Pending recipients go first
  // but leave at least one row for members. With 7 members and 3 pending, 3 pending and 2 members
  // show and the rest line counts 5; while confirming, the same lists show 1 and 1 and count 8.
  // The comparison keeps the unsigned subtraction from wrapping should these limits change.
  const std::size_t shown_pending = std::min(pending.size(), confirming ? std::size_t{1} : std::size_t{4});
  const std::size_t member_room = (confirming ? 2 : 5) > shown_pending ? (confirming ? 2 : 5) - shown_pending : 0;
  const std::size_t shown_members = std::min(members.size(), member_room);
  for (std::size_t i = 0; i < shown_members; ++i) {
    const auto& line = members[i];
    MemberRow row;
    row.line = line;
    if (line.owner) {
      row.role_text = PeopleTexts::kOwner;
    } else if (line.pseudo || line.role == kern::records::Role::View) {
      row.role_text = PeopleTexts::kView;
    } else {
      row.role_text = PeopleTexts::kEdit;
    }
    // Stopping needs a real member other than the owner, an account that owns the folder, and a
    // unit id, because the core unshares by unit.
    row.stop = !line.owner && !line.pseudo && target.owner && target.unit_id.has_value();
    if (plan.show_codes) {
      if (const auto* trusted = std::get_if<FingerprintTrust::Trusted>(&line.trust.value)) {
        row.code = "Controlecode " + trusted->fingerprint;
      }
      row.warning = line.warning;
      // An unverified fingerprint is passed on only along with a warning; a trusted one became the
      // code above.
      if (line.warning) {
        if (const auto* unverified = std::get_if<FingerprintTrust::Unverified>(&line.trust.value)) {
          row.warning_code = unverified->fingerprint;
        }
      }
    }
    plan.members.push_back(std::move(row));
  }
  plan.pending.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(shown_pending));
  // Neither difference can wrap, since both shown counts were capped by their list's size.
  const auto rest = (members.size() - shown_members) + (pending.size() - shown_pending);
  if (rest >= 1) plan.rest_line = PeopleTexts::rest(rest);
  if (members.empty() && pending.empty()) {
    // Without a unit of its own the folder has no members to speak of yet, hence a different text
    // from a unit that nobody else is in.
    plan.empty_line = std::string(!target.unit_id || target.needs_split ? PeopleTexts::kOnlyYou
                                                                        : PeopleTexts::kNobodyElse);
  }
  plan.extra_section = !members.empty() && !confirming;
  return plan;
}

// ---- job rows and the key confirmation

JobRowPlan job_row_plan(const ShareJob& job, const ShareRecipient& recipient) {
  JobRowPlan plan;
  plan.email = recipient.email;
  const auto& state = recipient.state.value;
  // These three states wait for the user, so the row warns; in the others the spinner shows that
  // work goes on.
  const bool needs_user = std::holds_alternative<ShareRecipientState::ConfirmKey>(state) ||
                          std::holds_alternative<ShareRecipientState::Failed>(state) ||
                          std::holds_alternative<ShareRecipientState::UnknownContact>(state);
  plan.spinner = !needs_user;
  plan.warning = needs_user;
  plan.status = std::string(ShareWindowTexts::status(recipient, split_ready(job)));
  plan.role = std::string(recipient.role == ShareJobRole::Edit ? PeopleTexts::kEdit : PeopleTexts::kView);
  // ConfirmKey gets no buttons, because its answer comes through the confirmation placed under the
  // row.
  plan.buttons = std::holds_alternative<ShareRecipientState::Failed>(state) ||
                 std::holds_alternative<ShareRecipientState::UnknownContact>(state);
  if (const auto* confirm = std::get_if<ShareRecipientState::ConfirmKey>(&state)) {
    plan.under = JobRowPlan::Under::ConfirmKey;
    plan.fingerprint = confirm->fingerprint;
  } else if (std::holds_alternative<ShareRecipientState::UnknownContact>(state)) {
    plan.under = JobRowPlan::Under::Text;
    plan.under_text = ShareIssueTexts::unknown_detail(job.name, recipient.email);
  } else if (const auto* failed = std::get_if<ShareRecipientState::Failed>(&state)) {
    plan.under = JobRowPlan::Under::Text;
    plan.under_text = ShareIssueTexts::failure(failed->failure);
  }
  return plan;
}

ConfirmKeyPlan confirm_key_plan(std::string_view name, std::string_view email, std::string_view fingerprint,
                                bool compact, bool acknowledged) {
  ConfirmKeyPlan plan;
  // The compact form leaves the title empty and keeps the rest.
  if (!compact) plan.title = ShareIssueTexts::confirm_title(email);
  plan.detail = ShareIssueTexts::confirm_detail(name);
  plan.fingerprint = std::string(fingerprint);
  plan.acknowledge = std::string(ShareTexts::kAcknowledgeChanged);
  // The button stays off until the user has ticked the acknowledgement.
  plan.confirm_enabled = acknowledged;
  return plan;
}

// ---- links

std::string LinkTexts::summary(std::size_t live_links) {
  // Meant for one or more links; link_card_plan words an empty list itself.
  if (live_links == 1) return "Er is 1 deellink actief.";
  return "Er zijn " + std::to_string(live_links) + " deellinks actief.";
}

LinkCardPlan link_card_plan(const ShareController& share, const FolderTarget& target) {
  LinkCardPlan plan;
  const auto& links = share.links().links();
  // The link count is used only once the folder is a unit of its own.
  plan.summary = links.empty() || !target.unit_id || target.needs_split ? std::string(LinkTexts::kNoLinks)
                                                                         : LinkTexts::summary(links.size());
  // The order matters: ownership is tested first, so someone else's folder never gets the form.
  // The form needs a settled unit, whose id it passes on. Otherwise a job on this screen tells
  // whether the split is being waited for or still has to be started.
  if (!target.owner) {
    plan.body = LinkCardPlan::Body::OwnerOnly;
    plan.body_text = LinkTexts::kOwnerOnly;
  } else if (target.unit_id && !target.needs_split) {
    plan.body = LinkCardPlan::Body::Form;
    plan.folder_id = *target.unit_id;
  } else if (!share.jobs().jobs_for_screen().empty()) {
    plan.body = LinkCardPlan::Body::WaitsForSplit;
    plan.body_text = ShareWindowTexts::kLinkWaitsForSplit;
  } else {
    plan.body = LinkCardPlan::Body::NeedsSplit;
    plan.body_text = ShareWindowTexts::kLinkNeedsSplit;
  }
  return plan;
}

// Milliseconds are rounded down to seconds, also before 1970: 1500 gives 1 and -1 gives -1, where
// plain division would give 0 and so land on the next day.
std::string expiry_text(const std::optional<std::int64_t>& expires_at_ms) {
  if (!expires_at_ms) return std::string(LinkTexts::kNoExpiry);
  // Whole seconds are enough for a date.
  const auto seconds = *expires_at_ms >= 0 ? *expires_at_ms / 1000 : -((-*expires_at_ms + 999) / 1000);
  return "Tot " + settings::device_text::dutch_date(seconds);
}

LinkFormPlan link_form_plan(const ShareController& share, const std::optional<std::string>& node_id, bool owner,
                            const LinkInput& input) {
  LinkFormPlan plan;
  // Someone who does not own the folder gets this one flag; the remaining fields keep their
  // defaults.
  if (!owner) {
    plan.owner_only = true;
    return plan;
  }
  plan.made_link = share.links().link_text().has_value();
  plan.copied = share.links().link_copied();
  plan.copy_title = std::string(plan.copied ? LinkTexts::kCopied : LinkTexts::kCopy);
  const auto& links = share.links().links();
  // At most three links get a row; the summary of link_card_plan still counts them all.
  for (std::size_t i = 0; i < links.size() && i < 3; ++i) {
    const auto& link = links[i];
    plan.rows.push_back(LinkRow{link.link_id,
                                std::string(link.has_password ? LinkTexts::kWithPassword : LinkTexts::kWithoutPassword),
                                expiry_text(link.expires_at_ms), !share.working()});
  }
  plan.password_field = input.with_password;
  plan.expiry_picker = input.with_expiry;
  for (const int days : LinkRules::kExpiryChoices) plan.expiry_options.push_back(std::to_string(days) + " dagen");
  plan.warning = std::string(LinkRules::warning(node_id.has_value()));
  // The password is tested only while its switch is on, so text left in a switched-off field does
  // not block the button. link_request drops such text too.
  plan.create_enabled = !share.working() && (!input.with_password || LinkRules::password_ok(input.password));
  return plan;
}

LinkRequest link_request(const LinkInput& input) {
  LinkRequest request;
  if (input.with_password) request.password = input.password;
  if (input.with_expiry) {
    // The choice is an index into kExpiryChoices. Clamping keeps the lookup inside the list: -1
    // becomes the first choice and a number past the end the last. Without an expiry, days stays
    // empty.
    const auto index = std::clamp(input.expiry_choice, 0, static_cast<int>(LinkRules::kExpiryChoices.size()) - 1);
    request.days = LinkRules::kExpiryChoices[static_cast<std::size_t>(index)];
  }
  return request;
}

}  // namespace kestrove::app::sharing
