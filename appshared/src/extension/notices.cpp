#include "kestrove/appshared/extension/notices.h"
#include "kestrove/appshared/status/sync_status.h"

#include <array>
#include <cstddef>

namespace kestrove::appshared::extension {
namespace {

// Indexed by ExtensionNotice, in its declaration order.
constexpr std::array<std::string_view, 10> kNoticeTexts = {
    "Deze map kun je alleen bekijken. Je wijziging is niet verstuurd, maar staat nog wel op dit systeem.",
    "In deze map staat een gedeelde map. Gooi die eerst apart weg.",
    "De gedeelde map staat niet meer in jouw Kestrove. De eigenaar en de anderen houden haar.",
    status::kLostCopy,
    "Een gedeelde map kan niet in een andere gedeelde map staan. Ze staat weer op haar oude plek.",
    "Het delen is gestopt en de map staat in de prullenbak. Je kunt haar nog 30 dagen terughalen.",
    "Het delen stoppen is niet gelukt. De map staat er nog. Probeer het straks opnieuw.",
    "Dit kon niet naar die map. Het staat weer op zijn oude plek.",
    // The two notices of a phone, kept as they are worded on the other devices. This program always runs on
    // a computer, so it never shows them.
    "Mappen maken kan op de iPhone niet. Doe dit op de computer of de iPad.",
    "Op de iPhone kun je bestanden bekijken en toevoegen. Wijzigen doe je op de computer of de iPad.",
};

}  // namespace

std::string_view notice_text(ExtensionNotice notice) { return kNoticeTexts[static_cast<std::size_t>(notice)]; }

ExtensionNotice device_refusal_notice(provider::WriteKind kind) {
  return kind == provider::WriteKind::CreateFolder ? ExtensionNotice::PhoneNoFolders : ExtensionNotice::PhoneNotAllowed;
}

}  // namespace kestrove::appshared::extension
