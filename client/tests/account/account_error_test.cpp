/*
 * Pins down how account errors are worded and how they convert to and from the client's general
 * errors. One direction is classify, which reduces a ClientError to a kind with a small payload;
 * the other is to_client_error, which builds the error with its Dutch text. Failure carries both
 * sides, a kind and a cause, and its constructors are checked for pairing them correctly. The
 * conversions lose detail, so the tables state each expected result in full instead of testing a
 * round trip.
 */
#include "kestrove/client/account/account_error.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kestrove/client/account/failure.h"
#include "kestrove/client/api/failure.h"
#include "kestrove/client/client_error.h"

namespace kestrove::client::account {
namespace {

using K = AccountError::Kind;
using login::Failure;

// Walks one table in which a row's position doubles as the expected number of its kind, so the
// order of the rows is part of the test.
TEST(AccountErrorMessage, EveryKindHasItsTextWithItsPayload) {
  struct Case {
    AccountError error;
    std::string_view text;
  };
  // Payloads appear in the text as given: the code or word in brackets, and the wait as 900
  // seconds. to_client_error words the same wait in minutes instead.
  const Case cases[] = {
      {AccountError::of(K::Offline), "Er is geen verbinding met de server."},
      {AccountError::server_refused("conflict"), "De server weigerde het verzoek (conflict)."},
      {AccountError::of(K::WrongPassword), "Het wachtwoord klopt niet."},
      {AccountError::of(K::WrongCode), "De code klopt niet."},
      {AccountError::rate_limited(900), "Er zijn te veel pogingen gedaan; probeer het over 900 seconden opnieuw."},
      {AccountError::of(K::DeviceRefused), "De server aanvaardt dit apparaat niet meer."},
      {AccountError::of(K::OtherAccount), "Dit profiel hoort bij een ander account."},
      {AccountError::of(K::OldPasswordNeeded), "Het oude wachtwoord is nodig om het profiel te openen."},
      {AccountError::of(K::PasswordTooShort), "Het wachtwoord is te kort; kies minstens 10 tekens."},
      {AccountError::of(K::InvalidInvitation), "Deze uitnodiging is ongeldig of verlopen."},
      {AccountError::of(K::EnrollmentDone), "Deze aanmelding is al afgerond; log in met je wachtwoord."},
      {AccountError::of(K::WrongRecoveryCode), "De herstelcode of de bevestigingscode klopt niet."},
      {AccountError::of(K::SessionExpired), "De sessie van dit apparaat is verlopen; log opnieuw in."},
      {AccountError::protocol("kdf_changed"), "De server gaf een antwoord dat niet klopt (kdf_changed)."},
      {AccountError::profile_storage("profile_io"), "Het profiel kon niet worden gelezen of geschreven (profile_io)."},
  };
  // Adding or dropping a row means changing this count as well. A new kind belongs at the row that
  // matches its number; put anywhere else, it shifts the rows after it and the kind check below
  // fails.
  static_assert(std::size(cases) == 15);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind), i);  // the kind numbers are the table's order
    EXPECT_EQ(cases[i].error.message(), cases[i].text);
  }
}

// Compares whole AccountError values, so a row fails on a wrong payload as well as on a wrong
// kind.
TEST(AccountErrorClassify, EveryClientCaseGetsItsKind) {
  struct Case {
    std::string_view name;
    ClientError from;
    AccountError expected;
  };
  // Cases without a kind of their own become a protocol error with a fixed word, and their text is
  // dropped: integrity("x") keeps only "integrity". The rate limit is recognised by its exact
  // code, so "Too_many_attempts" stays an ordinary refusal. The ClientError built here is given no
  // waiting time, yet 900 seconds is expected.
  const Case cases[] = {
      {"user text", ClientError::user("Inloggen stelt geen vragen."), AccountError::protocol("refused")},
      {"wrong password", ClientError::wrong_password(), AccountError::of(K::WrongPassword)},
      {"profile damaged", ClientError::profile_damaged(), AccountError::profile_storage("profile_damaged")},
      {"needs confirmation", ClientError::needs_confirmation("12345", std::nullopt, core::Id16{}, false),
       AccountError::protocol("needs_confirmation")},
      {"key changed", ClientError::key_changed(std::nullopt, core::Id16{}), AccountError::protocol("key_changed")},
      {"integrity", ClientError::integrity("x"), AccountError::protocol("integrity")},
      {"offline", ClientError::offline("kon geen verbinding maken"), AccountError::of(K::Offline)},
      {"rate limited", ClientError::server("too_many_attempts", "Wacht even."), AccountError::rate_limited(900)},
      {"rate limit code in another case", ClientError::server("Too_many_attempts", "Wacht even."),
       AccountError::server_refused("Too_many_attempts")},
      {"refusal keeps the code, not the message", ClientError::server("conflict", "Botsing."),
       AccountError::server_refused("conflict")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AccountError::classify(c.from), c.expected);
  }
  // Follows a refusal through to the user's text: the code "conflict" is shown, while the server's
  // own "Botsing." is gone.
  EXPECT_EQ(AccountError::classify(ClientError::server("conflict", "Botsing.")).message(),
            "De server weigerde het verzoek (conflict).");
}

// The kind is the short classification and the cause the full client error. Some constructors
// derive the kind from the cause, others the cause from the kind, and `with` takes the kind from
// its caller.
TEST(AccountFailure, ConstructorsPairKindAndCause) {
  const auto damaged = Failure::storage(ClientError::profile_damaged());
  EXPECT_EQ(damaged.kind, AccountError::profile_storage("profile_damaged"));
  EXPECT_EQ(damaged.cause, ClientError::profile_damaged());

  // The kind is reduced to "profile_io", but the cause must still be the original error with its
  // PermissionDenied and its own text. Converting the kind back would give a general text and
  // IoKind::Other.
  const auto io = ClientError::local_io("Kon het profiel niet openen.", core::IoKind::PermissionDenied);
  const auto io_failure = Failure::storage(io);
  EXPECT_EQ(io_failure.kind, AccountError::profile_storage("profile_io"));
  EXPECT_EQ(io_failure.cause, io);

  // Only a kind is given here, so the cause is the text that to_client_error has for OtherAccount.
  const auto other = Failure::of(AccountError::of(K::OtherAccount));
  EXPECT_EQ(other.kind, AccountError::of(K::OtherAccount));
  EXPECT_EQ(other.cause, ClientError::integrity(
                             "Dit account heeft andere sleutels dan dit profiel; log uit met `--forget-device`."));

  // The word alone selects the cause: "secret_unopened" has a text of its own in the table of
  // EveryKindMapsToItsClientCase.
  const auto protocol = Failure::protocol("secret_unopened");
  EXPECT_EQ(protocol.kind, AccountError::protocol("secret_unopened"));
  EXPECT_EQ(protocol.cause, ClientError::integrity("Het accountgeheim van de server opent niet met dit wachtwoord."));

  // The same refusal goes through `with` and `from`. Only `with` can turn it into WrongPassword,
  // because the code "unauthorized" by itself does not tell which input was refused; `from` leaves
  // it a plain server refusal. The cause keeps the server's code and message either way the kind
  // is chosen by the caller.
  const ApiFailure refused = ApiFailure::Server{"unauthorized", "Onbekend.", std::nullopt, 401};
  const auto with = Failure::with(AccountError::of(K::WrongPassword), refused);
  EXPECT_EQ(with.kind, AccountError::of(K::WrongPassword));
  EXPECT_EQ(with.cause, ClientError::server("unauthorized", "Onbekend."));
  EXPECT_EQ(Failure::from(refused).kind, AccountError::server_refused("unauthorized"));

  // The failure holds no waiting time (nullopt), so the 900 seconds are a default.
  const ApiFailure limited = ApiFailure::Server{"too_many_attempts", "Te vaak.", std::nullopt, 429};
  EXPECT_EQ(Failure::from(limited).kind, AccountError::rate_limited(900));
  // An answer that cannot be read counts as Offline, although something did arrive. The cause
  // keeps the difference by giving the unreadable answer as its reason.
  EXPECT_EQ(Failure::from(ApiFailure::unreadable()).kind, AccountError::of(K::Offline));
  EXPECT_EQ(Failure::from(ApiFailure::unreadable()).cause, ClientError::offline("onleesbaar antwoord van de server"));
}

// Quiet stands in where nobody can be asked: both ways of reading fail at once instead of waiting
// for input or returning an empty answer.
TEST(AccountQuiet, AsksNothingAndShowsNothing) {
  login::Quiet quiet;
  const auto answer = quiet.read_line("Vertrouwen? ");
  // ASSERT rather than EXPECT, since calling error() on a result that holds a value is undefined;
  // the test has to stop here.
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), ClientError::user("Inloggen stelt geen vragen."));
  // Ties the refusal to the classification: a login that tries to ask something ends as a protocol
  // error with the word "refused".
  EXPECT_EQ(AccountError::classify(answer.error()), AccountError::protocol("refused"));
  const auto secret = quiet.read_secret_line("Wachtwoord: ");
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error(), ClientError::user("Inloggen stelt geen vragen."));
  // Neither call returns anything to compare; they only have to complete.
  quiet.out("Dit apparaat is nu schrijver in Kestrove.");
  quiet.err("waarschuwing");
}

// RateLimited is not in this table, because its text depends on the number of seconds; the test
// after this one covers it.
TEST(AccountErrorCause, EveryKindMapsToItsClientCase) {
  struct Case {
    std::string_view name;
    AccountError from;
    ClientError expected;
  };
  // For ServerRefused and Protocol the payload picks the text by exact match. An unknown or
  // differently cased word gets the general sentence, yet "Conflict" is still passed on as the
  // code. WrongCode and a refusal with "unauthorized" give the same client error, so the kind
  // cannot be recovered from it. DeviceRefused and OldPasswordNeeded add the command to run, which
  // message() leaves out. For ProfileStorage only "profile_damaged" has its own case; "profile_io"
  // becomes a local_io error.
  const Case cases[] = {
      {"offline", {K::Offline}, ClientError::offline("kon geen verbinding maken")},
      {"refused conflict",
       {K::ServerRefused, "conflict"},
       ClientError::server("conflict", "Dit botst met de huidige toestand van je account.")},
      {"refused internal",
       {K::ServerRefused, "internal"},
       ClientError::server("internal", "Er ging iets mis aan onze kant. Probeer het later opnieuw.")},
      {"refused forbidden",
       {K::ServerRefused, "forbidden"},
       ClientError::server("forbidden", "Dit is niet toegestaan.")},
      {"refused not_found", {K::ServerRefused, "not_found"}, ClientError::server("not_found", "Niet gevonden.")},
      {"refused unauthorized",
       {K::ServerRefused, "unauthorized"},
       ClientError::server("unauthorized", "Aanmelden is niet gelukt.")},
      {"refused code in other case",
       {K::ServerRefused, "Conflict"},
       ClientError::server("Conflict", "De server weigerde het verzoek.")},
      {"wrong password", {K::WrongPassword}, ClientError::wrong_password()},
      {"wrong code", {K::WrongCode}, ClientError::server("unauthorized", "Aanmelden is niet gelukt.")},
      {"device refused",
       {K::DeviceRefused},
       ClientError::user("De server aanvaardt dit apparaat niet meer (het is afgemeld of onbekend). Voer `kestrove "
                         "logout --forget-device` uit en log daarna opnieuw in; dan wordt dit een nieuw apparaat.")},
      {"other account",
       {K::OtherAccount},
       ClientError::integrity("Dit account heeft andere sleutels dan dit profiel; log uit met `--forget-device`.")},
      {"old password needed",
       {K::OldPasswordNeeded},
       ClientError::user("Dit wachtwoord opent het profiel niet. Weet je het oude wachtwoord niet meer, voer dan "
                         "`kestrove logout --forget-device` uit en log daarna opnieuw in; dan wordt dit een nieuw "
                         "apparaat.")},
      {"password too short",
       {K::PasswordTooShort},
       ClientError::user("Het wachtwoord is te kort; kies minstens 10 tekens.")},
      {"invalid invitation", {K::InvalidInvitation}, ClientError::user("Deze uitnodiging is ongeldig of verlopen.")},
      {"enrolment done",
       {K::EnrollmentDone},
       ClientError::user("Deze aanmelding is al afgerond; log in met je wachtwoord.")},
      {"wrong recovery code",
       {K::WrongRecoveryCode},
       ClientError::user("De herstelcode of de bevestigingscode klopt niet.")},
      {"session expired",
       {K::SessionExpired},
       ClientError::user("De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in met `kestrove login`.")},
      {"protocol kdf_unreadable",
       {K::Protocol, "kdf_unreadable"},
       ClientError::integrity("De server gaf onleesbare KDF-parameters.")},
      {"protocol kdf_unusable",
       {K::Protocol, "kdf_unusable"},
       ClientError::integrity("De server gaf onbruikbare KDF-parameters.")},
      {"protocol kdf_changed",
       {K::Protocol, "kdf_changed"},
       ClientError::integrity("De server gaf andere KDF-parameters dan bij de voorinlog.")},
      {"protocol secret_unopened",
       {K::Protocol, "secret_unopened"},
       ClientError::integrity("Het accountgeheim van de server opent niet met dit wachtwoord.")},
      {"protocol keys_mismatch",
       {K::Protocol, "keys_mismatch"},
       ClientError::integrity("De server noemt andere publieke sleutels dan bij het accountgeheim horen.")},
      {"protocol session_other_account",
       {K::Protocol, "session_other_account"},
       ClientError::integrity("De server opende een sessie voor een ander account.")},
      {"protocol webauthn_answer",
       {K::Protocol, "webauthn_answer"},
       ClientError::integrity("Het WebAuthn-antwoord heeft niet de verwachte vorm.")},
      {"protocol unknown word",
       {K::Protocol, "integrity"},
       ClientError::integrity("De server gaf een antwoord dat niet klopt.")},
      {"protocol word in other case",
       {K::Protocol, "KDF_UNUSABLE"},
       ClientError::integrity("De server gaf een antwoord dat niet klopt.")},
      {"storage profile_damaged", {K::ProfileStorage, "profile_damaged"}, ClientError::profile_damaged()},
      {"storage other word",
       {K::ProfileStorage, "profile_io"},
       ClientError::local_io("Kon het profiel niet lezen of wegschrijven.", core::IoKind::Other)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.from.to_client_error(), c.expected);
  }
}

// Rounding down would send the user back too early: 61 seconds must read as 2 minutes, not 1.
TEST(AccountErrorCause, RateLimitAnnouncesWholeMinutesRoundedUp) {
  // Both sides of a minute boundary are covered: 60 seconds is exactly 1 minute, 61 starts the
  // second. Zero stays 0 and is not raised to 1, and 900 divides evenly into 15.
  const std::pair<std::uint64_t, std::string_view> cases[] = {{0, "0"}, {1, "1"}, {60, "1"}, {61, "2"}, {900, "15"}};
  for (const auto& [seconds, minutes] : cases) {
    SCOPED_TRACE(seconds);
    const auto error = AccountError::rate_limited(seconds).to_client_error();
    EXPECT_EQ(error, ClientError::server("too_many_attempts", "Te veel pogingen. Probeer het over " +
                                                                  std::string(minutes) + " minuten opnieuw."));
  }
}

}  // namespace
}  // namespace kestrove::client::account
