// Generated from the declaration table (ffi/src/table/operations.h) by ffi/src/table/render_kern.cpp: do not
// edit. Change the table and run build/ffi/kestrove_ffi_render; the ffi test Table.KernFilesAreRendered keeps
// this file equal to the table.
//
// RefusingSyncCore: a SyncCoreProtocol for tests whose every call answers the refusal it was made with and
// whose watch is none. A test's fake derives from it and overrides only the calls it scripts. Test programs only.
#pragma once

#include <expected>
#include <memory>
#include <utility>

#include "kestrove/kern/error/error.h"
#include "kestrove/kern/synccore/sync_core.h"

namespace kestrove::kern::fake {

class RefusingSyncCore : public synccore::SyncCoreProtocol {
 public:
  explicit RefusingSyncCore(error::CoreError refusal) : refusal_(std::move(refusal)) {}

  Result<void> cancel_op(const std::string&) const override { return refused(); }
  Result<bool> cancel_open_delete(const std::string&) const override { return refused(); }
  Result<std::optional<records::CoreChangedKey>> changed_key(const std::string&) const override { return refused(); }
  Result<std::vector<records::CoreItem>> children(const std::string&) const override { return refused(); }
  Result<void> confirm_contact(const std::string&, const std::string&) const override { return refused(); }
  Result<void> confirm_owner(const std::string&, const std::string&) const override { return refused(); }
  Result<records::CoreContactKey> contact_fingerprint(const std::string&) const override { return refused(); }
  Result<std::string> content_hash_of_file(const std::string&) const override { return refused(); }
  Result<std::uint64_t> copy_op_content(const std::string&, const std::string&) const override { return refused(); }
  Result<std::string> create_file(const std::string&, const std::string&, const std::string&) const override { return refused(); }
  Result<records::CoreCreated> create_file_item(const std::string&, const std::string&, const std::string&, bool) const override { return refused(); }
  Result<std::vector<records::CoreCreated>> create_file_items(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&, bool) const override { return refused(); }
  Result<std::string> create_folder(const std::string&, const std::string&) const override { return refused(); }
  Result<records::CoreCreated> create_folder_item(const std::string&, const std::string&) const override { return refused(); }
  Result<std::string> current_anchor() const override { return refused(); }
  Result<std::string> delete_item(const std::string&, std::uint64_t) const override { return refused(); }
  Result<std::vector<std::string>> delete_tree(const std::string&, std::uint64_t) const override { return refused(); }
  Result<bool> deleted_loose(const std::string&) const override { return refused(); }
  Result<std::optional<std::string>> display_parent(const std::string&) const override { return refused(); }
  Result<records::Policy> effective_policy(const std::string&) const override { return refused(); }
  Result<records::CoreChangeBatch> enumerate_changes(const std::string&, std::uint32_t) const override { return refused(); }
  Result<bool> evictable(const std::string&) const override { return refused(); }
  Result<records::CoreItem> fetch_content(const std::string&, std::optional<std::uint64_t>, const std::string&, const cancel::CancelToken&, const std::shared_ptr<callback::FetchProgress>&) const override { return refused(); }
  Result<bool> folder_owned(const std::string&) const override { return refused(); }
  Result<bool> folder_read_only(const std::string&) const override { return refused(); }
  Result<bool> folder_released(const std::string&) const override { return refused(); }
  Result<records::CoreFolderStatus> folder_status(const std::string&) const override { return refused(); }
  Result<bool> folder_unlisted(const std::string&) const override { return refused(); }
  Result<std::vector<records::CoreFolder>> folders() const override { return refused(); }
  Result<std::optional<records::CoreItem>> item(const std::string&) const override { return refused(); }
  Result<std::optional<records::CoreItem>> item_by_op(const std::string&) const override { return refused(); }
  Result<records::CoreItemState> item_state(const std::string&) const override { return refused(); }
  Result<std::string> make_shareable(const std::string&) const override { return refused(); }
  Result<void> mark_materialized(const std::string&, bool) const override { return refused(); }
  Result<std::vector<records::CoreMember>> members(const std::string&) const override { return refused(); }
  Result<std::string> modify_file(const std::string&, std::uint64_t, const std::string&) const override { return refused(); }
  Result<records::CoreCreated> modify_file_item(const std::string&, std::uint64_t, const std::string&) const override { return refused(); }
  Result<std::optional<std::string>> mount_point(const std::string&) const override { return refused(); }
  Result<std::string> move_across(const std::string&, const std::string&, const std::optional<std::string>&, const cancel::CancelToken&) const override { return refused(); }
  Result<std::optional<std::string>> moved_to(const std::string&) const override { return refused(); }
  Result<std::string> own_fingerprint() const override { return refused(); }
  Result<std::vector<records::CorePendingOp>> pending_ops(const std::optional<std::string>&) const override { return refused(); }
  Result<records::CorePullReport> pull_now(const std::string&) const override { return refused(); }
  Result<records::CorePushReport> push_now(const std::string&) const override { return refused(); }
  Result<void> release_unit(const std::string&) const override { return refused(); }
  Result<std::string> rename(const std::string&, std::uint64_t, const std::optional<std::string>&, const std::optional<std::string>&) const override { return refused(); }
  Result<std::string> restore(const std::string&) const override { return refused(); }
  Result<std::uint32_t> restore_tree(const std::vector<std::string>&) const override { return refused(); }
  Result<bool> retry_mount(const std::string&) const override { return refused(); }
  Result<std::optional<records::CoreItem>> root_item() const override { return refused(); }
  Result<void> rotate(const std::string&) const override { return refused(); }
  Result<bool> scan_completed(std::uint64_t) const override { return refused(); }
  Result<records::CoreScanFlag> scan_may_touch_copies() const override { return refused(); }
  Result<void> set_policy(const std::string&, const std::optional<records::Policy>&) const override { return refused(); }
  Result<void> share(const std::string&, const std::string&, records::Role, const std::string&) const override { return refused(); }
  Result<bool> sharer_owns_unit(const std::string&) const override { return refused(); }
  Result<std::optional<records::CoreSplitState>> split_state(const std::string&) const override { return refused(); }
  Result<std::optional<std::string>> split_unit_of(const std::string&) const override { return refused(); }
  Result<records::CoreSyncReport> sync_all() const override { return refused(); }
  Result<std::vector<records::CoreItem>> trash(const std::string&) const override { return refused(); }
  Result<std::vector<records::CoreItem>> trash_all() const override { return refused(); }
  Result<std::optional<std::uint64_t>> trash_removal(const std::string&) const override { return refused(); }
  Result<void> trust_changed_key(const std::string&, const std::string&) const override { return refused(); }
  Result<void> unblock(const std::string&, bool) const override { return refused(); }
  Result<bool> unit_in_tree(const std::string&) const override { return refused(); }
  Result<std::vector<std::string>> units_stalling_scan() const override { return refused(); }
  Result<void> unrelease_unit(const std::string&) const override { return refused(); }
  Result<std::uint64_t> unsent_count() const override { return refused(); }
  Result<void> unshare(const std::string&, const std::string&) const override { return refused(); }
  Result<records::CoreProgress> upload_progress(const std::string&) const override { return refused(); }
  Result<std::vector<records::CoreVersion>> versions(const std::string&) const override { return refused(); }
  Result<records::CoreRepairReport> repair_unit(const std::string&) const override { return refused(); }
  Result<std::vector<records::CoreDevice>> devices() const override { return refused(); }
  Result<records::CoreRevokeReport> revoke_device(const std::string&) const override { return refused(); }
  Result<records::ReauthChallenge> reauth_start() const override { return refused(); }
  Result<void> reauth_finish_totp(const records::SecretText&) const override { return refused(); }
  Result<void> reauth_finish_webauthn(const records::SecretText&) const override { return refused(); }
  Result<void> register_push(const std::string&, const std::string&, const std::string&, const std::string&) const override { return refused(); }
  Result<void> unregister_push() const override { return refused(); }
  Result<records::CoreLink> link_create(const std::string&, const std::optional<std::string>&, const std::optional<records::SecretText>&, std::optional<std::int64_t>) const override { return refused(); }
  Result<std::vector<records::CoreLinkInfo>> link_list(const std::string&) const override { return refused(); }
  Result<void> link_revoke(const std::string&) const override { return refused(); }
  Result<void> transfer(const std::string&, const std::string&) const override { return refused(); }
  Result<void> stop_sharing(const std::string&) const override { return refused(); }
  std::shared_ptr<synccore::WatchHandleProtocol> watch(const std::shared_ptr<callback::ChangeListener>&) const override { return nullptr; }

 protected:
  std::unexpected<Error> refused() const { return std::unexpected(Error(refusal_)); }

 private:
  error::CoreError refusal_;
};

}  // namespace kestrove::kern::fake
