#include "kestrove/kern/synccore/sync_core.h"

#include <utility>

#include "async/call_async.h"
#include "call/call.h"
#include "callback/tables.h"
#include "call/core_buffer.h"
#include "handles/object.h"

namespace kestrove::kern::synccore {

Result<std::shared_ptr<SyncCore>> SyncCore::open(const records::CoreConfig& config) {
  // The configuration carries the key-encryption key: the writer's bytes are wiped once handed over.
  auto start = [&config] { return kestrove_ffi_fn_constructor_synccore_open(call::lower(config)); };
  auto lift = [](std::uint64_t handle) { return std::make_shared<SyncCore>(UnsafeFromHandle{}, handle); };
  return async::call_family<std::shared_ptr<SyncCore>, async::U64Family>(start, lift);
}

SyncCore::~SyncCore() { handles::free_or_die(handle_, &kestrove_ffi_fn_free_synccore, "SyncCore"); }

std::uint64_t SyncCore::clone_handle() const {
  return handles::clone_or_die(handle_, &kestrove_ffi_fn_clone_synccore, "SyncCore");
}

namespace {

// A synchronous method whose buffer result is lifted as T; the core's refusal or the lift's failure otherwise.
template <class T, class Call>
Result<T> lifted_call(Call&& call) {
  auto raw = call::make_core_call(std::forward<Call>(call), &call::lift_core_error);
  if (!raw) return std::unexpected(raw.error());
  auto lifted = call::lift<T>(*raw);
  if (!lifted) return std::unexpected(Error(lifted.error()));
  return std::move(*lifted);
}

template <class Call>
Result<void> void_call(Call&& call) {
  return call::make_core_call(std::forward<Call>(call), &call::lift_core_error);
}

// Any non-zero byte is true.
template <class Call>
Result<bool> bool_call(Call&& call) {
  auto raw = call::make_core_call(std::forward<Call>(call), &call::lift_core_error);
  if (!raw) return std::unexpected(raw.error());
  return *raw != 0;
}

template <class Call>
auto plain_call(Call&& call) {
  return call::make_core_call(std::forward<Call>(call), &call::lift_core_error);
}

// A top-level text: its bytes with U+FFFD for ill-formed ones; a null buffer is the empty text.
template <class Call>
Result<std::string> text_call(Call&& call) {
  auto raw = call::make_core_call(std::forward<Call>(call), &call::lift_core_error);
  if (!raw) return std::unexpected(raw.error());
  return call::lift_text(*raw);
}

}  // namespace

Result<std::vector<records::CoreItem>> SyncCore::children(const std::string& parent_id) const {
  return lifted_call<std::vector<records::CoreItem>>([&](CoreCallStatus* status) {
    // The receiver's clone first, then the arguments in order.
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_children(self, call::lower_text(parent_id), status);
  });
}

Result<std::optional<records::CoreItem>> SyncCore::root_item() const {
  return lifted_call<std::optional<records::CoreItem>>(
      [this](CoreCallStatus* status) { return kestrove_ffi_fn_method_synccore_root_item(clone_handle(), status); });
}

Result<void> SyncCore::cancel_op(const std::string& op_id) const {
  return void_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(op_id);
    return kestrove_ffi_fn_method_synccore_cancel_op(self, a0, status);
  });
}

Result<bool> SyncCore::cancel_open_delete(const std::string& id) const {
  return bool_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_cancel_open_delete(self, a0, status);
  });
}

Result<std::string> SyncCore::content_hash_of_file(const std::string& content_path) const {
  return text_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(content_path);
    return kestrove_ffi_fn_method_synccore_content_hash_of_file(self, a0, status);
  });
}

Result<std::uint64_t> SyncCore::copy_op_content(const std::string& op_id, const std::string& dest_path) const {
  return plain_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(op_id);
    const auto a1 = call::lower_text(dest_path);
    return kestrove_ffi_fn_method_synccore_copy_op_content(self, a0, a1, status);
  });
}

Result<std::string> SyncCore::create_file(const std::string& parent_id, const std::string& name, const std::string& content_path) const {
  return text_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(parent_id);
    const auto a1 = call::lower_text(name);
    const auto a2 = call::lower_text(content_path);
    return kestrove_ffi_fn_method_synccore_create_file(self, a0, a1, a2, status);
  });
}

Result<records::CoreCreated> SyncCore::create_file_item(const std::string& parent_id, const std::string& name, const std::string& content_path, bool dedupe) const {
  return lifted_call<records::CoreCreated>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(parent_id);
    const auto a1 = call::lower_text(name);
    const auto a2 = call::lower_text(content_path);
    const auto a3 = static_cast<std::int8_t>(dedupe ? 1 : 0);
    return kestrove_ffi_fn_method_synccore_create_file_item(self, a0, a1, a2, a3, status);
  });
}

Result<std::string> SyncCore::create_folder(const std::string& parent_id, const std::string& name) const {
  return text_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(parent_id);
    const auto a1 = call::lower_text(name);
    return kestrove_ffi_fn_method_synccore_create_folder(self, a0, a1, status);
  });
}

Result<records::CoreCreated> SyncCore::create_folder_item(const std::string& parent_id, const std::string& name) const {
  return lifted_call<records::CoreCreated>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(parent_id);
    const auto a1 = call::lower_text(name);
    return kestrove_ffi_fn_method_synccore_create_folder_item(self, a0, a1, status);
  });
}

Result<std::string> SyncCore::current_anchor() const {
  return text_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_current_anchor(self, status);
  });
}

Result<std::string> SyncCore::delete_item(const std::string& id, std::uint64_t base_version) const {
  return text_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    const auto a1 = base_version;
    return kestrove_ffi_fn_method_synccore_delete(self, a0, a1, status);
  });
}

Result<std::vector<std::string>> SyncCore::delete_tree(const std::string& id, std::uint64_t base_version) const {
  return lifted_call<std::vector<std::string>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    const auto a1 = base_version;
    return kestrove_ffi_fn_method_synccore_delete_tree(self, a0, a1, status);
  });
}

Result<bool> SyncCore::deleted_loose(const std::string& id) const {
  return bool_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_deleted_loose(self, a0, status);
  });
}

Result<std::optional<std::string>> SyncCore::display_parent(const std::string& id) const {
  return lifted_call<std::optional<std::string>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_display_parent(self, a0, status);
  });
}

Result<records::Policy> SyncCore::effective_policy(const std::string& id) const {
  return lifted_call<records::Policy>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_effective_policy(self, a0, status);
  });
}

Result<records::CoreChangeBatch> SyncCore::enumerate_changes(const std::string& since_anchor, std::uint32_t limit) const {
  return lifted_call<records::CoreChangeBatch>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(since_anchor);
    const auto a1 = limit;
    return kestrove_ffi_fn_method_synccore_enumerate_changes(self, a0, a1, status);
  });
}

Result<bool> SyncCore::evictable(const std::string& id) const {
  return bool_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_evictable(self, a0, status);
  });
}

Result<bool> SyncCore::folder_owned(const std::string& folder_id) const {
  return bool_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_folder_owned(self, a0, status);
  });
}

Result<bool> SyncCore::folder_read_only(const std::string& folder_id) const {
  return bool_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_folder_read_only(self, a0, status);
  });
}

Result<bool> SyncCore::folder_released(const std::string& folder_id) const {
  return bool_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_folder_released(self, a0, status);
  });
}

Result<records::CoreFolderStatus> SyncCore::folder_status(const std::string& folder_id) const {
  return lifted_call<records::CoreFolderStatus>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_folder_status(self, a0, status);
  });
}

Result<bool> SyncCore::folder_unlisted(const std::string& folder_id) const {
  return bool_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_folder_unlisted(self, a0, status);
  });
}

Result<std::optional<records::CoreItem>> SyncCore::item(const std::string& id) const {
  return lifted_call<std::optional<records::CoreItem>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_item(self, a0, status);
  });
}

Result<std::optional<records::CoreItem>> SyncCore::item_by_op(const std::string& op_id) const {
  return lifted_call<std::optional<records::CoreItem>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(op_id);
    return kestrove_ffi_fn_method_synccore_item_by_op(self, a0, status);
  });
}

Result<records::CoreItemState> SyncCore::item_state(const std::string& id) const {
  return lifted_call<records::CoreItemState>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_item_state(self, a0, status);
  });
}

Result<void> SyncCore::mark_materialized(const std::string& id, bool present) const {
  return void_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    const auto a1 = static_cast<std::int8_t>(present ? 1 : 0);
    return kestrove_ffi_fn_method_synccore_mark_materialized(self, a0, a1, status);
  });
}

Result<std::string> SyncCore::modify_file(const std::string& id, std::uint64_t base_version, const std::string& content_path) const {
  return text_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    const auto a1 = base_version;
    const auto a2 = call::lower_text(content_path);
    return kestrove_ffi_fn_method_synccore_modify_file(self, a0, a1, a2, status);
  });
}

Result<records::CoreCreated> SyncCore::modify_file_item(const std::string& id, std::uint64_t base_version, const std::string& content_path) const {
  return lifted_call<records::CoreCreated>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    const auto a1 = base_version;
    const auto a2 = call::lower_text(content_path);
    return kestrove_ffi_fn_method_synccore_modify_file_item(self, a0, a1, a2, status);
  });
}

Result<std::optional<std::string>> SyncCore::mount_point(const std::string& folder_id) const {
  return lifted_call<std::optional<std::string>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_mount_point(self, a0, status);
  });
}

Result<std::optional<std::string>> SyncCore::moved_to(const std::string& id) const {
  return lifted_call<std::optional<std::string>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_moved_to(self, a0, status);
  });
}

Result<std::vector<records::CorePendingOp>> SyncCore::pending_ops(const std::optional<std::string>& folder_id) const {
  return lifted_call<std::vector<records::CorePendingOp>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower(folder_id);
    return kestrove_ffi_fn_method_synccore_pending_ops(self, a0, status);
  });
}

Result<void> SyncCore::release_unit(const std::string& folder_id) const {
  return void_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_release_unit(self, a0, status);
  });
}

Result<std::string> SyncCore::rename(const std::string& id, std::uint64_t base_version, const std::optional<std::string>& new_parent_id, const std::optional<std::string>& new_name) const {
  return text_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    const auto a1 = base_version;
    const auto a2 = call::lower(new_parent_id);
    const auto a3 = call::lower(new_name);
    return kestrove_ffi_fn_method_synccore_rename(self, a0, a1, a2, a3, status);
  });
}

Result<std::string> SyncCore::restore(const std::string& id) const {
  return text_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_restore(self, a0, status);
  });
}

Result<std::uint32_t> SyncCore::restore_tree(const std::vector<std::string>& ids) const {
  return plain_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower(ids);
    return kestrove_ffi_fn_method_synccore_restore_tree(self, a0, status);
  });
}

Result<bool> SyncCore::scan_completed(std::uint64_t stamp) const {
  return bool_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = stamp;
    return kestrove_ffi_fn_method_synccore_scan_completed(self, a0, status);
  });
}

Result<records::CoreScanFlag> SyncCore::scan_may_touch_copies() const {
  return lifted_call<records::CoreScanFlag>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_scan_may_touch_copies(self, status);
  });
}

Result<void> SyncCore::set_policy(const std::string& id, const std::optional<records::Policy>& policy) const {
  return void_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    const auto a1 = call::lower(policy);
    return kestrove_ffi_fn_method_synccore_set_policy(self, a0, a1, status);
  });
}

Result<std::optional<records::CoreSplitState>> SyncCore::split_state(const std::string& unit_id) const {
  return lifted_call<std::optional<records::CoreSplitState>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(unit_id);
    return kestrove_ffi_fn_method_synccore_split_state(self, a0, status);
  });
}

Result<std::optional<std::string>> SyncCore::split_unit_of(const std::string& item_id) const {
  return lifted_call<std::optional<std::string>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(item_id);
    return kestrove_ffi_fn_method_synccore_split_unit_of(self, a0, status);
  });
}

Result<std::vector<records::CoreItem>> SyncCore::trash(const std::string& folder_id) const {
  return lifted_call<std::vector<records::CoreItem>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_trash(self, a0, status);
  });
}

Result<std::vector<records::CoreItem>> SyncCore::trash_all() const {
  return lifted_call<std::vector<records::CoreItem>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_trash_all(self, status);
  });
}

Result<std::optional<std::uint64_t>> SyncCore::trash_removal(const std::string& id) const {
  return lifted_call<std::optional<std::uint64_t>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_trash_removal(self, a0, status);
  });
}

Result<bool> SyncCore::unit_in_tree(const std::string& folder_id) const {
  return bool_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_unit_in_tree(self, a0, status);
  });
}

Result<std::vector<std::string>> SyncCore::units_stalling_scan() const {
  return lifted_call<std::vector<std::string>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_units_stalling_scan(self, status);
  });
}

Result<void> SyncCore::unrelease_unit(const std::string& folder_id) const {
  return void_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_unrelease_unit(self, a0, status);
  });
}

Result<std::uint64_t> SyncCore::unsent_count() const {
  return plain_call([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_unsent_count(self, status);
  });
}

Result<records::CoreProgress> SyncCore::upload_progress(const std::string& op_id) const {
  return lifted_call<records::CoreProgress>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(op_id);
    return kestrove_ffi_fn_method_synccore_upload_progress(self, a0, status);
  });
}

Result<std::vector<records::CoreVersion>> SyncCore::versions(const std::string& id) const {
  return lifted_call<std::vector<records::CoreVersion>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_versions(self, a0, status);
  });
}

// The sync calls, splits and moves, the mount retry and the key decisions: waiting calls on the core's futures.
namespace {

template <class T>
auto lift_buffer_as() {
  return [](CoreBuffer raw) -> Result<T> {
    auto lifted = call::lift<T>(raw);
    if (!lifted) return std::unexpected(Error(lifted.error()));
    return std::move(*lifted);
  };
}

auto lift_text_result = [](CoreBuffer raw) -> Result<std::string> { return call::lift_text(raw); };
auto lift_byte = [](std::int8_t raw) -> bool { return raw != 0; };

}  // namespace

Result<std::optional<records::CoreChangedKey>> SyncCore::changed_key(const std::string& folder_id) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_changed_key(self, call::lower_text(folder_id));
  };
  return async::call_family<std::optional<records::CoreChangedKey>, async::BufferFamily>(
      start, lift_buffer_as<std::optional<records::CoreChangedKey>>());
}

Result<void> SyncCore::confirm_owner(const std::string& folder_id, const std::string& fingerprint) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    const auto a1 = call::lower_text(fingerprint);
    return kestrove_ffi_fn_method_synccore_confirm_owner(self, a0, a1);
  };
  return async::call_family<void, async::VoidFamily>(start, [] {});
}

Result<std::vector<records::CoreFolder>> SyncCore::folders() const {
  auto start = [&] { return kestrove_ffi_fn_method_synccore_folders(clone_handle()); };
  return async::call_family<std::vector<records::CoreFolder>, async::BufferFamily>(
      start, lift_buffer_as<std::vector<records::CoreFolder>>());
}

Result<std::string> SyncCore::make_shareable(const std::string& id) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_make_shareable(self, call::lower_text(id));
  };
  return async::call_family<std::string, async::BufferFamily>(start, lift_text_result);
}

Result<std::string> SyncCore::move_across(const std::string& id, const std::string& new_parent_id,
                                          const std::optional<std::string>& new_name,
                                          const cancel::CancelToken& cancel) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    const auto a1 = call::lower_text(new_parent_id);
    const auto a2 = call::lower(new_name);
    const std::uint64_t a3 = cancel.clone_handle();
    return kestrove_ffi_fn_method_synccore_move_across(self, a0, a1, a2, a3);
  };
  return async::call_family<std::string, async::BufferFamily>(start, lift_text_result);
}

Result<records::CorePullReport> SyncCore::pull_now(const std::string& folder_id) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_pull_now(self, call::lower_text(folder_id));
  };
  return async::call_family<records::CorePullReport, async::BufferFamily>(start,
                                                                          lift_buffer_as<records::CorePullReport>());
}

Result<records::CorePushReport> SyncCore::push_now(const std::string& folder_id) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_push_now(self, call::lower_text(folder_id));
  };
  return async::call_family<records::CorePushReport, async::BufferFamily>(start,
                                                                          lift_buffer_as<records::CorePushReport>());
}

Result<bool> SyncCore::retry_mount(const std::string& folder_id) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_retry_mount(self, call::lower_text(folder_id));
  };
  return async::call_family<bool, async::ByteFamily>(start, lift_byte);
}

Result<bool> SyncCore::sharer_owns_unit(const std::string& folder_id) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_sharer_owns_unit(self, call::lower_text(folder_id));
  };
  return async::call_family<bool, async::ByteFamily>(start, lift_byte);
}

Result<records::CoreSyncReport> SyncCore::sync_all() const {
  auto start = [&] { return kestrove_ffi_fn_method_synccore_sync_all(clone_handle()); };
  return async::call_family<records::CoreSyncReport, async::BufferFamily>(start,
                                                                          lift_buffer_as<records::CoreSyncReport>());
}

Result<void> SyncCore::trust_changed_key(const std::string& folder_id, const std::string& fingerprint) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    const auto a1 = call::lower_text(fingerprint);
    return kestrove_ffi_fn_method_synccore_trust_changed_key(self, a0, a1);
  };
  return async::call_family<void, async::VoidFamily>(start, [] {});
}

Result<void> SyncCore::unblock(const std::string& folder_id, bool trust_new_key) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_unblock(self, call::lower_text(folder_id), trust_new_key ? 1 : 0);
  };
  return async::call_family<void, async::VoidFamily>(start, [] {});
}

// The sharing actions: waiting calls too.
Result<void> SyncCore::confirm_contact(const std::string& email, const std::string& confirmed_fingerprint) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(email);
    const auto a1 = call::lower_text(confirmed_fingerprint);
    return kestrove_ffi_fn_method_synccore_confirm_contact(self, a0, a1);
  };
  return async::call_family<void, async::VoidFamily>(start, [] {});
}

Result<records::CoreContactKey> SyncCore::contact_fingerprint(const std::string& email) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_contact_fingerprint(self, call::lower_text(email));
  };
  return async::call_family<records::CoreContactKey, async::BufferFamily>(start,
                                                                          lift_buffer_as<records::CoreContactKey>());
}

Result<std::vector<records::CoreMember>> SyncCore::members(const std::string& folder_id) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_members(self, call::lower_text(folder_id));
  };
  return async::call_family<std::vector<records::CoreMember>, async::BufferFamily>(
      start, lift_buffer_as<std::vector<records::CoreMember>>());
}

Result<std::string> SyncCore::own_fingerprint() const {
  auto start = [&] { return kestrove_ffi_fn_method_synccore_own_fingerprint(clone_handle()); };
  return async::call_family<std::string, async::BufferFamily>(start, lift_text_result);
}

Result<void> SyncCore::rotate(const std::string& folder_id) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_rotate(self, call::lower_text(folder_id));
  };
  return async::call_family<void, async::VoidFamily>(start, [] {});
}

Result<void> SyncCore::share(const std::string& folder_id, const std::string& email, records::Role role,
                             const std::string& confirmed_fingerprint) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    const auto a1 = call::lower_text(email);
    const auto a2 = call::lower(role);
    const auto a3 = call::lower_text(confirmed_fingerprint);
    return kestrove_ffi_fn_method_synccore_share(self, a0, a1, a2, a3);
  };
  return async::call_family<void, async::VoidFamily>(start, [] {});
}

Result<void> SyncCore::unshare(const std::string& folder_id, const std::string& user_id) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    const auto a1 = call::lower_text(user_id);
    return kestrove_ffi_fn_method_synccore_unshare(self, a0, a1);
  };
  return async::call_family<void, async::VoidFamily>(start, [] {});
}

// The content fetch: a waiting call; the progress object, when given, hears each piece from a core thread.
Result<records::CoreItem> SyncCore::fetch_content(const std::string& id, std::optional<std::uint64_t> version,
                                                  const std::string& dest_path, const cancel::CancelToken& cancel,
                                                  const std::shared_ptr<callback::FetchProgress>& progress) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    const auto a1 = call::lower(version);
    const auto a2 = call::lower_text(dest_path);
    const std::uint64_t a3 = cancel.clone_handle();
    buffer::Writer writer;
    callback::write_optional_fetch_progress(writer, progress);
    const auto a4 = call::buffer_from_bytes(writer.bytes());
    return kestrove_ffi_fn_method_synccore_fetch_content(self, a0, a1, a2, a3, a4);
  };
  return async::call_family<records::CoreItem, async::BufferFamily>(start, lift_buffer_as<records::CoreItem>());
}

// The unit repair, the account's devices, re-authentication and push registration: waiting calls too.
Result<records::CoreRepairReport> SyncCore::repair_unit(const std::string& folder_id) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_repair_unit(self, call::lower_text(folder_id));
  };
  return async::call_family<records::CoreRepairReport, async::BufferFamily>(
      start, lift_buffer_as<records::CoreRepairReport>());
}

Result<std::vector<records::CoreDevice>> SyncCore::devices() const {
  auto start = [&] { return kestrove_ffi_fn_method_synccore_devices(clone_handle()); };
  return async::call_family<std::vector<records::CoreDevice>, async::BufferFamily>(
      start, lift_buffer_as<std::vector<records::CoreDevice>>());
}

Result<records::CoreRevokeReport> SyncCore::revoke_device(const std::string& writer_id) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_revoke_device(self, call::lower_text(writer_id));
  };
  return async::call_family<records::CoreRevokeReport, async::BufferFamily>(
      start, lift_buffer_as<records::CoreRevokeReport>());
}

Result<records::ReauthChallenge> SyncCore::reauth_start() const {
  auto start = [&] { return kestrove_ffi_fn_method_synccore_reauth_start(clone_handle()); };
  return async::call_family<records::ReauthChallenge, async::BufferFamily>(
      start, lift_buffer_as<records::ReauthChallenge>());
}

Result<void> SyncCore::reauth_finish_totp(const records::SecretText& code) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_reauth_finish_totp(self, call::lower_secret_text(code));
  };
  return async::call_family<void, async::VoidFamily>(start, [] {});
}

Result<void> SyncCore::reauth_finish_webauthn(const records::SecretText& assertion_json) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_reauth_finish_webauthn(self, call::lower_secret_text(assertion_json));
  };
  return async::call_family<void, async::VoidFamily>(start, [] {});
}

Result<void> SyncCore::register_push(const std::string& token_hex, const std::string& environment,
                                     const std::string& kind, const std::string& app) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(token_hex);
    const auto a1 = call::lower_text(environment);
    const auto a2 = call::lower_text(kind);
    const auto a3 = call::lower_text(app);
    return kestrove_ffi_fn_method_synccore_register_push(self, a0, a1, a2, a3);
  };
  return async::call_family<void, async::VoidFamily>(start, [] {});
}

Result<void> SyncCore::unregister_push() const {
  auto start = [&] { return kestrove_ffi_fn_method_synccore_unregister_push(clone_handle()); };
  return async::call_family<void, async::VoidFamily>(start, [] {});
}

// Share links, ownership transfer and stopping sharing: waiting calls.
Result<records::CoreLink> SyncCore::link_create(const std::string& folder_id, const std::optional<std::string>& node_id,
                                                const std::optional<records::SecretText>& password,
                                                std::optional<std::int64_t> expires_at_ms) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    const auto a1 = call::lower(node_id);
    const auto a2 = call::lower(password);
    const auto a3 = call::lower(expires_at_ms);
    return kestrove_ffi_fn_method_synccore_link_create(self, a0, a1, a2, a3);
  };
  return async::call_family<records::CoreLink, async::BufferFamily>(start, lift_buffer_as<records::CoreLink>());
}

Result<std::vector<records::CoreLinkInfo>> SyncCore::link_list(const std::string& folder_id) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_link_list(self, call::lower_text(folder_id));
  };
  return async::call_family<std::vector<records::CoreLinkInfo>, async::BufferFamily>(
      start, lift_buffer_as<std::vector<records::CoreLinkInfo>>());
}

Result<void> SyncCore::link_revoke(const std::string& link_id) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_link_revoke(self, call::lower_text(link_id));
  };
  return async::call_family<void, async::VoidFamily>(start, [] {});
}

Result<void> SyncCore::transfer(const std::string& folder_id, const std::string& user_id) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    const auto a1 = call::lower_text(user_id);
    return kestrove_ffi_fn_method_synccore_transfer(self, a0, a1);
  };
  return async::call_family<void, async::VoidFamily>(start, [] {});
}

Result<void> SyncCore::stop_sharing(const std::string& folder_id) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_stop_sharing(self, call::lower_text(folder_id));
  };
  return async::call_family<void, async::VoidFamily>(start, [] {});
}

std::shared_ptr<WatchHandleProtocol> SyncCore::watch(const std::shared_ptr<callback::ChangeListener>& listener) const {
  const std::uint64_t handle = call::or_die(call::make_core_call([&](CoreCallStatus* status) {
                                              const std::uint64_t self = clone_handle();
                                              const std::uint64_t lowered = callback::lower_change_listener(listener);
                                              return kestrove_ffi_fn_method_synccore_watch(self, lowered, status);
                                            }),
                                            "SyncCore.watch");
  return std::make_shared<WatchHandle>(WatchHandle::UnsafeFromHandle{}, handle);
}

}  // namespace kestrove::kern::synccore
