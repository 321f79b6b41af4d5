/*
 * Tests the Dutch sentence that message() gives for a failure, the rounding of the wait after too
 * many attempts, and the conversion of other layers' failures into a FlowError. Such an error
 * holds a flow error, a refusal by the core or a lower fault, and the text cases cover all three.
 * The sentences are written out in full, so a change of wording has to be made here as well.
 */
#include "kestrove/appshared/flows/account_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kestrove::appshared::flows {
namespace {

using Kind = AccountFlowError::Kind;
using CoreKind = CoreError::Kind;

TEST(AccountText, WordsEveryError) {
  // The catch-all for a fault and for refusals without a sentence of their own in this table, such
  // as blocked, busy and QuotaFull. Their payload, such as the reason "reden" or the number 3,
  // does not show in the text.
  const std::string general = "Er ging iets mis. Probeer het opnieuw.";
  const std::string unreachable = "Kestrove is even niet bereikbaar. Probeer het over een paar minuten opnieuw.";
  // The flow and the core each have a PasswordTooShort; both must lead to this one sentence.
  const std::string too_short =
      "Kies een wachtwoord van minstens 10 tekens. Drie of vier woorden achter elkaar is goed.";
  struct Case {
    FlowError error;
    std::string text;
  };
  // CoreError and LowerFault values convert to FlowError implicitly here. Storage errors are told
  // apart by their detail: "keychain" asks the user to unlock the system, while "io" and "profile"
  // share the sentence about free space. The internal "protocol" error reads the same as
  // Unavailable. The invitation case also checks that the address is put into the sentence.
  const Case cases[] = {
      {FlowError::of(Kind::PasswordTooShort), too_short},
      {FlowError::of(Kind::EmptyField), "Vul alle velden in."},
      {FlowError::of(Kind::NotReady), "Dat kan nu nog niet. Begin opnieuw."},
      {FlowError::of(Kind::AlreadySignedIn), "Op dit systeem ben je al aangemeld."},
      {FlowError::of(Kind::UnreadableOptions),
       "Kestrove gaf een antwoord dat de app niet begrijpt. Kies de code uit je telefoonapp, of probeer het later "
       "opnieuw."},
      {FlowError::of(Kind::PasskeyCancelled), "De YubiKey of passkey is niet gebruikt. Probeer het nog eens."},
      {FlowError::of(Kind::PasskeyUnavailable),
       "Een YubiKey of passkey werkt nu niet op dit systeem. Kies de code uit je telefoonapp."},
      {FlowError::of(Kind::PasswordsDiffer), "De twee wachtwoorden zijn niet gelijk."},
      {FlowError::of(Kind::ChangedButKeychainFailed),
       "Je wachtwoord is gewijzigd, maar de sleutelhanger van dit systeem werkte niet mee. Log opnieuw in met je "
       "nieuwe wachtwoord."},
      {AccountFlowError::invitation_used_with_unfinished_sign_up("an@voorbeeld.nl"),
       "Deze uitnodiging is al gebruikt. Op dit systeem staat een aanmelding voor an@voorbeeld.nl die nog niet af "
       "is. Log in met je wachtwoord en je tweede stap om hem af te maken."},
      {CoreError::storage("keychain"),
       "De sleutelhanger van dit systeem werkte niet mee. Ontgrendel je systeem en probeer het opnieuw."},
      {CoreError::storage("io"),
       "Kestrove kon niet op dit systeem schrijven. Kijk of er genoeg ruimte vrij is en probeer het opnieuw."},
      {CoreError::storage("profile"),
       "Kestrove kon niet op dit systeem schrijven. Kijk of er genoeg ruimte vrij is en probeer het opnieuw."},
      {CoreError::internal("protocol"), unreachable},
      {FlowError::core(CoreKind::Offline),
       "Er is geen verbinding met Kestrove. Kijk of je internet werkt en probeer het opnieuw."},
      {FlowError::core(CoreKind::Unavailable), unreachable},
      {FlowError::core(CoreKind::NotLoggedIn), "Dat duurde te lang. Begin opnieuw met inloggen."},
      {FlowError::core(CoreKind::WrongPassword), "Dit wachtwoord klopt niet."},
      {FlowError::core(CoreKind::WrongCode), "Die code klopt niet. Probeer het met de nieuwste code."},
      {FlowError::core(CoreKind::DeviceRevoked),
       "Dit systeem is uit je account gehaald. Log opnieuw in om het weer toe te voegen."},
      {FlowError::core(CoreKind::OtherAccount),
       "Op dit systeem staat al een ander Kestrove-account. Log in met het adres van dat account."},
      {FlowError::core(CoreKind::OldPasswordNeeded),
       "Je wachtwoord is veranderd. Typ ook je vorige wachtwoord, dan kan Kestrove je gegevens op dit systeem "
       "openen."},
      {FlowError::core(CoreKind::PasswordTooShort), too_short},
      {FlowError::core(CoreKind::InvalidInvitation),
       "Deze uitnodiging werkt niet (meer). Kijk of je de hele link hebt geplakt, of vraag om een nieuwe "
       "uitnodiging."},
      {FlowError::core(CoreKind::EnrollmentSpent), "Je account bestaat al. Log in met je wachtwoord en je tweede stap."},
      {FlowError::core(CoreKind::WrongKek), "Kestrove kan je gegevens op dit systeem niet openen. Log opnieuw in."},
      {FlowError::core(CoreKind::RecoveryRefused), "De herstelcode of de bevestigingscode klopt niet."},
      {CoreError::needs_confirmation("ab:cd", true), general},
      {CoreError::blocked("reden"), general},
      {CoreError::busy(3), general},
      {FlowError::core(CoreKind::QuotaFull), general},
      {LowerFault{"buffer"}, general},
  };
  for (const auto& c : cases) {
    // The cases carry no name, so the error's own description marks which one failed.
    SCOPED_TRACE(c.error.describe());
    EXPECT_EQ(message(c.error), c.text);
  }
}

TEST(AccountText, RoundsTheRateLimitUpToWholeMinutes) {
  struct Case {
    std::uint64_t seconds;
    std::string wait;
  };
  // Rounding up avoids sending the user back too early: 60 seconds is 1 minute, 61 is 2. Zero
  // still reads as 1 minute, and only 1 takes the singular. The largest value,
  // 18446744073709551615, divided by 60 leaves a remainder of 15 and so ends in 861 instead of
  // 860. Computing (seconds + 59) / 60 would wrap around there and give 0.
  const Case cases[] = {
      {0, "1 minuut"},   {1, "1 minuut"},   {60, "1 minuut"}, {61, "2 minuten"},
      {900, "15 minuten"}, {std::numeric_limits<std::uint64_t>::max(), "307445734561825861 minuten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(message(FlowError(CoreError::rate_limited(c.seconds))),
              "Er is te vaak geprobeerd. Probeer het over ongeveer " + c.wait + " opnieuw.");
  }
}

TEST(FlowErrorTest, ComparesTheAddressOfAnUnfinishedSignUp) {
  // The kind is the same and only the address differs, so equality has to include the payload.
  EXPECT_NE(AccountFlowError::invitation_used_with_unfinished_sign_up("a@b.nl"),
            AccountFlowError::invitation_used_with_unfinished_sign_up("c@d.nl"));
  EXPECT_EQ(AccountFlowError::of(Kind::NotReady), AccountFlowError::of(Kind::NotReady));
  // The shared layer's failures arrive as the core's cases.
  EXPECT_EQ(FlowError::from_shared(SharedError::keychain()), FlowError(CoreError::storage("keychain")));
  EXPECT_EQ(FlowError::from_shared(SharedError::not_logged_in()), FlowError::core(CoreKind::NotLoggedIn));
  // The bindings' calls: the core's refusal keeps its case and payload, a fault of the bindings is no refusal.
  EXPECT_EQ(FlowError::from_bindings(kern::error::Error(CoreError::rate_limited(90))),
            FlowError(CoreError::rate_limited(90)));
  // A panic is neither a refusal by the core nor a flow error, so core() and flow() return null
  // and only fault() is set. Code that reads one of these accessors has to check for null first.
  const auto fault = FlowError::from_bindings(kern::error::Error(kern::error::BindingError::core_panic("x")));
  EXPECT_EQ(fault.core(), nullptr);
  EXPECT_EQ(fault.flow(), nullptr);
  ASSERT_NE(fault.fault(), nullptr);
  // The user gets the general sentence; the panic's own text "x" stays out of it.
  EXPECT_EQ(message(fault), "Er ging iets mis. Probeer het opnieuw.");
}

}  // namespace
}  // namespace kestrove::appshared::flows
