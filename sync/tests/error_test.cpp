/*
 * Checks how failures from the layers below become a SyncError with a kind and a Dutch text.
 * Tables of server codes, errno values, database errors, API failures and client errors go through
 * the factories and conversions, and the resulting kind, message or parts are compared. The later
 * tests mostly compare whole SyncError values, so a conversion that keeps the kind but loses the
 * unit or the I/O kind fails too. The expected texts are exact, so a change of wording must be
 * made here as well. The tests share no state and need no order.
 */
#include "kestrove/sync/error.h"

#include <cerrno>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "kestrove/test/ids.h"

namespace kestrove::sync {
namespace {

using kestrove::test::filled_id;

// The numeric values of the kinds are pinned along with the texts: inserting or reordering an
// enumerator shifts the positions and fails here even if the wording is untouched. A kind added
// after the last one breaks no row, so it needs a row of its own to be covered.
TEST(SyncError, EveryCaseHasItsPositionAndExactText) {
  // The key-changed text contains the user id in UUID form. The expected text is built with the
  // same formatter, so this test checks where the id appears and not how it is written.
  const std::string user = filled_id(0xab).to_uuid_text();
  struct Case {
    SyncError error;
    // Counted from zero in the order of the enumerators, so Offline is 0 and the cancelled kind is
    // 20.
    int position;
    std::string text;
  };
  const Case cases[] = {
      {SyncError::offline("kon geen verbinding maken"), 0,
       "Geen verbinding met de server (kon geen verbinding maken)."},
      {SyncError::api("forbidden", "Niet toegestaan."), 1, "Niet toegestaan."},
      {SyncError::crypto("Cryptografische controle mislukt: x."), 2, "Cryptografische controle mislukt: x."},
      {SyncError::tamper(model::Tamper{model::Tamper::Fork{filled_id(1), filled_id(2)}}), 3,
       "De server toont leden verschillende versies van de map; de map is geblokkeerd."},
      {SyncError::corrupt(filled_id(1), filled_id(2), 7), 4,
       "Een versie van een bestand in deze map is beschadigd en wordt overgeslagen."},
      {SyncError::key_changed(filled_id(0xab)), 5,
       "De sleutel van " + user +
           " is veranderd. Dit kan een aanval zijn. Er is niets gewijzigd. Controleer de vingerafdruk met de ander en "
           "gebruik `--trust-new-key` als die klopt."},
      {SyncError::own_key_changed(), 6, "De server toont een andere sleutel voor jouw account; log opnieuw in."},
      {SyncError::needs_owner_confirmation("AB-CD", filled_id(1), filled_id(2)), 7,
       "De deler van deze map is nog niet bevestigd; controleer de vingerafdruk AB-CD met de ander."},
      {SyncError::read_only(filled_id(1)), 8, "Deze map is alleen te lezen; de wijziging is niet geüpload."},
      {SyncError::quota_full(filled_id(1)), 9, "De opslagruimte is vol; de wijziging wacht tot er weer ruimte is."},
      {SyncError::rotation_required(filled_id(1)), 10,
       "Er is toegang tot deze map ingetrokken; de eigenaar moet eerst de mapsleutel vernieuwen."},
      {SyncError::unavailable(filled_id(1)), 11,
       "Deze map is niet meer beschikbaar op de server; de lokale bestanden blijven staan."},
      {SyncError::busy(filled_id(1)), 12, "Een ander proces werkt deze map net bij; het lukt zo meteen."},
      {SyncError::blocked(filled_id(1)), 13,
       "Deze map is geblokkeerd tot je de melding hebt behandeld; er wordt niets geüpload of overschreven."},
      {SyncError::anchor_expired(), 14, "Het synchronisatieanker is verlopen; alles moet opnieuw opgesomd worden."},
      {SyncError::not_found(), 15, "Dit onderdeel bestaat niet."},
      {SyncError::too_large(), 16, "Dit bestand is groter dan 16 GiB en wordt niet gesynchroniseerd."},
      {SyncError::invalid_name("Een naam mag niet leeg zijn."), 17, "Een naam mag niet leeg zijn."},
      {SyncError::storage_kind("geen rij"), 18, "De lokale toestand is niet te lezen of te schrijven (geen rij)."},
      {SyncError::io_kind(IoKind::NotFound), 19,
       "Een lokaal bestand kon niet gelezen of geschreven worden (NotFound)."},
      {SyncError::cancelled(), 20, "De opdracht is geannuleerd."},
  };
  for (const auto& c : cases) {
    // The expected text names the row in a failure; a wrong position alone would only print two
    // integers.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.position);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

// The fork report has its row in the table above; these are the other reports. Rollback, withheld
// chain and block mismatch each have a fixed sentence, in which the ids and the numbers 3 and 9 do
// not appear. A report made with Tamper::other shows its own text unchanged, with nothing added
// about the folder being blocked.
TEST(SyncError, TamperTextsFollowTheReportKind) {
  const struct {
    model::Tamper report;
    std::string text;
  } cases[] = {
      {model::Tamper{model::Tamper::Rollback{filled_id(1), 3}},
       "De server toont een oudere stand van de map dan al bekend was; de map is geblokkeerd."},
      {model::Tamper{model::Tamper::ChainWithheld{filled_id(1), filled_id(2), 9}},
       "De server houdt wijzigingen van de map achter; de map is geblokkeerd."},
      {model::Tamper{model::Tamper::BlockMismatch{filled_id(1), filled_id(3)}},
       "De server leverde een blok dat niet bij zijn controlewaarde past; de map is geblokkeerd."},
      {model::Tamper::other("Eigen tekst."), "Eigen tekst."},
  };
  // No trace is needed, since a failure prints both texts and each row has a different one.
  for (const auto& c : cases) EXPECT_EQ(SyncError::tamper(c.report).message(), c.text);
}

TEST(SyncError, ServerMessagesAreSanitisedTrimmedAndEndInPunctuation) {
  const struct {
    // Shown to the user only in the fallback sentence, where it is sanitised like the message:
    // "bad\ncode" appears as "bad?code".
    std::string code;
    std::string message;
    std::string text;
  } cases[] = {
      {"forbidden", "  Dat mag niet  ", "Dat mag niet."},
      {"forbidden", "Dat mag niet!", "Dat mag niet!"},
      {"forbidden", "Echt?", "Echt?"},
      {"forbidden", " \u00a0 \u3000 ", "De server weigerde het verzoek (forbidden)."},
      // A tab is a control character: it becomes "?" before trimming and stays.
      {"forbidden", " \t ", "?"},
      {"forbidden", "", "De server weigerde het verzoek (forbidden)."},
      {"bad\ncode", " ", "De server weigerde het verzoek (bad?code)."},
      {"x", "regel\nregel", "regel?regel."},
      {"x", "abc\u202edef", "abc?def."},
      {"x", "nul\u200bbreed\ufeff", "nul?breed?"},
      // A trailing line feed is sanitised to "?" before trimming, so it is not trimmed away.
      {"x", "klaar\n", "klaar?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(SyncError::api(c.code, c.message).message(), c.text);
  }
}

// The codes match exactly, so "Internal" with a capital stays an Api error. Read-only, quota and
// rotation errors are about one unit; without a unit these codes fall back to Api instead of
// naming none. The server code "unavailable" means a passing outage and gives Offline even with a
// unit, not the kind that SyncError::unavailable makes.
TEST(SyncErrorFromCode, MapsServerCodes) {
  const auto unit = filled_id(9);
  const struct {
    std::string code;
    // The unit the caller was working on, if there was one; the code itself does not carry it.
    std::optional<core::Id16> unit;
    SyncError::Kind kind;
  } cases[] = {
      {"internal", std::nullopt, SyncError::Kind::Offline},
      {"unavailable", unit, SyncError::Kind::Offline},
      {"too_many_attempts", std::nullopt, SyncError::Kind::Offline},
      {"Internal", std::nullopt, SyncError::Kind::Api},
      {"not_found", std::nullopt, SyncError::Kind::NotFound},
      {"not_found", unit, SyncError::Kind::NotFound},
      {"read_only", unit, SyncError::Kind::ReadOnly},
      {"read_only", std::nullopt, SyncError::Kind::Api},
      {"quota_exceeded", unit, SyncError::Kind::QuotaFull},
      {"quota_exceeded", std::nullopt, SyncError::Kind::Api},
      {"rotation_required", unit, SyncError::Kind::RotationRequired},
      {"rotation_required", std::nullopt, SyncError::Kind::Api},
      {"conflict", unit, SyncError::Kind::Api},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The variable can share its name with the namespace, because lookup of a name before ::
    // ignores variables.
    const auto error = error::from_code(c.code, "bericht", c.unit);
    EXPECT_EQ(error.kind(), c.kind);
    // An unmapped code must survive in the error, or callers could no longer tell a conflict from
    // other refusals.
    if (c.kind == SyncError::Kind::Api) {
      EXPECT_EQ(error.code(), c.code);
      // The stored text is what the server sent; the closing full stop is added by message() and
      // is not part of it.
      EXPECT_EQ(error.text(), "bericht");
    }
    if (c.kind == SyncError::Kind::ReadOnly || c.kind == SyncError::Kind::QuotaFull) {
      EXPECT_EQ(error.unit(), unit);
    }
    // The server's own words are kept as the detail, which message() puts between brackets in the
    // no-connection sentence.
    if (c.kind == SyncError::Kind::Offline) {
      EXPECT_EQ(error.text(), "bericht");
    }
  }
}

// Several numbers may share a name, as EPERM and EACCES do, and a number without a mapping, here
// EDOM, becomes Uncategorized instead of failing. The name is part of the user's text, so renaming
// an IoKind changes what is shown.
TEST(SyncErrorFromErrno, NamesTheIoKind) {
  const struct {
    int error_number;
    std::string name;
  } cases[] = {
      {ENOENT, "NotFound"},        {EPERM, "PermissionDenied"},       {EACCES, "PermissionDenied"},
      {EEXIST, "AlreadyExists"},   {ENOSPC, "StorageFull"},           {EMFILE, "TooManyOpenFiles"},
      {EXDEV, "CrossesDevices"},   {ENAMETOOLONG, "InvalidFilename"}, {ENOTEMPTY, "DirectoryNotEmpty"},
      {EOPNOTSUPP, "Unsupported"}, {ELOOP, "FilesystemLoop"},         {EDOM, "Uncategorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = SyncError::from_errno(c.error_number);
    EXPECT_EQ(error.kind(), SyncError::Kind::Io);
    EXPECT_EQ(error.message(), "Een lokaal bestand kon niet gelezen of geschreven worden (" + c.name + ").");
  }
  // An error code from the standard library, as std::filesystem reports them, must end at the same
  // kind as the matching errno; file_exists corresponds to EEXIST.
  EXPECT_EQ(SyncError::from_error_code(std::make_error_code(std::errc::file_exists)).message(),
            "Een lokaal bestand kon niet gelezen of geschreven worden (AlreadyExists).");
}

// For SQLite errors the name follows the primary code in the low byte, while the number shown is
// the full extended code. SQLITE_IOERR_READ is 266 = 256 + 10 and takes the name of 10; the
// foreign key violation is 787 = 3 * 256 + 19 and takes the name of 19. Errors without an SQLite
// code show words only, and a column index or an offending value is left out.
TEST(SyncErrorFromDb, GivesTheStorageDetail) {
  using store::DbError;
  const struct {
    DbError error;
    std::string detail;
  } cases[] = {
      {DbError::sqlite(SQLITE_BUSY), "sqlite DatabaseBusy, code 5"},
      {DbError::sqlite(SQLITE_IOERR_READ), "sqlite SystemIoFailure, code 266"},
      {DbError::sqlite(SQLITE_ERROR), "sqlite Unknown, code 1"},
      {DbError::sqlite(SQLITE_CORRUPT), "sqlite DatabaseCorrupt, code 11"},
      {DbError::sqlite(SQLITE_CONSTRAINT_FOREIGNKEY), "sqlite ConstraintViolation, code 787"},
      {DbError{DbError::Kind::SqlInput, SQLITE_ERROR}, "ongeldige opdracht, code 1"},
      {DbError::of(DbError::Kind::NoRows), "geen rij"},
      {DbError::of(DbError::Kind::MoreRows), "meer dan een rij"},
      {DbError::conversion(3), "onverwachte waarde in een kolom"},
      {DbError::out_of_range(1, -1), "onverwachte waarde in een kolom"},
      {DbError::of(DbError::Kind::UnknownColumn), "onbekende kolom"},
      {DbError::of(DbError::Kind::UnknownParameter), "onbekende parameter"},
      {DbError::of(DbError::Kind::UnexpectedOutcome), "onverwachte uitkomst"},
      {DbError::of(DbError::Kind::Unbindable), "onschrijfbare waarde"},
      {DbError::of(DbError::Kind::NulInText), "nulteken in tekst"},
      {DbError::of(DbError::Kind::InvalidUtf8), "ongeldige UTF-8 in tekst"},
      {DbError::of(DbError::Kind::InvalidPath), "ongeldig pad"},
      {DbError::of(DbError::Kind::InvalidStatement), "ongeldige opdracht"},
      {DbError::of(DbError::Kind::Other), "andere fout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    const auto error = SyncError::from_db(c.error);
    EXPECT_EQ(error.kind(), SyncError::Kind::Storage);
    EXPECT_EQ(error.message(), "De lokale toestand is niet te lezen of te schrijven (" + c.detail + ").");
  }
}

// The decision uses the SQLite code that from_db keeps beside the text. Extended codes count by
// their primary part, so SQLITE_CORRUPT_VTAB, which is 267 = 256 + 11, is recognised like
// SQLITE_CORRUPT. A busy database or a missing row says nothing about the file and must not be
// taken for damage.
TEST(SyncError, RecognisesADamagedDatabaseOnly) {
  using store::DbError;
  EXPECT_TRUE(SyncError::from_db(DbError::sqlite(SQLITE_CORRUPT)).is_damaged_database());
  EXPECT_TRUE(SyncError::from_db(DbError::sqlite(SQLITE_CORRUPT_VTAB)).is_damaged_database());
  EXPECT_TRUE(SyncError::from_db(DbError::sqlite(SQLITE_NOTADB)).is_damaged_database());
  EXPECT_FALSE(SyncError::from_db(DbError::sqlite(SQLITE_BUSY)).is_damaged_database());
  EXPECT_FALSE(SyncError::from_db(DbError::of(DbError::Kind::NoRows)).is_damaged_database());
  // Same wording as a real corruption detail, but an Io error has no SQLite code.
  EXPECT_FALSE(SyncError::io("sqlite DatabaseCorrupt", IoKind::Other).is_damaged_database());
  // Only the code counts: a storage text that reads like a damaged database is not one, and a damaged one whose
  // text says something else still is.
  EXPECT_FALSE(SyncError::storage_kind("sqlite DatabaseCorrupt, code 11").is_damaged_database());
  EXPECT_TRUE(SyncError::storage("Iets anders.", SQLITE_NOTADB).is_damaged_database());
}

// The opening words are added by from_crypto; SyncError::crypto, as the first table shows, takes
// the whole sentence as given.
TEST(SyncError, FromCryptoWrapsTheCryptoText) {
  const auto error = SyncError::from_crypto(core::CryptoError::decrypt_failed());
  EXPECT_EQ(error.kind(), SyncError::Kind::Crypto);
  EXPECT_EQ(error.message(), "Cryptografische controle mislukt: ontcijferen mislukt.");
}

// Both errors have the same kind and code, so the inequality also proves that the comparison looks
// at the text. The tables further down rely on that when they compare whole errors.
TEST(SyncError, CopiesAreIndependent) {
  const auto first = SyncError::api("c", "eerste");
  auto copy = first;
  copy = SyncError::api("c", "tweede");
  EXPECT_EQ(first.text(), "eerste");
  EXPECT_NE(first, copy);
}

}  // namespace
}  // namespace kestrove::sync

namespace kestrove::sync {
namespace {

using client::ApiFailure;
using client::ClientError;

// Every byte is filled, so the id does not depend on how Id16 initialises itself.
core::Id16 unit_id() {
  core::Id16 out;
  out.bytes.fill(0x42);
  return out;
}

// A chain conflict has no text from the server, so the conversion supplies both the code and the
// sentence.
TEST(SyncErrorFromApi, ConvertsEveryFailureCase) {
  const auto conflict = SyncError::from_api(ApiFailure{ApiFailure::ChainConflict{}});
  EXPECT_EQ(conflict, SyncError::api("chain_conflict", "De map is intussen gewijzigd."));

  const auto offline = SyncError::from_api(ApiFailure::connection(client::api::kConnectFailed));
  EXPECT_EQ(offline.message(), "Geen verbinding met de server (kon geen verbinding maken).");

  // The reason goes after the message and before the full stop: "Te groot" with reason "quota"
  // becomes "Te groot (reden: quota)."
  const auto reasoned = SyncError::from_api(ApiFailure{ApiFailure::Server{"other", "Te groot", "quota", 400}});
  EXPECT_EQ(reasoned.kind(), SyncError::Kind::Api);
  EXPECT_EQ(reasoned.message(), "Te groot (reden: quota).");

  // The unit is the second argument, and with it the code is mapped to the read-only kind just as
  // from_code does.
  const auto read_only = SyncError::from_api(ApiFailure{ApiFailure::Server{"read_only", "m", {}, 403}}, unit_id());
  EXPECT_EQ(read_only, SyncError::read_only(unit_id()));
  // Text used as the offline detail is sanitised too: the direction override U+202E becomes "?".
  const auto transient = SyncError::from_api(ApiFailure{ApiFailure::Server{"unavailable", "Later\u202e", {}, 503}});
  EXPECT_EQ(transient.message(), "Geen verbinding met de server (Later?).");

  // A local failure attached to the server case outranks the code: the result is an Io error with
  // the local kind, although "keystore" alone would give an Api error.
  const auto local = SyncError::from_api(
      ApiFailure{ApiFailure::Server{"keystore", "Vol.", {}, 0, core::LocalFailure::of_io(IoKind::StorageFull)}});
  EXPECT_EQ(local, SyncError::io("Vol.", IoKind::StorageFull));
}

TEST(SyncErrorFromClient, ConvertsEveryClientCase) {
  // The same id serves as user and as unit. Which argument is which shows in the row without a
  // unit, where Id16{} comes first and the user second.
  const auto user = unit_id();
  const struct {
    std::string name;
    ClientError error;
    std::optional<core::Id16> unit;
    SyncError expected;
  } cases[] = {
      {"local I/O failure", ClientError::local_io("Kon het bestand niet openen.", IoKind::PermissionDenied),
       std::nullopt, SyncError::io("Kon het bestand niet openen.", IoKind::PermissionDenied)},
      {"file already exists", ClientError::local_io("Het bestand a.txt bestaat al.", IoKind::AlreadyExists),
       std::nullopt, SyncError::io_kind(IoKind::AlreadyExists)},
      // The kind decides, never the wording.
      {"user text worded like an I/O failure", ClientError::user("Kon niet."), std::nullopt,
       SyncError::api("user", "Kon niet.")},
      {"user text worded like an existing file",
       ClientError::user("Het bestand a.txt bestaat al; er is niets overschreven."),
       std::nullopt, SyncError::api("user", "Het bestand a.txt bestaat al; er is niets overschreven.")},
      {"other user text", ClientError::user("Iets anders."), std::nullopt, SyncError::api("user", "Iets anders.")},
      {"wrong password", ClientError::wrong_password(), std::nullopt,
       SyncError::crypto("Het wachtwoord klopt niet; het account opent niet.")},
      {"profile damaged", ClientError::profile_damaged(), std::nullopt,
       SyncError::profile_damaged()},
      {"key not trusted, no unit", ClientError::needs_confirmation("AB-CD", "Map", user, false), std::nullopt,
       SyncError::needs_owner_confirmation("AB-CD", core::Id16{}, user)},
      {"key not trusted, with unit", ClientError::needs_confirmation("AB-CD", std::nullopt, user, true), user,
       SyncError::needs_owner_confirmation("AB-CD", user, user)},
      {"key changed", ClientError::key_changed("a@b.nl", user), std::nullopt, SyncError::key_changed(user)},
      {"integrity", ClientError::integrity("Klopt niet."), std::nullopt,
       SyncError::tamper(model::Tamper::other("Klopt niet."))},
      {"no connection", ClientError::offline("kon geen verbinding maken"), std::nullopt,
       SyncError::offline("kon geen verbinding maken")},
      {"server quota with unit", ClientError::server("quota_exceeded", "Vol."), user, SyncError::quota_full(user)},
      {"server quota without unit", ClientError::server("quota_exceeded", "Vol."), std::nullopt,
       SyncError::api("quota_exceeded", "Vol.")},
      {"server failure without a local kind", ClientError::server("keystore", "Kapot."), std::nullopt,
       SyncError::api("keystore", "Kapot.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole errors are compared, which also shows what is dropped: an existing file keeps only its
    // I/O kind and not its sentence, and a changed key keeps the user id but not the address.
    EXPECT_EQ(SyncError::from_client(c.error, c.unit), c.expected);
  }
}

}  // namespace
}  // namespace kestrove::sync
