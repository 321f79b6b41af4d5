/*
 * Checks how a contact's keys are looked up, compared with the pins, confirmed by the user and
 * pinned. Most tests run accept() on a server answer built from an Account with real keys, with a
 * ScriptedIo in the user's place, and then look at three things: the result, the questions and
 * notices, and the pins left in Unlocked. State builds up within a test, since pins, unused
 * answers and recorded prompts carry over from one accept() to the next, so the order of the calls
 * matters. The remaining tests cover the helpers for status, lookup errors, addresses and link
 * URLs.
 */
#include "kestrove/client/contacts.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrove::client::contacts {
namespace {

// Already trimmed and in lower case, so it equals its own normalised form; tests that need another
// spelling write it out.
constexpr std::string_view kMail = "bo@example.nl";

// An Io with scripted answers (or an error when the script runs out) that records what it was told.
class ScriptedIo final : public Io {
 public:
  explicit ScriptedIo(std::deque<std::string> answers = {}) : answers_(std::move(answers)) {}
  // The prompt is recorded before the script is checked, so a question that fails for lack of an
  // answer still counts in `prompts`. The error text is one that tests compare with.
  ClientResult<std::string> read_line(std::string_view prompt) override {
    prompts.emplace_back(prompt);
    if (answers_.empty()) return std::unexpected(ClientError::user("Deze actie stelt geen vragen."));
    std::string answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  // Secret questions draw on the same answers and land in the same list, so an empty `prompts`
  // means that nothing was asked in either way.
  ClientResult<std::string> read_secret_line(std::string_view prompt) override { return read_line(prompt); }
  void out(std::string_view) override {}
  void err(std::string_view message) override { notices.emplace_back(message); }

  std::vector<std::string> prompts;
  // Holds only what came through err(); text sent to out() is dropped and cannot be checked.
  std::vector<std::string> notices;

 private:
  std::deque<std::string> answers_;
};

// An account with a random id and real keys. The public keys are derived from the secret and the
// current `user` at each call, so assigning another account's id to `user` gives an impostor: the
// same id with different keys.
struct Account {
  core::Id16 user = core::Id16::random(core::system_random());
  core::AccountSecret secret = core::AccountSecret::generate(core::system_random());
  core::AccountPublicKeys keys() const { return secret.public_keys(user); }

  // A device of this account with a certificate for `cert_writer` (normally the device itself).
  api::ContactDevice device(const core::Id16& writer, const core::Id16& cert_writer) const {
    // The writer secret is thrown away after issuing; the tests need only the certificate, which
    // this account's secret signs. Passing a `cert_writer` other than `writer` gives a correctly
    // signed certificate that names the wrong device.
    const auto writer_secret = core::WriterSecret::generate(core::system_random());
    auto cert = core::WriterCert::issue(secret, user, cert_writer, core::WriterKind::Device, core::WriterScope::Full,
                                        std::nullopt, writer_secret.public_key(), 1);
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so do not
    // compile in a function that returns one.
    EXPECT_TRUE(cert.has_value());
    return api::ContactDevice{writer, cert->encode()};
  }
  api::ContactInfo info(std::vector<api::ContactDevice> devices = {}) const {
    return api::ContactInfo{user, keys().encode(), std::move(devices)};
  }
};

// Starts without pins, not even one for the account itself. The secret is cloned, so `me` can
// still produce its keys afterwards.
Unlocked unlocked_for(const Account& me) {
  Secrets secrets;
  return Unlocked::create(me.secret.clone(), core::WriterSecret::generate(core::system_random()), me.user,
                          core::Id16::random(core::system_random()), std::move(secrets));
}

// Ask puts the question to the Io; Defer asks nothing and returns a needs_confirmation error with
// the facts, for the caller to settle.
const Confirm kAsk{Confirm::Ask{}};
const Confirm kDefer{Confirm::Defer{}};

TEST(ConfirmContact, OnlyAnAnswerOfJaConfirms) {
  Account bo;
  // The answer is trimmed and compared without regard to case, but as a whole: "  JA \t" confirms,
  // while "ja." and "jaa" do not.
  const std::pair<std::string_view, bool> answers[] = {
      {"ja", true},   {"  JA \t", true}, {"Ja\n", true}, {"jA", true},
      {"ja.", false}, {"jaa", false},    {"nee", false}, {"", false},
  };
  for (const auto& [answer, confirms] : answers) {
    SCOPED_TRACE(answer);
    // A fresh script with one answer per row. The single prompt expected below also shows that a
    // wrong answer is not asked again.
    ScriptedIo io({std::string(answer)});
    const auto result = confirm_contact(io, kMail, bo.keys(), kAsk, false);
    ASSERT_EQ(io.prompts.size(), 1u);
    EXPECT_EQ(io.prompts[0], "Vingerafdruk van bo@example.nl: " + fingerprint_of(bo.keys()) +
                                 ". Vergelijk deze met de ander (bijvoorbeeld telefonisch) en typ 'ja' om te "
                                 "vertrouwen.");
    if (confirms) {
      EXPECT_TRUE(result.has_value());
    } else {
      EXPECT_EQ(result.error(), ClientError::user("Niet vertrouwd; er is niets gewijzigd."));
    }
  }
}

TEST(ConfirmContact, ComparesAGivenFingerprintAndDefersWithTheFacts) {
  Account bo;
  ScriptedIo io;
  const std::string fingerprint = fingerprint_of(bo.keys());
  // Whitespace around the given fingerprint is ignored, as happens when it is pasted in.
  EXPECT_TRUE(confirm_contact(io, kMail, bo.keys(), Confirm{Confirm::Fingerprint{" " + fingerprint + "\n"}}, false)
                  .has_value());
  EXPECT_EQ(confirm_contact(io, kMail, bo.keys(), Confirm{Confirm::Fingerprint{"12345"}}, false).error(),
            ClientError::user(
                "De opgegeven vingerafdruk komt niet overeen met die van bo@example.nl; er is niets gewijzigd."));
  // The last argument comes back as the final field of needs_confirmation, which tells the caller
  // whether this is a changed key or a new contact.
  EXPECT_EQ(confirm_contact(io, kMail, bo.keys(), kDefer, true).error(),
            ClientError::needs_confirmation(fingerprint, std::nullopt, bo.user, true));
  EXPECT_TRUE(io.prompts.empty());
}

// Runs three ways of not confirming on the same Unlocked: no answer possible, "nee", and deferred.
// The check for empty pins after them covers all three, so accept() may write a pin only after the
// confirmation.
TEST(Accept, PinsANewContactOnceConfirmedAndNotOtherwise) {
  Account me, bo;
  Unlocked unlocked = unlocked_for(me);

  ScriptedIo cannot_ask;  // answers every question with an error
  EXPECT_EQ(accept(unlocked, cannot_ask, kMail, bo.info(), kAsk).error(),
            ClientError::user("Deze actie stelt geen vragen."));
  ScriptedIo says_no({"nee"});
  EXPECT_FALSE(accept(unlocked, says_no, kMail, bo.info(), kAsk).has_value());
  ScriptedIo quiet;
  EXPECT_EQ(accept(unlocked, quiet, kMail, bo.info(), kDefer).error(),
            ClientError::needs_confirmation(fingerprint_of(bo.keys()), std::nullopt, bo.user, false));
  EXPECT_TRUE(unlocked.secrets.pins.empty());

  ScriptedIo says_yes({"ja"});
  auto accepted = accept(unlocked, says_yes, kMail, bo.info(), kAsk);
  ASSERT_TRUE(accepted.has_value());
  // A reference into the map, valid as long as the entry stays; the returned pin must equal what
  // was stored.
  const Pin& pin = unlocked.secrets.pins.at(bo.user);
  EXPECT_EQ(accepted->pin, pin);
  EXPECT_EQ(pin.account_public_keys, bo.keys().encode());
  EXPECT_EQ(pin.email, std::string(kMail));
  EXPECT_TRUE(pin.confirmed);
  EXPECT_TRUE(says_yes.notices.empty());
}

TEST(Accept, AKnownContactUnderItsAddressNeedsNoQuestion) {
  Account me, bo;
  Unlocked unlocked = unlocked_for(me);
  // The time source returns a fixed default time, so this pin does not depend on when the test
  // runs.
  Pins(unlocked.secrets.pins, false, [] { return UtcTime{}; }).pin(bo.user, bo.keys(), std::string(kMail), true);
  // A copy and not a reference, since a reference would follow a rewrite by accept() and the
  // comparison below would pass regardless.
  const Pin before = unlocked.secrets.pins.at(bo.user);

  ScriptedIo io;
  auto accepted = accept(unlocked, io, kMail, bo.info(), kAsk);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(io.prompts.empty());
  EXPECT_EQ(unlocked.secrets.pins.at(bo.user), before);

  // A fingerprint given beforehand is still compared.
  EXPECT_FALSE(accept(unlocked, io, kMail, bo.info(), Confirm{Confirm::Fingerprint{"00000"}}).has_value());
  EXPECT_TRUE(accept(unlocked, io, kMail, bo.info(), Confirm{Confirm::Fingerprint{before.fingerprint}}).has_value());
}

// The user id and keys match the pin and only the address differs. The user gets a notice naming
// the old address, and both the stored pin and the returned one keep that address: accepting under
// a new address does not rename a contact.
TEST(Accept, KeysKnownUnderAnotherAddressKeepTheOldPin) {
  Account me, bo;
  Unlocked unlocked = unlocked_for(me);
  Pins(unlocked.secrets.pins, false, [] { return UtcTime{}; }).pin(bo.user, bo.keys(), "oud@example.nl", true);
  const Pin before = unlocked.secrets.pins.at(bo.user);

  ScriptedIo io({"ja"});
  auto accepted = accept(unlocked, io, kMail, bo.info(), kAsk);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(io.notices, std::vector<std::string>{"Deze sleutel is al bekend als oud@example.nl."});
  EXPECT_EQ(unlocked.secrets.pins.at(bo.user), before);
  EXPECT_EQ(accepted->pin, before);
}

TEST(Accept, ChangedKeysAreRefusedUnlessTrustedThenAskedAndAnnounced) {
  Account me, bo, impostor;
  // Same id, other keys: what a server would answer if it had replaced bo's keys.
  impostor.user = bo.user;
  Unlocked unlocked = unlocked_for(me);
  Pins(unlocked.secrets.pins, false, [] { return UtcTime{}; }).pin(bo.user, bo.keys(), std::string(kMail), true);
  const Pin before = unlocked.secrets.pins.at(bo.user);

  ScriptedIo io({"ja"});
  // Refused before any question, so the "ja" in the script stays unused and serves the accept()
  // further down.
  EXPECT_EQ(accept(unlocked, io, kMail, impostor.info(), kAsk).error(),
            ClientError::key_changed(std::string(kMail), bo.user));
  EXPECT_TRUE(io.prompts.empty());
  EXPECT_EQ(unlocked.secrets.pins.at(bo.user), before);

  // This flag lifts the refusal but does not replace the confirmation: Defer still reports the new
  // fingerprint, now marked as changed, and Ask still needs a "ja".
  unlocked.trust_new_key = true;
  EXPECT_EQ(accept(unlocked, io, kMail, impostor.info(), kDefer).error(),
            ClientError::needs_confirmation(fingerprint_of(impostor.keys()), std::nullopt, bo.user, true));
  auto accepted = accept(unlocked, io, kMail, impostor.info(), kAsk);
  ASSERT_TRUE(accepted.has_value());
  // One prompt over all three calls, since the refused and the deferred one asked nothing.
  EXPECT_EQ(io.prompts.size(), 1u);
  EXPECT_EQ(unlocked.secrets.pins.at(bo.user).account_public_keys, impostor.keys().encode());
  EXPECT_TRUE(unlocked.secrets.pins.at(bo.user).confirmed);
  EXPECT_EQ(io.notices, std::vector<std::string>{"Let op: de nieuwe sleutel van bo@example.nl (vingerafdruk " +
                                                 fingerprint_of(impostor.keys()) + ") is op jouw verzoek vertrouwd."});
}

// Here the account id is new and it is the address that is already taken. Looking up pins by user
// id alone would take this for an ordinary first contact and miss the change.
TEST(Accept, AnAddressPinnedToAnotherAccountIsAChangedKey) {
  Account me, bo, stranger;
  Unlocked unlocked = unlocked_for(me);
  Pins(unlocked.secrets.pins, false, [] { return UtcTime{}; }).pin(bo.user, bo.keys(), std::string(kMail), true);
  const PinMap before = unlocked.secrets.pins;

  // The server answers bo's address with another account: refused as a key change, nothing asked or pinned.
  ScriptedIo io({"ja"});
  EXPECT_EQ(accept(unlocked, io, "Bo@Example.nl ", stranger.info(), kAsk).error(),
            ClientError::key_changed(std::string("Bo@Example.nl "), stranger.user));
  EXPECT_TRUE(io.prompts.empty());
  EXPECT_EQ(unlocked.secrets.pins, before);
  EXPECT_EQ(contact_status(unlocked.secrets.pins, stranger.user, stranger.keys(), kMail), ContactStatus::Changed);

  // Trusting new keys: deferred with `changed` set, then asked, pinned and announced; the address moves over.
  unlocked.trust_new_key = true;
  EXPECT_EQ(accept(unlocked, io, kMail, stranger.info(), kDefer).error(),
            ClientError::needs_confirmation(fingerprint_of(stranger.keys()), std::nullopt, stranger.user, true));
  EXPECT_EQ(unlocked.secrets.pins, before);
  auto accepted = accept(unlocked, io, kMail, stranger.info(), kAsk);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(io.prompts.size(), 1u);
  // An address belongs to one pin at a time: the stranger's pin takes it, and bo's entry stays
  // with its keys but without an address.
  EXPECT_EQ(unlocked.secrets.pins.at(stranger.user).email, std::string(kMail));
  EXPECT_FALSE(unlocked.secrets.pins.at(bo.user).email.has_value());
  EXPECT_EQ(unlocked.secrets.pins.at(bo.user).account_public_keys, bo.keys().encode());
  EXPECT_EQ(io.notices, std::vector<std::string>{"Let op: de nieuwe sleutel van bo@example.nl (vingerafdruk " +
                                                 fingerprint_of(stranger.keys()) + ") is op jouw verzoek vertrouwd."});
}

TEST(Accept, KeepsOnlyDevicesWhoseCertificatesVerify) {
  Account me, bo, stranger;
  Unlocked unlocked = unlocked_for(me);
  const auto w1 = core::Id16::random(core::system_random());
  const auto w2 = core::Id16::random(core::system_random());
  const auto w3 = core::Id16::random(core::system_random());
  // The middle certificate is signed by bo but names w3 while the device is listed as w2, so only
  // w1 and w3 remain, in the order given.
  const auto info = bo.info({bo.device(w1, w1), bo.device(w2, w3), bo.device(w3, w3)});

  ScriptedIo io({"ja"});
  auto accepted = accept(unlocked, io, kMail, info, kAsk);
  ASSERT_TRUE(accepted.has_value());
  ASSERT_EQ(accepted->devices.size(), 2u);
  EXPECT_EQ(accepted->devices[0].writer_id, w1);
  EXPECT_EQ(accepted->devices[1].writer_id, w3);
  EXPECT_EQ(io.notices, std::vector<std::string>{"Let op: 1 apparaat/apparaten van bo@example.nl had(den) geen "
                                                 "geldig certificaat en is/zijn overgeslagen."});

  // Signed by another account, or not a certificate at all.
  auto forged = stranger.device(w1, w1);
  // No answers are needed: the first accept() pinned bo, so nothing is asked now. The device
  // certificates are checked again all the same.
  ScriptedIo io2;
  auto again = accept(unlocked, io2, kMail, bo.info({forged, api::ContactDevice{w2, {0x01}}}), kAsk);
  ASSERT_TRUE(again.has_value());
  // Losing every device is not an error: the contact is accepted with an empty list and a single
  // notice for both skipped devices.
  EXPECT_TRUE(again->devices.empty());
  EXPECT_EQ(io2.notices.size(), 1u);
}

TEST(Accept, TheOwnAccountIsCheckedAgainstItsOwnSecret) {
  Account me, impostor;
  impostor.user = me.user;
  Unlocked unlocked = unlocked_for(me);
  ScriptedIo io;
  // Nothing is pinned yet, still this counts as a changed key, because the own account is compared
  // with the keys derived from the unlocked secret instead of with a pin.
  EXPECT_EQ(accept(unlocked, io, "ik@example.nl", impostor.info(), kAsk).error(),
            ClientError::key_changed("ik@example.nl", me.user));
  // Its own keys need no question, but must have been pinned.
  EXPECT_EQ(accept(unlocked, io, "ik@example.nl", me.info(), kAsk).error(),
            ClientError::integrity("De sleutel van dit contact is niet gepind."));
  // With the pin in place the same call succeeds; the earlier integrity error came only from its
  // absence.
  Pins(unlocked.secrets.pins).pin(me.user, me.keys(), "ik@example.nl", true);
  EXPECT_TRUE(accept(unlocked, io, "ik@example.nl", me.info(), kAsk).has_value());
  EXPECT_TRUE(io.prompts.empty());
}

TEST(LookupKeys, RefusesUnreadableKeysAndKeysOfAnotherUser) {
  Account bo, other;
  EXPECT_EQ(lookup_keys(bo.info(), kMail), bo.keys());
  api::ContactInfo unreadable = bo.info();
  // Cutting off one byte makes the encoding undecodable, which is an integrity error and not a
  // changed key.
  unreadable.account_public_keys.pop_back();
  EXPECT_EQ(lookup_keys(unreadable, kMail).error(),
            ClientError::integrity("De server gaf onleesbare sleutels voor dit adres."));
  api::ContactInfo mixed = bo.info();
  // The answer carries bo's id but keys made for another id. The keys decode well, so only the
  // comparison of the two ids catches the mix-up; the error names the id the answer claimed.
  mixed.account_public_keys = other.keys().encode();
  EXPECT_EQ(lookup_keys(mixed, kMail).error(), ClientError::key_changed(std::string(kMail), bo.user));
}

// Only the code "not_found" becomes a refusal with the address in it. Other codes and connection
// failures keep their usual conversion, so a missing right is not reported as a missing account.
TEST(LookupFailure, NamesTheAddressOnlyWhenNotFound) {
  EXPECT_EQ(lookup_failure(api::ApiFailure::Server{"not_found", "Niet gevonden.", std::nullopt, 404}, kMail),
            ClientError::refused(Refusal::NoAccount, "Er is geen Kestrove-account met het adres bo@example.nl."));
  EXPECT_EQ(lookup_failure(api::ApiFailure::Server{"forbidden", "Nee.", std::nullopt, 403}, kMail),
            ClientError::server("forbidden", "Nee."));
  EXPECT_EQ(lookup_failure(api::ApiFailure::connection(api::kConnectFailed), kMail),
            ClientError::offline("kon geen verbinding maken"));
}

TEST(ContactStatus, TellsKnownUnconfirmedAndChanged) {
  Account bo, impostor;
  impostor.user = bo.user;
  PinMap pins;
  EXPECT_EQ(contact_status(pins, bo.user, bo.keys(), kMail), ContactStatus::Unconfirmed);
  // An unconfirmed pin counts the same as no pin: both give Unconfirmed, and only the confirmed
  // one below makes the contact Known.
  Pins(pins).pin(bo.user, bo.keys(), std::string(kMail), false);
  EXPECT_EQ(contact_status(pins, bo.user, bo.keys(), kMail), ContactStatus::Unconfirmed);
  Pins(pins).pin(bo.user, bo.keys(), std::string(kMail), true);
  EXPECT_EQ(contact_status(pins, bo.user, bo.keys(), kMail), ContactStatus::Known);
  // The address is compared as given, so one capital already makes the contact Unconfirmed again;
  // Changed is kept for other keys.
  EXPECT_EQ(contact_status(pins, bo.user, bo.keys(), "Bo@example.nl"), ContactStatus::Unconfirmed);
  EXPECT_EQ(contact_status(pins, bo.user, impostor.keys(), kMail), ContactStatus::Changed);
}

TEST(NormalizeEmail, TrimsAndLowerCases) {
  EXPECT_EQ(normalize_email("  Ana.De.Vries@Example.NL \t\n"), "ana.de.vries@example.nl");
  // Trimming and lower-casing go beyond ASCII: the no-break space in front disappears, and the
  // accented capitals U+00C9 and U+00D6 become U+00E9 and U+00F6.
  EXPECT_EQ(normalize_email("\u00a0\u00c9LODIE@\u00d6RE.NL"), "\u00e9lodie@\u00f6re.nl");
  EXPECT_EQ(normalize_email(""), "");
}

TEST(FormatLinkUrl, JoinsBaseIdKeyAndFingerprint) {
  core::LinkKey key;
  const core::link::OwnerFingerprint fingerprint{};
  const auto id = *core::Id16::parse_uuid_text("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
  // Key and fingerprint stand after the '#', joined by a dot. Browsers do not send that part of a
  // URL to the server, so the key must stay behind it.
  const std::string expected = "https://kestrove.test/l/0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3#" + std::string(43, 'A') +
                               "." + std::string(22, 'A');
  // All trailing slashes of the base are dropped, so two of them give the same link as none.
  EXPECT_EQ(format_link_url("https://kestrove.test//", id, key, fingerprint).text(), expected);
  EXPECT_EQ(format_link_url("https://kestrove.test", id, key, fingerprint).text(), expected);
}

}  // namespace
}  // namespace kestrove::client::contacts
