/*
 * Supplies the texts and identifiers of share notices and decides which notices may go out now.
 * due hands out notices and marks their folders in flight; delivered, failed or settled must then
 * report back, or the folder stays held. The ledger holds what is finished, failures_ limits
 * retries, and nameless_since_ remembers in which round a folder was first seen without a name.
 */
#include "kestrove/appshared/notices/gate.h"

#include <utility>

#include "kestrove/appshared/texts/white_space.h"

namespace kestrove::appshared::notices {

ShareNotice ShareNotice::invite(const PendingInvite& invite) {
  return ShareNotice{invite.folder_id, invite.name, invite.sharer, Kind::Invite, invite.already_in_tree};
}

ShareNotice ShareNotice::arrived(std::string folder_id, std::string name, std::optional<std::string> sharer) {
  return ShareNotice{std::move(folder_id), std::move(name), std::move(sharer), Kind::Arrived, false};
}

std::string ShareNotice::title() const {
  if (kind == Kind::Arrived) return InviteTexts::arrived_headline(name, sharer);
  // The empty string fills the fingerprint, which headline does not read.
  return InviteTexts::headline(PendingInvite{folder_id, name, "", sharer, already_in_tree});
}

std::string_view ShareNotice::body() const {
  return kind == Kind::Arrived ? InviteTexts::kArrivedBody : InviteTexts::kNotificationBody;
}

std::string ShareNotice::identifier() const {
  // The prefix keeps an invitation and an arrival for the same folder apart, whereas the ledger
  // key is made from the folder id alone.
  return (kind == Kind::Arrived ? "gedeeld-" : "uitnodiging-") + folder_id;
}

std::string_view ShareNotice::category() const {
  return kind == Kind::Arrived ? "nl.kestrove.gedeeld" : "nl.kestrove.uitnodiging";
}

std::vector<ShareNotice> InviteNoticeGate::due(const std::vector<ShareNotice>& notices, const NoticeLedger& ledger,
                                               bool allowed) {
  std::vector<ShareNotice> taken;
  FolderIds met;
  for (const auto& notice : notices) {
    // The first notice for a folder decides, even when it is then passed over; a later duplicate
    // with a name is not considered.
    if (!met.insert(notice.folder_id).second) continue;
    if (ledger.contains(NoticeLedger::folder_key(notice.folder_id))) continue;
    if (in_flight_.contains(notice.folder_id)) continue;
    if (const auto failed = failures_.find(notice.folder_id);
        failed != failures_.end() && failed->second >= kMaxFailures) {
      continue;
    }
    if (!texts::is_blank(notice.name)) {
      nameless_since_.erase(notice.folder_id);
      taken.push_back(notice);
      continue;
    }
    // try_emplace keeps the round of the first sighting. A folder first seen nameless in round 5
    // is taken from round 5 + kMaxRounds on, still without a name.
    const auto since = nameless_since_.try_emplace(notice.folder_id, round_).first->second;
    if (round_ - since >= kMaxRounds) taken.push_back(notice);
  }
  // This return comes after the loop so that the wait for a name also runs while notices are not
  // allowed, but before anything is marked in flight.
  if (!allowed) return {};
  for (const auto& notice : taken) {
    in_flight_.insert(notice.folder_id);
    nameless_since_.erase(notice.folder_id);
  }
  return taken;
}

void InviteNoticeGate::delivered(std::string_view folder_id, NoticeLedger& ledger) {
  if (const auto found = in_flight_.find(folder_id); found != in_flight_.end()) in_flight_.erase(found);
  if (const auto found = failures_.find(folder_id); found != failures_.end()) failures_.erase(found);
  ledger.first_time(NoticeLedger::folder_key(folder_id));
}

void InviteNoticeGate::failed(std::string_view folder_id) {
  if (const auto found = in_flight_.find(folder_id); found != in_flight_.end()) in_flight_.erase(found);
  // Starts at 0 and is raised at once, so the first failure counts as 1; due skips the folder once
  // the count reaches kMaxFailures.
  auto [entry, added] = failures_.try_emplace(std::string(folder_id), 0);
  ++entry->second;
}

void InviteNoticeGate::settled(std::string_view folder_id, NoticeLedger& ledger) {
  if (const auto found = in_flight_.find(folder_id); found != in_flight_.end()) in_flight_.erase(found);
  // Unlike delivered, this leaves any count in failures_; the ledger entry is enough to make due
  // skip the folder.
  ledger.first_time(NoticeLedger::folder_key(folder_id));
}

bool InviteNoticeGate::wants_names(const std::vector<ShareNotice>& notices, const NoticeLedger& ledger) const {
  for (const auto& notice : notices) {
    if (ledger.contains(NoticeLedger::folder_key(notice.folder_id)) || !texts::is_blank(notice.name)) continue;
    const auto entry = nameless_since_.find(notice.folder_id);
    // This const method cannot start the count, so a nameless folder that due has not recorded is
    // treated as first seen in the current round.
    const auto since = entry == nameless_since_.end() ? round_ : entry->second;
    if (round_ - since < kMaxRounds) return true;
  }
  return false;
}

std::vector<ShareNotice> InviteNoticeGate::unnotified(const std::vector<ShareNotice>& notices,
                                                      const NoticeLedger& ledger) {
  std::vector<ShareNotice> left;
  for (const auto& notice : notices) {
    // Folders in flight or past kMaxFailures are included too, since neither state is written to
    // the ledger.
    if (!ledger.contains(NoticeLedger::folder_key(notice.folder_id))) left.push_back(notice);
  }
  return left;
}

}  // namespace kestrove::appshared::notices
