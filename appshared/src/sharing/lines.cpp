/*
 * Builds the Dutch sentences that the share window, the notices and the job overview show, and
 * decides per job which of them apply. share_job_line() describes work still going on, while
 * share_job_issues() lists what the user has to know or do; a job can have both when its
 * recipients differ. The functions keep no state and work only from the job, plus the core's split
 * state for progress. Phases and states are tested one by one, so a new alternative falls through
 * to the last return of a function.
 */
#include "kestrove/appshared/sharing/lines.h"

#include "kestrove/appshared/sharing/members.h"
#include "kestrove/appshared/texts/white_space.h"
#include "texts/repeated.h"

namespace kestrove::appshared::sharing {
namespace {

using kern::records::CoreSplitState;
using S = ShareRecipientState;
using P = ShareSplitPhase;

constexpr std::string_view kOpen = "\u201C";
constexpr std::string_view kClose = "\u201D";
constexpr std::string_view kSplitsFirst = "Kestrove zet de map eerst klaar om te delen.";

std::string quoted_name(std::string_view name) {
  return std::string(kOpen) + texts::shown_folder_name(name) + std::string(kClose);
}

// Pending means that Kestrove itself still has something to do. Done needs nothing more, and
// ConfirmKey, UnknownContact and Failed are reported by share_job_issues().
bool is_pending(const ShareRecipient& recipient) {
  return std::holds_alternative<S::Waiting>(recipient.state.value) ||
         std::holds_alternative<S::Retrying>(recipient.state.value) ||
         std::holds_alternative<S::Confirmed>(recipient.state.value);
}

}  // namespace

std::string ShareNameTexts::map(std::string_view name) { return "Map " + quoted_name(name); }

std::string ShareNameTexts::in_sentence(std::string_view name) { return "de map " + quoted_name(name); }

// Names at most two addresses and counts the rest, so a title stays short. Three addresses give
// "a, b en nog 1 ander", five give "a, b en nog 3 anderen". An empty list gives an empty text, so
// callers that put words before it check for that first.
std::string ShareNameTexts::list(const std::vector<std::string>& addresses) {
  switch (addresses.size()) {
    case 0: return "";
    case 1: return addresses[0];
    case 2: return addresses[0] + " en " + addresses[1];
    default: break;
  }
  const auto others = addresses.size() - 2;
  return addresses[0] + ", " + addresses[1] + " en nog " + std::to_string(others) + " " +
         (others == 1 ? "ander" : "anderen");
}

// Without addresses the folder is only being prepared, and a title ending in "gedeeld met" would
// have nobody to name.
std::string ShareWindowTexts::sharing_title(std::string_view name, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return ShareNameTexts::map(name) + texts::kIsBeingPrepared;
  return ShareNameTexts::map(name) + " wordt gedeeld met " + ShareNameTexts::list(addresses);
}

std::string ShareWindowTexts::queued(std::string_view name, const std::vector<std::string>& addresses) {
  return sharing_title(name, addresses) + ". Je krijgt een melding als het klaar is.";
}

// Names every rejected piece, unlike list(), because the user has to find and correct each of
// them. Expects at least one piece; an empty list would give the plural sentence with nothing in
// it.
std::string ShareWindowTexts::not_an_address(const std::vector<std::string>& pieces) {
  if (pieces.size() == 1) return "Dit lijkt geen e-mailadres: " + pieces[0] + ". Kijk het even na.";
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += pieces[i];
  }
  return "Dit lijken geen e-mailadressen: " + joined + ". Kijk ze even na.";
}

std::string ShareWindowTexts::already_member(const std::vector<std::string>& addresses) {
  if (addresses.size() == 1) return addresses[0] + " heeft al toegang.";
  return ShareNameTexts::list(addresses) + " hebben al toegang.";
}

std::string ShareWindowTexts::split_note(std::uint64_t bytes) {
  return "Kestrove zet de map eerst klaar om te delen. Ze blijft op dezelfde plek staan, met dezelfde bestanden. "
         "Daarvoor is tijdelijk ongeveer " +
         file_size_text(bytes) + texts::kSpaceNeededTail;
}

// The line shown beside one recipient. split_done matters only for Waiting and Confirmed, which
// wait for the folder as long as it is not ready. Done is the state left over for the last return.
std::string_view ShareWindowTexts::status(const ShareRecipient& recipient, bool split_done) {
  const auto& state = recipient.state.value;
  if (std::holds_alternative<S::ConfirmKey>(state)) return "Controlecode veranderd, kijk even";
  if (std::holds_alternative<S::Waiting>(state) || std::holds_alternative<S::Confirmed>(state)) {
    return split_done ? "Wordt nu toegevoegd" : "Wordt toegevoegd als de map klaar is";
  }
  if (std::holds_alternative<S::Retrying>(state)) return "Wacht op verbinding";
  if (std::holds_alternative<S::UnknownContact>(state)) return "Heeft nog geen Kestrove";
  if (std::holds_alternative<S::Failed>(state)) return "Niet gedeeld";
  return "Toegevoegd";
}

std::string ShareNoticeTexts::shared_title(std::string_view name, const std::vector<std::string>& addresses) {
  return ShareNameTexts::map(name) + " is gedeeld met " + ShareNameTexts::list(addresses);
}

std::string_view ShareNoticeTexts::shared_body(const std::vector<std::string>& addresses) {
  return addresses.size() == 1 ? "Die krijgt een melding van Kestrove." : "Zij krijgen een melding van Kestrove.";
}

std::string ShareNoticeTexts::ready_title(std::string_view name) {
  return ShareNameTexts::map(name) + texts::kIsReadyToShare;
}

std::string ShareIssueTexts::unknown_title(std::string_view address) {
  return std::string(address) + " heeft nog geen Kestrove";
}

std::string ShareIssueTexts::unknown_detail(std::string_view name, std::string_view address) {
  // The sentence form begins with "de", all ASCII: its capital is "De".
  auto sentence = ShareNameTexts::in_sentence(name);
  // Replacing a single byte works only because the sentence starts with an ASCII letter; the
  // folder name further on may hold longer characters.
  sentence[0] = 'D';
  return sentence + " is niet met " + std::string(address) +
         " gedeeld. Vraag of diegene een Kestrove-account aanmaakt en kies dan Opnieuw proberen, of maak een "
         "deellink.";
}

std::string ShareNoticeTexts::confirm_notice_body(std::string_view name, std::string_view address) {
  return texts::kKeyOfPrefix + std::string(address) + " is veranderd. Kestrove deelt " +
         ShareNameTexts::in_sentence(name) + texts::kUntilYouConfirm;
}

std::string ShareIssueTexts::confirm_title(std::string_view address) {
  return "Let op: de controlecode van " + std::string(address) + " is veranderd";
}

std::string ShareIssueTexts::confirm_detail(std::string_view name) {
  return "Dat gebeurt alleen als deze persoon een nieuw Kestrove-account heeft. Twijfel je, vraag het dan even na. "
         "Kestrove deelt " +
         ShareNameTexts::in_sentence(name) + texts::kUntilYouConfirm;
}

std::string ShareIssueTexts::gone_title(std::string_view name) {
  return ShareNameTexts::map(name) + " bestaat niet meer";
}

// With an address the sentence is about one recipient, without one about the folder as a whole.
std::string ShareIssueTexts::failed_title(std::string_view name, const std::optional<std::string>& address) {
  if (address) return ShareNameTexts::map(name) + " is niet gedeeld met " + *address;
  return ShareNameTexts::map(name) + " is niet gedeeld";
}

// Other carries its own text, which is shown unchanged. It must stay the last alternative tested:
// std::get throws when the failure holds anything else.
std::string ShareIssueTexts::failure(const ShareJobFailure& failure) {
  using F = ShareJobFailure;
  if (std::holds_alternative<F::Yourself>(failure.value)) return "Met je eigen adres delen kan niet.";
  if (std::holds_alternative<F::NotOwner>(failure.value)) {
    return texts::kNotYourFolder;
  }
  if (std::holds_alternative<F::Gone>(failure.value)) {
    return "Kestrove kan de map niet meer vinden. Misschien is ze verplaatst of weggegooid.";
  }
  return std::get<F::Other>(failure.value).text;
}

// Places the reason between two fixed sentences and makes sure it ends in one full stop: "Schijf
// vol" becomes "Schijf vol. ", while "Schijf vol." only gets the space. A blank reason is left out
// entirely, without a stray dot.
std::string ShareIssueTexts::split_stopped(std::string_view reason) {
  const auto trimmed = texts::trim_white_space(reason);
  std::string middle;
  if (!trimmed.empty()) middle = trimmed + (trimmed.ends_with('.') ? " " : ". ");
  return "Het klaarzetten om te delen is gestopt. " + middle + "Er gaat niets verloren; je kunt het opnieuw proberen.";
}

// Tells the issues of one job apart by address. An issue about the whole folder gets "map", which
// cannot be mistaken for a mail address.
std::string ShareJobIssue::id() const { return job_id + "-" + (email ? *email : std::string("map")); }

// Retrying makes sense when the outcome can change. A changed key needs a confirmation instead,
// and a folder that is gone or cannot be shared stays that way.
bool ShareJobIssue::can_retry() const {
  return std::holds_alternative<Kind::Failed>(kind.value) || std::holds_alternative<Kind::SplitFailed>(kind.value) ||
         std::holds_alternative<Kind::UnknownContact>(kind.value);
}

std::string ShareJobIssue::title() const {
  const std::string address = email.value_or("");
  if (std::holds_alternative<Kind::ConfirmKey>(kind.value)) return ShareIssueTexts::confirm_title(address);
  if (std::holds_alternative<Kind::UnknownContact>(kind.value)) return ShareIssueTexts::unknown_title(address);
  if (std::holds_alternative<Kind::Gone>(kind.value)) return ShareIssueTexts::gone_title(name);
  // Failed, SplitFailed and Impossible share this title. The last two are created without an
  // address and so get the shorter form.
  return ShareIssueTexts::failed_title(name, email);
}

std::string ShareJobIssue::detail() const {
  const std::string address = email.value_or("");
  if (std::holds_alternative<Kind::ConfirmKey>(kind.value)) return ShareIssueTexts::confirm_detail(name);
  if (std::holds_alternative<Kind::UnknownContact>(kind.value)) return ShareIssueTexts::unknown_detail(name, address);
  if (const auto* failed = std::get_if<Kind::Failed>(&kind.value)) return failed->text;
  if (const auto* split = std::get_if<Kind::SplitFailed>(&kind.value))
    return ShareIssueTexts::split_stopped(split->reason);
  if (const auto* impossible = std::get_if<Kind::Impossible>(&kind.value)) return impossible->text;
  // Gone is the kind left over here; it carries no text of its own.
  return std::string(ShareIssueTexts::kGoneDetail);
}

// Gives the progress line of a job, or nothing when no work is going on or only an issue remains.
// The title names just the pending recipients, so someone already added drops out of it while the
// others are still waiting.
std::optional<ShareJobLine> share_job_line(const ShareJob& job, const std::optional<CoreSplitState>& split_state) {
  std::vector<std::string> pending;
  // Also stays true when nobody is pending, but it is read only for a Ready job, and a Ready job
  // without pending recipients has returned before that.
  bool all_retrying = true;
  for (const auto& recipient : job.recipients) {
    if (!is_pending(recipient)) continue;
    pending.push_back(recipient.email);
    if (!std::holds_alternative<S::Retrying>(recipient.state.value)) all_retrying = false;
  }
  if (pending.empty()) {
    // Recipients exist but none is pending: each is done or has an issue, so there is nothing to
    // show as under way. A job without any recipients continues, as preparing the folder is its
    // whole task.
    if (!job.recipients.empty()) return std::nullopt;
    if (std::holds_alternative<P::Ready>(job.split.value) || std::holds_alternative<P::Impossible>(job.split.value)) {
      return std::nullopt;
    }
  }
  std::string detail;
  std::optional<double> progress;
  const auto& split = job.split.value;
  if (std::holds_alternative<P::Failed>(split)) {
    // From three attempts on share_job_issues() reports the failure. The two limits must stay
    // equal, or a failed split would show up twice or not at all.
    if (job.split_attempts >= 3) return std::nullopt;
    detail = "Het klaarzetten stopte even. Kestrove probeert het zo opnieuw.";
  } else if (std::holds_alternative<P::Impossible>(split)) {
    return std::nullopt;
  } else if (std::holds_alternative<P::Needed>(split)) {
    // A set next_try means an earlier start did not go through and the job is waiting for its next
    // chance.
    detail = job.next_try ? "Kestrove wacht op verbinding en probeert het zo opnieuw." : std::string(kSplitsFirst);
  } else if (std::holds_alternative<P::Running>(split)) {
    detail = kSplitsFirst;
    if (split_state) {
      // The total must be above zero, because it is the divisor for the progress. Otherwise the
      // general sentence stays and no progress is given.
      if (const auto* moving = std::get_if<CoreSplitState::Moving>(&split_state->value); moving && moving->total > 0) {
        detail = "Kestrove zet de map eerst klaar om te delen: " + std::to_string(moving->done) + texts::kOfThe +
                 std::to_string(moving->total) + texts::kPartsLeft;
        // A fraction from the parts done: 3 of 12 gives 0.25.
        progress = static_cast<double>(moving->done) / static_cast<double>(moving->total);
      } else if (std::holds_alternative<CoreSplitState::Finishing>(split_state->value)) {
        detail = texts::kAlmostPrepared;
      }
    }
  } else {
    // Ready with pending recipients (a ready job without any has no line).
    detail = all_retrying ? "Er is nu geen verbinding. Kestrove probeert het zo opnieuw."
                          : "De map is klaar. Kestrove deelt haar nu.";
  }
  return ShareJobLine{job.id, job.name, ShareWindowTexts::sharing_title(job.name, pending), std::move(detail),
                      progress};
}

// Lists the problems of a job for the user, with the one about the folder before those of the
// recipients. The lambda fills in the fields that are the same for every issue.
std::vector<ShareJobIssue> share_job_issues(const ShareJob& job) {
  using K = ShareJobIssue::Kind;
  const auto issue = [&job](std::optional<std::string> email, K kind) {
    return ShareJobIssue{job.id, job.name, std::move(email), job.item_id, job.unit_id, std::move(kind)};
  };
  // An impossible split stops the job for everyone, so this single issue replaces those of the
  // recipients.
  if (const auto* impossible = std::get_if<P::Impossible>(&job.split.value)) {
    if (std::holds_alternative<ShareJobFailure::Gone>(impossible->failure.value)) {
      return {issue(std::nullopt, K{K::Gone{}})};
    }
    return {issue(std::nullopt, K{K::Impossible{ShareIssueTexts::failure(impossible->failure)}})};
  }
  std::vector<ShareJobIssue> issues;
  // Earlier failures are restarted automatically and appear in the progress line instead. Unlike
  // Impossible, this one does not hide the issues of the recipients below.
  if (const auto* failed = std::get_if<P::Failed>(&job.split.value); failed && job.split_attempts >= 3) {
    issues.push_back(issue(std::nullopt, K{K::SplitFailed{failed->reason}}));
  }
  // Waiting, Retrying, Confirmed and Done add nothing here, so a job that runs well gives an empty
  // list.
  for (const auto& recipient : job.recipients) {
    if (const auto* confirm = std::get_if<S::ConfirmKey>(&recipient.state.value)) {
      issues.push_back(issue(recipient.email, K{K::ConfirmKey{confirm->fingerprint}}));
    } else if (const auto* failed = std::get_if<S::Failed>(&recipient.state.value)) {
      issues.push_back(issue(recipient.email, K{K::Failed{ShareIssueTexts::failure(failed->failure)}}));
    } else if (std::holds_alternative<S::UnknownContact>(recipient.state.value)) {
      issues.push_back(issue(recipient.email, K{K::UnknownContact{}}));
    }
  }
  return issues;
}

}  // namespace kestrove::appshared::sharing
