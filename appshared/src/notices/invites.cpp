#include "kestrove/appshared/notices/invites.h"

#include "texts/white_space.h"

namespace kestrove::appshared::notices {
namespace {

std::string sharer_name(const std::optional<std::string>& sharer) {
  if (!sharer) return "Iemand";
  auto trimmed = texts::trim_white_space(*sharer);
  if (trimmed.empty()) return "Iemand";
  return trimmed;
}

}  // namespace

std::optional<std::string> InviteTexts::quoted(std::string_view name) {
  const auto trimmed = texts::trim_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  return "\"" + trimmed + "\"";
}

std::string InviteTexts::headline(const PendingInvite& invite) {
  const auto name = quoted(invite.name);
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
  auto name = texts::trim_white_space(invite.name);
  if (name.empty()) name = "Een gedeelde map";
  return name + " wacht op je";
}

std::string InviteTexts::postponed_detail(const PendingInvite& invite) {
  return sharer_name(invite.sharer) + " wil deze map met je delen. Accepteer haar als je de bestanden wilt zien.";
}

std::string InviteTexts::arrived_headline(std::string_view name, const std::optional<std::string>& sharer) {
  if (const auto shown = quoted(name)) return sharer_name(sharer) + " heeft de map " + *shown + " met je gedeeld";
  return sharer_name(sharer) + " heeft een map met je gedeeld";
}

bool InviteAcceptStart::clear(bool started, std::string_view folder_id, FolderIds& postponed) {
  if (started) {
    if (const auto found = postponed.find(folder_id); found != postponed.end()) postponed.erase(found);
  }
  return started;
}

}  // namespace kestrove::appshared::notices
