/*
 * Checks the user-facing text of client errors and the conversions that produce them. Tables pair
 * an error, or a lower-level failure, with the exact Dutch message or the ClientError expected
 * from it. The last test covers filling in a unit name afterwards, which may change only a
 * confirmation request that has none. Errors are compared as whole values, so a change in kind,
 * code or wording fails here.
 */
#include "kestrove/client/client_error.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrove::client {
namespace {

// Bytes A0 up to AF, each different, so the UUID text in the expected warning (a0a1a2a3-a4a5-...)
// also shows a swapped or missing byte.
core::Id16 sample_id() {
  core::Id16 id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return id;
}

TEST(ClientErrorMessage, ShowsTheFixedTextOfEachCase) {
  const std::string warning_for_mail =
      "De sleutel van an@example.nl is veranderd. Dit kan een aanval zijn. Er is niets gewijzigd. Controleer de "
      "vingerafdruk met de ander en gebruik `--trust-new-key` als die klopt.";
  const std::string warning_for_id =
      "De sleutel van a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf is veranderd. Dit kan een aanval zijn. Er is niets "
      "gewijzigd. Controleer de vingerafdruk met de ander en gebruik `--trust-new-key` als die klopt.";
  struct Case {
    std::string_view name;
    ClientError error;
    std::string text;
  };
  // Server messages are sanitised, so the newline in "Geen\ntoegang." becomes '?', while user and
  // integrity texts keep even control characters. The rotation hint hangs on an exact match of the
  // code: "Rotation_required" with a capital gets none.
  const Case cases[] = {
      {"user text unchanged, not sanitised", ClientError::user("a\nb\u202e"), "a\nb\u202e"},
      {"integrity text unchanged", ClientError::integrity("x\ty"), "x\ty"},
      {"wrong password", ClientError::wrong_password(), "Het wachtwoord klopt niet; het account opent niet."},
      {"profile damaged", ClientError::profile_damaged(), "Het profiel is beschadigd of aangepast; log opnieuw in."},
      {"needs confirmation hides its fields", ClientError::needs_confirmation("12345", "Map", sample_id(), true),
       "Niet vertrouwd; er is niets gewijzigd."},
      {"key changed names the e-mail", ClientError::key_changed("an@example.nl", sample_id()), warning_for_mail},
      {"key changed without e-mail names the user id", ClientError::key_changed(std::nullopt, sample_id()),
       warning_for_id},
      {"offline", ClientError::offline("de server antwoordde niet op tijd"),
       "Geen verbinding met de server: de server antwoordde niet op tijd"},
      {"rotation hint after the sanitised message", ClientError::server("rotation_required", "Geen\ntoegang."),
       "Geen?toegang. Er is toegang ingetrokken; de eigenaar moet eerst `kestrove share rotate <pad>` uitvoeren."},
      {"other codes show the message alone", ClientError::server("forbidden", "Geen\ntoegang."), "Geen?toegang."},
      {"code differing in case gets no hint", ClientError::server("Rotation_required", "x"), "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(ClientErrorFrom, CryptoErrorBecomesIntegrityWithItsText) {
  const auto error = ClientError::from(core::CryptoError::not_allowed("user-id"));
  EXPECT_EQ(error, ClientError::integrity("Cryptografische controle mislukt: niet toegestaan: user-id."));
}

TEST(ClientErrorFrom, ApiFailureKeepsTheServerCodeAndAddsTheReason) {
  using api::ApiFailure;
  // Filled with recognisable values, though the expected error has no place for them: only the
  // code and a fixed text survive the conversion.
  core::ChainAnchor head;
  head.seq = 9;
  head.hash.fill(0x5A);
  struct Case {
    std::string_view name;
    ApiFailure from;
    ClientError expected;
  };
  // A reason is added in brackets after the message, so "Mag niet." with "geen lid" gives "Mag
  // niet. (reden: geen lid)"; without a reason no empty brackets appear. The HTTP status is not
  // carried over.
  const Case cases[] = {
      {"chain conflict drops the head", ApiFailure::ChainConflict{head},
       ClientError::server("chain_conflict", "De map is intussen gewijzigd.")},
      {"refusal with a reason", ApiFailure::Server{"forbidden", "Mag niet.", "geen lid", 403},
       ClientError::server("forbidden", "Mag niet. (reden: geen lid)")},
      {"refusal without a reason", ApiFailure::Server{"not_found", "Weg.", std::nullopt, 404},
       ClientError::server("not_found", "Weg.")},
      {"connection", ApiFailure::connection(api::kTimedOut),
       ClientError::offline("de server antwoordde niet op tijd")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientError::from(c.from), c.expected);
  }
}

// with_unit_name returns a new value and leaves `bare` as it was, which is why `bare` can serve as
// the expected result when no name is given.
TEST(ClientErrorUnitName, FillsOnlyAConfirmationWithoutOne) {
  const auto bare = ClientError::needs_confirmation("1", std::nullopt, sample_id(), false);
  EXPECT_EQ(bare.with_unit_name("Foto's"), ClientError::needs_confirmation("1", "Foto's", sample_id(), false));
  EXPECT_EQ(bare.with_unit_name(std::nullopt), bare);

  // A name already present wins: "Oud" stays although "Nieuw" is offered.
  const auto named = ClientError::needs_confirmation("1", "Oud", sample_id(), true);
  EXPECT_EQ(named.with_unit_name("Nieuw"), named);

  // Errors of another kind come back unchanged, so a caller can apply with_unit_name without first
  // looking at the kind.
  const auto other = ClientError::user("x");
  EXPECT_EQ(other.with_unit_name("Nieuw"), other);
}

}  // namespace
}  // namespace kestrove::client
