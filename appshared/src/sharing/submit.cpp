/*
 * Takes what a user typed for sharing to either a queue or the backend. ShareSubmit parses the
 * addresses, sets aside existing members and hands the rest to the queue, answering with a text
 * for the outcome. ShareFlow handles one contact in steps: look fetches the key, acknowledge
 * records consent where it is needed, and share sends the folder with the fingerprint that was
 * looked up. Its lookup_ and acknowledged_ belong together and are reset together. LinkRules holds
 * the password, expiry and warning rules for links.
 */
#include "kestrove/appshared/sharing/submit.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kestrove/appshared/sharing/lines.h"
#include "kestrove/appshared/texts/white_space.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::appshared::sharing {
namespace {

using kern::error::CoreError;

constexpr std::string_view kPreparing = ShareWindowTexts::kLinkWaitsForSplit;

bool is_present(const std::string& address, const std::vector<std::string>& member_emails) {
  for (const auto& member : member_emails) {
    if (ShareAddresses::same(address, member)) return true;
  }
  return false;
}

}  // namespace

ShareSubmitOutcome ShareSubmit::submit(std::string_view text, ShareJobRole role, const ShareJobTarget& target,
                                       const std::vector<std::string>& member_emails, ShareJobAdding& queue) {
  using O = ShareSubmitOutcome;
  const auto parsed = ShareAddresses::parse(text);
  // One invalid piece rejects the whole input, so nothing is queued for the valid addresses beside
  // it.
  if (!parsed.invalid.empty()) return O{O::Rejected{ShareWindowTexts::not_an_address(parsed.invalid)}};
  if (parsed.valid.empty()) return O{O::Rejected{std::string(ShareWindowTexts::kNoAddress)}};
  std::vector<std::string> present;
  std::vector<std::string> fresh;
  for (const auto& address : parsed.valid) {
    const bool known = is_present(address, member_emails) ||
                       std::find(present.begin(), present.end(), address) != present.end();
    (known ? present : fresh).push_back(address);
  }
  if (fresh.empty()) return O{O::Rejected{ShareWindowTexts::already_member(present)}};
  const auto added = queue.add(target, fresh, role);
  const std::string note = present.empty() ? "" : " " + ShareWindowTexts::already_member(present);
  if (!added) return O{O::Rejected{std::string(kNotReady)}};
  if (const auto* queued = std::get_if<ShareJobAdd::AlreadyQueued>(&added->value)) {
    return O{O::Queued{queued->job_id, {}, std::string(ShareWindowTexts::kAlreadyQueued) + note}};
  }
  // std::get throws on another alternative, so a new kind of ShareJobAdd answer needs its own
  // branch above this line.
  const auto& fresh_job = std::get<ShareJobAdd::Added>(added->value);
  return O{
      O::Queued{fresh_job.job_id, fresh_job.emails, ShareWindowTexts::queued(target.name, fresh_job.emails) + note}};
}

// Queues the target without recipients. A new job and one already queued get the same answer,
// which relies on both alternatives having a job_id.
ShareSubmitOutcome ShareSubmit::prepare_for_link(const ShareJobTarget& target, ShareJobAdding& queue) {
  using O = ShareSubmitOutcome;
  const auto added = queue.add(target, {}, ShareJobRole::View);
  if (!added) return O{O::Rejected{std::string(kNotReady)}};
  const auto job_id = std::visit([](const auto& answer) { return answer.job_id; }, added->value);
  return O{O::Queued{job_id, {}, std::string(kPreparing)}};
}

platform::loop::Task<ShareFlowResult<ContactLookup>> ShareFlow::look(std::string email) {
  const auto typed = texts::trim_white_space(email);
  // The search for "@" comes first and fails on empty text, so front and back are not reached
  // without a character.
  if (typed.find('@') == std::string::npos || typed.front() == '@' || typed.back() == '@') {
    co_return std::unexpected(ShareFlowFailure{ShareFlowError::InvalidEmail});
  }
  // The old result is dropped before the wait, so share answers NoLookup while this request runs
  // or after it fails.
  lookup_.reset();
  acknowledged_ = false;
  auto asking = backend_.contact_fingerprint(typed);
  auto key = co_await asking;
  if (!key) co_return std::unexpected(ShareFlowFailure{key.error()});
  // An empty address in the record is accepted; a different one is refused, so its fingerprint
  // cannot be tied to the typed address.
  if (!key->email.empty() && !ShareAddresses::same(key->email, typed)) {
    co_return std::unexpected(ShareFlowFailure{ShareFlowError::OtherAddress});
  }
  // The typed address is the one shared with; the key record only brings its fingerprint and check.
  auto found = ContactLookup::from_key(*key);
  found.email = typed;
  lookup_ = found;
  acknowledged_ = false;
  co_return found;
}

void ShareFlow::acknowledge() {
  if (lookup_) acknowledged_ = true;
}

void ShareFlow::reset() {
  lookup_.reset();
  acknowledged_ = false;
}

platform::loop::Task<ShareFlowResult<void>> ShareFlow::share(std::string folder_id, kern::records::Role role) {
  if (!lookup_) co_return std::unexpected(ShareFlowFailure{ShareFlowError::NoLookup});
  if (lookup_->must_acknowledge() && !acknowledged_) {
    co_return std::unexpected(ShareFlowFailure{ShareFlowError::MustAcknowledge});
  }
  // A copy, because lookup_ is a member that can change while this coroutine is suspended.
  const auto shown = *lookup_;
  auto sharing = backend_.share(std::move(folder_id), shown.email, role, shown.fingerprint);
  auto done = co_await sharing;
  if (done) {
    lookup_.reset();
    acknowledged_ = false;
    co_return ShareFlowResult<void>{};
  }
  if (const auto* changed = done.error().get_if<CoreError::NeedsConfirmation>()) {
    // The new fingerprint replaces the old one and the consent is withdrawn, so a next call to
    // share sends this key and asks for acknowledgement again if must_acknowledge requires it.
    // Other errors leave both members as they are, which allows a retry.
    lookup_ = ContactLookup{shown.email, shown.user_id, changed->fingerprint,
                            changed->changed ? ContactCheck::Changed : ContactCheck::FirstSeen};
    acknowledged_ = false;
    co_return std::unexpected(ShareFlowFailure{ShareFlowError::ChangedMeanwhile});
  }
  co_return std::unexpected(ShareFlowFailure{done.error()});
}

bool LinkRules::password_ok(std::string_view password) {
  // Scalars of UTF-8: every byte that does not continue a sequence starts one.
  std::size_t scalars = 0;
  for (const unsigned char byte : password) {
    // Continuation bytes have the top bits 10. "é" is 0xC3 0xA9: the first byte counts and the
    // second does not, so it adds one.
    if ((byte & 0xC0) != 0x80) ++scalars;
  }
  return scalars >= kMinimumPassword;
}

// Gives milliseconds since the clock's epoch, with fractions cut off. One day from 1000.5 seconds
// is (1000.5 + 86400) * 1000 = 87400500. A day is a fixed 86400 seconds here, whatever the local
// clock does.
std::int64_t LinkRules::expiry(int days, std::chrono::system_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  return static_cast<std::int64_t>(std::trunc((seconds + static_cast<double>(days) * 86400.0) * 1000.0));
}

std::string_view LinkRules::warning(bool is_file) {
  if (is_file) return "Iedereen met deze link en het wachtwoord kan dit bestand zien en downloaden.";
  return "Iedereen met deze link en het wachtwoord kan alle bestanden in deze map zien en downloaden, ook wat je er "
         "later in zet.";
}

}  // namespace kestrove::appshared::sharing

#pragma GCC diagnostic pop
