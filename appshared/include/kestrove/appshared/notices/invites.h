// Invitations: a folder someone shares with the user waits, blocked, until the user accepts its sharer's
// fingerprint. PendingInvite is one such folder as a card and a notification show it; InviteTexts words
// them. Names and sharers are shown trimmed of white space; a blank one falls back to a text without it.
//
// Plain values and pure functions, used on the main loop only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrove/appshared/notices/ledger.h"
#include "kestrove/appshared/status/sync_status.h"
#include "kestrove/appshared/texts/reworded.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/fields.h"

namespace kestrove::appshared::notices {

struct PendingInvite {
  std::string folder_id;
  std::string name;  // as the core knows it; may be empty
  // The sharer's fingerprint exactly as the core reported it: not trimmed, not normalised.
  std::string fingerprint;
  std::optional<std::string> sharer;
  // The user accepted this folder on another system: it is in the account's tree already.
  bool already_in_tree = false;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.folder_id, s.name, s.fingerprint, s.sharer, s.already_in_tree);
  }
  friend bool operator==(const PendingInvite&, const PendingInvite&) = default;
};

// One invitation per unit, in order, that waits for its owner to be confirmed ("needs_owner_confirmation",
// exact) and carries a fingerprint that is not blank. The sharer is the map's entry for the folder, else the
// unit's own; `in_tree` says which folders the account's tree holds already.
std::vector<PendingInvite> pending_invites(const std::vector<status::UnitSnapshot>& units, const FolderIds& in_tree,
                                           const std::map<std::string, std::string, std::less<>>& sharers);

struct InviteTexts {
  // The name trimmed, between straight double quotes; absent when it is blank.
  static std::optional<std::string> quoted(std::string_view name);
  static std::string headline(const PendingInvite& invite);
  static std::string_view detail(const PendingInvite& invite);
  static std::string postponed_title(const PendingInvite& invite);
  static std::string postponed_detail(const PendingInvite& invite);
  static std::string arrived_headline(std::string_view name, const std::optional<std::string>& sharer);

  static constexpr std::string_view kAccept = "Accepteren";
  static constexpr std::string_view kLater = "Niet nu";
  static constexpr std::string_view kExtra = "Extra zekerheid";
  static constexpr std::string_view kExtraDetail =
      "Dit is de controlecode van de deler. Wil je zeker weten van wie de map komt, vergelijk hem dan met de code "
      "die de deler in Kestrove ziet bij Instellingen, Account. Dat hoeft niet.";
  static constexpr std::string_view kNotificationBody = "Accepteer de map met één klik in Kestrove.";
  static constexpr std::string_view kArrivedBody = "Je vindt haar in je Kestrove-map.";
  static constexpr std::string_view kArrivedAction = "Openen";
  static constexpr std::string_view kNotificationAction = "Bekijken";
  static constexpr std::string_view kNotificationsOffTitle = "Meldingen van Kestrove staan uit";
  static constexpr std::string_view kNotificationsOffDetail = texts::reworded::kNotificationsOffDetail;
  static constexpr std::string_view kNotificationsOffAction = "Meldingen aanzetten";
  static constexpr std::string_view kNotificationsOffHide = "Verbergen";
  static constexpr std::string_view kAccepted = "Geaccepteerd. De map verschijnt zo in je Kestrove-map.";
  static constexpr std::string_view kChangedMeanwhile =
      "Deze uitnodiging veranderde net. Er is niets geaccepteerd; kijk nog eens naar de kaart.";
};

// The identifiers of the notification actions, whose titles are kArrivedAction and kNotificationAction.
inline constexpr std::string_view kOpenAction = "nl.kestrove.openen";
inline constexpr std::string_view kViewAction = "nl.kestrove.bekijken";

struct InviteAcceptance {
  // The fingerprint to confirm when the user accepts `shown`: its own text, unchanged, but only while the
  // folder still waits for its owner with a fingerprint that is the same once white space is removed and
  // letter case ignored, and not blank. Absent otherwise: the invitation changed under the user's eyes.
  static std::optional<std::string> fingerprint_to_confirm(
      const PendingInvite& shown, const std::optional<kern::records::CoreFolderStatus>& current);
  // The block reason of the refusal the caller reports when that happens.
  static constexpr std::string_view kChangedReason = "uitnodiging_veranderd";
};

struct InviteAcceptStart {
  // When an acceptance started, the folder is no longer postponed. Returns `started`: whether the caller
  // must store the postponed set again.
  static bool clear(bool started, std::string_view folder_id, FolderIds& postponed);
};

}  // namespace kestrove::appshared::notices

KESTROVE_KERN_HASHABLE(kestrove::appshared::notices::PendingInvite);
