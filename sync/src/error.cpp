/*
 * Gathers failures from the API client, the crypto layer, the store and the operating system into
 * one SyncError, and gives the Dutch text for it. The from_ functions choose a kind and end in a
 * small factory that fills just the fields this kind needs; message() reads those fields back, so
 * a factory and its case there must change together. Server codes go through error::from_code,
 * whichever client type carried them. Offline and Api texts are stored as they arrived and are
 * sanitized only when message() builds the sentence.
 */
#include "kestrove/sync/error.h"

#include <array>
#include <cassert>
#include <utility>

#include <sqlite3.h>

#include "kestrove/client/io.h"

namespace kestrove::sync {
namespace {

// Both prefixes end in an open parenthesis, which storage_kind and io_kind close after adding the
// detail.
constexpr std::string_view kStoragePrefix = "De lokale toestand is niet te lezen of te schrijven (";
constexpr std::string_view kIoPrefix = "Een lokaal bestand kon niet gelezen of geschreven worden (";

// Expects a primary result code. An extended code such as 266 (SQLITE_IOERR_READ) matches no case
// and would give "Unknown", so the caller masks it to its low byte first, here 10, SQLITE_IOERR.
std::string_view sqlite_code_name(int primary) {
  switch (primary) {
    case SQLITE_INTERNAL:
      return "InternalMalfunction";
    case SQLITE_PERM:
      return "PermissionDenied";
    case SQLITE_ABORT:
      return "OperationAborted";
    case SQLITE_BUSY:
      return "DatabaseBusy";
    case SQLITE_LOCKED:
      return "DatabaseLocked";
    case SQLITE_NOMEM:
      return "OutOfMemory";
    case SQLITE_READONLY:
      return "ReadOnly";
    case SQLITE_INTERRUPT:
      return "OperationInterrupted";
    case SQLITE_IOERR:
      return "SystemIoFailure";
    case SQLITE_CORRUPT:
      return "DatabaseCorrupt";
    case SQLITE_NOTFOUND:
      return "NotFound";
    case SQLITE_FULL:
      return "DiskFull";
    case SQLITE_CANTOPEN:
      return "CannotOpen";
    case SQLITE_PROTOCOL:
      return "FileLockingProtocolFailed";
    case SQLITE_SCHEMA:
      return "SchemaChanged";
    case SQLITE_TOOBIG:
      return "TooBig";
    case SQLITE_CONSTRAINT:
      return "ConstraintViolation";
    case SQLITE_MISMATCH:
      return "TypeMismatch";
    case SQLITE_MISUSE:
      return "ApiMisuse";
    case SQLITE_NOLFS:
      return "NoLargeFileSupport";
    case SQLITE_AUTH:
      return "AuthorizationForStatementDenied";
    case SQLITE_RANGE:
      return "ParameterOutOfRange";
    case SQLITE_NOTADB:
      return "NotADatabase";
    default:
      return "Unknown";
  }
}

// The server's message, made safe (control and direction characters become "?"), trimmed and ended with
// punctuation; the code stands in when nothing readable is left.
std::string api_text(const std::string& code, const std::string& message) {
  // The sanitized text needs a named local because the trimmed view below must not outlive the
  // string it looks into.
  const std::string clean = client::io::sanitize(message);
  const std::string_view trimmed = client::io::trim(clean);
  // The code comes from the server too, so it is made safe like the message.
  if (trimmed.empty()) return "De server weigerde het verzoek (" + client::io::sanitize(code) + ").";
  const char last = trimmed.back();
  // "Geen toegang" gets a full stop, while "Geen toegang!" is returned unchanged.
  if (last == '.' || last == '!' || last == '?') return std::string(trimmed);
  return std::string(trimmed) + ".";
}

}  // namespace

SyncError SyncError::offline(std::string message) {
  SyncError e{Kind::Offline};
  e.text_ = std::move(message);
  return e;
}
SyncError SyncError::api(std::string code, std::string message) {
  SyncError e{Kind::Api};
  e.code_ = std::move(code);
  e.text_ = std::move(message);
  return e;
}
SyncError SyncError::crypto(std::string message) {
  SyncError e{Kind::Crypto};
  e.text_ = std::move(message);
  return e;
}
SyncError SyncError::tamper(model::Tamper report) {
  SyncError e{Kind::Tamper};
  e.tamper_ = std::move(report);
  return e;
}
// The ids and the version are for callers that act on the error; message() gives the same sentence
// whichever node is damaged.
SyncError SyncError::corrupt(const core::Id16& unit, const core::Id16& node, std::uint64_t version) {
  SyncError e{Kind::Corrupt};
  e.unit_ = unit;
  e.node_ = node;
  e.version_ = version;
  return e;
}
SyncError SyncError::key_changed(const core::Id16& user_id) {
  SyncError e{Kind::KeyChanged};
  e.user_id_ = user_id;
  return e;
}
SyncError SyncError::own_key_changed() { return SyncError{Kind::OwnKeyChanged}; }
SyncError SyncError::needs_owner_confirmation(std::string fingerprint, const core::Id16& unit,
                                              const core::Id16& user_id) {
  SyncError e{Kind::NeedsOwnerConfirmation};
  e.fingerprint_ = std::move(fingerprint);
  e.unit_ = unit;
  e.user_id_ = user_id;
  return e;
}

// Defines a factory that sets only the kind and the unit, so KESTROVE_UNIT_CASE(busy, Busy) yields
// SyncError::busy(unit). A kind that carries more data needs a factory written out in full.
#define KESTROVE_UNIT_CASE(factory, kind_name)           \
  SyncError SyncError::factory(const core::Id16& unit) { \
    SyncError e{Kind::kind_name};                        \
    e.unit_ = unit;                                      \
    return e;                                            \
  }
KESTROVE_UNIT_CASE(read_only, ReadOnly)
KESTROVE_UNIT_CASE(quota_full, QuotaFull)
KESTROVE_UNIT_CASE(rotation_required, RotationRequired)
KESTROVE_UNIT_CASE(unavailable, Unavailable)
KESTROVE_UNIT_CASE(busy, Busy)
KESTROVE_UNIT_CASE(blocked, Blocked)
#undef KESTROVE_UNIT_CASE

SyncError SyncError::anchor_expired() { return SyncError{Kind::AnchorExpired}; }
SyncError SyncError::not_found() { return SyncError{Kind::NotFound}; }
SyncError SyncError::too_large() { return SyncError{Kind::TooLarge}; }
SyncError SyncError::invalid_name(std::string message) {
  SyncError e{Kind::InvalidName};
  e.text_ = std::move(message);
  return e;
}
// The database code is kept whole, extended bits included, and 0 means that no SQLite code is
// known.
SyncError SyncError::storage(std::string message, int database_code) {
  SyncError e{Kind::Storage};
  e.text_ = std::move(message);
  e.database_code_ = database_code;
  return e;
}
SyncError SyncError::io(std::string message, IoKind kind) {
  SyncError e{Kind::Io};
  e.text_ = std::move(message);
  e.io_kind_ = kind;
  return e;
}
SyncError SyncError::cancelled() { return SyncError{Kind::Cancelled}; }

// This factory and the next two give ordinary Storage errors, told apart only by storage_area_.
// Code that tests the kind alone treats them as any other storage failure, and the area is lost
// when the error passes through local_failure() and from_local().
SyncError SyncError::spool_missing() {
  SyncError e = storage("Het spoolbestand van deze opdracht ontbreekt op dit systeem.");
  e.storage_area_ = StorageArea::SpoolMissing;
  return e;
}
SyncError SyncError::content_at_source() {
  SyncError e = storage("De inhoud van deze opdracht staat nog in de bron op de server.");
  e.storage_area_ = StorageArea::ContentAtSource;
  return e;
}
SyncError SyncError::profile_damaged() {
  SyncError e = storage("Het profiel is beschadigd of aangepast; log opnieuw in.");
  e.storage_area_ = StorageArea::ProfileDamaged;
  return e;
}

// The detail goes between the parentheses, so it should be a short phrase without its own full
// stop, as db_detail returns.
SyncError SyncError::storage_kind(std::string_view detail, int database_code) {
  std::string text(kStoragePrefix);
  text.append(detail).append(").");
  return storage(std::move(text), database_code);
}

SyncError SyncError::io_kind(IoKind kind) {
  std::string text(kIoPrefix);
  text.append(io_kind_name(kind)).append(").");
  return io(std::move(text), kind);
}

// Takes the number instead of reading errno, so a caller with cleanup to do must save errno before
// that cleanup can overwrite it.
SyncError SyncError::from_errno(int error_number) { return io_kind(io_kind_of_errno(error_number)); }

SyncError SyncError::from_error_code(const std::error_code& error) {
  // On Linux both categories hold errno values. A number from another category could equal an
  // errno by chance and mean something else, so it becomes Other.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return from_errno(error.value());
  }
  return io_kind(IoKind::Other);
}

SyncError SyncError::from_api(const client::ApiFailure& failure, const std::optional<core::Id16>& unit) {
  // The order matters: conflict and connection failures are ruled out first, and what remains has
  // to be a server failure, which the assert states before the pointer is used.
  if (failure.chain_conflict() != nullptr) return api("chain_conflict", "De map is intussen gewijzigd.");
  if (const auto* connection = failure.connection_failure(); connection != nullptr) {
    return offline(connection->text);
  }
  const auto* server = failure.server();
  assert(server != nullptr);
  // A local failure carried inside the server type is handled before the code is looked at, so a
  // disk or database problem does not end up as a server refusal.
  if (server->local) return from_local(server->message, *server->local);
  std::string message = server->message;
  // A message "Geweigerd" with reason "vol" becomes "Geweigerd (reden: vol)". The reason is seen
  // only where from_code keeps the message, so not for not_found or the kinds bound to a unit.
  if (server->reason) message += " (reden: " + *server->reason + ")";
  return error::from_code(server->code, std::move(message), unit);
}

SyncError SyncError::from_client(const client::ClientError& error, const std::optional<core::Id16>& unit) {
  using client::ClientError;
  // std::visit needs a usable overload for every alternative of the variant, so an alternative
  // without one fails to compile. The reference to unit is used only during the visit.
  struct Visitor {
    const std::optional<core::Id16>& unit;
    SyncError operator()(const ClientError::User& e) const {
      // A user error without an I/O kind travels as an Api error under the code "user", so its
      // text is sanitized and punctuated like a server's.
      if (!e.io) return api("user", e.text);
      // A file that is already there is reported in the sync layer's own words.
      if (*e.io == IoKind::AlreadyExists) return io_kind(IoKind::AlreadyExists);
      return io(e.text, *e.io);
    }
    SyncError operator()(const ClientError::WrongPassword&) const {
      return crypto("Het wachtwoord klopt niet; het account opent niet.");
    }
    SyncError operator()(const ClientError::ProfileDamaged&) const {
      return profile_damaged();
    }
    SyncError operator()(const ClientError::NeedsConfirmation& e) const {
      // Without a known unit a default Id16 is filled in, so the unit of this error does not prove
      // that the caller supplied one.
      return needs_owner_confirmation(e.fingerprint, unit.value_or(core::Id16{}), e.user_id);
    }
    SyncError operator()(const ClientError::KeyChanged& e) const { return key_changed(e.user_id); }
    SyncError operator()(const ClientError::Integrity& e) const { return tamper(model::Tamper::other(e.text)); }
    SyncError operator()(const ClientError::Offline& e) const { return offline(e.reason); }
    SyncError operator()(const ClientError::Server& e) const {
      if (e.local) return from_local(e.message, *e.local);
      return error::from_code(e.code, e.message, unit);
    }
  };
  return std::visit(Visitor{unit}, error.as_variant());
}

// The counterpart of local_failure(): an Io failure gets its I/O kind back, and anything else
// becomes Storage with its database code.
SyncError SyncError::from_local(std::string message, const core::LocalFailure& failure) {
  if (failure.kind == core::LocalFailure::Kind::Io) return io(std::move(message), failure.io);
  return storage(std::move(message), failure.database_code);
}

SyncError SyncError::from_db(const store::DbError& error) {
  // Only a Sqlite error passes its code on. A SqlInput error with code 11 shows that number in the
  // text but stores 0, so is_damaged_database() does not take it for SQLITE_CORRUPT, which is also
  // 11.
  return storage_kind(error::db_detail(error), error.kind == store::DbError::Kind::Sqlite ? error.code : 0);
}

SyncError SyncError::from_crypto(const core::CryptoError& error) {
  return crypto("Cryptografische controle mislukt: " + error.message() + ".");
}

std::string SyncError::message() const {
  switch (kind_) {
    case Kind::Offline:
      // The text may be a server's message (a transient refusal), so it is made safe like one.
      return "Geen verbinding met de server (" + client::io::sanitize(text_) + ").";
    case Kind::Api:
      return api_text(code_, text_);
    case Kind::Tamper:
      // The report is optional, so a Tamper error without one gives an empty string instead of
      // reading an absent value.
      return tamper_ ? tamper_->text() : std::string{};
    case Kind::Corrupt:
      return "Een versie van een bestand in deze map is beschadigd en wordt overgeslagen.";
    case Kind::KeyChanged:
      return client::error::key_changed_message(user_id_.to_uuid_text());
    case Kind::OwnKeyChanged:
      return "De server toont een andere sleutel voor jouw account; log opnieuw in.";
    case Kind::NeedsOwnerConfirmation:
      return "De deler van deze map is nog niet bevestigd; controleer de vingerafdruk " + fingerprint_ +
             " met de ander.";
    case Kind::ReadOnly:
      return "Deze map is alleen te lezen; de wijziging is niet geüpload.";
    case Kind::QuotaFull:
      return "De opslagruimte is vol; de wijziging wacht tot er weer ruimte is.";
    case Kind::RotationRequired:
      return "Er is toegang tot deze map ingetrokken; de eigenaar moet eerst de mapsleutel vernieuwen.";
    case Kind::Unavailable:
      return "Deze map is niet meer beschikbaar op de server; de lokale bestanden blijven staan.";
    case Kind::Busy:
      return "Een ander proces werkt deze map net bij; het lukt zo meteen.";
    case Kind::Blocked:
      return "Deze map is geblokkeerd tot je de melding hebt behandeld; er wordt niets geüpload of overschreven.";
    case Kind::AnchorExpired:
      return "Het synchronisatieanker is verlopen; alles moet opnieuw opgesomd worden.";
    case Kind::NotFound:
      return "Dit onderdeel bestaat niet.";
    case Kind::TooLarge:
      // The size is fixed text, while the copy functions that return this error take their limit
      // as max_bytes; a change of the limit has to be made here too.
      return "Dit bestand is groter dan 16 GiB en wordt niet gesynchroniseerd.";
    // These four kinds already hold a complete sentence, so nothing is added around it.
    case Kind::Crypto:
    case Kind::InvalidName:
    case Kind::Storage:
    case Kind::Io:
      return text_;
    case Kind::Cancelled:
      return "De opdracht is geannuleerd.";
  }
  // The switch has no default, which lets a compiler warn when a new Kind lacks a text; this line
  // covers a value outside the enumeration.
  return text_;
}

// Narrows any error to the two forms LocalFailure has. Io keeps its kind and Storage its code,
// while for example Busy turns into a storage failure with code 0.
core::LocalFailure SyncError::local_failure() const {
  if (kind_ == Kind::Io) return core::LocalFailure::of_io(io_kind_);
  return core::LocalFailure::storage(kind_ == Kind::Storage ? database_code_ : 0);
}

bool SyncError::is_damaged_database() const {
  if (kind_ != Kind::Storage) return false;
  // SQLite keeps the primary code in the low byte: 267 (SQLITE_CORRUPT_VTAB) masks to 11,
  // SQLITE_CORRUPT, so extended variants count as damage too.
  const int primary = database_code_ & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

namespace error {

SyncError from_code(std::string_view code, std::string message, const std::optional<core::Id16>& unit) {
  // These refusals are treated as passing trouble and share the kind of a lost connection, with
  // the server's message kept as the text.
  if (code == "internal" || code == "unavailable" || code == "too_many_attempts") {
    return SyncError::offline(std::move(message));
  }
  if (code == "not_found") return SyncError::not_found();
  // These kinds must name a unit. Without one the same codes fall through to the Api error below,
  // which still keeps the code and message.
  if (unit) {
    if (code == "read_only") return SyncError::read_only(*unit);
    if (code == "quota_exceeded") return SyncError::quota_full(*unit);
    if (code == "rotation_required") return SyncError::rotation_required(*unit);
  }
  return SyncError::api(std::string(code), std::move(message));
}

std::string db_detail(const store::DbError& error) {
  using K = store::DbError::Kind;
  switch (error.kind) {
    case K::Sqlite:
      // The name comes from the primary code but the full code is printed, so 266 reads "sqlite
      // SystemIoFailure, code 266" and the exact cause is not lost.
      return "sqlite " + std::string(sqlite_code_name(error.code & 0xFF)) + ", code " + std::to_string(error.code);
    case K::SqlInput:
      return "ongeldige opdracht, code " + std::to_string(error.code);
    case K::NoRows:
      return "geen rij";
    case K::MoreRows:
      return "meer dan een rij";
    case K::Conversion:
    case K::OutOfRange:
      return "onverwachte waarde in een kolom";
    case K::UnknownColumn:
      return "onbekende kolom";
    case K::UnknownParameter:
      return "onbekende parameter";
    case K::UnexpectedOutcome:
      return "onverwachte uitkomst";
    case K::Unbindable:
      return "onschrijfbare waarde";
    case K::NulInText:
      return "nulteken in tekst";
    case K::InvalidUtf8:
      return "ongeldige UTF-8 in tekst";
    case K::InvalidPath:
      return "ongeldig pad";
    case K::InvalidStatement:
      return "ongeldige opdracht";
    case K::Other:
      return "andere fout";
  }
  return "andere fout";
}

}  // namespace error
}  // namespace kestrove::sync
