// Generated from the declaration table (ffi/src/table/operations.h) by ffi/src/table/render_kern.cpp: do not
// edit. Change the table and run build/ffi/kestrove_ffi_render; the ffi test Table.KernFilesAreRendered keeps
// this file equal to the table.
//
// SyncCoreProtocol: the engine object's operations as code above the bindings sees them (SyncCore implements
// it over the exports; tests derive fakes from fake::RefusingSyncCore). One method per row of the table, in its
// order. Each runs on the calling thread and answers the core's refusal as Result; a method marked "waits"
// waits for the core's future, so it is called from a worker thread, never the main loop. watch() never
// fails: the watch holds the core and the listener until it stops (the handle's stop(), or its last
// release).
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

// Everything but the destructor is pure virtual, so after a new row a class that overrides the
// methods one by one can't be instantiated until it gains the matching override. The const on the
// operations covers the wrapper object alone: it promises nothing about the engine's state, which
// calls such as set_policy() are there to change.
class SyncCoreProtocol {
 public:
  // Virtual because code above the bindings may hold the object through this interface: destroying
  // it that way must still reach SyncCore's destructor, which gives the core reference back.
  virtual ~SyncCoreProtocol() = default;

  virtual Result<void> cancel_op(const std::string& op_id) const = 0;
  // There are three outcomes: a refusal, true and false. Check the Result for success first and
  // read the bool afterwards, since a success that holds false is still a success. The other bool
  // queries here work the same way.
  virtual Result<bool> cancel_open_delete(const std::string& id) const = 0;
  // A success may hold nullopt, which is an answer and not a refusal, so callers unwrap two
  // levels. The same goes for item(), mount_point(), split_state() and the other optional results.
  virtual Result<std::optional<records::CoreChangedKey>> changed_key(const std::string& folder_id) const = 0;  // waits
  // An empty vector is a successful answer; a refusal arrives in the Result instead, so the two
  // must not be merged into "nothing there".
  virtual Result<std::vector<records::CoreItem>> children(const std::string& parent_id) const = 0;
  // Both parameters are plain strings, so swapping the email and the fingerprint still compiles;
  // keep to the declared order.
  virtual Result<void> confirm_contact(const std::string& email, const std::string& confirmed_fingerprint) const = 0;  // waits
  virtual Result<void> confirm_owner(const std::string& folder_id, const std::string& fingerprint) const = 0;  // waits
  virtual Result<records::CoreContactKey> contact_fingerprint(const std::string& email) const = 0;  // waits
  virtual Result<std::string> content_hash_of_file(const std::string& content_path) const = 0;
  virtual Result<std::uint64_t> copy_op_content(const std::string& op_id, const std::string& dest_path) const = 0;
  virtual Result<std::string> create_file(const std::string& parent_id, const std::string& name, const std::string& content_path) const = 0;
  // Answers a CoreCreated where create_file() answers a bare string. dedupe has no default, so the
  // caller has to decide it explicitly.
  virtual Result<records::CoreCreated> create_file_item(const std::string& parent_id, const std::string& name, const std::string& content_path, bool dedupe) const = 0;
  // The two vectors are independent in the signature: three names with two content paths would
  // compile, so the caller has to keep their lengths in step.
  virtual Result<std::vector<records::CoreCreated>> create_file_items(const std::string& parent_id, const std::vector<std::string>& names, const std::vector<std::string>& content_paths, bool given) const = 0;
  virtual Result<std::string> create_folder(const std::string& parent_id, const std::string& name) const = 0;
  virtual Result<records::CoreCreated> create_folder_item(const std::string& parent_id, const std::string& name) const = 0;
  virtual Result<std::string> current_anchor() const = 0;
  // base_version is mandatory and a plain number: there is no "unknown" value in the type, and 0
  // is passed on as version 0.
  virtual Result<std::string> delete_item(const std::string& id, std::uint64_t base_version) const = 0;
  virtual Result<std::vector<std::string>> delete_tree(const std::string& id, std::uint64_t base_version) const = 0;
  virtual Result<bool> deleted_loose(const std::string& id) const = 0;
  virtual Result<std::optional<std::string>> display_parent(const std::string& id) const = 0;
  virtual Result<records::Policy> effective_policy(const std::string& id) const = 0;
  // The anchor is text, like the one current_anchor() returns, so callers can store it and hand it
  // back without reading an order into it.
  virtual Result<records::CoreChangeBatch> enumerate_changes(const std::string& since_anchor, std::uint32_t limit) const = 0;
  virtual Result<bool> evictable(const std::string& id) const = 0;
  // A nullopt version differs from version 0, which is passed as a real number. The calling thread
  // is occupied until the result is in, so a cancel has to come through the token from elsewhere,
  // such as another thread.
  virtual Result<records::CoreItem> fetch_content(const std::string& id, std::optional<std::uint64_t> version, const std::string& dest_path, const cancel::CancelToken& cancel, const std::shared_ptr<callback::FetchProgress>& progress) const = 0;  // waits
  virtual Result<bool> folder_owned(const std::string& folder_id) const = 0;
  virtual Result<bool> folder_read_only(const std::string& folder_id) const = 0;
  virtual Result<bool> folder_released(const std::string& folder_id) const = 0;
  virtual Result<records::CoreFolderStatus> folder_status(const std::string& folder_id) const = 0;
  virtual Result<bool> folder_unlisted(const std::string& folder_id) const = 0;
  virtual Result<std::vector<records::CoreFolder>> folders() const = 0;  // waits
  virtual Result<std::optional<records::CoreItem>> item(const std::string& id) const = 0;
  virtual Result<std::optional<records::CoreItem>> item_by_op(const std::string& op_id) const = 0;
  virtual Result<records::CoreItemState> item_state(const std::string& id) const = 0;
  virtual Result<std::string> make_shareable(const std::string& id) const = 0;  // waits
  virtual Result<void> mark_materialized(const std::string& id, bool present) const = 0;
  virtual Result<std::vector<records::CoreMember>> members(const std::string& folder_id) const = 0;  // waits
  virtual Result<std::string> modify_file(const std::string& id, std::uint64_t base_version, const std::string& content_path) const = 0;
  virtual Result<records::CoreCreated> modify_file_item(const std::string& id, std::uint64_t base_version, const std::string& content_path) const = 0;
  virtual Result<std::optional<std::string>> mount_point(const std::string& folder_id) const = 0;
  // Unlike rename(), this needs a new parent, takes no base version and waits for the core's
  // future, so the two can't be exchanged without also changing the thread the call is made from.
  virtual Result<std::string> move_across(const std::string& id, const std::string& new_parent_id, const std::optional<std::string>& new_name, const cancel::CancelToken& cancel) const = 0;  // waits
  virtual Result<std::optional<std::string>> moved_to(const std::string& id) const = 0;
  virtual Result<std::string> own_fingerprint() const = 0;  // waits
  // nullopt and an empty string are different arguments here; leave the folder out with nullopt
  // and not with "".
  virtual Result<std::vector<records::CorePendingOp>> pending_ops(const std::optional<std::string>& folder_id) const = 0;
  virtual Result<records::CorePullReport> pull_now(const std::string& folder_id) const = 0;  // waits
  virtual Result<records::CorePushReport> push_now(const std::string& folder_id) const = 0;  // waits
  virtual Result<void> release_unit(const std::string& folder_id) const = 0;
  // Parent and name are independent optionals. For example, rename(id, 7, std::nullopt, "b.txt")
  // names base version 7 and a new name and leaves the parent unspecified, whereas an empty string
  // would count as a given value.
  virtual Result<std::string> rename(const std::string& id, std::uint64_t base_version, const std::optional<std::string>& new_parent_id, const std::optional<std::string>& new_name) const = 0;
  virtual Result<std::string> restore(const std::string& id) const = 0;
  virtual Result<std::uint32_t> restore_tree(const std::vector<std::string>& ids) const = 0;
  virtual Result<bool> retry_mount(const std::string& folder_id) const = 0;  // waits
  virtual Result<std::optional<records::CoreItem>> root_item() const = 0;
  virtual Result<void> rotate(const std::string& folder_id) const = 0;  // waits
  virtual Result<bool> scan_completed(std::uint64_t stamp) const = 0;
  virtual Result<records::CoreScanFlag> scan_may_touch_copies() const = 0;
  // The policy may be nullopt here, while effective_policy() answers a plain Policy. Reading that
  // back therefore can't show whether a policy was given or left out in this call.
  virtual Result<void> set_policy(const std::string& id, const std::optional<records::Policy>& policy) const = 0;
  // The role sits between two strings, but folder_id and email are adjacent and of one type, so
  // the compiler won't notice if they are swapped.
  virtual Result<void> share(const std::string& folder_id, const std::string& email, records::Role role, const std::string& confirmed_fingerprint) const = 0;  // waits
  virtual Result<bool> sharer_owns_unit(const std::string& folder_id) const = 0;  // waits
  virtual Result<std::optional<records::CoreSplitState>> split_state(const std::string& unit_id) const = 0;
  virtual Result<std::optional<std::string>> split_unit_of(const std::string& item_id) const = 0;
  virtual Result<records::CoreSyncReport> sync_all() const = 0;  // waits
  virtual Result<std::vector<records::CoreItem>> trash(const std::string& folder_id) const = 0;
  virtual Result<std::vector<records::CoreItem>> trash_all() const = 0;
  // Test the optional before using the number: a contained 0 is a value and not the same as
  // nullopt.
  virtual Result<std::optional<std::uint64_t>> trash_removal(const std::string& id) const = 0;
  virtual Result<void> trust_changed_key(const std::string& folder_id, const std::string& fingerprint) const = 0;  // waits
  virtual Result<void> unblock(const std::string& folder_id, bool trust_new_key) const = 0;  // waits
  virtual Result<bool> unit_in_tree(const std::string& folder_id) const = 0;
  virtual Result<std::vector<std::string>> units_stalling_scan() const = 0;
  virtual Result<void> unrelease_unit(const std::string& folder_id) const = 0;
  virtual Result<std::uint64_t> unsent_count() const = 0;
  // Takes a user id where share() takes an email. Both are strings, so passing the email here
  // compiles; transfer() also expects the user id.
  virtual Result<void> unshare(const std::string& folder_id, const std::string& user_id) const = 0;  // waits
  virtual Result<records::CoreProgress> upload_progress(const std::string& op_id) const = 0;
  virtual Result<std::vector<records::CoreVersion>> versions(const std::string& id) const = 0;
  virtual Result<records::CoreRepairReport> repair_unit(const std::string& folder_id) const = 0;  // waits
  virtual Result<std::vector<records::CoreDevice>> devices() const = 0;  // waits
  virtual Result<records::CoreRevokeReport> revoke_device(const std::string& writer_id) const = 0;  // waits
  // Comes before either finish call. Those take just the answer and no challenge id, so the caller
  // can't say which of two started challenges an answer belongs to.
  virtual Result<records::ReauthChallenge> reauth_start() const = 0;  // waits
  // The code travels as SecretText, a wiping holder. Copying it into a std::string on the way here
  // would leave text behind that the holder can't wipe.
  virtual Result<void> reauth_finish_totp(const records::SecretText& code) const = 0;  // waits
  virtual Result<void> reauth_finish_webauthn(const records::SecretText& assertion_json) const = 0;  // waits
  // Four strings in a row: the compiler can't catch a wrong order, so check call sites against the
  // parameter names.
  virtual Result<void> register_push(const std::string& token_hex, const std::string& environment, const std::string& kind, const std::string& app) const = 0;  // waits
  virtual Result<void> unregister_push() const = 0;  // waits
  // The three optionals are independent of each other. The expiry is a signed number of
  // milliseconds, so 0 is a given time and has to be kept apart from nullopt; likewise an empty
  // password is not an absent one.
  virtual Result<records::CoreLink> link_create(const std::string& folder_id, const std::optional<std::string>& node_id, const std::optional<records::SecretText>& password, std::optional<std::int64_t> expires_at_ms) const = 0;  // waits
  virtual Result<std::vector<records::CoreLinkInfo>> link_list(const std::string& folder_id) const = 0;  // waits
  virtual Result<void> link_revoke(const std::string& link_id) const = 0;  // waits
  virtual Result<void> transfer(const std::string& folder_id, const std::string& user_id) const = 0;  // waits
  virtual Result<void> stop_sharing(const std::string& folder_id) const = 0;  // waits
  // Keep the returned pointer for as long as changes are wanted: dropping the result at the call
  // site releases the last hold and ends the watch at once.
  virtual std::shared_ptr<synccore::WatchHandleProtocol> watch(const std::shared_ptr<callback::ChangeListener>& listener) const = 0;
};

}  // namespace kestrove::kern::synccore
