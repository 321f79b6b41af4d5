// The bodies of the engine object's exports: each calls the SyncCore method of the same name with the decoded
// arguments on the calling thread (the state database, never the network); the frame encodes what it returns.
// Opening, the sync calls, the splits and moves and the key decisions run as futures on the pool (they may reach
// the server); their bodies are the same plain calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "callback/callback.h"
#include "frame/failure.h"
#include "handles/handles.h"
#include "kestrove/coreapi/engine/records.h"
#include "kestrove/coreapi/engine/sync_core.h"
#include "ops/objects.h"
#include "records/account.h"
#include "records/config.h"

namespace kestrove::ffi::ops {

using Core = handles::Ref<SyncCoreObject>;
// An alias and not a type of its own, so a body whose T matches the SyncCore method's can return
// the call directly. Where the two differ, the engine's value must convert to the record or be
// translated by hand, as synccore_link_list does.
template <class T>
using CoreResult = coreapi::engine::CoreResult<T>;
namespace engine = coreapi::engine;

// Opens the engine object; the key is wiped whatever the outcome.
CoreResult<Core> synccore_open(records::ConfigArg config);

// Queries.
inline CoreResult<std::optional<engine::CoreItem>> synccore_item(Core self, std::string id) { return (*self)->item(id); }
// Self is dereferenced twice: *self gives the shared pointer in the handle's block, and the arrow
// reaches the SyncCore. The result has three shapes: an error, a success holding an empty
// optional, and a success holding an item. Test both layers before reading the item.
inline CoreResult<std::optional<engine::CoreItem>> synccore_item_by_op(Core self, std::string op_id) {
  return (*self)->item_by_op(op_id);
}
inline CoreResult<engine::CoreItemState> synccore_item_state(Core self, std::string id) { return (*self)->item_state(id); }
inline CoreResult<std::optional<engine::CoreItem>> synccore_root_item(Core self) { return (*self)->root_item(); }
inline CoreResult<std::vector<engine::CoreItem>> synccore_children(Core self, std::string parent_id) {
  return (*self)->children(parent_id);
}
inline CoreResult<std::vector<engine::CoreItem>> synccore_trash(Core self, std::string folder_id) {
  return (*self)->trash(folder_id);
}
inline CoreResult<std::vector<engine::CoreItem>> synccore_trash_all(Core self) { return (*self)->trash_all(); }
inline CoreResult<std::optional<std::uint64_t>> synccore_trash_removal(Core self, std::string id) {
  return (*self)->trash_removal(id);
}
inline CoreResult<std::vector<engine::CoreVersion>> synccore_versions(Core self, std::string id) {
  return (*self)->versions(id);
}
inline CoreResult<std::optional<std::string>> synccore_moved_to(Core self, std::string id) { return (*self)->moved_to(id); }
inline CoreResult<std::optional<std::string>> synccore_display_parent(Core self, std::string id) {
  return (*self)->display_parent(id);
}
inline CoreResult<std::optional<std::string>> synccore_mount_point(Core self, std::string folder_id) {
  return (*self)->mount_point(folder_id);
}
// Success carries a plain Policy, never an empty one, whereas synccore_set_policy accepts an empty
// optional. The two are therefore not mirror images: what was set cannot be read back from here as
// "none".
inline CoreResult<engine::Policy> synccore_effective_policy(Core self, std::string id) {
  return (*self)->effective_policy(id);
}
// A bool inside a result is easy to misread: testing the result itself asks whether the call
// succeeded, not what it answered. A success holding false still tests true, so the value has to
// be read separately. The same holds for the other bool queries below.
inline CoreResult<bool> synccore_evictable(Core self, std::string id) { return (*self)->evictable(id); }
inline CoreResult<bool> synccore_deleted_loose(Core self, std::string id) { return (*self)->deleted_loose(id); }
inline CoreResult<engine::CoreFolderStatus> synccore_folder_status(Core self, std::string folder_id) {
  return (*self)->folder_status(folder_id);
}
inline CoreResult<bool> synccore_folder_owned(Core self, std::string folder_id) { return (*self)->folder_owned(folder_id); }
inline CoreResult<bool> synccore_folder_read_only(Core self, std::string folder_id) {
  return (*self)->folder_read_only(folder_id);
}
inline CoreResult<bool> synccore_folder_released(Core self, std::string folder_id) {
  return (*self)->folder_released(folder_id);
}
inline CoreResult<bool> synccore_folder_unlisted(Core self, std::string folder_id) {
  return (*self)->folder_unlisted(folder_id);
}
inline CoreResult<bool> synccore_unit_in_tree(Core self, std::string folder_id) { return (*self)->unit_in_tree(folder_id); }
inline CoreResult<std::optional<engine::CoreSplitState>> synccore_split_state(Core self, std::string unit_id) {
  return (*self)->split_state(unit_id);
}
// The optional may be empty on success, so it must be tested before its id is passed on, for
// example to synccore_split_state, which takes a plain string.
inline CoreResult<std::optional<std::string>> synccore_split_unit_of(Core self, std::string item_id) {
  return (*self)->split_unit_of(item_id);
}
// An absent folder_id and an empty string are different arguments, and both reach the engine as
// they came; a caller that wants no folder named must pass the empty optional, not "".
inline CoreResult<std::vector<engine::CorePendingOp>> synccore_pending_ops(Core self, std::optional<std::string> folder_id) {
  return (*self)->pending_ops(folder_id);
}
inline CoreResult<engine::CoreProgress> synccore_upload_progress(Core self, std::string op_id) {
  return (*self)->upload_progress(op_id);
}
inline CoreResult<std::uint64_t> synccore_unsent_count(Core self) { return (*self)->unsent_count(); }
inline CoreResult<std::string> synccore_current_anchor(Core self) { return (*self)->current_anchor(); }
// The anchor crosses as text that this layer neither parses nor checks, and limit is forwarded
// even when it is 0. Whether an anchor is acceptable is for the engine to say through the result.
inline CoreResult<engine::CoreChangeBatch> synccore_enumerate_changes(Core self, std::string since_anchor,
                                                                       std::uint32_t limit) {
  return (*self)->enumerate_changes(since_anchor, limit);
}
inline CoreResult<engine::CoreScanFlag> synccore_scan_may_touch_copies(Core self) {
  return (*self)->scan_may_touch_copies();
}
// Once this device's session has been refused nothing stalls a scan: the engine is not asked.
inline CoreResult<std::vector<std::string>> synccore_units_stalling_scan(Core self) {
  // The early return is a success with an empty list, so a caller cannot tell it from a session in
  // good standing with nothing stalling; synccore_units_stalling_scan reports no error for a
  // refused session.
  if ((*self)->revoked()) return std::vector<std::string>{};
  return (*self)->units_stalling_scan();
}

// Local operations.
inline CoreResult<std::string> synccore_create_file(Core self, std::string parent_id, std::string name,
                                                    std::string content_path) {
  // Content is named by its path, and no bytes pass through this layer. The file is not opened or
  // checked here, so trouble with it can only come back in the engine's result.
  return (*self)->create_file(parent_id, name, content_path);
}
inline CoreResult<engine::CoreCreated> synccore_create_file_item(Core self, std::string parent_id, std::string name,
                                                                 std::string content_path, bool dedupe) {
  return (*self)->create_file_item(parent_id, name, content_path, dedupe);
}
inline CoreResult<std::vector<engine::CoreCreated>> synccore_create_file_items(Core self, std::string parent_id,
                                                                              std::vector<std::string> names,
                                                                              std::vector<std::string> content_paths,
                                                                              bool given) {
  // The flag becomes the engine's enumeration: given = true passes ContentFile::Given, false
  // passes ContentFile::Shared. The two lists go on as they came, with no comparison of their
  // lengths here; three names with two paths would reach the engine just so.
  return (*self)->create_file_items(parent_id, names, content_paths,
                                    given ? engine::ContentFile::Given : engine::ContentFile::Shared);
}
inline CoreResult<std::string> synccore_create_folder(Core self, std::string parent_id, std::string name) {
  return (*self)->create_folder(parent_id, name);
}
inline CoreResult<engine::CoreCreated> synccore_create_folder_item(Core self, std::string parent_id, std::string name) {
  return (*self)->create_folder_item(parent_id, name);
}
// The version the caller started from is passed on without being compared to anything here, so a
// mismatch can only surface as whatever the engine returns. The same goes for the other calls that
// take base_version.
inline CoreResult<std::string> synccore_modify_file(Core self, std::string id, std::uint64_t base_version,
                                                    std::string content_path) {
  return (*self)->modify_file(id, base_version, content_path);
}
inline CoreResult<engine::CoreCreated> synccore_modify_file_item(Core self, std::string id, std::uint64_t base_version,
                                                                 std::string content_path) {
  return (*self)->modify_file_item(id, base_version, content_path);
}
inline CoreResult<std::string> synccore_rename(Core self, std::string id, std::uint64_t base_version,
                                               std::optional<std::string> new_parent_id,
                                               std::optional<std::string> new_name) {
  // Both optionals are forwarded in one call, so a new parent and a new name can be given
  // together. All four combinations, both empty included, reach the engine; this body picks none
  // of them out.
  return (*self)->rename(id, base_version, new_parent_id, new_name);
}
// The one forward here whose engine method has a different name: delete is a C++ keyword and
// cannot name a method, hence delete_item.
inline CoreResult<std::string> synccore_delete(Core self, std::string id, std::uint64_t base_version) {
  return (*self)->delete_item(id, base_version);
}
inline CoreResult<std::vector<std::string>> synccore_delete_tree(Core self, std::string id, std::uint64_t base_version) {
  return (*self)->delete_tree(id, base_version);
}
inline CoreResult<std::string> synccore_restore(Core self, std::string id) { return (*self)->restore(id); }
inline CoreResult<std::uint32_t> synccore_restore_tree(Core self, std::vector<std::string> ids) {
  return (*self)->restore_tree(ids);
}
// Success carries no value, so the only thing to read from this result is whether it holds an
// error.
inline CoreResult<void> synccore_cancel_op(Core self, std::string op_id) { return (*self)->cancel_op(op_id); }
inline CoreResult<bool> synccore_cancel_open_delete(Core self, std::string id) { return (*self)->cancel_open_delete(id); }
inline CoreResult<std::uint64_t> synccore_copy_op_content(Core self, std::string op_id, std::string dest_path) {
  return (*self)->copy_op_content(op_id, dest_path);
}
inline CoreResult<std::string> synccore_content_hash_of_file(Core self, std::string content_path) {
  return (*self)->content_hash_of_file(content_path);
}
inline CoreResult<void> synccore_mark_materialized(Core self, std::string id, bool present) {
  return (*self)->mark_materialized(id, present);
}
// The empty optional is a request of its own and not a missing argument: it is forwarded like a
// set policy, and must not be replaced by a default on the way.
inline CoreResult<void> synccore_set_policy(Core self, std::string id, std::optional<engine::Policy> policy) {
  return (*self)->set_policy(id, policy);
}
inline CoreResult<void> synccore_release_unit(Core self, std::string folder_id) { return (*self)->release_unit(folder_id); }
inline CoreResult<void> synccore_unrelease_unit(Core self, std::string folder_id) {
  return (*self)->unrelease_unit(folder_id);
}
inline CoreResult<bool> synccore_scan_completed(Core self, std::uint64_t stamp) { return (*self)->scan_completed(stamp); }

// Sync calls, splits and moves, key decisions: run on the pool.
inline CoreResult<engine::CoreSyncReport> synccore_sync_all(Core self) { return (*self)->sync_all(); }
// Arguments are taken by value because the call may run later on a pool thread: the strings belong
// to the body, and do not depend on the caller's buffers still being there. Changing them to
// references or views would break that.
inline CoreResult<engine::CorePullReport> synccore_pull_now(Core self, std::string folder_id) {
  return (*self)->pull_now(folder_id);
}
inline CoreResult<engine::CorePushReport> synccore_push_now(Core self, std::string folder_id) {
  return (*self)->push_now(folder_id);
}
inline CoreResult<std::vector<engine::CoreFolder>> synccore_folders(Core self) { return (*self)->folders(); }
inline CoreResult<std::string> synccore_make_shareable(Core self, std::string id) {
  return (*self)->make_shareable(id);
}
inline CoreResult<std::string> synccore_move_across(Core self, std::string id, std::string new_parent_id,
                                                    std::optional<std::string> new_name,
                                                    handles::Ref<CancelToken> cancel) {
  // The token is not optional, so a caller that never means to cancel still has to supply one,
  // from canceltoken_new for instance. The Ref parameter lives until move_across returns, and
  // *cancel hands the engine the token itself and not the handle.
  return (*self)->move_across(id, new_parent_id, new_name, *cancel);
}
inline CoreResult<bool> synccore_retry_mount(Core self, std::string folder_id) {
  return (*self)->retry_mount(folder_id);
}
inline CoreResult<bool> synccore_sharer_owns_unit(Core self, std::string folder_id) {
  return (*self)->sharer_owns_unit(folder_id);
}
// An empty optional is a success that carries no key record, distinct from a failed lookup, which
// carries a CoreError.
inline CoreResult<std::optional<records::CoreChangedKey>> synccore_changed_key(Core self, std::string folder_id) {
  return (*self)->changed_key(folder_id);
}
// The fingerprint comes from the caller and is not looked up here, so the engine receives the very
// text the caller agreed to. Filling it in from a fresh query in this body would take that
// agreement out of the call.
inline CoreResult<void> synccore_confirm_owner(Core self, std::string folder_id, std::string fingerprint) {
  return (*self)->confirm_owner(folder_id, fingerprint);
}
inline CoreResult<void> synccore_trust_changed_key(Core self, std::string folder_id, std::string fingerprint) {
  return (*self)->trust_changed_key(folder_id, fingerprint);
}
// Unlike the two calls above, this one passes a bare yes or no and no fingerprint, so it cannot
// say which key the caller had in view.
inline CoreResult<void> synccore_unblock(Core self, std::string folder_id, bool trust_new_key) {
  return (*self)->unblock(folder_id, trust_new_key);
}

// The sharing actions: run on the pool, each under the unit's lease (the contact-key actions need none).
inline CoreResult<void> synccore_share(Core self, std::string folder_id, std::string email, records::Role role,
                                       std::string confirmed_fingerprint) {
  // The role is passed without translation, so records::Role must be, or convert to, the type the
  // engine's share takes. Folder, email and fingerprint are all strings: swapping two of them
  // would still compile.
  return (*self)->share(folder_id, email, role, confirmed_fingerprint);
}
inline CoreResult<void> synccore_unshare(Core self, std::string folder_id, std::string user_id) {
  return (*self)->unshare(folder_id, user_id);
}
inline CoreResult<void> synccore_rotate(Core self, std::string folder_id) { return (*self)->rotate(folder_id); }
inline CoreResult<std::vector<records::CoreMember>> synccore_members(Core self, std::string folder_id) {
  return (*self)->members(folder_id);
}
inline CoreResult<std::string> synccore_own_fingerprint(Core self) { return (*self)->own_fingerprint(); }
// Returns a whole record, where synccore_own_fingerprint returns just the text.
// Synccore_confirm_contact below takes the email and a fingerprint string, not this record.
inline CoreResult<records::CoreContactKey> synccore_contact_fingerprint(Core self, std::string email) {
  return (*self)->contact_fingerprint(email);
}
inline CoreResult<void> synccore_confirm_contact(Core self, std::string email, std::string confirmed_fingerprint) {
  return (*self)->confirm_contact(email, confirmed_fingerprint);
}

// The unit repair, the account's devices, re-authentication and push registration: run on the pool; the repair
// and each unit of a device revocation under the unit's lease.
inline CoreResult<records::CoreRepairReport> synccore_repair_unit(Core self, std::string folder_id) {
  return (*self)->repair_unit(folder_id);
}
inline CoreResult<std::vector<records::CoreDevice>> synccore_devices(Core self) { return (*self)->devices(); }
inline CoreResult<records::CoreRevokeReport> synccore_revoke_device(Core self, std::string writer_id) {
  return (*self)->revoke_device(writer_id);
}
// Defined in synccore.cpp and not inline, because the challenge's factors have to be translated
// one by one.
CoreResult<records::ReauthChallenge> synccore_reauth_start(Core self);
// The answer is passed without any challenge identifier, so self is its only link to what
// synccore_reauth_start began: start and finish must go through the same engine object. The code
// is moved, leaving this body no use of the buffer afterwards.
inline CoreResult<void> synccore_reauth_finish_totp(Core self, core::SecretBuffer code) {
  return (*self)->reauth_finish_totp(std::move(code));
}
inline CoreResult<void> synccore_reauth_finish_webauthn(Core self, core::SecretBuffer assertion_json) {
  return (*self)->reauth_finish_webauthn(std::move(assertion_json));
}
// Four strings in a row, which the compiler cannot tell apart; their order here, in the forwarded
// call and in the declaration table's row has to agree.
inline CoreResult<void> synccore_register_push(Core self, std::string token_hex, std::string environment,
                                               std::string kind, std::string app) {
  return (*self)->register_push(token_hex, environment, kind, app);
}
inline CoreResult<void> synccore_unregister_push(Core self) { return (*self)->unregister_push(); }

// The content fetch: a failing progress report ends it as an unexpected failure with the report's text.
inline frame::Outcome<engine::CoreItem> synccore_fetch_content(Core self, std::string id,
                                                              std::optional<std::uint64_t> version,
                                                              std::string dest_path, handles::Ref<CancelToken> cancel,
                                                              std::shared_ptr<FetchProgress> progress) {
  // The result's error is a variant, since the fetch can end in two ways: with a core error, or
  // with the text of a failed report. The token is passed by dereference, while this body's
  // reference to the progress receiver is moved to the engine.
  auto fetched = (*self)->fetch_content(id, version, dest_path, *cancel, std::move(progress));
  if (fetched) return std::move(*fetched);
  // The pointer refers into fetched, so the error is moved out through it while fetched is still
  // alive. A null pointer means that the variant holds the other kind, which falls through to the
  // return below.
  if (auto* error = std::get_if<coreapi::CoreError>(&fetched.error().value)) {
    return std::unexpected(frame::Failure::error(std::move(*error)));
  }
  // Reached only when the error is not a CoreError. Std::get throws if the variant does not hold a
  // string, so a further kind of error would need its own branch above this line.
  return std::unexpected(frame::Failure::message(std::get<std::string>(std::move(fetched.error().value))));
}

// Share links, ownership transfer and stopping sharing: run on the pool, each under the unit's lease. The new
// link's address moves into the result buffer, which is wiped when freed; the core's copy is wiped on the way.
CoreResult<records::CoreLink> synccore_link_create(Core self, std::string folder_id, std::optional<std::string> node_id,
                                                   std::optional<core::SecretBuffer> password,
                                                   std::optional<std::int64_t> expires_at_ms);
// The listing is built in synccore.cpp because the link's kind is a different enumeration on each
// side.
CoreResult<std::vector<records::CoreLinkInfo>> synccore_link_list(Core self, std::string folder_id);
// Takes the link's id alone, without its folder. Listed links carry a revoked flag, so a caller
// should read that flag and not rely on the link being absent from the list.
inline CoreResult<void> synccore_link_revoke(Core self, std::string link_id) { return (*self)->link_revoke(link_id); }
inline CoreResult<void> synccore_transfer(Core self, std::string folder_id, std::string user_id) {
  return (*self)->transfer(folder_id, user_id);
}
inline CoreResult<void> synccore_stop_sharing(Core self, std::string folder_id) {
  return (*self)->stop_sharing(folder_id);
}

// The watch: the listener is registered and the watch's thread started; the handle's last reference stops it.
// Never fails.
inline handles::Ref<WatchHandleObject> synccore_watch(Core self, std::shared_ptr<ChangeListener> listener) {
  // The engine returns the watch handle directly and not inside a result, so there is no error
  // branch before it is wrapped. The listener is moved, which leaves this body holding no
  // reference to it.
  return handles::Ref<WatchHandleObject>::make((*self)->watch(std::move(listener)));
}
// Stops the watch through the object and leaves the handle in place, so the caller still has to
// release it afterwards.
inline void watchhandle_stop(handles::Ref<WatchHandleObject> self) { (*self)->stop(); }

}  // namespace kestrove::ffi::ops
