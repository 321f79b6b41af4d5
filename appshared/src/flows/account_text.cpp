/*
 * Turns the errors of the account flows into the Dutch sentence for the user. The overload for
 * FlowError is the entry for an error of mixed origin: it hands a flow's own error or a core
 * refusal to the matching overload and gives the general sentence for anything else. Different
 * causes share one sentence where the advice is the same.
 */
#include "kestrove/appshared/flows/account_text.h"

#include <string_view>

#include "kestrove/appshared/credentials/password_rule.h"
#include "kestrove/appshared/texts/reworded.h"
#include "texts/repeated.h"

namespace kestrove::appshared::flows {
namespace {

using Kind = AccountFlowError::Kind;
using CoreKind = CoreError::Kind;

constexpr std::string_view kGeneral = "Er ging iets mis. Probeer het opnieuw.";
constexpr std::string_view kUnreachable = "Kestrove is even niet bereikbaar. Probeer het over een paar minuten opnieuw.";

// Used for the flow's own error and for the core's refusal, so both name the same minimum. The
// number comes from the password rule and follows a change there.
std::string password_too_short() {
  return "Kies een wachtwoord van minstens " + std::to_string(credentials::kMinimumPasswordCharacters) +
         " tekens. Drie of vier woorden achter elkaar is goed.";
}

}  // namespace

// Rounds up to whole minutes, so the user is not told to come back too early, with a minimum of
// one: 0 gives 1, 60 gives 1, 61 gives 2.
std::uint64_t rate_limit_minutes(std::uint64_t retry_after_s) {
  // Dividing first and then counting the remainder avoids the overflow that adding 59 to the
  // seconds could cause near the top of the range.
  const std::uint64_t minutes = retry_after_s / 60 + (retry_after_s % 60 != 0 ? 1 : 0);
  return minutes == 0 ? 1 : minutes;
}

std::string message(const AccountFlowError& error) {
  // There is no default, so a compiler that warns about unhandled enumerators can point at a Kind
  // without a text. The return after the switch covers what no case matches.
  switch (error.kind()) {
    case Kind::PasswordTooShort: return password_too_short();
    case Kind::EmptyField: return "Vul alle velden in.";
    case Kind::NotReady: return "Dat kan nu nog niet. Begin opnieuw.";
    case Kind::AlreadySignedIn: return "Op dit systeem ben je al aangemeld.";
    case Kind::UnreadableOptions:
      return "Kestrove gaf een antwoord dat de app niet begrijpt. Kies de code uit je telefoonapp, of probeer het "
             "later opnieuw.";
    case Kind::PasskeyCancelled: return "De YubiKey of passkey is niet gebruikt. Probeer het nog eens.";
    case Kind::PasskeyUnavailable:
      return "Een YubiKey of passkey werkt nu niet op dit systeem. Kies de code uit je telefoonapp.";
    case Kind::PasswordsDiffer: return "De twee wachtwoorden zijn niet gelijk.";
    case Kind::ChangedButKeychainFailed:
      return "Je wachtwoord is gewijzigd, maar de sleutelhanger van dit systeem werkte niet mee. Log opnieuw in "
             "met je nieuwe wachtwoord.";
    // The one text in this overload that carries data from the error itself: the address of the
    // unfinished sign-up.
    case Kind::InvitationUsedWithUnfinishedSignUp:
      return "Deze uitnodiging is al gebruikt. Op dit systeem staat een aanmelding voor " + error.email() +
             " die nog niet af is. Log in met je wachtwoord en je tweede stap om hem af te maken.";
  }
  return std::string(kGeneral);
}

std::string message(const CoreError& error) {
  switch (error.kind()) {
    case CoreKind::RateLimited: {
      const auto* limit = error.get_if<CoreError::RateLimited>();
      // Missing details count as 0 seconds, which rate_limit_minutes turns into one minute.
      const auto minutes = rate_limit_minutes(limit != nullptr ? limit->retry_after_s : 0);
      // One minute is "1 minuut", not "1 minuten".
      return "Er is te vaak geprobeerd. Probeer het over ongeveer " + std::to_string(minutes) +
             (minutes == 1 ? std::string(texts::reworded::kOneMinute) : std::string(" minuten")) + " opnieuw.";
    }
    case CoreKind::Storage: {
      const auto* storage = error.get_if<CoreError::Storage>();
      // The storage kind picks the advice: unlocking for the keychain, free space for the rest.
      // Without details the text about space is used.
      if (storage != nullptr && storage->kind == "keychain") {
        return "De sleutelhanger van dit systeem werkte niet mee. Ontgrendel je systeem en probeer het opnieuw.";
      }
      return "Kestrove kon niet op dit systeem schrijven. Kijk of er genoeg ruimte vrij is en probeer het opnieuw.";
    }
    // Reads the same as Unavailable, as the user can only try again later in both cases.
    case CoreKind::Internal: return std::string(kUnreachable);
    case CoreKind::Offline:
      return "Er is geen verbinding met Kestrove. Kijk of je internet werkt en probeer het opnieuw.";
    case CoreKind::Unavailable: return std::string(kUnreachable);
    case CoreKind::NotLoggedIn: return "Dat duurde te lang. Begin opnieuw met inloggen.";
    case CoreKind::WrongPassword: return "Dit wachtwoord klopt niet.";
    case CoreKind::WrongCode: return "Die code klopt niet. Probeer het met de nieuwste code.";
    case CoreKind::DeviceRevoked:
      return "Dit systeem is uit je account gehaald. Log opnieuw in om het weer toe te voegen.";
    case CoreKind::OtherAccount:
      return "Op dit systeem staat al een ander Kestrove-account. Log in met het adres van dat account.";
    case CoreKind::OldPasswordNeeded:
      return "Je wachtwoord is veranderd. Typ ook je vorige wachtwoord, dan kan Kestrove je gegevens op dit "
             "systeem openen.";
    case CoreKind::PasswordTooShort: return password_too_short();
    case CoreKind::InvalidInvitation:
      return "Deze uitnodiging werkt niet (meer). Kijk of je de hele link hebt geplakt, of vraag om een nieuwe "
             "uitnodiging.";
    case CoreKind::EnrollmentSpent: return "Je account bestaat al. Log in met je wachtwoord en je tweede stap.";
    case CoreKind::WrongKek: return "Kestrove kan je gegevens op dit systeem niet openen. Log opnieuw in.";
    case CoreKind::RecoveryRefused:
      return texts::kRecoveryRefused;
    // Because of this default, a core kind without its own case gets the general text and no
    // -Wswitch warning.
    default: return std::string(kGeneral);
  }
}

std::string message(const FlowError& error) {
  if (const auto* own = error.flow()) return message(*own);
  if (const auto* refused = error.core()) return message(*refused);
  // Neither a flow error nor a core error: the user gets no technical detail, which
  // FlowError::describe() gives for the log.
  return std::string(kGeneral);
}

}  // namespace kestrove::appshared::flows
