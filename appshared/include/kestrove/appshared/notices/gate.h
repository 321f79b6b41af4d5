// ShareNotice: one notification the app may post about a shared folder, an invitation or a folder that
// arrived in the tree. InviteNoticeGate decides which of them to post now: once per folder (the ledger), not
// twice at a time (in flight), not after three failed deliveries while the app runs, and a folder without a
// name only after it waited three rounds for one.
//
// The gate lives in memory only: after a restart it counts rounds from 0 again, and a folder whose delivery
// failed three times is offered again unless its key reached the ledger. Used on the main loop only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrove/appshared/notices/invites.h"
#include "kestrove/appshared/notices/ledger.h"

namespace kestrove::appshared::notices {

struct ShareNotice {
  enum class Kind : std::uint8_t { Invite = 0, Arrived = 1 };

  // The folder id is the notice's identity in the gate and the ledger.
  std::string folder_id;
  std::string name;  // may be empty
  std::optional<std::string> sharer;
  Kind kind = Kind::Invite;
  bool already_in_tree = false;  // always false for an arrived folder

  static ShareNotice invite(const PendingInvite& invite);
  static ShareNotice arrived(std::string folder_id, std::string name, std::optional<std::string> sharer);

  std::string title() const;
  std::string_view body() const;
  // The notification's identifier ("uitnodiging-" or "gedeeld-" + folder id) and category.
  std::string identifier() const;
  std::string_view category() const;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.folder_id, s.name, s.sharer, s.kind, s.already_in_tree);
  }
  friend bool operator==(const ShareNotice&, const ShareNotice&) = default;
};

class InviteNoticeGate {
 public:
  // Rounds a nameless notice waits for its name.
  static constexpr std::int64_t kMaxRounds = 3;
  // Failed deliveries after which a folder is not offered again while the gate lives.
  static constexpr int kMaxFailures = 3;

  void round_finished() { ++round_; }

  // The notices to post now, in their order: the first of each folder id that is not in the ledger, not in
  // flight, below kMaxFailures, and named or nameless for kMaxRounds rounds. With `allowed` they go in flight
  // and are returned; without, nothing is returned, but the first round a name was missed is still recorded.
  std::vector<ShareNotice> due(const std::vector<ShareNotice>& notices, const NoticeLedger& ledger, bool allowed);
  // The desktop showed the notification: recorded in the ledger, failures forgotten.
  void delivered(std::string_view folder_id, NoticeLedger& ledger);
  // The desktop refused it.
  void failed(std::string_view folder_id);
  // The user accepted the invitation: recorded in the ledger; failures stay counted.
  void settled(std::string_view folder_id, NoticeLedger& ledger);
  // Whether a notice not yet in the ledger still waits for its name (seen nameless fewer than kMaxRounds
  // rounds ago): the caller then refreshes the folder list this round. Changes nothing.
  bool wants_names(const std::vector<ShareNotice>& notices, const NoticeLedger& ledger) const;
  // The notices whose key is not in the ledger, in order, duplicates kept.
  static std::vector<ShareNotice> unnotified(const std::vector<ShareNotice>& notices, const NoticeLedger& ledger);

  std::int64_t round() const { return round_; }
  bool in_flight(std::string_view folder_id) const { return in_flight_.contains(folder_id); }

 private:
  std::int64_t round_ = 0;
  // Per folder id, the round its notice was first seen without a name.
  std::map<std::string, std::int64_t, std::less<>> nameless_since_;
  FolderIds in_flight_;
  std::map<std::string, int, std::less<>> failures_;
};

}  // namespace kestrove::appshared::notices

KESTROVE_KERN_HASHABLE(kestrove::appshared::notices::ShareNotice);
