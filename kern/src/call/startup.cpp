#include "call/startup.h"

#include <array>

#include "kestrove/core/fatal.h"

namespace kestrove::kern::call {
namespace {

#define KESTROVE_KERN_PROBE(name, NAME) ChecksumProbe{#name, &kestrove_ffi_checksum_##name, KESTROVE_FFI_CHECKSUM_##NAME}

// Free functions; then methods by object: Enrollment, Login, PasswordChange, Recovery, RecoveryCodeReset,
// CancelToken, FetchProgress, SyncCore, ChangeListener, WatchHandle; then constructors. Each new export of the
// C surface gets its row here, in its place (a test compares this list with the header).
constexpr std::array kProbes = {
    KESTROVE_KERN_PROBE(func_core_version, FUNC_CORE_VERSION),
    KESTROVE_KERN_PROBE(func_logout, FUNC_LOGOUT),
    KESTROVE_KERN_PROBE(func_lookup_invitation, FUNC_LOOKUP_INVITATION),
    KESTROVE_KERN_PROBE(func_verify_recovery_code, FUNC_VERIFY_RECOVERY_CODE),
    KESTROVE_KERN_PROBE(func_webauthn_assertion_json, FUNC_WEBAUTHN_ASSERTION_JSON),
    KESTROVE_KERN_PROBE(func_webauthn_attestation_json, FUNC_WEBAUTHN_ATTESTATION_JSON),
    KESTROVE_KERN_PROBE(func_web_doorgeven, FUNC_WEB_DOORGEVEN),
    KESTROVE_KERN_PROBE(func_check_name, FUNC_CHECK_NAME),
    KESTROVE_KERN_PROBE(method_enrollment_recovery_check, METHOD_ENROLLMENT_RECOVERY_CHECK),
    KESTROVE_KERN_PROBE(method_enrollment_recovery_code, METHOD_ENROLLMENT_RECOVERY_CODE),
    KESTROVE_KERN_PROBE(method_enrollment_totp_finish, METHOD_ENROLLMENT_TOTP_FINISH),
    KESTROVE_KERN_PROBE(method_enrollment_totp_start, METHOD_ENROLLMENT_TOTP_START),
    KESTROVE_KERN_PROBE(method_enrollment_webauthn_finish, METHOD_ENROLLMENT_WEBAUTHN_FINISH),
    KESTROVE_KERN_PROBE(method_enrollment_webauthn_start, METHOD_ENROLLMENT_WEBAUTHN_START),
    KESTROVE_KERN_PROBE(method_login_factors, METHOD_LOGIN_FACTORS),
    KESTROVE_KERN_PROBE(method_login_finish_totp, METHOD_LOGIN_FINISH_TOTP),
    KESTROVE_KERN_PROBE(method_login_finish_webauthn, METHOD_LOGIN_FINISH_WEBAUTHN),
    KESTROVE_KERN_PROBE(method_login_needs_old_password, METHOD_LOGIN_NEEDS_OLD_PASSWORD),
    KESTROVE_KERN_PROBE(method_login_webauthn_request, METHOD_LOGIN_WEBAUTHN_REQUEST),
    KESTROVE_KERN_PROBE(method_passwordchange_factors, METHOD_PASSWORDCHANGE_FACTORS),
    KESTROVE_KERN_PROBE(method_passwordchange_finish_totp, METHOD_PASSWORDCHANGE_FINISH_TOTP),
    KESTROVE_KERN_PROBE(method_passwordchange_finish_webauthn, METHOD_PASSWORDCHANGE_FINISH_WEBAUTHN),
    KESTROVE_KERN_PROBE(method_passwordchange_webauthn_request, METHOD_PASSWORDCHANGE_WEBAUTHN_REQUEST),
    KESTROVE_KERN_PROBE(method_recovery_confirm_email_code, METHOD_RECOVERY_CONFIRM_EMAIL_CODE),
    KESTROVE_KERN_PROBE(method_recovery_confirm_totp, METHOD_RECOVERY_CONFIRM_TOTP),
    KESTROVE_KERN_PROBE(method_recovery_confirm_webauthn, METHOD_RECOVERY_CONFIRM_WEBAUTHN),
    KESTROVE_KERN_PROBE(method_recovery_factors, METHOD_RECOVERY_FACTORS),
    KESTROVE_KERN_PROBE(method_recovery_set_password, METHOD_RECOVERY_SET_PASSWORD),
    KESTROVE_KERN_PROBE(method_recovery_webauthn_request, METHOD_RECOVERY_WEBAUTHN_REQUEST),
    KESTROVE_KERN_PROBE(method_recoverycodereset_factors, METHOD_RECOVERYCODERESET_FACTORS),
    KESTROVE_KERN_PROBE(method_recoverycodereset_finish_totp, METHOD_RECOVERYCODERESET_FINISH_TOTP),
    KESTROVE_KERN_PROBE(method_recoverycodereset_finish_webauthn, METHOD_RECOVERYCODERESET_FINISH_WEBAUTHN),
    KESTROVE_KERN_PROBE(method_recoverycodereset_webauthn_request, METHOD_RECOVERYCODERESET_WEBAUTHN_REQUEST),
    KESTROVE_KERN_PROBE(method_canceltoken_cancel, METHOD_CANCELTOKEN_CANCEL),
    KESTROVE_KERN_PROBE(method_canceltoken_is_cancelled, METHOD_CANCELTOKEN_IS_CANCELLED),
    KESTROVE_KERN_PROBE(method_fetchprogress_progressed, METHOD_FETCHPROGRESS_PROGRESSED),
    KESTROVE_KERN_PROBE(method_synccore_cancel_op, METHOD_SYNCCORE_CANCEL_OP),
    KESTROVE_KERN_PROBE(method_synccore_cancel_open_delete, METHOD_SYNCCORE_CANCEL_OPEN_DELETE),
    KESTROVE_KERN_PROBE(method_synccore_changed_key, METHOD_SYNCCORE_CHANGED_KEY),
    KESTROVE_KERN_PROBE(method_synccore_children, METHOD_SYNCCORE_CHILDREN),
    KESTROVE_KERN_PROBE(method_synccore_confirm_contact, METHOD_SYNCCORE_CONFIRM_CONTACT),
    KESTROVE_KERN_PROBE(method_synccore_confirm_owner, METHOD_SYNCCORE_CONFIRM_OWNER),
    KESTROVE_KERN_PROBE(method_synccore_contact_fingerprint, METHOD_SYNCCORE_CONTACT_FINGERPRINT),
    KESTROVE_KERN_PROBE(method_synccore_content_hash_of_file, METHOD_SYNCCORE_CONTENT_HASH_OF_FILE),
    KESTROVE_KERN_PROBE(method_synccore_copy_op_content, METHOD_SYNCCORE_COPY_OP_CONTENT),
    KESTROVE_KERN_PROBE(method_synccore_create_file, METHOD_SYNCCORE_CREATE_FILE),
    KESTROVE_KERN_PROBE(method_synccore_create_file_item, METHOD_SYNCCORE_CREATE_FILE_ITEM),
    KESTROVE_KERN_PROBE(method_synccore_create_folder, METHOD_SYNCCORE_CREATE_FOLDER),
    KESTROVE_KERN_PROBE(method_synccore_create_folder_item, METHOD_SYNCCORE_CREATE_FOLDER_ITEM),
    KESTROVE_KERN_PROBE(method_synccore_current_anchor, METHOD_SYNCCORE_CURRENT_ANCHOR),
    KESTROVE_KERN_PROBE(method_synccore_delete, METHOD_SYNCCORE_DELETE),
    KESTROVE_KERN_PROBE(method_synccore_delete_tree, METHOD_SYNCCORE_DELETE_TREE),
    KESTROVE_KERN_PROBE(method_synccore_deleted_loose, METHOD_SYNCCORE_DELETED_LOOSE),
    KESTROVE_KERN_PROBE(method_synccore_display_parent, METHOD_SYNCCORE_DISPLAY_PARENT),
    KESTROVE_KERN_PROBE(method_synccore_effective_policy, METHOD_SYNCCORE_EFFECTIVE_POLICY),
    KESTROVE_KERN_PROBE(method_synccore_enumerate_changes, METHOD_SYNCCORE_ENUMERATE_CHANGES),
    KESTROVE_KERN_PROBE(method_synccore_evictable, METHOD_SYNCCORE_EVICTABLE),
    KESTROVE_KERN_PROBE(method_synccore_fetch_content, METHOD_SYNCCORE_FETCH_CONTENT),
    KESTROVE_KERN_PROBE(method_synccore_folder_owned, METHOD_SYNCCORE_FOLDER_OWNED),
    KESTROVE_KERN_PROBE(method_synccore_folder_read_only, METHOD_SYNCCORE_FOLDER_READ_ONLY),
    KESTROVE_KERN_PROBE(method_synccore_folder_released, METHOD_SYNCCORE_FOLDER_RELEASED),
    KESTROVE_KERN_PROBE(method_synccore_folder_status, METHOD_SYNCCORE_FOLDER_STATUS),
    KESTROVE_KERN_PROBE(method_synccore_folder_unlisted, METHOD_SYNCCORE_FOLDER_UNLISTED),
    KESTROVE_KERN_PROBE(method_synccore_folders, METHOD_SYNCCORE_FOLDERS),
    KESTROVE_KERN_PROBE(method_synccore_item, METHOD_SYNCCORE_ITEM),
    KESTROVE_KERN_PROBE(method_synccore_item_by_op, METHOD_SYNCCORE_ITEM_BY_OP),
    KESTROVE_KERN_PROBE(method_synccore_item_state, METHOD_SYNCCORE_ITEM_STATE),
    KESTROVE_KERN_PROBE(method_synccore_make_shareable, METHOD_SYNCCORE_MAKE_SHAREABLE),
    KESTROVE_KERN_PROBE(method_synccore_mark_materialized, METHOD_SYNCCORE_MARK_MATERIALIZED),
    KESTROVE_KERN_PROBE(method_synccore_members, METHOD_SYNCCORE_MEMBERS),
    KESTROVE_KERN_PROBE(method_synccore_modify_file, METHOD_SYNCCORE_MODIFY_FILE),
    KESTROVE_KERN_PROBE(method_synccore_modify_file_item, METHOD_SYNCCORE_MODIFY_FILE_ITEM),
    KESTROVE_KERN_PROBE(method_synccore_mount_point, METHOD_SYNCCORE_MOUNT_POINT),
    KESTROVE_KERN_PROBE(method_synccore_move_across, METHOD_SYNCCORE_MOVE_ACROSS),
    KESTROVE_KERN_PROBE(method_synccore_moved_to, METHOD_SYNCCORE_MOVED_TO),
    KESTROVE_KERN_PROBE(method_synccore_own_fingerprint, METHOD_SYNCCORE_OWN_FINGERPRINT),
    KESTROVE_KERN_PROBE(method_synccore_pending_ops, METHOD_SYNCCORE_PENDING_OPS),
    KESTROVE_KERN_PROBE(method_synccore_pull_now, METHOD_SYNCCORE_PULL_NOW),
    KESTROVE_KERN_PROBE(method_synccore_push_now, METHOD_SYNCCORE_PUSH_NOW),
    KESTROVE_KERN_PROBE(method_synccore_release_unit, METHOD_SYNCCORE_RELEASE_UNIT),
    KESTROVE_KERN_PROBE(method_synccore_rename, METHOD_SYNCCORE_RENAME),
    KESTROVE_KERN_PROBE(method_synccore_restore, METHOD_SYNCCORE_RESTORE),
    KESTROVE_KERN_PROBE(method_synccore_restore_tree, METHOD_SYNCCORE_RESTORE_TREE),
    KESTROVE_KERN_PROBE(method_synccore_retry_mount, METHOD_SYNCCORE_RETRY_MOUNT),
    KESTROVE_KERN_PROBE(method_synccore_root_item, METHOD_SYNCCORE_ROOT_ITEM),
    KESTROVE_KERN_PROBE(method_synccore_rotate, METHOD_SYNCCORE_ROTATE),
    KESTROVE_KERN_PROBE(method_synccore_scan_completed, METHOD_SYNCCORE_SCAN_COMPLETED),
    KESTROVE_KERN_PROBE(method_synccore_scan_may_touch_copies, METHOD_SYNCCORE_SCAN_MAY_TOUCH_COPIES),
    KESTROVE_KERN_PROBE(method_synccore_set_policy, METHOD_SYNCCORE_SET_POLICY),
    KESTROVE_KERN_PROBE(method_synccore_share, METHOD_SYNCCORE_SHARE),
    KESTROVE_KERN_PROBE(method_synccore_sharer_owns_unit, METHOD_SYNCCORE_SHARER_OWNS_UNIT),
    KESTROVE_KERN_PROBE(method_synccore_split_state, METHOD_SYNCCORE_SPLIT_STATE),
    KESTROVE_KERN_PROBE(method_synccore_split_unit_of, METHOD_SYNCCORE_SPLIT_UNIT_OF),
    KESTROVE_KERN_PROBE(method_synccore_sync_all, METHOD_SYNCCORE_SYNC_ALL),
    KESTROVE_KERN_PROBE(method_synccore_trash, METHOD_SYNCCORE_TRASH),
    KESTROVE_KERN_PROBE(method_synccore_trash_all, METHOD_SYNCCORE_TRASH_ALL),
    KESTROVE_KERN_PROBE(method_synccore_trash_removal, METHOD_SYNCCORE_TRASH_REMOVAL),
    KESTROVE_KERN_PROBE(method_synccore_trust_changed_key, METHOD_SYNCCORE_TRUST_CHANGED_KEY),
    KESTROVE_KERN_PROBE(method_synccore_unblock, METHOD_SYNCCORE_UNBLOCK),
    KESTROVE_KERN_PROBE(method_synccore_unit_in_tree, METHOD_SYNCCORE_UNIT_IN_TREE),
    KESTROVE_KERN_PROBE(method_synccore_units_stalling_scan, METHOD_SYNCCORE_UNITS_STALLING_SCAN),
    KESTROVE_KERN_PROBE(method_synccore_unrelease_unit, METHOD_SYNCCORE_UNRELEASE_UNIT),
    KESTROVE_KERN_PROBE(method_synccore_unsent_count, METHOD_SYNCCORE_UNSENT_COUNT),
    KESTROVE_KERN_PROBE(method_synccore_unshare, METHOD_SYNCCORE_UNSHARE),
    KESTROVE_KERN_PROBE(method_synccore_upload_progress, METHOD_SYNCCORE_UPLOAD_PROGRESS),
    KESTROVE_KERN_PROBE(method_synccore_versions, METHOD_SYNCCORE_VERSIONS),
    KESTROVE_KERN_PROBE(method_synccore_repair_unit, METHOD_SYNCCORE_REPAIR_UNIT),
    KESTROVE_KERN_PROBE(method_synccore_devices, METHOD_SYNCCORE_DEVICES),
    KESTROVE_KERN_PROBE(method_synccore_revoke_device, METHOD_SYNCCORE_REVOKE_DEVICE),
    KESTROVE_KERN_PROBE(method_synccore_reauth_start, METHOD_SYNCCORE_REAUTH_START),
    KESTROVE_KERN_PROBE(method_synccore_reauth_finish_totp, METHOD_SYNCCORE_REAUTH_FINISH_TOTP),
    KESTROVE_KERN_PROBE(method_synccore_reauth_finish_webauthn, METHOD_SYNCCORE_REAUTH_FINISH_WEBAUTHN),
    KESTROVE_KERN_PROBE(method_synccore_register_push, METHOD_SYNCCORE_REGISTER_PUSH),
    KESTROVE_KERN_PROBE(method_synccore_unregister_push, METHOD_SYNCCORE_UNREGISTER_PUSH),
    KESTROVE_KERN_PROBE(method_synccore_link_create, METHOD_SYNCCORE_LINK_CREATE),
    KESTROVE_KERN_PROBE(method_synccore_link_list, METHOD_SYNCCORE_LINK_LIST),
    KESTROVE_KERN_PROBE(method_synccore_link_revoke, METHOD_SYNCCORE_LINK_REVOKE),
    KESTROVE_KERN_PROBE(method_synccore_transfer, METHOD_SYNCCORE_TRANSFER),
    KESTROVE_KERN_PROBE(method_synccore_stop_sharing, METHOD_SYNCCORE_STOP_SHARING),
    KESTROVE_KERN_PROBE(method_synccore_watch, METHOD_SYNCCORE_WATCH),
    KESTROVE_KERN_PROBE(method_changelistener_changed, METHOD_CHANGELISTENER_CHANGED),
    KESTROVE_KERN_PROBE(method_changelistener_status_changed, METHOD_CHANGELISTENER_STATUS_CHANGED),
    KESTROVE_KERN_PROBE(method_watchhandle_stop, METHOD_WATCHHANDLE_STOP),
    KESTROVE_KERN_PROBE(constructor_enrollment_accept, CONSTRUCTOR_ENROLLMENT_ACCEPT),
    KESTROVE_KERN_PROBE(constructor_login_begin, CONSTRUCTOR_LOGIN_BEGIN),
    KESTROVE_KERN_PROBE(constructor_passwordchange_begin, CONSTRUCTOR_PASSWORDCHANGE_BEGIN),
    KESTROVE_KERN_PROBE(constructor_recovery_begin, CONSTRUCTOR_RECOVERY_BEGIN),
    KESTROVE_KERN_PROBE(constructor_recoverycodereset_begin, CONSTRUCTOR_RECOVERYCODERESET_BEGIN),
    KESTROVE_KERN_PROBE(constructor_canceltoken_new, CONSTRUCTOR_CANCELTOKEN_NEW),
    KESTROVE_KERN_PROBE(constructor_synccore_open, CONSTRUCTOR_SYNCCORE_OPEN),
};

#undef KESTROVE_KERN_PROBE

}  // namespace

std::span<const ChecksumProbe> checksum_probes() { return kProbes; }

StartupOutcome check_core() {
  if (kestrove_ffi_contract_version() != kContractVersion) return StartupOutcome::VersionMismatch;
  for (const auto& probe : kProbes) {
    if (probe.ask() != probe.expected) return StartupOutcome::ChecksumMismatch;
  }
  kestrove_ffi_fn_init_callback_vtable_changelistener(&change_listener_vtable());
  kestrove_ffi_fn_init_callback_vtable_fetchprogress(&fetch_progress_vtable());
  return StartupOutcome::Passed;
}

void ensure_core_initialized() {
  static const StartupOutcome outcome = check_core();
  switch (outcome) {
    case StartupOutcome::Passed:
      return;
    case StartupOutcome::VersionMismatch:
      core::fatal(
          "The core's binding contract version does not match the bindings; clean and rebuild the project");
    case StartupOutcome::ChecksumMismatch:
      core::fatal("An interface checksum of the core does not match the bindings; clean and rebuild the project");
  }
  core::fatal("Unknown start-up outcome");
}

}  // namespace kestrove::kern::call
