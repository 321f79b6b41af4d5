// SyncCore: the application side's one object for the core's sync engine, in both programs. open() is the only
// way to a working one; it owns one reference to the core object, passes the core a fresh one with each call and
// gives its own back once, when the last holder lets go (see cancel::CancelToken, the model of every wrapper).
// A running call keeps the core object alive even when the last holder lets go meanwhile. Hold it by
// std::shared_ptr; not copyable; safe to use from any thread at once.
//
// SyncCoreProtocol declares the methods, so code above the bindings can depend on it and its tests can use a
// fake. They are the engine's operations on the state database, in the order of the core's names (`delete` is
// delete_item here); each runs on the calling thread and returns the core's refusal as Result. Ids are the core's
// texts, passed back unchanged. open() is a waiting call: from a worker thread, never the main loop. So are the sync
// calls, the splits and moves, the mount retry and the key decisions, which may reach the server: each waits for
// the core's future and answers its result or refusal. The sharing actions too: each works on one unit under
// its lease (Busy while another process holds it), a fingerprint not yet compared is NeedsConfirmation. So are the
// unit repair, the device list and a device's revocation, the re-authentication (the core keeps the challenge for
// one finish) and push registration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/kern/callback/callbacks.h"
#include "kestrove/kern/cancel/cancel_token.h"
#include "kestrove/kern/kern.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/secret.h"
#include "kestrove/kern/records/sharing.h"
#include "kestrove/kern/synccore/watch_handle.h"

namespace kestrove::kern::synccore {

class SyncCoreProtocol {
 public:
  virtual ~SyncCoreProtocol() = default;

  virtual Result<void> cancel_op(const std::string& op_id) const = 0;
  virtual Result<bool> cancel_open_delete(const std::string& id) const = 0;
  virtual Result<std::optional<records::CoreChangedKey>> changed_key(const std::string& folder_id) const = 0;
  virtual Result<std::vector<records::CoreItem>> children(const std::string& parent_id) const = 0;
  virtual Result<void> confirm_contact(const std::string& email, const std::string& confirmed_fingerprint) const = 0;
  virtual Result<void> confirm_owner(const std::string& folder_id, const std::string& fingerprint) const = 0;
  virtual Result<records::CoreContactKey> contact_fingerprint(const std::string& email) const = 0;
  virtual Result<std::string> content_hash_of_file(const std::string& content_path) const = 0;
  virtual Result<std::uint64_t> copy_op_content(const std::string& op_id, const std::string& dest_path) const = 0;
  virtual Result<std::string> create_file(const std::string& parent_id, const std::string& name, const std::string& content_path) const = 0;
  virtual Result<records::CoreCreated> create_file_item(const std::string& parent_id, const std::string& name, const std::string& content_path, bool dedupe) const = 0;
  virtual Result<std::string> create_folder(const std::string& parent_id, const std::string& name) const = 0;
  virtual Result<records::CoreCreated> create_folder_item(const std::string& parent_id, const std::string& name) const = 0;
  virtual Result<std::string> current_anchor() const = 0;
  virtual Result<std::string> delete_item(const std::string& id, std::uint64_t base_version) const = 0;
  virtual Result<std::vector<std::string>> delete_tree(const std::string& id, std::uint64_t base_version) const = 0;
  virtual Result<bool> deleted_loose(const std::string& id) const = 0;
  virtual Result<std::optional<std::string>> display_parent(const std::string& id) const = 0;
  virtual Result<records::Policy> effective_policy(const std::string& id) const = 0;
  virtual Result<records::CoreChangeBatch> enumerate_changes(const std::string& since_anchor, std::uint32_t limit) const = 0;
  virtual Result<bool> evictable(const std::string& id) const = 0;
  virtual Result<records::CoreItem> fetch_content(const std::string& id, std::optional<std::uint64_t> version, const std::string& dest_path, const cancel::CancelToken& cancel, const std::shared_ptr<callback::FetchProgress>& progress) const = 0;
  virtual Result<bool> folder_owned(const std::string& folder_id) const = 0;
  virtual Result<bool> folder_read_only(const std::string& folder_id) const = 0;
  virtual Result<bool> folder_released(const std::string& folder_id) const = 0;
  virtual Result<records::CoreFolderStatus> folder_status(const std::string& folder_id) const = 0;
  virtual Result<bool> folder_unlisted(const std::string& folder_id) const = 0;
  virtual Result<std::vector<records::CoreFolder>> folders() const = 0;
  virtual Result<std::optional<records::CoreItem>> item(const std::string& id) const = 0;
  virtual Result<std::optional<records::CoreItem>> item_by_op(const std::string& op_id) const = 0;
  virtual Result<records::CoreItemState> item_state(const std::string& id) const = 0;
  virtual Result<std::string> make_shareable(const std::string& id) const = 0;
  virtual Result<void> mark_materialized(const std::string& id, bool present) const = 0;
  virtual Result<std::vector<records::CoreMember>> members(const std::string& folder_id) const = 0;
  virtual Result<std::string> modify_file(const std::string& id, std::uint64_t base_version, const std::string& content_path) const = 0;
  virtual Result<records::CoreCreated> modify_file_item(const std::string& id, std::uint64_t base_version, const std::string& content_path) const = 0;
  virtual Result<std::optional<std::string>> mount_point(const std::string& folder_id) const = 0;
  virtual Result<std::string> move_across(const std::string& id, const std::string& new_parent_id, const std::optional<std::string>& new_name, const cancel::CancelToken& cancel) const = 0;
  virtual Result<std::optional<std::string>> moved_to(const std::string& id) const = 0;
  virtual Result<std::string> own_fingerprint() const = 0;
  virtual Result<std::vector<records::CorePendingOp>> pending_ops(const std::optional<std::string>& folder_id) const = 0;
  virtual Result<records::CorePullReport> pull_now(const std::string& folder_id) const = 0;
  virtual Result<records::CorePushReport> push_now(const std::string& folder_id) const = 0;
  virtual Result<void> release_unit(const std::string& folder_id) const = 0;
  virtual Result<std::string> rename(const std::string& id, std::uint64_t base_version, const std::optional<std::string>& new_parent_id, const std::optional<std::string>& new_name) const = 0;
  virtual Result<std::string> restore(const std::string& id) const = 0;
  virtual Result<std::uint32_t> restore_tree(const std::vector<std::string>& ids) const = 0;
  virtual Result<bool> retry_mount(const std::string& folder_id) const = 0;
  virtual Result<std::optional<records::CoreItem>> root_item() const = 0;
  virtual Result<void> rotate(const std::string& folder_id) const = 0;
  virtual Result<bool> scan_completed(std::uint64_t stamp) const = 0;
  virtual Result<records::CoreScanFlag> scan_may_touch_copies() const = 0;
  virtual Result<void> set_policy(const std::string& id, const std::optional<records::Policy>& policy) const = 0;
  virtual Result<void> share(const std::string& folder_id, const std::string& email, records::Role role, const std::string& confirmed_fingerprint) const = 0;
  virtual Result<bool> sharer_owns_unit(const std::string& folder_id) const = 0;
  virtual Result<std::optional<records::CoreSplitState>> split_state(const std::string& unit_id) const = 0;
  virtual Result<std::optional<std::string>> split_unit_of(const std::string& item_id) const = 0;
  virtual Result<records::CoreSyncReport> sync_all() const = 0;
  virtual Result<std::vector<records::CoreItem>> trash(const std::string& folder_id) const = 0;
  virtual Result<std::vector<records::CoreItem>> trash_all() const = 0;
  virtual Result<std::optional<std::uint64_t>> trash_removal(const std::string& id) const = 0;
  virtual Result<void> trust_changed_key(const std::string& folder_id, const std::string& fingerprint) const = 0;
  virtual Result<void> unblock(const std::string& folder_id, bool trust_new_key) const = 0;
  virtual Result<bool> unit_in_tree(const std::string& folder_id) const = 0;
  virtual Result<std::vector<std::string>> units_stalling_scan() const = 0;
  virtual Result<void> unrelease_unit(const std::string& folder_id) const = 0;
  virtual Result<std::uint64_t> unsent_count() const = 0;
  virtual Result<void> unshare(const std::string& folder_id, const std::string& user_id) const = 0;
  virtual Result<records::CoreProgress> upload_progress(const std::string& op_id) const = 0;
  virtual Result<std::vector<records::CoreVersion>> versions(const std::string& id) const = 0;
  // The unit repair, the account's devices, re-authentication and push registration: waiting calls.
  virtual Result<records::CoreRepairReport> repair_unit(const std::string& folder_id) const = 0;
  virtual Result<std::vector<records::CoreDevice>> devices() const = 0;
  virtual Result<records::CoreRevokeReport> revoke_device(const std::string& writer_id) const = 0;
  virtual Result<records::ReauthChallenge> reauth_start() const = 0;
  virtual Result<void> reauth_finish_totp(const records::SecretText& code) const = 0;
  virtual Result<void> reauth_finish_webauthn(const records::SecretText& assertion_json) const = 0;
  virtual Result<void> register_push(const std::string& token_hex, const std::string& environment,
                                     const std::string& kind, const std::string& app) const = 0;
  virtual Result<void> unregister_push() const = 0;
  // Share links, ownership transfer and stopping sharing. The new link's address is its key's only copy.
  virtual Result<records::CoreLink> link_create(const std::string& folder_id, const std::optional<std::string>& node_id,
                                                const std::optional<records::SecretText>& password,
                                                std::optional<std::int64_t> expires_at_ms) const = 0;
  virtual Result<std::vector<records::CoreLinkInfo>> link_list(const std::string& folder_id) const = 0;
  virtual Result<void> link_revoke(const std::string& link_id) const = 0;
  virtual Result<void> transfer(const std::string& folder_id, const std::string& user_id) const = 0;
  virtual Result<void> stop_sharing(const std::string& folder_id) const = 0;
  // Registers the listener and starts the watch; the watch holds the core and the listener until it stops (the
  // handle's stop(), or its last release). Never fails.
  virtual std::shared_ptr<WatchHandleProtocol> watch(const std::shared_ptr<callback::ChangeListener>& listener) const = 0;
};

class SyncCore final : public SyncCoreProtocol {
 public:
  struct UnsafeFromHandle {};
  struct NoHandle {};

  // Opens the core for the profile the configuration names. The core's refusal (a wrong key, a missing or
  // damaged profile, a database it cannot use) arrives unchanged.
  static Result<std::shared_ptr<SyncCore>> open(const records::CoreConfig& config);

  // Takes over one reference the core handed out.
  SyncCore(UnsafeFromHandle, std::uint64_t handle) : handle_(handle) {}
  // Owns no core object; gives nothing back and must never be passed to the core.
  explicit SyncCore(NoHandle) : handle_(0) {}
  ~SyncCore() override;
  SyncCore(const SyncCore&) = delete;
  SyncCore& operator=(const SyncCore&) = delete;

  // One more reference, for the core to consume.
  std::uint64_t clone_handle() const;

  Result<void> cancel_op(const std::string& op_id) const override;
  Result<bool> cancel_open_delete(const std::string& id) const override;
  Result<std::optional<records::CoreChangedKey>> changed_key(const std::string& folder_id) const override;
  Result<std::vector<records::CoreItem>> children(const std::string& parent_id) const override;
  Result<void> confirm_contact(const std::string& email, const std::string& confirmed_fingerprint) const override;
  Result<void> confirm_owner(const std::string& folder_id, const std::string& fingerprint) const override;
  Result<records::CoreContactKey> contact_fingerprint(const std::string& email) const override;
  Result<std::string> content_hash_of_file(const std::string& content_path) const override;
  Result<std::uint64_t> copy_op_content(const std::string& op_id, const std::string& dest_path) const override;
  Result<std::string> create_file(const std::string& parent_id, const std::string& name, const std::string& content_path) const override;
  Result<records::CoreCreated> create_file_item(const std::string& parent_id, const std::string& name, const std::string& content_path, bool dedupe) const override;
  Result<std::string> create_folder(const std::string& parent_id, const std::string& name) const override;
  Result<records::CoreCreated> create_folder_item(const std::string& parent_id, const std::string& name) const override;
  Result<std::string> current_anchor() const override;
  Result<std::string> delete_item(const std::string& id, std::uint64_t base_version) const override;
  Result<std::vector<std::string>> delete_tree(const std::string& id, std::uint64_t base_version) const override;
  Result<bool> deleted_loose(const std::string& id) const override;
  Result<std::optional<std::string>> display_parent(const std::string& id) const override;
  Result<records::Policy> effective_policy(const std::string& id) const override;
  Result<records::CoreChangeBatch> enumerate_changes(const std::string& since_anchor, std::uint32_t limit) const override;
  Result<bool> evictable(const std::string& id) const override;
  Result<records::CoreItem> fetch_content(const std::string& id, std::optional<std::uint64_t> version, const std::string& dest_path, const cancel::CancelToken& cancel, const std::shared_ptr<callback::FetchProgress>& progress) const override;
  Result<bool> folder_owned(const std::string& folder_id) const override;
  Result<bool> folder_read_only(const std::string& folder_id) const override;
  Result<bool> folder_released(const std::string& folder_id) const override;
  Result<records::CoreFolderStatus> folder_status(const std::string& folder_id) const override;
  Result<bool> folder_unlisted(const std::string& folder_id) const override;
  Result<std::vector<records::CoreFolder>> folders() const override;
  Result<std::optional<records::CoreItem>> item(const std::string& id) const override;
  Result<std::optional<records::CoreItem>> item_by_op(const std::string& op_id) const override;
  Result<records::CoreItemState> item_state(const std::string& id) const override;
  Result<std::string> make_shareable(const std::string& id) const override;
  Result<void> mark_materialized(const std::string& id, bool present) const override;
  Result<std::vector<records::CoreMember>> members(const std::string& folder_id) const override;
  Result<std::string> modify_file(const std::string& id, std::uint64_t base_version, const std::string& content_path) const override;
  Result<records::CoreCreated> modify_file_item(const std::string& id, std::uint64_t base_version, const std::string& content_path) const override;
  Result<std::optional<std::string>> mount_point(const std::string& folder_id) const override;
  Result<std::string> move_across(const std::string& id, const std::string& new_parent_id, const std::optional<std::string>& new_name, const cancel::CancelToken& cancel) const override;
  Result<std::optional<std::string>> moved_to(const std::string& id) const override;
  Result<std::string> own_fingerprint() const override;
  Result<std::vector<records::CorePendingOp>> pending_ops(const std::optional<std::string>& folder_id) const override;
  Result<records::CorePullReport> pull_now(const std::string& folder_id) const override;
  Result<records::CorePushReport> push_now(const std::string& folder_id) const override;
  Result<void> release_unit(const std::string& folder_id) const override;
  Result<std::string> rename(const std::string& id, std::uint64_t base_version, const std::optional<std::string>& new_parent_id, const std::optional<std::string>& new_name) const override;
  Result<std::string> restore(const std::string& id) const override;
  Result<std::uint32_t> restore_tree(const std::vector<std::string>& ids) const override;
  Result<bool> retry_mount(const std::string& folder_id) const override;
  Result<std::optional<records::CoreItem>> root_item() const override;
  Result<void> rotate(const std::string& folder_id) const override;
  Result<bool> scan_completed(std::uint64_t stamp) const override;
  Result<records::CoreScanFlag> scan_may_touch_copies() const override;
  Result<void> set_policy(const std::string& id, const std::optional<records::Policy>& policy) const override;
  Result<void> share(const std::string& folder_id, const std::string& email, records::Role role, const std::string& confirmed_fingerprint) const override;
  Result<bool> sharer_owns_unit(const std::string& folder_id) const override;
  Result<std::optional<records::CoreSplitState>> split_state(const std::string& unit_id) const override;
  Result<std::optional<std::string>> split_unit_of(const std::string& item_id) const override;
  Result<records::CoreSyncReport> sync_all() const override;
  Result<std::vector<records::CoreItem>> trash(const std::string& folder_id) const override;
  Result<std::vector<records::CoreItem>> trash_all() const override;
  Result<std::optional<std::uint64_t>> trash_removal(const std::string& id) const override;
  Result<void> trust_changed_key(const std::string& folder_id, const std::string& fingerprint) const override;
  Result<void> unblock(const std::string& folder_id, bool trust_new_key) const override;
  Result<bool> unit_in_tree(const std::string& folder_id) const override;
  Result<std::vector<std::string>> units_stalling_scan() const override;
  Result<void> unrelease_unit(const std::string& folder_id) const override;
  Result<std::uint64_t> unsent_count() const override;
  Result<void> unshare(const std::string& folder_id, const std::string& user_id) const override;
  Result<records::CoreProgress> upload_progress(const std::string& op_id) const override;
  Result<std::vector<records::CoreVersion>> versions(const std::string& id) const override;
  // The unit repair, the account's devices, re-authentication and push registration.
  Result<records::CoreRepairReport> repair_unit(const std::string& folder_id) const override;
  Result<std::vector<records::CoreDevice>> devices() const override;
  Result<records::CoreRevokeReport> revoke_device(const std::string& writer_id) const override;
  Result<records::ReauthChallenge> reauth_start() const override;
  Result<void> reauth_finish_totp(const records::SecretText& code) const override;
  Result<void> reauth_finish_webauthn(const records::SecretText& assertion_json) const override;
  Result<void> register_push(const std::string& token_hex, const std::string& environment, const std::string& kind,
                             const std::string& app) const override;
  Result<void> unregister_push() const override;
  Result<records::CoreLink> link_create(const std::string& folder_id, const std::optional<std::string>& node_id,
                                        const std::optional<records::SecretText>& password,
                                        std::optional<std::int64_t> expires_at_ms) const override;
  Result<std::vector<records::CoreLinkInfo>> link_list(const std::string& folder_id) const override;
  Result<void> link_revoke(const std::string& link_id) const override;
  Result<void> transfer(const std::string& folder_id, const std::string& user_id) const override;
  Result<void> stop_sharing(const std::string& folder_id) const override;
  std::shared_ptr<WatchHandleProtocol> watch(const std::shared_ptr<callback::ChangeListener>& listener) const override;

 private:
  const std::uint64_t handle_;
};

}  // namespace kestrove::kern::synccore
