/*
 * Maps failures onto a small set of account-level kinds, some with a code word or a number of
 * seconds, and renders such a value as Dutch text or as a ClientError again. classify is the way
 * in, message and to_client_error are the two ways out. In and out are not inverses: several
 * client kinds collapse into Protocol and come back as integrity errors. Texts are picked by exact
 * code word, with a general sentence as fallback.
 */
#include "kestrove/client/account/account_error.h"

#include <string>
#include <variant>

#include "kestrove/client/client_error.h"

namespace kestrove::client::account {
namespace {

// The match is exact, so an unknown code, or a known one in another letter case, gets the general
// sentence. The code still travels beside the text in the ClientError that to_client_error builds.
std::string refused_message(std::string_view code) {
  if (code == "conflict") return "Dit botst met de huidige toestand van je account.";
  if (code == "internal") return "Er ging iets mis aan onze kant. Probeer het later opnieuw.";
  if (code == "forbidden") return "Dit is niet toegestaan.";
  if (code == "not_found") return "Niet gevonden.";
  if (code == "unauthorized") return "Aanmelden is niet gelukt.";
  return "De server weigerde het verzoek.";
}

// A word without an entry here falls through to the last sentence, so a new protocol code works
// without a change but is shown in general terms until it gets its own line.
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


// Reads only the kind and, for Server, the code. The error's own text is dropped, so a caller that
// wants to show it must keep the ClientError next to the result, as login's Failure does.
AccountError AccountError::classify(const ClientError& error) {
  using K = ClientError::Kind;
  switch (error.kind()) {
    case K::User:
      return protocol(code::kRefused);
    case K::WrongPassword:
      return of(Kind::WrongPassword);
    case K::ProfileDamaged:
      return profile_storage(code::kProfileDamaged);
    case K::NeedsConfirmation:
      return protocol(code::kNeedsConfirmation);
    case K::KeyChanged:
      return protocol(code::kKeyChanged);
    case K::Integrity:
      return protocol(code::kIntegrity);
    case K::Offline:
      return of(Kind::Offline);
    // The pointer is used unchecked: a kind of Server must go together with a held
    // ClientError::Server.
    case K::Server: {
      const auto* refused = error.get_if<ClientError::Server>();
      // Byte for byte: a code in another letter case is some other refusal, not a rate limit.
      if (refused->code == "too_many_attempts") return rate_limited(kRateLimitSeconds);
      return server_refused(refused->code);
    }
  }
  // Reached only for a kind outside the cases above. The switch has no default, so a compiler can
  // warn when a Kind is added.
  return protocol(code::kIntegrity);
}

// Shows the wait in seconds as stored, where to_client_error rounds to minutes: 61 reads as 61
// seconds here and as 2 minutes there.
std::string AccountError::message() const {
  switch (kind) {
    case Kind::Offline:
      return "Er is geen verbinding met de server.";
    case Kind::ServerRefused:
      return "De server weigerde het verzoek (" + code + ").";
    case Kind::WrongPassword:
      return "Het wachtwoord klopt niet.";
    case Kind::WrongCode:
      return "De code klopt niet.";
    case Kind::RateLimited:
      return "Er zijn te veel pogingen gedaan; probeer het over " + std::to_string(seconds) + " seconden opnieuw.";
    case Kind::DeviceRefused:
      return "De server aanvaardt dit apparaat niet meer.";
    case Kind::OtherAccount:
      return "Dit profiel hoort bij een ander account.";
    case Kind::OldPasswordNeeded:
      return "Het oude wachtwoord is nodig om het profiel te openen.";
    case Kind::PasswordTooShort:
      return "Het wachtwoord is te kort; kies minstens " + std::to_string(kMinPasswordChars) + " tekens.";
    case Kind::InvalidInvitation:
      return "Deze uitnodiging is ongeldig of verlopen.";
    case Kind::EnrollmentDone:
      return "Deze aanmelding is al afgerond; log in met je wachtwoord.";
    case Kind::WrongRecoveryCode:
      return "De herstelcode of de bevestigingscode klopt niet.";
    case Kind::SessionExpired:
      return "De sessie van dit apparaat is verlopen; log opnieuw in.";
    case Kind::Protocol:
      return "De server gaf een antwoord dat niet klopt (" + code + ").";
    case Kind::ProfileStorage:
      return "Het profiel kon niet worden gelezen of geschreven (" + code + ").";
  }
  return "De server gaf een antwoord dat niet klopt (" + code + ").";
}

// WrongCode and RateLimited go out as server refusals with a fixed code. Passed through classify
// again, the first becomes ServerRefused with "unauthorized", and the second stays RateLimited but
// with kRateLimitSeconds instead of its own wait.
ClientError AccountError::to_client_error() const {
  using K = Kind;
  using C = ClientError;
  switch (kind) {
    case K::Offline:
      return C::offline("kon geen verbinding maken");
    case K::ServerRefused:
      return C::server(code, refused_message(code));
    case K::WrongPassword:
      return C::wrong_password();
    case K::WrongCode:
      return C::server("unauthorized", "Aanmelden is niet gelukt.");
    case K::RateLimited:
      // 60 seconds gives 1 minute, 61 gives 61 / 60 = 1 plus 1 for the remainder, and 0 stays 0.
      return C::server("too_many_attempts", "Te veel pogingen. Probeer het over " +
                                             std::to_string(minutes_of(seconds)) + " minuten opnieuw.");
    case K::DeviceRefused:
      return C::user(
          "De server aanvaardt dit apparaat niet meer (het is afgemeld of onbekend). Voer `kestrove logout "
          "--forget-device` uit en log daarna opnieuw in; dan wordt dit een nieuw apparaat.");
    case K::OtherAccount:
      return C::integrity("Dit account heeft andere sleutels dan dit profiel; log uit met `--forget-device`.");
    case K::OldPasswordNeeded:
      return C::user(
          "Dit wachtwoord opent het profiel niet. Weet je het oude wachtwoord niet meer, voer dan `kestrove logout "
          "--forget-device` uit en log daarna opnieuw in; dan wordt dit een nieuw apparaat.");
    case K::PasswordTooShort:
      return C::user("Het wachtwoord is te kort; kies minstens 10 tekens.");
    case K::InvalidInvitation:
      return C::user("Deze uitnodiging is ongeldig of verlopen.");
    case K::EnrollmentDone:
      return C::user("Deze aanmelding is al afgerond; log in met je wachtwoord.");
    case K::WrongRecoveryCode:
      return C::user("De herstelcode of de bevestigingscode klopt niet.");
    case K::SessionExpired:
      return C::user("De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in met `kestrove login`.");
    case K::Protocol:
      // The code only selects the sentence here; unlike in message(), it is not shown.
      return C::integrity(protocol_text(code));
    case K::ProfileStorage:
      // Only this code word keeps a kind of its own; other storage codes all become a local I/O
      // error.
      if (code == "profile_damaged") return C::profile_damaged();
      return C::local_io("Kon het profiel niet lezen of wegschrijven.", core::IoKind::Other);
  }
  return C::integrity(protocol_text({}));
}

}  // namespace kestrove::client::account
