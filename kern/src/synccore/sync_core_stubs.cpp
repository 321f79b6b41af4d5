// Generated from the declaration table (ffi/src/table/operations.h) by ffi/src/table/render_kern.cpp: do not
// edit. Change the table and run build/ffi/kestrove_ffi_render; the ffi test Table.KernFilesAreRendered keeps
// this file equal to the table.
//
// Each method clones the receiver's handle (the core consumes one reference per call), lowers its arguments
// in order and calls the export; synccore/calls.h lifts the result or the refusal.
#include "kestrove/kern/synccore/sync_core.h"

#include <cstdint>

#include "callback/tables.h"
#include "call/core_buffer.h"
#include "synccore/calls.h"

namespace kestrove::kern::synccore {

// The method is const because the wrapper's own handle stays as it is; that says nothing about
// what the call changes inside the core. Capturing by reference works because the lambda runs
// before sync_void returns, while op_id is still alive.
Result<void> SyncCore::cancel_op(const std::string& op_id) const {
  return calls::sync_void([&](CoreCallStatus* status) {
    // Runs before any lowering, so a wrapper with handle 0 stops the process here instead of
    // reaching the export. Passing handle_ itself would let the core consume the reference that
    // the destructor still has to free.
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(op_id);
    return kestrove_ffi_fn_method_synccore_cancel_op(self, a0, status);
  });
}

// The answer is the value inside the Result, not the Result's own truth. A raw byte of 0 gives a
// successful Result holding false, which still tests true in an if; callers must check for an
// error first and then dereference.
Result<bool> SyncCore::cancel_open_delete(const std::string& id) const {
  return calls::sync_bool([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_cancel_open_delete(self, a0, status);
  });
}

// Three outcomes must be told apart: an Error, a success with an empty optional, and a success
// with a CoreChangedKey. Testing the Result alone separates just the first from the other two.
Result<std::optional<records::CoreChangedKey>> SyncCore::changed_key(const std::string& folder_id) const {
  // The start lambda takes no status pointer, unlike the sync ones: the export hands back a
  // future, and a refusal shows up when call_family completes it. The calling thread waits here
  // until then.
  return calls::async_lifted<std::optional<records::CoreChangedKey>>([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_changed_key(self, a0);
  });
}

// An Error can come from two places: the core's refusal read from the status, or a returned buffer
// that does not decode as a vector of CoreItem. An empty vector is an ordinary success.
Result<std::vector<records::CoreItem>> SyncCore::children(const std::string& parent_id) const {
  return calls::sync_lifted<std::vector<records::CoreItem>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(parent_id);
    return kestrove_ffi_fn_method_synccore_children(self, a0, status);
  });
}

// Both arguments are strings, so the compiler accepts them in either order. The export takes the
// email first and the fingerprint second, and a swapped pair would travel unnoticed.
Result<void> SyncCore::confirm_contact(const std::string& email, const std::string& confirmed_fingerprint) const {
  return calls::async_void([&] {
    const std::uint64_t self = clone_handle();
    // Lowering into named locals fixes the order: C++ leaves the evaluation order of function
    // arguments unspecified, so lowering inside the export's argument list could run in a
    // different order from one compiler to another.
    const auto a0 = call::lower_text(email);
    const auto a1 = call::lower_text(confirmed_fingerprint);
    return kestrove_ffi_fn_method_synccore_confirm_contact(self, a0, a1);
  });
}

// Takes the same path as confirm_contact, but the first text is a folder id where that method
// takes an email. As both are plain strings, nothing but the caller keeps the two kinds apart.
Result<void> SyncCore::confirm_owner(const std::string& folder_id, const std::string& fingerprint) const {
  return calls::async_void([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    const auto a1 = call::lower_text(fingerprint);
    return kestrove_ffi_fn_method_synccore_confirm_owner(self, a0, a1);
  });
}

// The record is not optional, unlike that of changed_key, so a success holds a CoreContactKey and
// the caller has no empty case to handle.
Result<records::CoreContactKey> SyncCore::contact_fingerprint(const std::string& email) const {
  return calls::async_lifted<records::CoreContactKey>([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(email);
    return kestrove_ffi_fn_method_synccore_contact_fingerprint(self, a0);
  });
}

// The result comes straight from the export on the calling thread, with no future in between, so
// the caller is held for as long as the core needs to produce the text.
Result<std::string> SyncCore::content_hash_of_file(const std::string& content_path) const {
  return calls::sync_text([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(content_path);
    return kestrove_ffi_fn_method_synccore_content_hash_of_file(self, a0, status);
  });
}

// The count needs no buffer and no decoding, so sync_plain passes the 64-bit number through. A
// result of 0 is a success with the value 0; failure is told by the Result, not by a special
// number.
Result<std::uint64_t> SyncCore::copy_op_content(const std::string& op_id, const std::string& dest_path) const {
  return calls::sync_plain([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(op_id);
    const auto a1 = call::lower_text(dest_path);
    return kestrove_ffi_fn_method_synccore_copy_op_content(self, a0, a1, status);
  });
}

// Returns the core's text directly. create_file_item passes the same three leading arguments but
// gets a CoreCreated record back, so the two need different lifting and are not interchangeable
// for callers.
Result<std::string> SyncCore::create_file(const std::string& parent_id, const std::string& name, const std::string& content_path) const {
  return calls::sync_text([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(parent_id);
    const auto a1 = call::lower_text(name);
    const auto a2 = call::lower_text(content_path);
    return kestrove_ffi_fn_method_synccore_create_file(self, a0, a1, a2, status);
  });
}

// The answer is decoded from a buffer, so this can also fail with a decoding error, which
// create_file, lifting bare text, does not report.
Result<records::CoreCreated> SyncCore::create_file_item(const std::string& parent_id, const std::string& name, const std::string& content_path, bool dedupe) const {
  return calls::sync_lifted<records::CoreCreated>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(parent_id);
    const auto a1 = call::lower_text(name);
    const auto a2 = call::lower_text(content_path);
    // The export takes a flag as one signed byte: dedupe true goes as 1, false as 0. Spelling out
    // both values keeps the argument in the same form that the bool results use on the way back.
    const auto a3 = static_cast<std::int8_t>(dedupe ? 1 : 0);
    return kestrove_ffi_fn_method_synccore_create_file_item(self, a0, a1, a2, a3, status);
  });
}

// The two lists are lowered separately and their lengths are not compared here: three names and
// two paths would reach the core as exactly that. Keep them the same length and in matching order
// if entries are meant to pair up.
Result<std::vector<records::CoreCreated>> SyncCore::create_file_items(const std::string& parent_id, const std::vector<std::string>& names, const std::vector<std::string>& content_paths, bool given) const {
  return calls::sync_lifted<std::vector<records::CoreCreated>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(parent_id);
    // A list goes through lower, which encodes the whole vector into one argument, whereas a
    // single string goes through lower_text. The two helpers are not interchangeable: the export
    // expects the form belonging to its parameter type.
    const auto a1 = call::lower(names);
    const auto a2 = call::lower(content_paths);
    const auto a3 = static_cast<std::int8_t>(given ? 1 : 0);
    return kestrove_ffi_fn_method_synccore_create_file_items(self, a0, a1, a2, a3, status);
  });
}

// The text-returning form of folder creation; create_folder_item sends the same two arguments and
// lifts a record instead. A change to the arguments of one usually has to be weighed for the
// other.
Result<std::string> SyncCore::create_folder(const std::string& parent_id, const std::string& name) const {
  return calls::sync_text([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(parent_id);
    const auto a1 = call::lower_text(name);
    return kestrove_ffi_fn_method_synccore_create_folder(self, a0, a1, status);
  });
}

Result<records::CoreCreated> SyncCore::create_folder_item(const std::string& parent_id, const std::string& name) const {
  return calls::sync_lifted<records::CoreCreated>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(parent_id);
    const auto a1 = call::lower_text(name);
    return kestrove_ffi_fn_method_synccore_create_folder_item(self, a0, a1, status);
  });
}

// With no arguments to lower, the receiver's clone is the one thing passed besides the status, and
// it is still needed because the core consumes a reference here too.
Result<std::string> SyncCore::current_anchor() const {
  return calls::sync_text([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_current_anchor(self, status);
  });
}

// The C++ name differs from the export's because delete is a keyword and cannot name a method.
// Searching for the export therefore needs the shorter name, synccore_delete.
Result<std::string> SyncCore::delete_item(const std::string& id, std::uint64_t base_version) const {
  return calls::sync_text([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    // A number crosses by value, so it needs no lowering and cannot fail to convert. The local
    // keeps it in its place in the argument order.
    const auto a1 = base_version;
    return kestrove_ffi_fn_method_synccore_delete(self, a0, a1, status);
  });
}

// Takes the same arguments as delete_item but returns a list of texts, so it is decoded from a
// buffer. An empty list is a success and must not be read as a refusal.
Result<std::vector<std::string>> SyncCore::delete_tree(const std::string& id, std::uint64_t base_version) const {
  return calls::sync_lifted<std::vector<std::string>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    const auto a1 = base_version;
    return kestrove_ffi_fn_method_synccore_delete_tree(self, a0, a1, status);
  });
}

Result<bool> SyncCore::deleted_loose(const std::string& id) const {
  return calls::sync_bool([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_deleted_loose(self, a0, status);
  });
}

// An empty optional means the core answered without a parent to give, which differs from a success
// holding an empty string. Callers should test the optional and not compare the text with an empty
// one.
Result<std::optional<std::string>> SyncCore::display_parent(const std::string& id) const {
  return calls::sync_lifted<std::optional<std::string>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_display_parent(self, a0, status);
  });
}

// Returns a plain Policy, while set_policy accepts an optional one. A success here therefore holds
// a policy, and the absence that set_policy can express does not come back through this method.
Result<records::Policy> SyncCore::effective_policy(const std::string& id) const {
  return calls::sync_lifted<records::Policy>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_effective_policy(self, a0, status);
  });
}

// The anchor travels as text and is not parsed or checked on this side. The limit is a 32-bit
// number passed unchanged, so 0 reaches the core as 0 and is not replaced by a default.
Result<records::CoreChangeBatch> SyncCore::enumerate_changes(const std::string& since_anchor, std::uint32_t limit) const {
  return calls::sync_lifted<records::CoreChangeBatch>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(since_anchor);
    const auto a1 = limit;
    return kestrove_ffi_fn_method_synccore_enumerate_changes(self, a0, a1, status);
  });
}

// A refusal is not the same as false: an error means the question was not answered, so a caller
// that treats the two alike loses the reason carried in the Error.
Result<bool> SyncCore::evictable(const std::string& id) const {
  return calls::sync_bool([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_evictable(self, a0, status);
  });
}

// Blocks the calling thread until the future completes, so cancelling has to come from code that
// runs meanwhile, such as another thread holding the same token. The references captured by the
// lambda stay valid for the whole wait.
Result<records::CoreItem> SyncCore::fetch_content(const std::string& id, std::optional<std::uint64_t> version, const std::string& dest_path, const cancel::CancelToken& cancel, const std::shared_ptr<callback::FetchProgress>& progress) const {
  return calls::async_lifted<records::CoreItem>([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    // The version stays optional across the boundary: an empty optional and a version of 0 are
    // different arguments, so neither may stand in for the other.
    const auto a1 = call::lower(version);
    const auto a2 = call::lower_text(dest_path);
    // The token is cloned for the same reason as the receiver: the call uses up the clone, and the
    // caller's token keeps its own reference and can be used after this returns.
    const auto a3 = cancel.clone_handle();
    // The progress pointer may be absent, so it is written as an optional in a buffer instead of
    // being passed as a bare handle. It is lowered last, matching its place in the export.
    const auto a4 = calls::lower_optional_fetch_progress(progress);
    return kestrove_ffi_fn_method_synccore_fetch_content(self, a0, a1, a2, a3, a4);
  });
}

Result<bool> SyncCore::folder_owned(const std::string& folder_id) const {
  return calls::sync_bool([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_folder_owned(self, a0, status);
  });
}

Result<bool> SyncCore::folder_read_only(const std::string& folder_id) const {
  return calls::sync_bool([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_folder_read_only(self, a0, status);
  });
}

Result<bool> SyncCore::folder_released(const std::string& folder_id) const {
  return calls::sync_bool([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_folder_released(self, a0, status);
  });
}

// Lifts one record holding the folder's status in a single call. Asking folder_owned,
// folder_read_only and folder_released separately makes three calls, between which the core's
// state is not held still by anything here.
Result<records::CoreFolderStatus> SyncCore::folder_status(const std::string& folder_id) const {
  return calls::sync_lifted<records::CoreFolderStatus>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_folder_status(self, a0, status);
  });
}

Result<bool> SyncCore::folder_unlisted(const std::string& folder_id) const {
  return calls::sync_bool([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_folder_unlisted(self, a0, status);
  });
}

// Unlike children or trash, which return lists on the calling thread directly, this one waits on a
// future before decoding its list, so it can hold the caller for longer.
Result<std::vector<records::CoreFolder>> SyncCore::folders() const {
  return calls::async_lifted<std::vector<records::CoreFolder>>([&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_folders(self);
  });
}

// Not finding an item can be reported as an empty optional inside a success, so callers need to
// check the Result first and the optional second before touching the CoreItem.
Result<std::optional<records::CoreItem>> SyncCore::item(const std::string& id) const {
  return calls::sync_lifted<std::optional<records::CoreItem>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_item(self, a0, status);
  });
}

// Has the same result shape as item, but the text is an operation id. Both kinds of id are plain
// strings, so passing an item id here compiles and is looked up as an operation.
Result<std::optional<records::CoreItem>> SyncCore::item_by_op(const std::string& op_id) const {
  return calls::sync_lifted<std::optional<records::CoreItem>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(op_id);
    return kestrove_ffi_fn_method_synccore_item_by_op(self, a0, status);
  });
}

Result<records::CoreItemState> SyncCore::item_state(const std::string& id) const {
  return calls::sync_lifted<records::CoreItemState>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_item_state(self, a0, status);
  });
}

// The text is lifted after the future completes, inside call_family, so a refusal and a finished
// text arrive through the same Result and the caller needs no separate wait.
Result<std::string> SyncCore::make_shareable(const std::string& id) const {
  return calls::async_text([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_make_shareable(self, a0);
  });
}

// Reports a fact from the caller to the core: present is sent as 1 or 0, and nothing but success
// or a refusal comes back.
Result<void> SyncCore::mark_materialized(const std::string& id, bool present) const {
  return calls::sync_void([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    const auto a1 = static_cast<std::int8_t>(present ? 1 : 0);
    return kestrove_ffi_fn_method_synccore_mark_materialized(self, a0, a1, status);
  });
}

Result<std::vector<records::CoreMember>> SyncCore::members(const std::string& folder_id) const {
  return calls::async_lifted<std::vector<records::CoreMember>>([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_members(self, a0);
  });
}

// The base version sits between two texts in both the signature and the export. It is passed as
// given, with no comparison here against the item's current version; any such check is the core's.
Result<std::string> SyncCore::modify_file(const std::string& id, std::uint64_t base_version, const std::string& content_path) const {
  return calls::sync_text([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    const auto a1 = base_version;
    const auto a2 = call::lower_text(content_path);
    return kestrove_ffi_fn_method_synccore_modify_file(self, a0, a1, a2, status);
  });
}

// Sends exactly what modify_file sends and differs in the answer, a CoreCreated record decoded
// from a buffer in place of bare text.
Result<records::CoreCreated> SyncCore::modify_file_item(const std::string& id, std::uint64_t base_version, const std::string& content_path) const {
  return calls::sync_lifted<records::CoreCreated>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    const auto a1 = base_version;
    const auto a2 = call::lower_text(content_path);
    return kestrove_ffi_fn_method_synccore_modify_file_item(self, a0, a1, a2, status);
  });
}

Result<std::optional<std::string>> SyncCore::mount_point(const std::string& folder_id) const {
  return calls::sync_lifted<std::optional<std::string>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_mount_point(self, a0, status);
  });
}

// Runs as a waiting call with a cancel token, whereas rename completes on the calling thread and
// takes none. The result is text in both cases.
Result<std::string> SyncCore::move_across(const std::string& id, const std::string& new_parent_id, const std::optional<std::string>& new_name, const cancel::CancelToken& cancel) const {
  return calls::async_text([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    const auto a1 = call::lower_text(new_parent_id);
    // Goes through lower because the name is optional. An absent name is passed as absent; putting
    // an empty string in its place would be a different request.
    const auto a2 = call::lower(new_name);
    const auto a3 = cancel.clone_handle();
    return kestrove_ffi_fn_method_synccore_move_across(self, a0, a1, a2, a3);
  });
}

Result<std::optional<std::string>> SyncCore::moved_to(const std::string& id) const {
  return calls::sync_lifted<std::optional<std::string>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_moved_to(self, a0, status);
  });
}

Result<std::string> SyncCore::own_fingerprint() const {
  return calls::async_text([&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_own_fingerprint(self);
  });
}

// An absent folder id is a valid argument and is encoded as such, which is why the parameter is
// optional and uses lower. The caller should not pass an empty string to mean no folder.
Result<std::vector<records::CorePendingOp>> SyncCore::pending_ops(const std::optional<std::string>& folder_id) const {
  return calls::sync_lifted<std::vector<records::CorePendingOp>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower(folder_id);
    return kestrove_ffi_fn_method_synccore_pending_ops(self, a0, status);
  });
}

// Waits for the future and then decodes a report. A success says that the call completed and its
// report decoded; what happened in the folder has to be read from the CorePullReport.
Result<records::CorePullReport> SyncCore::pull_now(const std::string& folder_id) const {
  return calls::async_lifted<records::CorePullReport>([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_pull_now(self, a0);
  });
}

// The counterpart of pull_now with its own report type. The two are separate calls with separate
// futures, so running one does not start or wait for the other here.
Result<records::CorePushReport> SyncCore::push_now(const std::string& folder_id) const {
  return calls::async_lifted<records::CorePushReport>([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_push_now(self, a0);
  });
}

Result<void> SyncCore::release_unit(const std::string& folder_id) const {
  return calls::sync_void([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_release_unit(self, a0, status);
  });
}

// The new parent and the new name are independent optionals, giving four combinations, such as a
// parent with no name. This method forwards each combination unchanged and does not reject the one
// where both are absent.
Result<std::string> SyncCore::rename(const std::string& id, std::uint64_t base_version, const std::optional<std::string>& new_parent_id, const std::optional<std::string>& new_name) const {
  return calls::sync_text([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    const auto a1 = base_version;
    const auto a2 = call::lower(new_parent_id);
    const auto a3 = call::lower(new_name);
    return kestrove_ffi_fn_method_synccore_rename(self, a0, a1, a2, a3, status);
  });
}

Result<std::string> SyncCore::restore(const std::string& id) const {
  return calls::sync_text([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_restore(self, a0, status);
  });
}

// Sends the whole list in one buffer, so ten ids cost one clone of the receiver and one call,
// where ten calls of restore would take ten of each. The 32-bit result is returned as the number
// it is, and 0 is a success.
Result<std::uint32_t> SyncCore::restore_tree(const std::vector<std::string>& ids) const {
  return calls::sync_plain([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower(ids);
    return kestrove_ffi_fn_method_synccore_restore_tree(self, a0, status);
  });
}

// The async form of a bool answer: the future yields a signed byte, and the test is against 0, so
// 1 and -1 both become true. An Error still has to be told apart from false.
Result<bool> SyncCore::retry_mount(const std::string& folder_id) const {
  return calls::async_bool([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_retry_mount(self, a0);
  });
}

// Takes no id, yet the result is optional: a success may hold no item, so dereferencing it without
// a test is wrong even for the root.
Result<std::optional<records::CoreItem>> SyncCore::root_item() const {
  return calls::sync_lifted<std::optional<records::CoreItem>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_root_item(self, status);
  });
}

Result<void> SyncCore::rotate(const std::string& folder_id) const {
  return calls::async_void([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_rotate(self, a0);
  });
}

// The stamp is forwarded as an opaque 64-bit number; nothing here orders it or compares it with an
// earlier one. The bool that returns is the core's answer and is separate from whether the call
// succeeded.
Result<bool> SyncCore::scan_completed(std::uint64_t stamp) const {
  return calls::sync_bool([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = stamp;
    return kestrove_ffi_fn_method_synccore_scan_completed(self, a0, status);
  });
}

Result<records::CoreScanFlag> SyncCore::scan_may_touch_copies() const {
  return calls::sync_lifted<records::CoreScanFlag>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_scan_may_touch_copies(self, status);
  });
}

// An empty optional is a real argument, distinct from a Policy with default values, so a caller
// must choose deliberately between the two.
Result<void> SyncCore::set_policy(const std::string& id, const std::optional<records::Policy>& policy) const {
  return calls::sync_void([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    const auto a1 = call::lower(policy);
    return kestrove_ffi_fn_method_synccore_set_policy(self, a0, a1, status);
  });
}

// Three of the four arguments are strings, so the types protect just the role's position. The
// order is folder, email, role, fingerprint, and it must match the export's a0 to a3.
Result<void> SyncCore::share(const std::string& folder_id, const std::string& email, records::Role role, const std::string& confirmed_fingerprint) const {
  return calls::async_void([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    const auto a1 = call::lower_text(email);
    // The role has its own type and is encoded by lower, not cast to a number here, so the mapping
    // between Role and its encoded form lives in one place.
    const auto a2 = call::lower(role);
    const auto a3 = call::lower_text(confirmed_fingerprint);
    return kestrove_ffi_fn_method_synccore_share(self, a0, a1, a2, a3);
  });
}

Result<bool> SyncCore::sharer_owns_unit(const std::string& folder_id) const {
  return calls::async_bool([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_sharer_owns_unit(self, a0);
  });
}

// The argument is a unit id, while split_unit_of takes an item id and may return an empty
// optional. A caller going from the second to this one has to handle that empty case in between.
Result<std::optional<records::CoreSplitState>> SyncCore::split_state(const std::string& unit_id) const {
  return calls::sync_lifted<std::optional<records::CoreSplitState>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(unit_id);
    return kestrove_ffi_fn_method_synccore_split_state(self, a0, status);
  });
}

Result<std::optional<std::string>> SyncCore::split_unit_of(const std::string& item_id) const {
  return calls::sync_lifted<std::optional<std::string>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(item_id);
    return kestrove_ffi_fn_method_synccore_split_unit_of(self, a0, status);
  });
}

// One future covers the whole call, so the caller waits until it completes and receives a single
// report; no partial result is handed out on the way.
Result<records::CoreSyncReport> SyncCore::sync_all() const {
  return calls::async_lifted<records::CoreSyncReport>([&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_sync_all(self);
  });
}

Result<std::vector<records::CoreItem>> SyncCore::trash(const std::string& folder_id) const {
  return calls::sync_lifted<std::vector<records::CoreItem>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_trash(self, a0, status);
  });
}

// Gives the same list type as trash but takes no folder id, so there is no text to lower and no
// need for a special id that would mean every folder.
Result<std::vector<records::CoreItem>> SyncCore::trash_all() const {
  return calls::sync_lifted<std::vector<records::CoreItem>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_trash_all(self, status);
  });
}

// The number is optional, so it travels in a buffer and is decoded, whereas unsent_count can use
// sync_plain. A success holding 0 and a success holding nothing are therefore distinct results.
Result<std::optional<std::uint64_t>> SyncCore::trash_removal(const std::string& id) const {
  return calls::sync_lifted<std::optional<std::uint64_t>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_trash_removal(self, a0, status);
  });
}

Result<void> SyncCore::trust_changed_key(const std::string& folder_id, const std::string& fingerprint) const {
  return calls::async_void([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    const auto a1 = call::lower_text(fingerprint);
    return kestrove_ffi_fn_method_synccore_trust_changed_key(self, a0, a1);
  });
}

// The flag is sent as 1 for true and 0 for false. It has no default here, so the caller states
// explicitly on each call whether the new key is to be trusted.
Result<void> SyncCore::unblock(const std::string& folder_id, bool trust_new_key) const {
  return calls::async_void([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    const auto a1 = static_cast<std::int8_t>(trust_new_key ? 1 : 0);
    return kestrove_ffi_fn_method_synccore_unblock(self, a0, a1);
  });
}

Result<bool> SyncCore::unit_in_tree(const std::string& folder_id) const {
  return calls::sync_bool([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_unit_in_tree(self, a0, status);
  });
}

Result<std::vector<std::string>> SyncCore::units_stalling_scan() const {
  return calls::sync_lifted<std::vector<std::string>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_units_stalling_scan(self, status);
  });
}

// Takes the same argument and the same synchronous path as release_unit, and likewise returns no
// value, so a caller who needs the resulting state has to ask for it with a separate call such as
// folder_released.
Result<void> SyncCore::unrelease_unit(const std::string& folder_id) const {
  return calls::sync_void([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_unrelease_unit(self, a0, status);
  });
}

// The number is a snapshot taken during the call. Nothing is locked after the return, so it may be
// out of date by the time the caller uses it.
Result<std::uint64_t> SyncCore::unsent_count() const {
  return calls::sync_plain([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_unsent_count(self, status);
  });
}

Result<void> SyncCore::unshare(const std::string& folder_id, const std::string& user_id) const {
  return calls::async_void([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    const auto a1 = call::lower_text(user_id);
    return kestrove_ffi_fn_method_synccore_unshare(self, a0, a1);
  });
}

// Each call reads the progress once and returns; there is no subscription behind it, so following
// an upload means calling again with the same operation id.
Result<records::CoreProgress> SyncCore::upload_progress(const std::string& op_id) const {
  return calls::sync_lifted<records::CoreProgress>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(op_id);
    return kestrove_ffi_fn_method_synccore_upload_progress(self, a0, status);
  });
}

Result<std::vector<records::CoreVersion>> SyncCore::versions(const std::string& id) const {
  return calls::sync_lifted<std::vector<records::CoreVersion>>([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(id);
    return kestrove_ffi_fn_method_synccore_versions(self, a0, status);
  });
}

// Waits on a future and decodes a CoreRepairReport. A refusal or an undecodable report gives an
// Error, and in the second case the core may already have done its work.
Result<records::CoreRepairReport> SyncCore::repair_unit(const std::string& folder_id) const {
  return calls::async_lifted<records::CoreRepairReport>([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_repair_unit(self, a0);
  });
}

Result<std::vector<records::CoreDevice>> SyncCore::devices() const {
  return calls::async_lifted<std::vector<records::CoreDevice>>([&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_devices(self);
  });
}

// Expects a writer id, passed as plain text with no check against the list that devices returns.
// The answer is a report and not a bare success, so the caller should read it.
Result<records::CoreRevokeReport> SyncCore::revoke_device(const std::string& writer_id) const {
  return calls::async_lifted<records::CoreRevokeReport>([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(writer_id);
    return kestrove_ffi_fn_method_synccore_revoke_device(self, a0);
  });
}

// Yields the challenge record; the answer goes back through one of the two finish methods. No
// challenge is kept in this wrapper, and neither finish method takes it as an argument.
Result<records::ReauthChallenge> SyncCore::reauth_start() const {
  return calls::async_lifted<records::ReauthChallenge>([&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_reauth_start(self);
  });
}

Result<void> SyncCore::reauth_finish_totp(const records::SecretText& code) const {
  return calls::async_void([&] {
    const std::uint64_t self = clone_handle();
    // SecretText has its own lowering, so the code is not first turned into an ordinary
    // std::string. Keep secret arguments on this path and do not switch them to lower_text.
    const auto a0 = call::lower_secret_text(code);
    return kestrove_ffi_fn_method_synccore_reauth_finish_totp(self, a0);
  });
}

// Finishes with an assertion in JSON, which is forwarded whole and not parsed here. Malformed JSON
// is therefore not noticed before the core call.
Result<void> SyncCore::reauth_finish_webauthn(const records::SecretText& assertion_json) const {
  return calls::async_void([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_secret_text(assertion_json);
    return kestrove_ffi_fn_method_synccore_reauth_finish_webauthn(self, a0);
  });
}

// Four strings in a row give the compiler no means of catching a swap. The order is token,
// environment, kind, app, and the values are forwarded without checking the token's hex form or
// the other texts.
Result<void> SyncCore::register_push(const std::string& token_hex, const std::string& environment, const std::string& kind, const std::string& app) const {
  return calls::async_void([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(token_hex);
    const auto a1 = call::lower_text(environment);
    const auto a2 = call::lower_text(kind);
    const auto a3 = call::lower_text(app);
    return kestrove_ffi_fn_method_synccore_register_push(self, a0, a1, a2, a3);
  });
}

// Takes no token or other argument, so the caller cannot say which registration is meant; that
// choice is left to the core.
Result<void> SyncCore::unregister_push() const {
  return calls::async_void([&] {
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_unregister_push(self);
  });
}

// Three of the four arguments are optional and are forwarded independently, so an absent node,
// password or expiry reaches the core as absent and no default is filled in here.
Result<records::CoreLink> SyncCore::link_create(const std::string& folder_id, const std::optional<std::string>& node_id, const std::optional<records::SecretText>& password, std::optional<std::int64_t> expires_at_ms) const {
  return calls::async_lifted<records::CoreLink>([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    const auto a1 = call::lower(node_id);
    // The secret is wrapped in an optional, so the general lower encodes it instead of
    // lower_secret_text, which the reauth methods use for a secret that must be present.
    const auto a2 = call::lower(password);
    // The value is signed 64-bit, so 0 and negative times can be represented and are passed on as
    // they are. No expiry is expressed by the empty optional, not by 0.
    const auto a3 = call::lower(expires_at_ms);
    return kestrove_ffi_fn_method_synccore_link_create(self, a0, a1, a2, a3);
  });
}

Result<std::vector<records::CoreLinkInfo>> SyncCore::link_list(const std::string& folder_id) const {
  return calls::async_lifted<std::vector<records::CoreLinkInfo>>([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_link_list(self, a0);
  });
}

// Identifies the link by its own id alone. Unlike link_list, it takes no folder id, and passing
// one compiles because both are strings.
Result<void> SyncCore::link_revoke(const std::string& link_id) const {
  return calls::async_void([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(link_id);
    return kestrove_ffi_fn_method_synccore_link_revoke(self, a0);
  });
}

// Has the same parameter types and order as unshare, folder first and user second, so calling the
// wrong one of the two compiles without complaint. The user is named by id here, while share takes
// an email.
Result<void> SyncCore::transfer(const std::string& folder_id, const std::string& user_id) const {
  return calls::async_void([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    const auto a1 = call::lower_text(user_id);
    return kestrove_ffi_fn_method_synccore_transfer(self, a0, a1);
  });
}

// Takes the folder alone, where unshare also names one user. Success carries no value, so the
// caller learns about the remaining members by calling members again.
Result<void> SyncCore::stop_sharing(const std::string& folder_id) const {
  return calls::async_void([&] {
    const std::uint64_t self = clone_handle();
    const auto a0 = call::lower_text(folder_id);
    return kestrove_ffi_fn_method_synccore_stop_sharing(self, a0);
  });
}

// Returns a pointer and not a Result, so there is no error for the caller to check: a failed call
// does not return at all. The export's handle is taken over by the new WatchHandle without another
// clone.
std::shared_ptr<synccore::WatchHandleProtocol> SyncCore::watch(const std::shared_ptr<callback::ChangeListener>& listener) const {
  return calls::sync_watch_handle([&](CoreCallStatus* status) {
    const std::uint64_t self = clone_handle();
    // The listener goes through its own callback helper instead of a buffer, since it is a
    // required argument; the optional progress object of fetch_content is written with a tag byte
    // instead.
    const auto a0 = callback::lower_change_listener(listener);
    return kestrove_ffi_fn_method_synccore_watch(self, a0, status);
  });
}

}  // namespace kestrove::kern::synccore
