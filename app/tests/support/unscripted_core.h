// A core for tests whose every call is refused with NotFound; a test derives from it and overrides the calls
// it scripts. The refusal converts to any result of the bindings. Made from the bindings' SyncCoreProtocol: a
// method added there is added here.
#pragma once

#include "kestrove/kern/synccore/sync_core.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace kestrove::app::testing {

// Converts to the error of any Result.
struct Refusal {
  template <class T>
  operator kern::Result<T>() const {  // NOLINT: the point of it
    return std::unexpected(kern::Error(kern::error::CoreError::of(kern::error::CoreError::Kind::NotFound)));
  }
};

class UnscriptedCore : public kern::synccore::SyncCoreProtocol {
 public:
  static Refusal refuse() { return {}; }
  kern::Result<void> cancel_op(const std::string& op_id) const override { return refuse(); }
  kern::Result<bool> cancel_open_delete(const std::string& id) const override { return refuse(); }
  kern::Result<std::optional<kern::records::CoreChangedKey>> changed_key(const std::string& folder_id) const override { return refuse(); }
  kern::Result<std::vector<kern::records::CoreItem>> children(const std::string& parent_id) const override { return refuse(); }
  kern::Result<void> confirm_contact(const std::string& email, const std::string& confirmed_fingerprint) const override { return refuse(); }
  kern::Result<void> confirm_owner(const std::string& folder_id, const std::string& fingerprint) const override { return refuse(); }
  kern::Result<kern::records::CoreContactKey> contact_fingerprint(const std::string& email) const override { return refuse(); }
  kern::Result<std::string> content_hash_of_file(const std::string& content_path) const override { return refuse(); }
  kern::Result<std::uint64_t> copy_op_content(const std::string& op_id, const std::string& dest_path) const override { return refuse(); }
  kern::Result<std::string> create_file(const std::string& parent_id, const std::string& name, const std::string& content_path) const override { return refuse(); }
  kern::Result<kern::records::CoreCreated> create_file_item(const std::string& parent_id, const std::string& name, const std::string& content_path, bool dedupe) const override { return refuse(); }
  kern::Result<std::string> create_folder(const std::string& parent_id, const std::string& name) const override { return refuse(); }
  kern::Result<kern::records::CoreCreated> create_folder_item(const std::string& parent_id, const std::string& name) const override { return refuse(); }
  kern::Result<std::string> current_anchor() const override { return refuse(); }
  kern::Result<std::string> delete_item(const std::string& id, std::uint64_t base_version) const override { return refuse(); }
  kern::Result<std::vector<std::string>> delete_tree(const std::string& id, std::uint64_t base_version) const override { return refuse(); }
  kern::Result<bool> deleted_loose(const std::string& id) const override { return refuse(); }
  kern::Result<std::optional<std::string>> display_parent(const std::string& id) const override { return refuse(); }
  kern::Result<kern::records::Policy> effective_policy(const std::string& id) const override { return refuse(); }
  kern::Result<kern::records::CoreChangeBatch> enumerate_changes(const std::string& since_anchor, std::uint32_t limit) const override { return refuse(); }
  kern::Result<bool> evictable(const std::string& id) const override { return refuse(); }
  kern::Result<kern::records::CoreItem> fetch_content(const std::string& id, std::optional<std::uint64_t> version, const std::string& dest_path, const kern::cancel::CancelToken& cancel, const std::shared_ptr<kern::callback::FetchProgress>& progress) const override { return refuse(); }
  kern::Result<bool> folder_owned(const std::string& folder_id) const override { return refuse(); }
  kern::Result<bool> folder_read_only(const std::string& folder_id) const override { return refuse(); }
  kern::Result<bool> folder_released(const std::string& folder_id) const override { return refuse(); }
  kern::Result<kern::records::CoreFolderStatus> folder_status(const std::string& folder_id) const override { return refuse(); }
  kern::Result<bool> folder_unlisted(const std::string& folder_id) const override { return refuse(); }
  kern::Result<std::vector<kern::records::CoreFolder>> folders() const override { return refuse(); }
  kern::Result<std::optional<kern::records::CoreItem>> item(const std::string& id) const override { return refuse(); }
  kern::Result<std::optional<kern::records::CoreItem>> item_by_op(const std::string& op_id) const override { return refuse(); }
  kern::Result<kern::records::CoreItemState> item_state(const std::string& id) const override { return refuse(); }
  kern::Result<std::string> make_shareable(const std::string& id) const override { return refuse(); }
  kern::Result<void> mark_materialized(const std::string& id, bool present) const override { return refuse(); }
  kern::Result<std::vector<kern::records::CoreMember>> members(const std::string& folder_id) const override { return refuse(); }
  kern::Result<std::string> modify_file(const std::string& id, std::uint64_t base_version, const std::string& content_path) const override { return refuse(); }
  kern::Result<kern::records::CoreCreated> modify_file_item(const std::string& id, std::uint64_t base_version, const std::string& content_path) const override { return refuse(); }
  kern::Result<std::optional<std::string>> mount_point(const std::string& folder_id) const override { return refuse(); }
  kern::Result<std::string> move_across(const std::string& id, const std::string& new_parent_id, const std::optional<std::string>& new_name, const kern::cancel::CancelToken& cancel) const override { return refuse(); }
  kern::Result<std::optional<std::string>> moved_to(const std::string& id) const override { return refuse(); }
  kern::Result<std::string> own_fingerprint() const override { return refuse(); }
  kern::Result<std::vector<kern::records::CorePendingOp>> pending_ops(const std::optional<std::string>& folder_id) const override { return refuse(); }
  kern::Result<kern::records::CorePullReport> pull_now(const std::string& folder_id) const override { return refuse(); }
  kern::Result<kern::records::CorePushReport> push_now(const std::string& folder_id) const override { return refuse(); }
  kern::Result<void> release_unit(const std::string& folder_id) const override { return refuse(); }
  kern::Result<std::string> rename(const std::string& id, std::uint64_t base_version, const std::optional<std::string>& new_parent_id, const std::optional<std::string>& new_name) const override { return refuse(); }
  kern::Result<std::string> restore(const std::string& id) const override { return refuse(); }
  kern::Result<std::uint32_t> restore_tree(const std::vector<std::string>& ids) const override { return refuse(); }
  kern::Result<bool> retry_mount(const std::string& folder_id) const override { return refuse(); }
  kern::Result<std::optional<kern::records::CoreItem>> root_item() const override { return refuse(); }
  kern::Result<void> rotate(const std::string& folder_id) const override { return refuse(); }
  kern::Result<bool> scan_completed(std::uint64_t stamp) const override { return refuse(); }
  kern::Result<kern::records::CoreScanFlag> scan_may_touch_copies() const override { return refuse(); }
  kern::Result<void> set_policy(const std::string& id, const std::optional<kern::records::Policy>& policy) const override { return refuse(); }
  kern::Result<void> share(const std::string& folder_id, const std::string& email, kern::records::Role role, const std::string& confirmed_fingerprint) const override { return refuse(); }
  kern::Result<bool> sharer_owns_unit(const std::string& folder_id) const override { return refuse(); }
  kern::Result<std::optional<kern::records::CoreSplitState>> split_state(const std::string& unit_id) const override { return refuse(); }
  kern::Result<std::optional<std::string>> split_unit_of(const std::string& item_id) const override { return refuse(); }
  kern::Result<kern::records::CoreSyncReport> sync_all() const override { return refuse(); }
  kern::Result<std::vector<kern::records::CoreItem>> trash(const std::string& folder_id) const override { return refuse(); }
  kern::Result<std::vector<kern::records::CoreItem>> trash_all() const override { return refuse(); }
  kern::Result<std::optional<std::uint64_t>> trash_removal(const std::string& id) const override { return refuse(); }
  kern::Result<void> trust_changed_key(const std::string& folder_id, const std::string& fingerprint) const override { return refuse(); }
  kern::Result<void> unblock(const std::string& folder_id, bool trust_new_key) const override { return refuse(); }
  kern::Result<bool> unit_in_tree(const std::string& folder_id) const override { return refuse(); }
  kern::Result<std::vector<std::string>> units_stalling_scan() const override { return refuse(); }
  kern::Result<void> unrelease_unit(const std::string& folder_id) const override { return refuse(); }
  kern::Result<std::uint64_t> unsent_count() const override { return refuse(); }
  kern::Result<void> unshare(const std::string& folder_id, const std::string& user_id) const override { return refuse(); }
  kern::Result<kern::records::CoreProgress> upload_progress(const std::string& op_id) const override { return refuse(); }
  kern::Result<std::vector<kern::records::CoreVersion>> versions(const std::string& id) const override { return refuse(); }
  kern::Result<kern::records::CoreRepairReport> repair_unit(const std::string& folder_id) const override { return refuse(); }
  kern::Result<std::vector<kern::records::CoreDevice>> devices() const override { return refuse(); }
  kern::Result<kern::records::CoreRevokeReport> revoke_device(const std::string& writer_id) const override { return refuse(); }
  kern::Result<kern::records::ReauthChallenge> reauth_start() const override { return refuse(); }
  kern::Result<void> reauth_finish_totp(const kern::records::SecretText& code) const override { return refuse(); }
  kern::Result<void> reauth_finish_webauthn(const kern::records::SecretText& assertion_json) const override { return refuse(); }
  kern::Result<void> register_push(const std::string& token_hex, const std::string& environment, const std::string& kind, const std::string& app) const override { return refuse(); }
  kern::Result<void> unregister_push() const override { return refuse(); }
  kern::Result<kern::records::CoreLink> link_create(const std::string& folder_id, const std::optional<std::string>& node_id, const std::optional<kern::records::SecretText>& password, std::optional<std::int64_t> expires_at_ms) const override { return refuse(); }
  kern::Result<std::vector<kern::records::CoreLinkInfo>> link_list(const std::string& folder_id) const override { return refuse(); }
  kern::Result<void> link_revoke(const std::string& link_id) const override { return refuse(); }
  kern::Result<void> transfer(const std::string& folder_id, const std::string& user_id) const override { return refuse(); }
  kern::Result<void> stop_sharing(const std::string& folder_id) const override { return refuse(); }
  std::shared_ptr<kern::synccore::WatchHandleProtocol> watch(
      const std::shared_ptr<kern::callback::ChangeListener>& listener) const override {
    return nullptr;
  }
};

}  // namespace kestrove::app::testing

#pragma GCC diagnostic pop
