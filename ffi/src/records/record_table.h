// The records and enumerations the C surface carries, field by field in wire order, with the kern side's
// spelling of each: one description read twice. The C side's codecs (records/engine.h, records/account.h,
// records/config.h) write or read each FIELD of the record of that name in this order and take each enumeration's
// case count from its rows; kestrove_ffi_render writes kern's records and enumerations
// (kern/include/kestrove/kern/records/: engine.h, engine_records.h, enums.h, sharing.h, account.h) with the type,
// the initialiser and the comment given here. A record or enumeration comes after those it holds.
//
//   RECORD(Name, "what it is")
//   FIELD(name, kern type, "initialiser or empty", "comment or empty")
//   END(Name)
//
// A plain enumeration: its cases in tag order, tags counting from 1.
//
//   ENUM(Name, "what it is")
//   CASE(Name, Case)
//   END(Name)
//
// An enumeration with values: one case per tag, in tag order; a case without a value names the type kern tags
// it with, a case with values lists its fields.
//
//   ENUM(Name, "what it is")
//   CASE(Name, Case, TagType)
//   VALUE(Name, Case) FIELD(...) ... VALUE_END(Name, Case)
//   END(Name)
#pragma once

// clang-format off
#define KESTROVE_FFI_CONFIG_RECORDS(RECORD, FIELD, END) \
  RECORD(CoreConfig, "The configuration the core opens with.") \
  FIELD(home, std::string, "", "absolute path of the profile home folder") \
  FIELD(db_path, std::string, "", "absolute path of the state database file") \
  FIELD(temp_dir, std::string, "", "folder for temporary files") \
  FIELD(kek, Secret, "", "the key-encryption key; the core accepts exactly 32 bytes") \
  FIELD(process_label, std::string, "", "label of this process, in the core's lease holder and client identity") \
  FIELD(default_always_local, bool, "false", "keep-local default handed to the engine") \
  FIELD(display_name, std::string, "", "display name handed to the core") \
  END(CoreConfig)

// The plain enumerations of the engine object (coreapi::engine's own).
#define KESTROVE_FFI_ENGINE_ENUMS(ENUM, CASE, END) \
  ENUM(Policy, "Keep-local policy of an item.") \
  CASE(Policy, OnlineOnly) \
  CASE(Policy, AlwaysLocal) \
  END(Policy) \
  ENUM(CoreChangeKind, "Kind of a change in a change batch.") \
  CASE(CoreChangeKind, Updated) \
  CASE(CoreChangeKind, Deleted) \
  END(CoreChangeKind) \
  ENUM(CoreItemState, "What the core knows of an id.") \
  CASE(CoreItemState, Known) \
  CASE(CoreItemState, Landing) \
  CASE(CoreItemState, Unknown) \
  END(CoreItemState) \
  ENUM(CoreMoveOutcome, "State of a move between units.") \
  CASE(CoreMoveOutcome, Pending) \
  CASE(CoreMoveOutcome, Done) \
  CASE(CoreMoveOutcome, Duplicate) \
  CASE(CoreMoveOutcome, Cancelled) \
  END(CoreMoveOutcome) \
  ENUM(CoreTamper, "Kind of tampering detected.") \
  CASE(CoreTamper, Rollback) \
  CASE(CoreTamper, Fork) \
  CASE(CoreTamper, ChainWithheld) \
  CASE(CoreTamper, BlockMismatch) \
  CASE(CoreTamper, Other) \
  END(CoreTamper) \
  ENUM(CorePauseReason, "Why a folder is paused.") \
  CASE(CorePauseReason, Offline) \
  CASE(CorePauseReason, ReadOnly) \
  CASE(CorePauseReason, QuotaFull) \
  CASE(CorePauseReason, RotationRequired) \
  CASE(CorePauseReason, Unavailable) \
  CASE(CorePauseReason, Busy) \
  END(CorePauseReason) \
  ENUM(CoreOpState, "Where a queued operation stands.") \
  CASE(CoreOpState, Queued) \
  CASE(CoreOpState, Uploading) \
  CASE(CoreOpState, Committing) \
  CASE(CoreOpState, Done) \
  CASE(CoreOpState, Conflict) \
  CASE(CoreOpState, Failed) \
  CASE(CoreOpState, Cancelled) \
  END(CoreOpState)

// The plain enumerations of sharing and the account objects (the C side's records:: names).
#define KESTROVE_FFI_SHARING_ENUMS(ENUM, CASE, END) \
  ENUM(Role, "A member's right in a shared folder.") \
  CASE(Role, View) \
  CASE(Role, Edit) \
  END(Role) \
  ENUM(Factor, "Second factor: one-time code or passkey.") \
  CASE(Factor, Totp) \
  CASE(Factor, WebAuthn) \
  END(Factor) \
  ENUM(CoreLinkKind, "What a share link points to.") \
  CASE(CoreLinkKind, Folder) \
  CASE(CoreLinkKind, File) \
  END(CoreLinkKind)

// The enumerations with values, all of the engine object.
#define KESTROVE_FFI_VALUE_ENUMS(ENUM, CASE, VALUE, FIELD, VALUE_END, END) \
  ENUM(CoreFolderStatus, "The sync status of a folder.") \
  CASE(CoreFolderStatus, Ok, OkTag) \
  VALUE(CoreFolderStatus, Paused) \
  FIELD(reason, CorePauseReason, "CorePauseReason::Offline", "") \
  VALUE_END(CoreFolderStatus, Paused) \
  VALUE(CoreFolderStatus, Blocked) \
  FIELD(reason, std::string, "", "") \
  FIELD(fingerprint, std::optional<std::string>, "", "") \
  VALUE_END(CoreFolderStatus, Blocked) \
  CASE(CoreFolderStatus, DeviceRevoked, DeviceRevokedTag) \
  END(CoreFolderStatus) \
  ENUM(CoreOpKind, "What a queued operation does.") \
  CASE(CoreOpKind, CreateFile, CreateFileTag) \
  CASE(CoreOpKind, CreateFolder, CreateFolderTag) \
  CASE(CoreOpKind, Modify, ModifyTag) \
  CASE(CoreOpKind, Rename, RenameTag) \
  CASE(CoreOpKind, Delete, DeleteTag) \
  CASE(CoreOpKind, Restore, RestoreTag) \
  VALUE(CoreOpKind, CreateMount) \
  FIELD(unit, std::string, "", "") \
  VALUE_END(CoreOpKind, CreateMount) \
  END(CoreOpKind) \
  ENUM(CoreOpResult, "How a push settled one operation.") \
  VALUE(CoreOpResult, Done) \
  FIELD(item, std::string, "", "") \
  FIELD(version, std::uint64_t, "0", "") \
  VALUE_END(CoreOpResult, Done) \
  VALUE(CoreOpResult, ConflictCopy) \
  FIELD(original, std::string, "", "") \
  FIELD(copy, std::string, "", "") \
  FIELD(copy_name, std::string, "", "") \
  FIELD(version, std::uint64_t, "0", "") \
  VALUE_END(CoreOpResult, ConflictCopy) \
  VALUE(CoreOpResult, RemoteWins) \
  FIELD(item, std::string, "", "") \
  FIELD(reason, std::string, "", "") \
  FIELD(old_name, std::string, "", "") \
  FIELD(new_name, std::string, "", "") \
  VALUE_END(CoreOpResult, RemoteWins) \
  VALUE(CoreOpResult, MergedInto) \
  FIELD(item, std::string, "", "") \
  VALUE_END(CoreOpResult, MergedInto) \
  VALUE(CoreOpResult, Deferred) \
  FIELD(reason, CorePauseReason, "CorePauseReason::Offline", "") \
  VALUE_END(CoreOpResult, Deferred) \
  VALUE(CoreOpResult, Failed) \
  FIELD(message, std::string, "", "") \
  VALUE_END(CoreOpResult, Failed) \
  END(CoreOpResult) \
  ENUM(CoreSplitState, "Progress of turning a folder into a unit of its own.") \
  CASE(CoreSplitState, Creating, CreatingTag) \
  VALUE(CoreSplitState, Moving) \
  FIELD(done, std::uint32_t, "0", "") \
  FIELD(total, std::uint32_t, "0", "") \
  VALUE_END(CoreSplitState, Moving) \
  CASE(CoreSplitState, Finishing, FinishingTag) \
  CASE(CoreSplitState, Done, SplitDoneTag) \
  VALUE(CoreSplitState, Failed) \
  FIELD(reason, std::string, "", "") \
  VALUE_END(CoreSplitState, Failed) \
  END(CoreSplitState)

// On the wire a record is its fields back to back, without names or a field count, so moving,
// adding or retyping a row changes both sides together. The C codec uses only the field name and
// takes the type from the coreapi::engine struct; the kern type must therefore have the same
// encoding. Enumerations nest as tags: a CoreFolder paused for QuotaFull writes status as 2
// (Paused), then 3 (QuotaFull). Holders follow what they hold, as CoreCreated follows CoreItem,
// because a codec must be specialised before its first use. Numbers, booleans and plain
// enumerations need an initialiser here; class types start empty by themselves.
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
// These rows expand against names in records::, so each type must be declared there or brought in
// by a using-declaration, as CoreChangedKey is from the engine namespace. SecretText has no row of
// its own: its codec is written by hand and must stand before this expansion, since CoreLink uses
// it. Role, Factor and CoreLinkKind likewise need their codecs first; a CoreLinkInfo for a file
// writes kind as 2, the C++ value 1 plus 1. A kern type must not contain a bare comma: the
// preprocessor does not group by angle brackets and would split it into two FIELD arguments.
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

// Expanded after the sharing records, with the same codec macros, so these too are written and not
// read on the C side. Secret is kern's spelling for what Session holds as core::SecretBuffer, and
// Bytes for a vector of std::uint8_t; neither the rows nor the codecs built from them enforce the
// 32-byte lengths. Invitation's role is a string, not the Role enumeration, so it goes out as text
// and carries no tag. In NewRecoveryCode the code is a SecretText while its check value is plain
// bytes. Every row but the last must end in a backslash, and a // comment inside the macro would
// swallow the rows after it.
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
