#include "kestrove/client/client_error.h"

#include <string>
#include <utility>

#include "kestrove/client/io.h"

namespace kestrove::client {
namespace {

constexpr std::string_view kRotationHint =
    " Er is toegang ingetrokken; de eigenaar moet eerst `kestrove share rotate <pad>` uitvoeren.";

std::string refused_message(std::string_view code) {
  if (code == "conflict") return "Dit botst met de huidige toestand van je account.";
  if (code == "internal") return "Er ging iets mis aan onze kant. Probeer het later opnieuw.";
  if (code == "forbidden") return "Dit is niet toegestaan.";
  if (code == "not_found") return "Niet gevonden.";
  if (code == "unauthorized") return "Aanmelden is niet gelukt.";
  return "De server weigerde het verzoek.";
}

std::string protocol_text(std::string_view word) {
  if (word == "kdf_unreadable") return "De server gaf onleesbare KDF-parameters.";
  if (word == "kdf_unusable") return "De server gaf onbruikbare KDF-parameters.";
  if (word == "kdf_changed") return "De server gaf andere KDF-parameters dan bij de voorinlog.";
  if (word == "secret_unopened") return "Het accountgeheim van de server opent niet met dit wachtwoord.";
  if (word == "keys_mismatch") return "De server noemt andere publieke sleutels dan bij het accountgeheim horen.";
  if (word == "session_other_account") return "De server opende een sessie voor een ander account.";
  if (word == "webauthn_answer") return "Het WebAuthn-antwoord heeft niet de verwachte vorm.";
  return "De server gaf een antwoord dat niet klopt.";
}

// Whole minutes, rounded up, so a wait of 61 seconds is never announced as one minute.
std::uint64_t minutes_of(std::uint64_t seconds) { return seconds / 60 + (seconds % 60 != 0 ? 1 : 0); }

}  // namespace

namespace error {

std::string key_changed_message(std::string_view name) {
  return "De sleutel van " + std::string(name) +
         " is veranderd. Dit kan een aanval zijn. Er is niets gewijzigd. Controleer de vingerafdruk met de ander en "
         "gebruik `--trust-new-key` als die klopt.";
}

}  // namespace error

// Out of line: inlined into callers, GCC 12 reports the moved-from optional text as maybe uninitialised.
ClientError ClientError::needs_confirmation(std::string fingerprint, std::optional<std::string> unit_name,
                                            core::Id16 user_id, bool changed) {
  return ClientError{NeedsConfirmation{std::move(fingerprint), std::move(unit_name), user_id, changed}};
}

ClientError ClientError::key_changed(std::optional<std::string> email, core::Id16 user_id) {
  return ClientError{KeyChanged{std::move(email), user_id}};
}

ClientError ClientError::from(const core::CryptoError& error) {
  return integrity("Cryptografische controle mislukt: " + error.message() + ".");
}

ClientError ClientError::from(const api::ApiFailure& failure) {
  if (failure.chain_conflict() != nullptr) return server("chain_conflict", "De map is intussen gewijzigd.");
  if (const auto* refused = failure.server(); refused != nullptr) {
    if (refused->reason) return server(refused->code, refused->message + " (reden: " + *refused->reason + ")");
    return ClientError{Server{refused->code, refused->message, refused->local}};
  }
  return offline(failure.connection_failure()->text);
}

ClientError ClientError::from(const account::AccountError& error) {
  using K = account::AccountError::Kind;
  switch (error.kind) {
    case K::Offline:
      return offline("kon geen verbinding maken");
    case K::ServerRefused:
      return server(error.code, refused_message(error.code));
    case K::WrongPassword:
      return wrong_password();
    case K::WrongCode:
      return server("unauthorized", "Aanmelden is niet gelukt.");
    case K::RateLimited:
      return server("too_many_attempts", "Te veel pogingen. Probeer het over " +
                                             std::to_string(minutes_of(error.seconds)) + " minuten opnieuw.");
    case K::DeviceRefused:
      return user(
          "De server aanvaardt dit apparaat niet meer (het is afgemeld of onbekend). Voer `kestrove logout "
          "--forget-device` uit en log daarna opnieuw in; dan wordt dit een nieuw apparaat.");
    case K::OtherAccount:
      return integrity("Dit account heeft andere sleutels dan dit profiel; log uit met `--forget-device`.");
    case K::OldPasswordNeeded:
      return user(
          "Dit wachtwoord opent het profiel niet. Weet je het oude wachtwoord niet meer, voer dan `kestrove logout "
          "--forget-device` uit en log daarna opnieuw in; dan wordt dit een nieuw apparaat.");
    case K::PasswordTooShort:
      return user("Het wachtwoord is te kort; kies minstens 10 tekens.");
    case K::InvalidInvitation:
      return user("Deze uitnodiging is ongeldig of verlopen.");
    case K::EnrollmentDone:
      return user("Deze aanmelding is al afgerond; log in met je wachtwoord.");
    case K::WrongRecoveryCode:
      return user("De herstelcode of de bevestigingscode klopt niet.");
    case K::SessionExpired:
      return user("De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in met `kestrove login`.");
    case K::Protocol:
      return integrity(protocol_text(error.code));
    case K::ProfileStorage:
      if (error.code == "profile_damaged") return profile_damaged();
      return local_io("Kon het profiel niet lezen of wegschrijven.", core::IoKind::Other);
  }
  return integrity(protocol_text({}));
}

ClientError ClientError::with_unit_name(std::optional<std::string> name) const& {
  return ClientError(*this).with_unit_name(std::move(name));
}

ClientError ClientError::with_unit_name(std::optional<std::string> name) && {
  if (auto* confirmation = std::get_if<NeedsConfirmation>(&case_);
      confirmation != nullptr && !confirmation->unit_name.has_value()) {
    confirmation->unit_name = std::move(name);
  }
  return std::move(*this);
}

std::string ClientError::message() const {
  switch (kind()) {
    case Kind::User:
      return std::get<User>(case_).text;
    case Kind::WrongPassword:
      return "Het wachtwoord klopt niet; het account opent niet.";
    case Kind::ProfileDamaged:
      return "Het profiel is beschadigd of aangepast; log opnieuw in.";
    case Kind::NeedsConfirmation:
      return "Niet vertrouwd; er is niets gewijzigd.";
    case Kind::KeyChanged: {
      const auto& changed = std::get<KeyChanged>(case_);
      return error::key_changed_message(changed.email ? *changed.email : changed.user_id.to_uuid_text());
    }
    case Kind::Integrity:
      return std::get<Integrity>(case_).text;
    case Kind::Offline:
      return "Geen verbinding met de server: " + std::get<Offline>(case_).reason;
    case Kind::Server: {
      const auto& refused = std::get<Server>(case_);
      std::string text = io::sanitize(refused.message);
      if (refused.code == "rotation_required") text += kRotationHint;
      return text;
    }
  }
  return {};
}

}  // namespace kestrove::client
