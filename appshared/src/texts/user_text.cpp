/*
 * Turns a CoreError into the Dutch text that the user reads. user_text is the way in: it first
 * asks the error for the types whose text depends on what they carry, such as a wait in seconds or
 * a number of pending changes, and for Storage and Internal. Whatever is left goes by its kind to
 * the switch in fixed_text. Helpers that return a view have their result copied into an owned
 * string by user_text. Nothing is remembered between calls, so the text depends on the error
 * alone.
 */
#include "kestrove/appshared/texts/user_text.h"
#include "texts/repeated.h"

#include <cstdint>
#include <string_view>

namespace kestrove::appshared::texts {
namespace {

using kern::error::CoreError;
using Kind = CoreError::Kind;

// The answer to an Internal error; nothing that the error carries is shown with it.
constexpr std::string_view kUnexpected = "Er ging iets onverwachts mis. Probeer het later nog eens.";

// The sentence for a blocked folder, by the core's exact reason text.
std::string_view blocked_text(std::string_view reason) {
  // The comparisons are exact, so a reason in other capitals, or an empty one, ends at the general
  // sentence at the bottom. The results are views of string literals, which outlive the reason
  // they were chosen by.
  if (reason == "tamper") {
    return "Kestrove vertrouwt wat er voor deze map binnenkwam niet en heeft de map stilgezet. Open Kestrove om te "
           "zien wat je nu kunt doen.";
  }
  if (reason == "key_changed") {
    return "De gegevens van iemand in deze map zijn veranderd. Open Kestrove en bevestig die persoon opnieuw.";
  }
  if (reason == "own_key_changed") {
    return "Er is iets veranderd aan je eigen account. Log opnieuw in om verder te gaan.";
  }
  if (reason == "needs_owner_confirmation") {
    return "De persoon die deze map deelde is nog niet bevestigd. Open Kestrove en vergelijk de vingerafdruk samen.";
  }
  if (reason == "rotation_required") return "De eigenaar moet deze map eerst herstellen. Daarna werkt ze weer.";
  // A reason that matches none of the above still gets a usable answer, so a new reason needs a
  // branch here only if it deserves its own advice.
  return "Deze map staat stil tot je de melding hebt behandeld. Open Kestrove om te zien wat je nu kunt doen.";
}

// The wait is rounded up, so the user is not told to come back too early. For 61 seconds the
// division gives 1 and the remainder adds 1, so the text says "ongeveer 2 minuten"; 60 seconds
// stays at 1.
std::string rate_limited_text(std::uint64_t retry_after_s) {
  // Rounded up to whole minutes without forming retry_after_s + 59, which overflows at the largest value.
  const std::uint64_t minutes = retry_after_s / 60 + (retry_after_s % 60 != 0 ? 1 : 0);
  // With 0 seconds the sum above is 0, and "<=" turns that into 1 minute as well, so the text
  // never speaks of 0 minutes. The singular word also needs this separate case.
  const std::string wait = minutes <= 1 ? "ongeveer 1 minuut" : "ongeveer " + std::to_string(minutes) + " minuten";
  return "Er zijn te veel pogingen gedaan. Probeer het over " + wait + " nog eens.";
}

// Three forms, because Dutch changes both verb and noun with the number: "staat 1 wijziging"
// against "staan 2 wijzigingen". With nothing pending there is no number to name, so the text only
// says that work is going on.
std::string busy_text(std::uint64_t pending) {
  if (pending == 0) return "Kestrove is nog bezig. Probeer het zo nog eens.";
  if (pending == 1) return "Er staat nog 1 wijziging klaar om te versturen. Probeer het zo nog eens.";
  return "Er staan nog " + std::to_string(pending) + " wijzigingen klaar om te versturen. Probeer het zo nog eens.";
}

// The cases without a payload.
std::string_view fixed_text(Kind kind) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a Kind is added. Such a Kind needs its own sentence, or a test in user_text if its text
  // depends on a payload.
  switch (kind) {
    case Kind::Offline:
      return "Er is nu geen verbinding met internet. Kestrove gaat verder zodra die er weer is.";
    case Kind::Unavailable:
      return "Kestrove is nu even niet te bereiken. Probeer het later nog eens.";
    case Kind::NotLoggedIn:
      return "Je bent niet ingelogd. Log in om verder te gaan.";
    case Kind::WrongPassword:
      return "Dit wachtwoord klopt niet. Probeer het nog eens.";
    case Kind::WrongCode:
      return "Deze code klopt niet. Vraag een nieuwe code aan en probeer het nog eens.";
    case Kind::DeviceRevoked:
      return "Dit apparaat is afgemeld. Log opnieuw in om verder te gaan.";
    case Kind::OtherAccount:
      return "Dit apparaat is in gebruik bij een ander account. Log daar eerst uit.";
    case Kind::OldPasswordNeeded:
      return "Typ ook je oude wachtwoord, dat is nodig om je gegevens op dit apparaat te openen.";
    case Kind::PasswordTooShort:
      return "Dit wachtwoord is te kort. Kies een langer wachtwoord.";
    case Kind::InvalidInvitation:
      return "Deze uitnodiging werkt niet meer. Vraag een nieuwe uitnodiging aan.";
    case Kind::ReadOnly:
      return "Deze map kun je alleen bekijken. Je wijziging is niet verstuurd.";
    case Kind::QuotaFull:
      return "Je opslagruimte is vol. Maak ruimte vrij of breid je abonnement uit.";
    case Kind::NotFound:
      return "Kestrove kan dit bestand of deze map nu niet vinden. Probeer het later nog eens.";
    case Kind::InvalidName:
      // The sentence spells out the naming rules, which are not checked here; if those rules
      // change, this text has to change with them.
      return "Kestrove kan deze naam niet bewaren. Een naam mag niet leeg zijn, niet alleen uit punten bestaan, geen "
             "schuine strepen bevatten en niet te lang zijn.";
    case Kind::TooLarge:
      return "Dit bestand is te groot voor Kestrove.";
    case Kind::Corrupt:
      return "Dit bestand is beschadigd en kan niet worden geopend. De andere bestanden zijn niet geraakt.";
    case Kind::AnchorExpired:
      return "Kestrove haalt de lijst met bestanden opnieuw op. Dat gaat vanzelf.";
    case Kind::Cancelled:
      return "Dit is gestopt, zoals gevraagd.";
    case Kind::EnrollmentSpent:
      return "Je aanmelding is al afgerond. Log in met je wachtwoord.";
    case Kind::StepUpRequired:
      return "Bevestig eerst dat jij het bent, dan kan dit doorgaan.";
    case Kind::WrongKek:
      return "Kestrove kan je gegevens op dit apparaat niet openen. Log opnieuw in om verder te gaan.";
    case Kind::NotShareable:
      return "Deze map kun je nog niet delen. Maak haar eerst deelbaar.";
    case Kind::NotOwner:
      return "Dit kan alleen de eigenaar van deze map.";
    case Kind::NotMember:
      return "Deze persoon heeft geen toegang tot deze map.";
    case Kind::AlreadyMember:
      return "Deze persoon heeft al toegang tot deze map.";
    case Kind::UnknownContact:
      return "Er is geen Kestrove-account met dit adres.";
    case Kind::ShareWithSelf:
      return "Je kunt een map niet met jezelf delen.";
    case Kind::OwnerCannotLeave:
      return "Als eigenaar kun je niet uit je eigen map. Draag de map eerst over aan iemand anders.";
    case Kind::NotEditor:
      return "Alleen iemand die mag bewerken kan eigenaar worden.";
    case Kind::AppKeysActive:
      return "Er zijn nog apps gekoppeld aan deze map. Haal die koppelingen eerst weg.";
    case Kind::MemberDeleted:
      return "Er staat nog iemand in deze map van wie het account is opgeheven. Haal die persoon eerst uit de map.";
    case Kind::InvalidExpiry:
      // The limits, after today and at most a year ahead, are only worded here and must stay equal
      // to the ones that lead to this kind.
      return "Kies een einddatum die na vandaag ligt en hooguit een jaar vooruit.";
    case Kind::ThisDevice:
      return "Dit apparaat meld je af door uit te loggen.";
    case Kind::RepairNeeded:
      return "Deze map moet eerst hersteld worden. Kies Herstellen bij de map.";
    case Kind::RecoveryRefused:
      // The wording comes from the shared constants, so that other places refusing a recovery show
      // the same sentence. The array has static storage, so a view of it stays valid after the
      // return.
      return kRecoveryRefused;
    case Kind::WebAccessOff:
      return "De webtoegang staat voor jouw account uit.";
    case Kind::WebUnavailable:
      return "De webtoegang is nu niet beschikbaar. Probeer het later nog eens.";
    // user_text tests for the types with these six names before it calls fixed_text, which is why
    // they have no sentence in this switch.
    case Kind::RateLimited:
    case Kind::NeedsConfirmation:
    case Kind::Blocked:
    case Kind::Busy:
    case Kind::Storage:
    case Kind::Internal:
      break;
  }
  // Every error has a text, also a case a newer core might add.
  return std::string(kUnexpected);
}

}  // namespace

// The typed tests come before the lookup by kind, because fixed_text gets only the kind and could
// not see the seconds, the reason or the count. Moving the last line up would lose those texts.
std::string user_text(const CoreError& error) {
  if (const auto* limited = error.get_if<CoreError::RateLimited>()) return rate_limited_text(limited->retry_after_s);
  if (const auto* confirm = error.get_if<CoreError::NeedsConfirmation>()) {
    // Both texts ask for the same comparison of fingerprints; the flag decides whether the user
    // hears that known details changed or that the person was not confirmed yet.
    if (confirm->changed) {
      return "De gegevens van deze persoon zijn veranderd. Vergelijk de vingerafdruk samen voordat je verdergaat.";
    }
    return "Deze persoon is nog niet bevestigd. Vergelijk de vingerafdruk samen voordat je verdergaat.";
  }
  if (const auto* blocked = error.get_if<CoreError::Blocked>()) return std::string(blocked_text(blocked->reason));
  if (const auto* busy = error.get_if<CoreError::Busy>()) return busy_text(busy->pending);
  // Only the presence of this type matters; its contents are not read, so a storage failure gets
  // the same sentence whatever its cause.
  if (error.get_if<CoreError::Storage>() != nullptr) {
    return "Kestrove kan nu niet bij de eigen gegevens op dit apparaat. Probeer het later nog eens.";
  }
  if (error.get_if<CoreError::Internal>() != nullptr) return std::string(kUnexpected);
  return std::string(fixed_text(error.kind()));
}

}  // namespace kestrove::appshared::texts
