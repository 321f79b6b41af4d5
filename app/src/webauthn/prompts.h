// The app's own dialogs of a security-key ceremony, as the controller asks for them: one that asks the user to
// plug in or touch the key, with a cancel button, and one that asks for the key's PIN. The Qt dialogs are in
// ui/key_dialogs.h; tests use a recording fake. The texts are here, so that tests and dialogs read one table.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "kestrove/core/secret.h"
#include "model/texts.h"

namespace kestrove::app::webauthn {

enum class Purpose : std::uint8_t { Register, Assert };
enum class KeyStage : std::uint8_t { Insert, Touch };

namespace prompt_text {
inline constexpr std::string_view kTitle = "Gebruik je beveiligingssleutel";
inline constexpr std::string_view kRegister = "Kestrove voegt je YubiKey of andere beveiligingssleutel toe aan je account.";
inline constexpr std::string_view kAssert = "Kestrove vraagt je sleutel om te laten zien dat jij het bent.";
inline constexpr std::string_view kInsert = "Steek je sleutel in een USB-poort van dit systeem.";
inline constexpr std::string_view kTouch = "Raak je sleutel aan. Knippert hij, tik dan op het lichtje.";
inline constexpr std::string_view kCancel = model::texts::kCancel;
inline constexpr std::string_view kPinTitle = "Pincode van je sleutel";
inline constexpr std::string_view kPin = "Typ de pincode van je beveiligingssleutel. Die staat op de sleutel zelf, niet bij Kestrove.";
inline constexpr std::string_view kPinWrong = "Die pincode klopt niet. Probeer het nog eens; na te veel pogingen zet de sleutel zichzelf op slot.";
inline constexpr std::string_view kPinField = "Pincode";
inline constexpr std::string_view kPinGo = "Doorgaan";

std::string_view purpose(Purpose purpose);
std::string_view stage(KeyStage stage);
}  // namespace prompt_text

class CeremonyPrompts {
 public:
  virtual ~CeremonyPrompts() = default;
  // Shows the key dialog, or changes the one that shows to `stage`. Its cancel button calls `cancel`.
  virtual void show_key(Purpose purpose, KeyStage stage, std::function<void()> cancel) = 0;
  // Asks for the key's PIN (closing the key dialog meanwhile); `answer` gets the PIN as typed, or nothing when
  // the user cancelled. `wrong`: the PIN typed before was wrong. The dialog empties its field when it closes.
  virtual void ask_pin(bool wrong, std::function<void(std::optional<core::SecretBuffer>)> answer) = 0;
  // Closes whichever dialog shows, without calling its callback.
  virtual void close() = 0;
};

}  // namespace kestrove::app::webauthn
