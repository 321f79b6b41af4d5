// The records the C surface writes, field by field in wire order, with the kern side's spelling of each: one
// description read twice. The C side's codecs (records/engine.h, records/account.h) write each FIELD of the record
// of that name in this order; kestrove_ffi_render writes kern's records (kern/include/kestrove/kern/records/:
// engine_records.h, sharing.h, account.h) with the type, the initialiser and the comment given here. A record
// comes after the records it holds.
//
//   RECORD(Name, "what it is")
//   FIELD(name, kern type, "initialiser or empty", "comment or empty")
//   END(Name)
#pragma once

// clang-format off
#define KESTROVE_FFI_ENGINE_RECORDS(RECORD, FIELD, END) \
  RECORD(CoreItem, "One item of the synced tree.") \
  FIELD(id, std::string, "", "the item's id") \
  FIELD(parent, std::optional<std::string>, "", "id of the parent folder; absent when the item has none") \
  FIELD(name, std::string, "", "the name as text") \
  FIELD(name_bytes, Bytes, "", "the name's bytes as the core keeps them") \
  FIELD(is_folder, bool, "false", "folder rather than file") \
  FIELD(size, std::uint64_t, "0", "content size in bytes") \
  FIELD(modified_ms, std::int64_t, "0", "modification time") \
  FIELD(version, std::uint64_t, "0", "the item's version") \
  FIELD(meta_version, std::uint64_t, "0", "") \
  FIELD(content_version, std::string, "", "text naming the content version") \
  FIELD(metadata_version, std::string, "", "text naming the metadata version") \
  FIELD(content_hash, std::string, "", "the content hash as text") \
  FIELD(mount, std::optional<std::string>, "", "the unit mounted at this item, if any") \
  FIELD(trashed, bool, "false", "the item is in the trash") \
  FIELD(corrupt, bool, "false", "the item is marked corrupt") \
  FIELD(orphaned, bool, "false", "") \
  FIELD(policy, std::optional<Policy>, "", "the keep-local policy set on this item; absent when none is set") \
  FIELD(materialized, bool, "false", "the content is present locally") \
  FIELD(appended, bool, "false", "") \
  FIELD(pending, bool, "false", "the item has local operations still queued") \
  END(CoreItem) \
  RECORD(CoreCreated, "A queued creation or modification.") \
  FIELD(op_id, std::string, "", "id of the queued operation") \
  FIELD(item, CoreItem, "", "the item as the core shows it once the operation is queued") \
  END(CoreCreated) \
  RECORD(CoreChange, "One entry of a change batch or of a pull report.") \
  FIELD(id, std::string, "", "item id") \
  FIELD(kind, CoreChangeKind, "CoreChangeKind::Updated", "") \
  FIELD(version, std::uint64_t, "0", "") \
  FIELD(anchor, std::uint64_t, "0", "") \
  END(CoreChange) \
  RECORD(CoreChangeBatch, "One batch of the change feed.") \
  FIELD(items, std::vector<CoreChange>, "", "at most the limit asked for") \
  FIELD(anchor, std::string, "", "the anchor to ask from next time") \
  FIELD(more, bool, "false", "more changes wait") \
  END(CoreChangeBatch) \
  RECORD(CoreFolder, "One synced folder (a unit).") \
  FIELD(folder_id, std::string, "", "the folder's unit id") \
  FIELD(name, std::string, "", "display name") \
  FIELD(is_root, bool, "false", "this is the account's root unit") \
  FIELD(status, CoreFolderStatus, "", "sync status of the folder") \
  FIELD(known_seq, std::uint64_t, "0", "the last chain sequence number the device knows") \
  FIELD(read_only, bool, "false", "the account may only view the folder") \
  FIELD(sharer, std::optional<std::string>, "", "who shared the folder; absent when there is nobody to name") \
  END(CoreFolder) \
  RECORD(CorePendingOp, "One queued local operation.") \
  FIELD(op_id, std::string, "", "id of the queued operation") \
  FIELD(kind, CoreOpKind, "", "what the operation does") \
  FIELD(item, std::string, "", "id of the item it concerns") \
  FIELD(state, CoreOpState, "CoreOpState::Queued", "where it stands") \
  FIELD(attempts, std::uint32_t, "0", "tries so far") \
  FIELD(uploaded_chunks, std::uint32_t, "0", "content blocks uploaded") \
  FIELD(total_chunks, std::uint32_t, "0", "content blocks in all") \
  FIELD(error, std::optional<std::string>, "", "text of the last failure; absent when none") \
  END(CorePendingOp) \
  RECORD(CoreOpOutcome, "One settled operation of a push.") \
  FIELD(op_id, std::string, "", "") \
  FIELD(kind, CoreOpKind, "", "") \
  FIELD(result, CoreOpResult, "", "") \
  END(CoreOpOutcome) \
  RECORD(CoreMoveNotice, "News about a move between units.") \
  FIELD(move_id, std::int64_t, "0", "") \
  FIELD(source, std::string, "", "") \
  FIELD(outcome, CoreMoveOutcome, "CoreMoveOutcome::Pending", "") \
  FIELD(message, std::string, "", "") \
  END(CoreMoveNotice) \
  RECORD(CorePullReport, "What one pull of a unit did.") \
  FIELD(folder_id, std::string, "", "the unit pulled") \
  FIELD(new_links, std::uint64_t, "0", "") \
  FIELD(touched, std::vector<CoreChange>, "", "items the pull changed") \
  FIELD(corrupt, std::vector<std::string>, "", "ids found corrupt") \
  FIELD(status, CoreFolderStatus, "", "the unit's status afterwards") \
  FIELD(tamper, std::optional<CoreTamper>, "", "the kind of tampering detected; absent when none") \
  END(CorePullReport) \
  RECORD(CorePushReport, "What one push of a unit did.") \
  FIELD(folder_id, std::string, "", "the unit pushed") \
  FIELD(outcomes, std::vector<CoreOpOutcome>, "", "operations settled by this push") \
  FIELD(rekeyed, std::vector<std::string>, "", "") \
  FIELD(status, CoreFolderStatus, "", "the unit's status afterwards") \
  FIELD(tamper, std::optional<CoreTamper>, "", "the kind of tampering detected; absent when none") \
  FIELD(move_notices, std::vector<CoreMoveNotice>, "", "news about moves between units") \
  END(CorePushReport) \
  RECORD(CoreSyncReport, \
         "What one sync pass did; the last four list units, grouped by what the pass did with their mounts.") \
  FIELD(pulls, std::vector<CorePullReport>, "", "") \
  FIELD(pushes, std::vector<CorePushReport>, "", "") \
  FIELD(mounted, std::vector<std::string>, "", "") \
  FIELD(duplicate_mounts, std::vector<std::string>, "", "") \
  FIELD(mounts_refused, std::vector<std::string>, "", "") \
  FIELD(mounts_held_back, std::vector<std::string>, "", "") \
  END(CoreSyncReport) \
  RECORD(CoreVersion, "One version of a file.") \
  FIELD(seq, std::uint64_t, "0", "chain sequence number of the version") \
  FIELD(size, std::uint64_t, "0", "content size in bytes") \
  FIELD(modified_ms, std::int64_t, "0", "modification time") \
  FIELD(content_hash, std::string, "", "the content hash as text") \
  FIELD(author, std::string, "", "who wrote the version") \
  FIELD(timestamp_ms, std::int64_t, "0", "when the version was written") \
  FIELD(purged, bool, "false", "") \
  FIELD(corrupt, bool, "false", "the version is marked corrupt") \
  FIELD(moved_from, bool, "false", "") \
  END(CoreVersion) \
  RECORD(CoreProgress, "Upload progress of a queued operation.") \
  FIELD(done, std::uint32_t, "0", "content blocks confirmed") \
  FIELD(total, std::uint32_t, "0", "content blocks in all") \
  END(CoreProgress) \
  RECORD(CoreScanFlag, "Whether a scan may touch saved copies.") \
  FIELD(may_touch_copies, bool, "false", "") \
  FIELD(stamp, std::uint64_t, "0", "handed back unchanged when the scan completes") \
  END(CoreScanFlag)
#define KESTROVE_FFI_SHARING_RECORDS(RECORD, FIELD, END) \
  RECORD(CoreMember, "One member of a shared folder.") \
  FIELD(user_id, std::string, "", "the member's account id") \
  FIELD(email, std::string, "", "the member's address") \
  FIELD(role, Role, "Role::View", "view or edit") \
  FIELD(owner, bool, "false", "the member owns the unit") \
  FIELD(fingerprint, std::string, "", "fingerprint of the member's key") \
  FIELD(verified, bool, "false", "the fingerprint has been confirmed") \
  FIELD(pseudo, bool, "false", "the member stands for a share link rather than an account") \
  FIELD(listed_email, std::optional<std::string>, "", "") \
  FIELD(me, bool, "false", "the member is this account") \
  FIELD(deleted, bool, "false", "the member's account is deleted") \
  END(CoreMember) \
  RECORD(CoreDevice, "One device of the account.") \
  FIELD(writer_id, std::string, "", "") \
  FIELD(name, std::string, "", "") \
  FIELD(created_at_ms, std::int64_t, "0", "") \
  FIELD(last_seen_ms, std::optional<std::int64_t>, "", "absent when the core has no such time") \
  FIELD(this_device, bool, "false", "") \
  END(CoreDevice) \
  RECORD(CoreLink, "A share link just made. Its text carries the key that opens the link, so it is a SecretText.") \
  FIELD(link_id, std::string, "", "") \
  FIELD(url, SecretText, "", "the link to hand out") \
  END(CoreLink) \
  RECORD(CoreLinkInfo, "One share link of a folder.") \
  FIELD(link_id, std::string, "", "the link's id") \
  FIELD(kind, CoreLinkKind, "CoreLinkKind::Folder", "link to the folder or to one file") \
  FIELD(node_id, std::optional<std::string>, "", "the file a file link points to") \
  FIELD(has_password, bool, "false", "the link asks for a password") \
  FIELD(expires_at_ms, std::optional<std::int64_t>, "", "expiry time; absent when the link does not expire") \
  FIELD(created_at_ms, std::int64_t, "0", "creation time") \
  FIELD(revoked, bool, "false", "the link was revoked") \
  FIELD(expired, bool, "false", "the expiry time has passed") \
  END(CoreLinkInfo) \
  RECORD(CoreRepairReport, "What repairing a unit did.") \
  FIELD(revoked_writers, std::uint32_t, "0", "") \
  FIELD(added_writers, std::uint32_t, "0", "") \
  FIELD(rotated, bool, "false", "the unit's key was rotated") \
  FIELD(needs_confirmation, bool, "false", "") \
  END(CoreRepairReport) \
  RECORD(CoreRevokeReport, "What signing off a device left undone; unit ids.") \
  FIELD(failed_folders, std::vector<std::string>, "", "") \
  FIELD(unconfirmed_folders, std::vector<std::string>, "", "") \
  END(CoreRevokeReport) \
  RECORD(CoreContactKey, "A contact's key as this device knows it.") \
  FIELD(user_id, std::string, "", "") \
  FIELD(email, std::string, "", "") \
  FIELD(fingerprint, std::string, "", "") \
  FIELD(first_seen, bool, "false", "") \
  FIELD(changed, bool, "false", "") \
  END(CoreContactKey) \
  RECORD(CoreChangedKey, "A member whose key changed.") \
  FIELD(user_id, std::string, "", "") \
  FIELD(email, std::optional<std::string>, "", "") \
  FIELD(fingerprint, std::string, "", "") \
  END(CoreChangedKey) \
  RECORD(ReauthChallenge, "The start of a re-authentication.") \
  FIELD(factors, std::vector<Factor>, "", "the second factors offered") \
  FIELD(webauthn_request_json, std::optional<std::string>, "", \
        "WebAuthn request options as JSON text; absent when none") \
  END(ReauthChallenge)

#define KESTROVE_FFI_ACCOUNT_RECORDS(RECORD, FIELD, END) \
  RECORD(Session, "A finished login or enrolment.") \
  FIELD(user_id, std::string, "", "the account id") \
  FIELD(writer_id, std::string, "", "this device's writer id") \
  FIELD(email, std::string, "", "the account address") \
  FIELD(kek, Secret, "", "the key-encryption key for this device, which the application keeps in the keychain") \
  FIELD(new_device, bool, "false", "") \
  FIELD(recovery_check, std::optional<Bytes>, "", "check value of the recovery code; absent when there is none") \
  END(Session) \
  RECORD(Invitation, "An invitation looked up by its link.") \
  FIELD(user_id, std::string, "", "") \
  FIELD(email, std::string, "", "") \
  FIELD(role, std::string, "", "") \
  END(Invitation) \
  RECORD(NewRecoveryCode, "A new recovery code.") \
  FIELD(code, SecretText, "", "the new recovery code to show") \
  FIELD(check, Bytes, "", "its check value") \
  END(NewRecoveryCode)

// clang-format on
