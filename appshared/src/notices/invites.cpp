/*
 * Finds the folders that wait for the user's consent, words the Dutch texts about them and guards
 * the step of accepting one. pending_invites builds the invitations from unit snapshots, and
 * InviteTexts phrases them with fallbacks for a blank folder name or sharer. On acceptance,
 * fingerprint_to_confirm compares the invitation shown with the folder's current status, and clear
 * drops a postponement once accepting has started.
 */
#include "kestrove/appshared/notices/invites.h"

#include "kestrove/appshared/texts/white_space.h"
#include "texts/repeated.h"

namespace kestrove::appshared::notices {
namespace {

std::string sharer_name(const std::optional<std::string>& sharer) {
  if (!sharer) return "Iemand";
  auto trimmed = texts::trim_white_space(*sharer);
  if (trimmed.empty()) return "Iemand";
  return trimmed;
}

}  // namespace

// Blank names give nullopt rather than a pair of empty quotes, so that callers can choose a
// sentence without a name.
std::optional<std::string> InviteTexts::quoted(std::string_view name) {
  const auto trimmed = texts::trim_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  return "\"" + trimmed + "\"";
}

std::string InviteTexts::headline(const PendingInvite& invite) {
  const auto name = quoted(invite.name);
  // A folder already in the tree was accepted on another system, so this wording leaves out the
  // sharer.
  if (invite.already_in_tree) {
    if (name) return "Accepteer de gedeelde map " + *name + " ook op dit systeem";
    return "Accepteer een gedeelde map ook op dit systeem";
  }
  if (name) return sharer_name(invite.sharer) + " wil de map " + *name + " met je delen";
  return sharer_name(invite.sharer) + " wil een map met je delen";
}

std::string_view InviteTexts::detail(const PendingInvite& invite) {
  if (invite.already_in_tree) {
    return "Je hebt deze map op een ander systeem al geaccepteerd. Accepteer haar hier ook, dan zie je de "
           "bestanden op dit systeem.";
  }
  return "Accepteer je, dan staat de map meteen in je Kestrove-map. Kies je Niet nu, dan blijft ze hier op je "
         "wachten.";
}

std::string InviteTexts::postponed_title(const PendingInvite& invite) {
  return texts::shown_folder_name(invite.name) + " wacht op je";
}

std::string InviteTexts::postponed_detail(const PendingInvite& invite) {
  return sharer_name(invite.sharer) + " wil deze map met je delen. Accepteer haar als je de bestanden wilt zien.";
}

std::string InviteTexts::arrived_headline(std::string_view name, const std::optional<std::string>& sharer) {
  if (const auto shown = quoted(name)) return sharer_name(sharer) + " heeft de map " + *shown + " met je gedeeld";
  return sharer_name(sharer) + " heeft een map met je gedeeld";
}

std::vector<PendingInvite> pending_invites(const std::vector<status::UnitSnapshot>& units, const FolderIds& in_tree,
                                           const std::map<std::string, std::string, std::less<>>& sharers) {
  std::vector<PendingInvite> invites;
  for (const auto& unit : units) {
    const auto* blocked = std::get_if<kern::records::CoreFolderStatus::Blocked>(&unit.status.value);
    if (blocked == nullptr || blocked->reason != status::kNeedsOwnerConfirmation) continue;
    // Without a fingerprint there is nothing to confirm, so such a folder is not offered as an
    // invitation.
    if (!blocked->fingerprint || texts::is_blank(*blocked->fingerprint)) continue;
    const auto named = sharers.find(unit.folder_id);
    invites.push_back(PendingInvite{unit.folder_id, unit.name, *blocked->fingerprint,
                                    named != sharers.end() ? std::optional(named->second) : unit.sharer,
                                    in_tree.contains(unit.folder_id)});
  }
  return invites;
}

std::optional<std::string> InviteAcceptance::fingerprint_to_confirm(
    const PendingInvite& shown, const std::optional<kern::records::CoreFolderStatus>& current) {
  if (!current) return std::nullopt;
  const auto* blocked = std::get_if<kern::records::CoreFolderStatus::Blocked>(&current->value);
  if (blocked == nullptr || blocked->reason != status::kNeedsOwnerConfirmation || !blocked->fingerprint) {
    return std::nullopt;
  }
  const auto now = texts::normalised_fingerprint(*blocked->fingerprint);
  // The empty test is needed because two fingerprints that both normalise to nothing would
  // otherwise count as equal. A fingerprint that changed after the invitation was shown gives
  // nullopt.
  if (now.empty() || now != texts::normalised_fingerprint(shown.fingerprint)) return std::nullopt;
  // Returns the text as shown, not the normalised form, which serves the comparison alone.
  return shown.fingerprint;
}

bool InviteAcceptStart::clear(bool started, std::string_view folder_id, FolderIds& postponed) {
  // When accepting did not start, the folder stays in postponed, so the invitation is not lost.
  if (started) {
    if (const auto found = postponed.find(folder_id); found != postponed.end()) postponed.erase(found);
  }
  return started;
}

}  // namespace kestrove::appshared::notices
