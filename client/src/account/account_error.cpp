#include "kestrove/client/account/account_error.h"

#include <string>
#include <variant>

#include "kestrove/client/client_error.h"

namespace kestrove::client::account {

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
    case K::Server: {
      const auto* refused = error.get_if<ClientError::Server>();
      // Byte for byte: a code in another letter case is some other refusal, not a rate limit.
      if (refused->code == "too_many_attempts") return rate_limited(kRateLimitSeconds);
      return server_refused(refused->code);
    }
  }
  return protocol(code::kIntegrity);
}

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

}  // namespace kestrove::client::account
