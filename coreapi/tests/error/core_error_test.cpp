/*
 * Pins the translation of account, client and sync errors, and of bare server codes, into the one
 * CoreError that callers of the core see. Each test holds a table of source errors and expected
 * results and runs every row through CoreError::from, or from_code for server codes. Server codes
 * nested in a lower layer's error must come out as from_code gives them. Message texts of the
 * lower layers do not reach the expected values; what survives is the kind and, for some kinds, a
 * small payload such as a reason or a number. The tests share no state and can run in any order.
 */
#include "kestrove/coreapi/error/core_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrove/client/account/account_error.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/client_error.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/status.h"

namespace kestrove::coreapi::error {
namespace {

using K = CoreError::Kind;

// Guards the numbering as well as the texts. The tag is what crosses the C interface in an encoded
// CoreError, so a case inserted or moved in the enum makes a binding read a different error for
// the same number.
TEST(CoreErrorCases, TagsAndCodeTextsFollowTheCaseTable) {
  // Spot checks at both ends and around the payload cases; the rest follow from the enum's order.
  const std::vector<std::pair<K, std::string_view>> rows = {
      {K::Offline, "offline"},         {K::RateLimited, "rate_limited"},
      {K::NeedsConfirmation, "needs_confirmation"}, {K::Busy, "busy"},
      {K::Storage, "storage"},         {K::Internal, "internal"},
      {K::WrongKek, "wrong_kek"},      {K::OwnerCannotLeave, "owner_cannot_leave"},
      {K::RecoveryRefused, "recovery_refused"},     {K::WebUnavailable, "web_unavailable"},
  };
  // A table row that fails does not stop the loop, so one run reports every wrong text, each with
  // its own trace.
  for (const auto& [kind, text] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CoreError::code_text(kind), text);
  }
  // Tags count from 1. The first, one middle and the last tag are fixed here: a case inserted
  // before Storage moves it from 23 to 24, and one inserted between Storage and WebUnavailable
  // moves only the 43.
  EXPECT_EQ(static_cast<int>(K::Offline), 1);
  EXPECT_EQ(static_cast<int>(K::Storage), 23);
  EXPECT_EQ(static_cast<int>(K::WebUnavailable), 43);
  int with_payload = 0;
  // The cast is meaningful only while the tags run without gaps from kFirstTag to kLastTag, both
  // included. A new last case needs kLastTag raised, or this loop passes it by.
  for (int tag = CoreError::kFirstTag; tag <= CoreError::kLastTag; ++tag) {
    const auto kind = static_cast<K>(tag);
    with_payload += CoreError::has_payload(kind) ? 1 : 0;
    // Every code text is the lower-case, "_"-joined form: no upper case, no blanks.
    for (const char c : CoreError::code_text(kind)) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << tag;
  }
  // The six are the kinds built by a factory with arguments in these tests: rate_limited,
  // needs_confirmation, busy, storage, internal and blocked. A new kind with fields changes this
  // count.
  EXPECT_EQ(with_payload, 6);
}

// Codes match exactly, by case and length: "unauthorized" is NotLoggedIn, while "Unauthorized" and
// "not_found " with its trailing blank fall through to internal("server"). A bare code brings no
// waiting time, so too_many_attempts gets the fixed 900. The code rotation_required becomes a
// Blocked error with the code as its reason.
TEST(CoreErrorFromCode, EveryServerCode) {
  const std::vector<std::pair<std::string, CoreError>> rows = {
      {"not_found", CoreError::of(K::NotFound)},
      {"read_only", CoreError::of(K::ReadOnly)},
      {"unauthorized", CoreError::of(K::NotLoggedIn)},
      {"quota_exceeded", CoreError::of(K::QuotaFull)},
      {"step_up_required", CoreError::of(K::StepUpRequired)},
      {"too_many_attempts", CoreError::rate_limited(900)},
      {"rotation_required", CoreError::blocked("rotation_required")},
      {"Unauthorized", CoreError::internal("server")},
      {"", CoreError::internal("server")},
      {"not_found ", CoreError::internal("server")},
      {"internal", CoreError::internal("server")},
  };
  for (const auto& [code, expected] : rows) {
    SCOPED_TRACE(code);
    EXPECT_EQ(CoreError::from_code(code), expected);
  }
}

// A refusal by the server is resolved through its code, so "step_up_required" gives the same
// result here as in the server code test. Several kinds change name on the way, for instance
// SessionExpired to NotLoggedIn and EnrollmentDone to EnrollmentSpent.
TEST(CoreErrorFromAccount, EveryKind) {
  using client::account::AccountError;
  using A = AccountError::Kind;
  struct Row {
    std::string name;
    AccountError error;
    CoreError expected;
  };
  // Two kinds need more than a one-to-one mapping. A protocol error loses its detail:
  // "kdf_unusable" comes out as internal("protocol"). A profile storage error is split by its
  // code: "profile_damaged" is WrongKek, while "profile_io" and "profile_missing" both end as
  // storage("profile"). The rate limit keeps its own number, 61, unlike the fixed one for a bare
  // code.
  const std::vector<Row> rows = {
      {"offline", AccountError::of(A::Offline), CoreError::of(K::Offline)},
      {"refused with a known code", AccountError::server_refused("step_up_required"),
       CoreError::of(K::StepUpRequired)},
      {"refused with rotation", AccountError::server_refused("rotation_required"),
       CoreError::blocked("rotation_required")},
      {"refused with another code", AccountError::server_refused("conflict"), CoreError::internal("server")},
      {"wrong password", AccountError::of(A::WrongPassword), CoreError::of(K::WrongPassword)},
      {"wrong code", AccountError::of(A::WrongCode), CoreError::of(K::WrongCode)},
      {"rate limited", AccountError::rate_limited(61), CoreError::rate_limited(61)},
      {"device refused", AccountError::of(A::DeviceRefused), CoreError::of(K::DeviceRevoked)},
      {"other account", AccountError::of(A::OtherAccount), CoreError::of(K::OtherAccount)},
      {"old password needed", AccountError::of(A::OldPasswordNeeded), CoreError::of(K::OldPasswordNeeded)},
      {"password too short", AccountError::of(A::PasswordTooShort), CoreError::of(K::PasswordTooShort)},
      {"invalid invitation", AccountError::of(A::InvalidInvitation), CoreError::of(K::InvalidInvitation)},
      {"enrollment done", AccountError::of(A::EnrollmentDone), CoreError::of(K::EnrollmentSpent)},
      {"wrong recovery code", AccountError::of(A::WrongRecoveryCode), CoreError::of(K::RecoveryRefused)},
      {"session expired", AccountError::of(A::SessionExpired), CoreError::of(K::NotLoggedIn)},
      {"protocol", AccountError::protocol("kdf_unusable"), CoreError::internal("protocol")},
      {"profile damaged", AccountError::profile_storage("profile_damaged"), CoreError::of(K::WrongKek)},
      {"profile io", AccountError::profile_storage("profile_io"), CoreError::storage("profile")},
      {"profile missing", AccountError::profile_storage("profile_missing"), CoreError::storage("profile")},
  };
  for (const auto& row : rows) {
    // Every row fails on the same source line, so the row's name in the trace is what tells them
    // apart.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CoreError::from(row.error), row.expected);
  }
}

TEST(CoreErrorFromClient, EveryCase) {
  using client::ClientError;
  // Any id will do: the errors below take a user, but no expected value contains one.
  const core::Id16 user = core::Id16{{7}};
  struct Row {
    std::string name;
    ClientError error;
    CoreError expected;
  };
  // An untrusted key keeps its fingerprint and the flag that says whether the key changed, and
  // drops the folder name and the user: "AB-CD", "Map", user, false becomes
  // needs_confirmation("AB-CD", false). A changed key and a failed integrity check become Blocked
  // with a reason instead. Plain user text has no kind to go by and ends as internal("refused").
  const std::vector<Row> rows = {
      {"unknown user text", ClientError::user("Iets anders."), CoreError::internal("refused")},
      {"local file failure", ClientError::local_io("Kon het profiel niet lezen of wegschrijven.", core::IoKind::Other),
       CoreError::storage("io")},
      {"wrong password", ClientError::wrong_password(), CoreError::of(K::WrongPassword)},
      {"profile damaged", ClientError::profile_damaged(), CoreError::of(K::WrongKek)},
      {"untrusted key", ClientError::needs_confirmation("AB-CD", "Map", user, false),
       CoreError::needs_confirmation("AB-CD", false)},
      {"untrusted key, changed", ClientError::needs_confirmation("EF", std::nullopt, user, true),
       CoreError::needs_confirmation("EF", true)},
      {"key changed", ClientError::key_changed("a@b.nl", user), CoreError::blocked("key_changed")},
      {"integrity", ClientError::integrity("Klopt niet."), CoreError::blocked("tamper")},
      {"offline", ClientError::offline("kon geen verbinding maken"), CoreError::of(K::Offline)},
      {"server not found", ClientError::server("not_found", "Niet gevonden."), CoreError::of(K::NotFound)},
      {"server rotation", ClientError::server("rotation_required", "x"), CoreError::blocked("rotation_required")},
      {"server other", ClientError::server("chain_conflict", "x"), CoreError::internal("server")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CoreError::from(row.error), row.expected);
  }
}

// Each refusal except None has a CoreError kind of its own, sometimes under another name, as with
// NoAccount and UnknownContact. None gives internal("refused"), the same as plain user text.
TEST(CoreErrorFromClient, EveryRefusalKind) {
  using client::ClientError;
  using R = client::Refusal;
  // The kind decides, never the text: a refusal's text without its kind is no refusal.
  const std::vector<std::pair<R, CoreError>> rows = {
      {R::NotShareable, CoreError::of(K::NotShareable)},
      {R::OwnerOnly, CoreError::of(K::NotOwner)},
      {R::NotMember, CoreError::of(K::NotMember)},
      {R::AlreadyMember, CoreError::of(K::AlreadyMember)},
      {R::NoAccount, CoreError::of(K::UnknownContact)},
      {R::ShareWithSelf, CoreError::of(K::ShareWithSelf)},
      {R::OwnerNotRemovable, CoreError::of(K::OwnerCannotLeave)},
      {R::EditorOnly, CoreError::of(K::NotEditor)},
      {R::AppKeysFirst, CoreError::of(K::AppKeysActive)},
      {R::DeletedMemberFirst, CoreError::of(K::MemberDeleted)},
      {R::BadExpiry, CoreError::of(K::InvalidExpiry)},
      {R::PasswordTooShort, CoreError::of(K::PasswordTooShort)},
      {R::NoSuchItem, CoreError::of(K::NotFound)},
      {R::LogOutInstead, CoreError::of(K::ThisDevice)},
      {R::None, CoreError::internal("refused")},
  };
  // The text is the same "Iets." for every row, so only the kind can account for the different
  // results.
  for (const auto& [kind, expected] : rows) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_EQ(CoreError::from(ClientError::refused(kind, "Iets.")), expected);
  }
  // The reverse check: a sentence from the chain code, passed as plain user text, must not turn
  // into NotOwner, which only R::OwnerOnly yields.
  EXPECT_EQ(CoreError::from(ClientError::user(std::string(client::chain::kOnlyTheOwner))),
            CoreError::internal("refused"));
}

// Several sync errors share the Blocked kind and differ only in the reason, so that reason text is
// part of the contract and has to stay as spelled here.
TEST(CoreErrorFromSync, EveryVariant) {
  using sync::SyncError;
  // One id stands in for unit, node and user alike, since none of the expected values carries an
  // id.
  const core::Id16 unit = core::Id16{{1}};
  struct Row {
    std::string name;
    SyncError error;
    CoreError expected;
  };
  // Details that CoreError has no room for are dropped. A busy unit has no number to pass on and
  // gives busy(0). An owner awaiting confirmation becomes a Blocked reason, not
  // needs_confirmation, so its fingerprint "AB" is lost. PermissionDenied gives storage("io"),
  // just as IoKind::Other does in the client table.
  const std::vector<Row> rows = {
      {"offline", SyncError::offline("weg"), CoreError::of(K::Offline)},
      {"api step-up", SyncError::api("step_up_required", "x"), CoreError::of(K::StepUpRequired)},
      {"api other", SyncError::api("user", "Iets."), CoreError::internal("server")},
      {"crypto", SyncError::crypto("x"), CoreError::internal("crypto")},
      {"tamper", SyncError::tamper(sync::model::Tamper::other("x")), CoreError::blocked("tamper")},
      {"corrupt", SyncError::corrupt(unit, unit, 3), CoreError::of(K::Corrupt)},
      {"key changed", SyncError::key_changed(unit), CoreError::blocked("key_changed")},
      {"own key changed", SyncError::own_key_changed(), CoreError::blocked("own_key_changed")},
      {"owner not confirmed", SyncError::needs_owner_confirmation("AB", unit, unit),
       CoreError::blocked("needs_owner_confirmation")},
      {"read only", SyncError::read_only(unit), CoreError::of(K::ReadOnly)},
      {"quota full", SyncError::quota_full(unit), CoreError::of(K::QuotaFull)},
      {"rotation required", SyncError::rotation_required(unit), CoreError::blocked("rotation_required")},
      {"unavailable", SyncError::unavailable(unit), CoreError::of(K::Unavailable)},
      {"busy", SyncError::busy(unit), CoreError::busy(0)},
      {"blocked", SyncError::blocked(unit), CoreError::blocked("blocked")},
      {"anchor expired", SyncError::anchor_expired(), CoreError::of(K::AnchorExpired)},
      {"not found", SyncError::not_found(), CoreError::of(K::NotFound)},
      {"too large", SyncError::too_large(), CoreError::of(K::TooLarge)},
      {"invalid name", SyncError::invalid_name("x"), CoreError::of(K::InvalidName)},
      {"storage", SyncError::storage_kind("geen rij"), CoreError::storage("local_state")},
      {"io", SyncError::io_kind(core::IoKind::PermissionDenied), CoreError::storage("io")},
      {"cancelled", SyncError::cancelled(), CoreError::of(K::Cancelled)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CoreError::from(row.error), row.expected);
  }
}

// The three storage failures the application tells apart are told apart by the kind their producers give them,
// and each producer still words its failure as before. A storage error that merely carries one of those
// sentences is a local-state failure: no case is chosen by its text.
TEST(CoreErrorFromSync, StorageAreasComeFromTheirProducers) {
  using sync::SyncError;
  // Unlike the rows above, these also hold the exact message, which is used twice: to pin the
  // producer's wording and to build a storage error with the same words but another kind.
  struct Row {
    std::string name;
    SyncError error;
    std::string text;
    CoreError expected;
  };
  const std::vector<Row> rows = {
      {"damaged profile through the client layer", SyncError::from_client(client::ClientError::profile_damaged()),
       "Het profiel is beschadigd of aangepast; log opnieuw in.", CoreError::of(K::WrongKek)},
      {"lost spool copy", SyncError::spool_missing(), "Het spoolbestand van deze opdracht ontbreekt op dit systeem.",
       CoreError::storage("spool_missing")},
      {"content still in the source unit", SyncError::content_at_source(),
       "De inhoud van deze opdracht staat nog in de bron op de server.", CoreError::storage("in_source")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // This comes first because it proves that row.text really is the producer's sentence; the two
    // checks on bare text below would otherwise try an unrelated string.
    EXPECT_EQ(row.error.message(), row.text);
    EXPECT_EQ(CoreError::from(row.error), row.expected);
    EXPECT_EQ(CoreError::from(SyncError::storage(row.text)), CoreError::storage("local_state"));
    // The added blank covers a near match, so that a comparison by prefix or after trimming would
    // show up too.
    EXPECT_EQ(CoreError::from(SyncError::storage(row.text + " ")), CoreError::storage("local_state"));
  }
}

}  // namespace
}  // namespace kestrove::coreapi::error
