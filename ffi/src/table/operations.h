// The declaration table: every operation of the C surface, once. Everything else is produced from it: the
// extern "C" definitions (exports.cpp), the checksum exports and their numbers, and the declarations of the
// checked-in C header (render.cpp; a test keeps the header equal to what the table renders).
//
//   FUNC(name, Shape, Result, Fallible, Pin, Args)
//   CONSTRUCTOR(object, Type, name, Shape, Result, Fallible, Pin, Args)
//   METHOD(object, Type, name, Shape, Result, Fallible, Pin, Args)
//
// object: the object's name in exports (lower case, no separators); Type: its C++ type; name: the operation's
// snake_case name. Shape: Sync (the call frame on the calling thread) or Async (a future). Result and the argument types are
// the boundary types of frame/boundary.h. Fallible: Yes when the operation can end with a CoreError. Args:
// ((Boundary, arg_name), ...) in declaration order, or (); a method's receiver comes first, named "self".
//
// Pin: () derives the operation's 16-bit checksum from its signature, so that any change to the row changes it.
// (number, fingerprint) pins a checksum the bindings already hold; the fingerprint is the signature's, and the
// build fails when the row changes without the pin being revisited.
//
// OBJECT(object, Type): every type whose handles cross, with its clone and free exports.
#pragma once

// The user passes three macros, and each row calls the one for its kind. A new row needs a
// matching function in ops, a declaration in the C header, and its type names visible in
// table::names. Each line but the last must end in a backslash, and a // comment between rows
// would swallow all that follow, since lines are joined before comments are removed. Pins are for
// checksums already in use: enumerate_changes keeps 38518 only while its fingerprint is
// 0xC910D02F, so changing `limit` from U32 to U64 stops the build until the pin is revisited.
#define KESTROVE_FFI_OPERATIONS(FUNC, CONSTRUCTOR, METHOD)                                                 \
  FUNC(core_version, Sync, String, No, (21535, 0x9D963D53u), ())                                           \
  FUNC(logout, Async, Void, Yes, (),                                                                        \
       ((String, home), (String, db_path), (Encoded<core::SecretBuffer>, kek), (Bool, forget_device),        \
        (Bool, discard_pending)))                                                                           \
  FUNC(lookup_invitation, Async, Encoded<Invitation>, Yes, (), ((String, server), (String, link)))          \
  FUNC(verify_recovery_code, Sync, Bool, Yes, (),                                                           \
       ((String, home), (Encoded<core::SecretBuffer>, kek), (Encoded<std::vector<std::uint8_t>>, check),    \
        (SecretString, input)))                                                                             \
  FUNC(webauthn_assertion_json, Sync, String, No, (),                                                       \
       ((Encoded<std::vector<std::uint8_t>>, credential_id), (Encoded<std::vector<std::uint8_t>>, client_data_json), \
        (Encoded<std::vector<std::uint8_t>>, authenticator_data), (Encoded<std::vector<std::uint8_t>>, signature), \
        (Encoded<std::optional<std::vector<std::uint8_t>>>, user_handle)))                                  \
  FUNC(webauthn_attestation_json, Sync, String, No, (),                                                     \
       ((Encoded<std::vector<std::uint8_t>>, credential_id), (Encoded<std::vector<std::uint8_t>>, client_data_json), \
        (Encoded<std::vector<std::uint8_t>>, attestation_object), (Encoded<std::vector<std::string>>, transports))) \
  FUNC(web_doorgeven, Async, SecretString, Yes, (),                                                         \
       ((String, home), (Encoded<core::SecretBuffer>, kek), (String, web_adres)))                           \
  FUNC(check_name, Sync, Void, Yes, (), ((Name, name)))                                                     \
  CONSTRUCTOR(canceltoken, CancelToken, new, Sync, Object<CancelToken>, No, (), ())                        \
  METHOD(canceltoken, CancelToken, cancel, Sync, Void, No, (), ())                                          \
  METHOD(canceltoken, CancelToken, is_cancelled, Sync, Bool, No, (), ())                                    \
  CONSTRUCTOR(enrollment, EnrollmentObject, accept, Async, Object<EnrollmentObject>, Yes, (),              \
              ((String, server), (String, link), (SecretString, password)))                                 \
  METHOD(enrollment, EnrollmentObject, recovery_check, Sync, Encoded<core::SecretBuffer>, No, (), ())       \
  METHOD(enrollment, EnrollmentObject, recovery_code, Sync, SecretString, No, (), ())                       \
  METHOD(enrollment, EnrollmentObject, totp_finish, Async, Encoded<Session>, Yes, (),                       \
         ((String, home), (SecretString, code), (String, factor_name), (String, device_name)))              \
  METHOD(enrollment, EnrollmentObject, totp_start, Async, SecretString, Yes, (), ())                        \
  METHOD(enrollment, EnrollmentObject, webauthn_finish, Async, Encoded<Session>, Yes, (),                   \
         ((String, home), (SecretString, attestation_json), (String, factor_name), (String, device_name)))  \
  METHOD(enrollment, EnrollmentObject, webauthn_start, Async, String, Yes, (), ())                          \
  CONSTRUCTOR(login, LoginObject, begin, Async, Object<LoginObject>, Yes, (),                               \
              ((String, home), (String, server), (String, email), (SecretString, password), (String, device_name))) \
  METHOD(login, LoginObject, factors, Sync, Encoded<std::vector<Factor>>, No, (), ())                       \
  METHOD(login, LoginObject, finish_totp, Async, Encoded<Session>, Yes, (),                                 \
         ((SecretString, code), (Encoded<std::optional<core::SecretBuffer>>, old_password)))                \
  METHOD(login, LoginObject, finish_webauthn, Async, Encoded<Session>, Yes, (),                             \
         ((SecretString, assertion_json), (Encoded<std::optional<core::SecretBuffer>>, old_password)))      \
  METHOD(login, LoginObject, needs_old_password, Sync, Bool, No, (), ())                                    \
  METHOD(login, LoginObject, webauthn_request, Sync, Encoded<std::optional<std::string>>, No, (), ())       \
  CONSTRUCTOR(passwordchange, PasswordChangeObject, begin, Async, Object<PasswordChangeObject>, Yes, (),    \
              ((String, home), (SecretString, current_password), (SecretString, new_password)))             \
  METHOD(passwordchange, PasswordChangeObject, factors, Sync, Encoded<std::vector<Factor>>, No, (), ())     \
  METHOD(passwordchange, PasswordChangeObject, finish_totp, Async, Encoded<core::SecretBuffer>, Yes, (),    \
         ((SecretString, code)))                                                                            \
  METHOD(passwordchange, PasswordChangeObject, finish_webauthn, Async, Encoded<core::SecretBuffer>, Yes, (), \
         ((SecretString, assertion_json)))                                                                  \
  METHOD(passwordchange, PasswordChangeObject, webauthn_request, Sync, Encoded<std::optional<std::string>>, No, \
         (), ())                                                                                            \
  CONSTRUCTOR(recovery, RecoveryObject, begin, Async, Object<RecoveryObject>, Yes, (),                      \
              ((String, server), (String, email), (SecretString, recovery_code)))                           \
  METHOD(recovery, RecoveryObject, confirm_email_code, Async, Void, Yes, (), ((SecretString, code)))        \
  METHOD(recovery, RecoveryObject, confirm_totp, Async, Void, Yes, (), ((SecretString, code)))              \
  METHOD(recovery, RecoveryObject, confirm_webauthn, Async, Void, Yes, (), ((SecretString, assertion_json))) \
  METHOD(recovery, RecoveryObject, factors, Sync, Encoded<std::vector<Factor>>, No, (), ())                 \
  METHOD(recovery, RecoveryObject, set_password, Async, Object<EnrollmentObject>, Yes, (),                  \
         ((String, home), (SecretString, new_password)))                                                    \
  METHOD(recovery, RecoveryObject, webauthn_request, Async, String, Yes, (), ())                            \
  CONSTRUCTOR(recoverycodereset, RecoveryCodeResetObject, begin, Async, Object<RecoveryCodeResetObject>, Yes, (), \
              ((String, home), (Encoded<core::SecretBuffer>, kek)))                                         \
  METHOD(recoverycodereset, RecoveryCodeResetObject, factors, Sync, Encoded<std::vector<Factor>>, No, (), ()) \
  METHOD(recoverycodereset, RecoveryCodeResetObject, finish_totp, Async, Encoded<NewRecoveryCode>, Yes, (), \
         ((SecretString, code)))                                                                            \
  METHOD(recoverycodereset, RecoveryCodeResetObject, finish_webauthn, Async, Encoded<NewRecoveryCode>, Yes, (), \
         ((SecretString, assertion_json)))                                                                  \
  METHOD(recoverycodereset, RecoveryCodeResetObject, webauthn_request, Sync, Encoded<std::optional<std::string>>, \
         No, (), ())                                                                                        \
  CONSTRUCTOR(synccore, SyncCoreObject, open, Async, Object<SyncCoreObject>, Yes, (6994, 0x34B1FB64u), ((Encoded<ConfigArg>, config))) \
  METHOD(synccore, SyncCoreObject, cancel_op, Sync, Void, Yes, (), ((String, op_id))) \
  METHOD(synccore, SyncCoreObject, cancel_open_delete, Sync, Bool, Yes, (), ((String, id))) \
  METHOD(synccore, SyncCoreObject, changed_key, Async, Encoded<std::optional<CoreChangedKey>>, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, children, Sync, Encoded<std::vector<CoreItem>>, Yes, (), ((String, parent_id))) \
  METHOD(synccore, SyncCoreObject, confirm_contact, Async, Void, Yes, (), ((String, email), (String, confirmed_fingerprint))) \
  METHOD(synccore, SyncCoreObject, confirm_owner, Async, Void, Yes, (), ((String, folder_id), (String, fingerprint))) \
  METHOD(synccore, SyncCoreObject, contact_fingerprint, Async, Encoded<CoreContactKey>, Yes, (), ((String, email))) \
  METHOD(synccore, SyncCoreObject, content_hash_of_file, Sync, String, Yes, (), ((String, content_path))) \
  METHOD(synccore, SyncCoreObject, copy_op_content, Sync, U64, Yes, (), ((String, op_id), (String, dest_path))) \
  METHOD(synccore, SyncCoreObject, create_file, Sync, String, Yes, (), ((String, parent_id), (Name, name), (String, content_path))) \
  METHOD(synccore, SyncCoreObject, create_file_item, Sync, Encoded<CoreCreated>, Yes, (), ((String, parent_id), (Name, name), (String, content_path), (Bool, dedupe))) \
  METHOD(synccore, SyncCoreObject, create_file_items, Sync, Encoded<std::vector<CoreCreated>>, Yes, (), ((String, parent_id), (Encoded<std::vector<std::string>>, names), (Encoded<std::vector<std::string>>, content_paths), (Bool, given))) \
  METHOD(synccore, SyncCoreObject, create_folder, Sync, String, Yes, (), ((String, parent_id), (Name, name))) \
  METHOD(synccore, SyncCoreObject, create_folder_item, Sync, Encoded<CoreCreated>, Yes, (), ((String, parent_id), (Name, name))) \
  METHOD(synccore, SyncCoreObject, current_anchor, Sync, String, Yes, (), ()) \
  METHOD(synccore, SyncCoreObject, delete, Sync, String, Yes, (), ((String, id), (U64, base_version))) \
  METHOD(synccore, SyncCoreObject, delete_tree, Sync, Encoded<std::vector<std::string>>, Yes, (), ((String, id), (U64, base_version))) \
  METHOD(synccore, SyncCoreObject, deleted_loose, Sync, Bool, Yes, (), ((String, id))) \
  METHOD(synccore, SyncCoreObject, display_parent, Sync, Encoded<std::optional<std::string>>, Yes, (), ((String, id))) \
  METHOD(synccore, SyncCoreObject, effective_policy, Sync, Encoded<Policy>, Yes, (), ((String, id))) \
  METHOD(synccore, SyncCoreObject, enumerate_changes, Sync, Encoded<CoreChangeBatch>, Yes, (38518, 0xC910D02Fu), ((String, since_anchor), (U32, limit))) \
  METHOD(synccore, SyncCoreObject, evictable, Sync, Bool, Yes, (), ((String, id))) \
  METHOD(synccore, SyncCoreObject, fetch_content, Async, Encoded<CoreItem>, Yes, (), ((String, id), (Encoded<std::optional<std::uint64_t>>, version), (String, dest_path), (Object<CancelToken>, cancel), (OptionalCallback<FetchProgress>, progress))) \
  METHOD(synccore, SyncCoreObject, folder_owned, Sync, Bool, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, folder_read_only, Sync, Bool, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, folder_released, Sync, Bool, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, folder_status, Sync, Encoded<CoreFolderStatus>, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, folder_unlisted, Sync, Bool, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, folders, Async, Encoded<std::vector<CoreFolder>>, Yes, (), ()) \
  METHOD(synccore, SyncCoreObject, item, Sync, Encoded<std::optional<CoreItem>>, Yes, (28895, 0xDE48E9D3u), ((String, id))) \
  METHOD(synccore, SyncCoreObject, item_by_op, Sync, Encoded<std::optional<CoreItem>>, Yes, (), ((String, op_id))) \
  METHOD(synccore, SyncCoreObject, item_state, Sync, Encoded<CoreItemState>, Yes, (), ((String, id))) \
  METHOD(synccore, SyncCoreObject, make_shareable, Async, String, Yes, (), ((String, id))) \
  METHOD(synccore, SyncCoreObject, mark_materialized, Sync, Void, Yes, (), ((String, id), (Bool, present))) \
  METHOD(synccore, SyncCoreObject, members, Async, Encoded<std::vector<CoreMember>>, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, modify_file, Sync, String, Yes, (), ((String, id), (U64, base_version), (String, content_path))) \
  METHOD(synccore, SyncCoreObject, modify_file_item, Sync, Encoded<CoreCreated>, Yes, (), ((String, id), (U64, base_version), (String, content_path))) \
  METHOD(synccore, SyncCoreObject, mount_point, Sync, Encoded<std::optional<std::string>>, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, move_across, Async, String, Yes, (), ((String, id), (String, new_parent_id), (OptionalName, new_name), (Object<CancelToken>, cancel))) \
  METHOD(synccore, SyncCoreObject, moved_to, Sync, Encoded<std::optional<std::string>>, Yes, (), ((String, id))) \
  METHOD(synccore, SyncCoreObject, own_fingerprint, Async, String, Yes, (), ()) \
  METHOD(synccore, SyncCoreObject, pending_ops, Sync, Encoded<std::vector<CorePendingOp>>, Yes, (), ((Encoded<std::optional<std::string>>, folder_id))) \
  METHOD(synccore, SyncCoreObject, pull_now, Async, Encoded<CorePullReport>, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, push_now, Async, Encoded<CorePushReport>, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, release_unit, Sync, Void, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, rename, Sync, String, Yes, (), ((String, id), (U64, base_version), (Encoded<std::optional<std::string>>, new_parent_id), (OptionalName, new_name))) \
  METHOD(synccore, SyncCoreObject, restore, Sync, String, Yes, (), ((String, id))) \
  METHOD(synccore, SyncCoreObject, restore_tree, Sync, U32, Yes, (), ((Encoded<std::vector<std::string>>, ids))) \
  METHOD(synccore, SyncCoreObject, retry_mount, Async, Bool, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, root_item, Sync, Encoded<std::optional<CoreItem>>, Yes, (), ()) \
  METHOD(synccore, SyncCoreObject, rotate, Async, Void, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, scan_completed, Sync, Bool, Yes, (), ((U64, stamp))) \
  METHOD(synccore, SyncCoreObject, scan_may_touch_copies, Sync, Encoded<CoreScanFlag>, Yes, (), ()) \
  METHOD(synccore, SyncCoreObject, set_policy, Sync, Void, Yes, (), ((String, id), (Encoded<std::optional<Policy>>, policy))) \
  METHOD(synccore, SyncCoreObject, share, Async, Void, Yes, (), ((String, folder_id), (String, email), (Encoded<Role>, role), (String, confirmed_fingerprint))) \
  METHOD(synccore, SyncCoreObject, sharer_owns_unit, Async, Bool, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, split_state, Sync, Encoded<std::optional<CoreSplitState>>, Yes, (), ((String, unit_id))) \
  METHOD(synccore, SyncCoreObject, split_unit_of, Sync, Encoded<std::optional<std::string>>, Yes, (), ((String, item_id))) \
  METHOD(synccore, SyncCoreObject, sync_all, Async, Encoded<CoreSyncReport>, Yes, (), ()) \
  METHOD(synccore, SyncCoreObject, trash, Sync, Encoded<std::vector<CoreItem>>, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, trash_all, Sync, Encoded<std::vector<CoreItem>>, Yes, (), ()) \
  METHOD(synccore, SyncCoreObject, trash_removal, Sync, Encoded<std::optional<std::uint64_t>>, Yes, (), ((String, id))) \
  METHOD(synccore, SyncCoreObject, trust_changed_key, Async, Void, Yes, (), ((String, folder_id), (String, fingerprint))) \
  METHOD(synccore, SyncCoreObject, unblock, Async, Void, Yes, (), ((String, folder_id), (Bool, trust_new_key))) \
  METHOD(synccore, SyncCoreObject, unit_in_tree, Sync, Bool, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, units_stalling_scan, Sync, Encoded<std::vector<std::string>>, Yes, (), ()) \
  METHOD(synccore, SyncCoreObject, unrelease_unit, Sync, Void, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, unsent_count, Sync, U64, Yes, (), ()) \
  METHOD(synccore, SyncCoreObject, unshare, Async, Void, Yes, (), ((String, folder_id), (String, user_id))) \
  METHOD(synccore, SyncCoreObject, upload_progress, Sync, Encoded<CoreProgress>, Yes, (), ((String, op_id))) \
  METHOD(synccore, SyncCoreObject, versions, Sync, Encoded<std::vector<CoreVersion>>, Yes, (), ((String, id))) \
  METHOD(synccore, SyncCoreObject, repair_unit, Async, Encoded<CoreRepairReport>, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, devices, Async, Encoded<std::vector<CoreDevice>>, Yes, (), ()) \
  METHOD(synccore, SyncCoreObject, revoke_device, Async, Encoded<CoreRevokeReport>, Yes, (), ((String, writer_id))) \
  METHOD(synccore, SyncCoreObject, reauth_start, Async, Encoded<ReauthChallenge>, Yes, (), ()) \
  METHOD(synccore, SyncCoreObject, reauth_finish_totp, Async, Void, Yes, (), ((SecretString, code))) \
  METHOD(synccore, SyncCoreObject, reauth_finish_webauthn, Async, Void, Yes, (), ((SecretString, assertion_json))) \
  METHOD(synccore, SyncCoreObject, register_push, Async, Void, Yes, (),                                    \
         ((String, token_hex), (String, environment), (String, kind), (String, app)))                     \
  METHOD(synccore, SyncCoreObject, unregister_push, Async, Void, Yes, (), ()) \
  METHOD(synccore, SyncCoreObject, link_create, Async, Encoded<CoreLink>, Yes, (),                          \
         ((String, folder_id), (Encoded<std::optional<std::string>>, node_id),                               \
          (Encoded<std::optional<core::SecretBuffer>>, password), (Encoded<std::optional<std::int64_t>>, expires_at_ms))) \
  METHOD(synccore, SyncCoreObject, link_list, Async, Encoded<std::vector<CoreLinkInfo>>, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, link_revoke, Async, Void, Yes, (), ((String, link_id))) \
  METHOD(synccore, SyncCoreObject, transfer, Async, Void, Yes, (), ((String, folder_id), (String, user_id))) \
  METHOD(synccore, SyncCoreObject, stop_sharing, Async, Void, Yes, (), ((String, folder_id))) \
  METHOD(synccore, SyncCoreObject, watch, Sync, Object<WatchHandleObject>, No, (), ((Callback<ChangeListener>, listener))) \
  METHOD(watchhandle, WatchHandleObject, stop, Sync, Void, No, (), ())                                      \
  METHOD(changelistener, ChangeListener, changed, Sync, Void, Yes, (48589, 0xF7731192u),                             \
         ((Encoded<std::optional<std::string>>, folder_id)))                                                \
  METHOD(changelistener, ChangeListener, status_changed, Sync, Void, Yes, (), ())                           \
  METHOD(fetchprogress, FetchProgress, progressed, Sync, Void, No, (48128, 0x6345FD76u), ((U64, done), (U64, total)))

// Kept apart from the operations because clone and free have one fixed form and get no fingerprint
// or checksum. An entry such as login yields kestrove_ffi_fn_clone_login and
// kestrove_ffi_fn_free_login. Each type used as Object<...> in a row above needs an entry here, or
// callers would receive handles with no export to release them. The listener and progress entries
// name ChangeListenerObject and FetchProgressObject, while their METHOD rows name ChangeListener
// and FetchProgress; keep the two apart when editing. An object listed twice would define its
// exports twice.
#define KESTROVE_FFI_OBJECTS(OBJECT)                                                                        \
  OBJECT(canceltoken, CancelToken)                                                                          \
  OBJECT(changelistener, ChangeListenerObject)                                                              \
  OBJECT(enrollment, EnrollmentObject)                                                                      \
  OBJECT(fetchprogress, FetchProgressObject)                                                                \
  OBJECT(login, LoginObject)                                                                                \
  OBJECT(passwordchange, PasswordChangeObject)                                                              \
  OBJECT(recovery, RecoveryObject)                                                                          \
  OBJECT(recoverycodereset, RecoveryCodeResetObject)                                                        \
  OBJECT(synccore, SyncCoreObject)                                                                          \
  OBJECT(watchhandle, WatchHandleObject)
