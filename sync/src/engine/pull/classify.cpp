/*
 * Turns a failed load into one of three answers by testing the error's kinds in turn, with
 * integrity breaches and server codes left to helpers of their own. A ForkSuspect is only halfway:
 * after_failed_load passes its account to withheld_seq, which asks the server, and builds the
 * tamper status from the answer. The classification itself calls no server.
 */
#include "engine/pull/classify.h"

#include <string>

#include "kestrove/core/chain.h"

namespace kestrove::sync::engine {

namespace {

using model::BlockReason;
using model::FolderStatus;
using model::PauseReason;
using model::Tamper;

Classified from_integrity(const client::ClientError::Integrity& integrity, const core::Id16& unit,
                          std::uint64_t known_seq) {
  using Breach = client::ClientError::Breach;
  switch (integrity.breach) {
    case Breach::Rollback:
      return FolderStatus::blocked({Tamper{Tamper::Rollback{unit, known_seq}}});
    case Breach::Fork:
      return ForkSuspect{integrity.user_id};
    case Breach::Other:
      break;
  }
  return FolderStatus::blocked({Tamper::other(integrity.text)});
}

Classified from_server(const client::ClientError& error, const client::ClientError::Server& server,
                       const core::Id16& unit) {
  // Server trouble gets the same Offline pause as a lost connection, the one pause for which
  // store_failure_in sets a retry time.
  const auto& code = server.code;
  if (code == "internal" || code == "unavailable" || code == "too_many_attempts") {
    return FolderStatus::paused(PauseReason::Offline);
  }
  if (code == "read_only") return FolderStatus::paused(PauseReason::ReadOnly);
  if (code == "quota_exceeded") return FolderStatus::paused(PauseReason::QuotaFull);
  if (code == "rotation_required") return FolderStatus::paused(PauseReason::RotationRequired);
  if (code == "not_found" || code == "forbidden") return FolderStatus::paused(PauseReason::Unavailable);
  if (code == "keystore") return SyncError::storage(error.message());
  // A code without a case above, such as "unauthorized", becomes an error, so after_failed_load
  // stores no status for it.
  return SyncError::from_client(error, unit);
}

}  // namespace

Classified classify(const client::ClientError& error, const core::Id16& unit, std::uint64_t known_seq,
                    const core::Id16& own_user_id) {
  using E = client::ClientError;
  if (const auto* user = error.get_if<E::User>()) {
    if (user->lost_membership) return FolderStatus::paused(PauseReason::Unavailable);
    return SyncError::from_client(error, unit);
  }
  if (error.get_if<E::WrongPassword>() != nullptr || error.get_if<E::ProfileDamaged>() != nullptr) {
    return SyncError::from_client(error, unit);
  }
  if (const auto* confirm = error.get_if<E::NeedsConfirmation>()) {
    return FolderStatus::blocked(
        {BlockReason::NeedsOwnerConfirmation{confirm->fingerprint, confirm->unit_name, confirm->user_id}});
  }
  if (const auto* changed = error.get_if<E::KeyChanged>()) {
    if (changed->user_id == own_user_id) return FolderStatus::blocked({BlockReason::OwnKeyChanged{}});
    return FolderStatus::blocked({BlockReason::KeyChanged{changed->user_id}});
  }
  if (const auto* integrity = error.get_if<E::Integrity>()) return from_integrity(*integrity, unit, known_seq);
  if (error.get_if<E::Offline>() != nullptr) return FolderStatus::paused(PauseReason::Offline);
  // The dereference relies on Server being the one kind left: a kind added to ClientError needs
  // its own test above.
  return from_server(error, *error.get_if<E::Server>(), unit);
}

std::expected<std::optional<std::uint64_t>, client::api::ApiFailure> withheld_seq(client::api::FolderApi& api,
                                                                                  const core::Id16& unit,
                                                                                  const core::Id16& user_id) {
  // The heads are read before the record, so a change landing between the calls is not taken for a
  // withheld chain: a head at 7, then a record at 8, gives none, while the other order could pair
  // record 7 with head 8.
  auto heads = api.heads(unit);
  if (!heads) return std::unexpected(heads.error());
  auto record = api.folder(unit);
  if (!record) return std::unexpected(record.error());
  std::optional<std::uint64_t> found;
  for (const auto& entry : *heads) {
    if (entry.user_id != user_id) continue;
    auto head = core::SignedHead::decode(entry.signed_head);
    if (!head) continue;
    // With the record at 7 and heads of this user at 6, 9 and 8, the answer is 9.
    if (head->seq > record->head.seq && (!found || head->seq > *found)) found = head->seq;
  }
  return found;
}

}  // namespace kestrove::sync::engine
