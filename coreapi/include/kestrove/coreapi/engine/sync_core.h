// SyncCore: the core's sync object, one opened profile with its state database and the sync engine over them.
// The application and the synced-folder extension each open one, possibly at once on the same profile and
// database; every operation of the core API on synced content is a method here.
//
// Opening reads local files only, never the network. It checks the key and the paths before it reads anything,
// opens the profile (sharing the process's key store for that profile when the key is the same), makes the
// database and temporary directories when missing (owner-only), takes a shared hold on the database's lock file
// (released when the object is destroyed: nothing deletes a database an open core uses), opens the engine under
// the identity text "<label>-<pid>" ("-<k>" appended for the k-th further core of the process) and restores the
// profile's confirmed sharers into an empty pins table. There is no half-open object.
//
// Identifiers cross as text (ids/ in the sources says which texts); a text that is not the canonical form makes
// the method answer `NotFound` before anything is read. Queries convert engine failures one to one; the methods
// that queue or cancel operations treat the server's "unauthorized" as this device's session being refused: the
// core is marked revoked for good (listeners hear `status_changed` once) and the call answers `DeviceRevoked`.
// From then on `folder_status` answers `DeviceRevoked` and `units_stalling_scan` the empty list.
//
// The sync calls, the content fetch, splits and moves, the key decisions and the watch reach the server; the
// others read and write the state database alone. Every method blocks the calling thread and may be called from
// any thread at once; the object is held by std::shared_ptr and lives as long as its last holder (a running watch
// is one).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrove/core/secret.h"
#include "kestrove/coreapi/actions/records.h"
#include "kestrove/coreapi/callbacks/callbacks.h"
#include "kestrove/coreapi/cancel/cancel_token.h"
#include "kestrove/coreapi/engine/core_config.h"
#include "kestrove/coreapi/engine/records.h"
#include "kestrove/coreapi/error/core_error.h"

namespace kestrove::coreapi::engine {

template <class T>
using CoreResult = std::expected<T, CoreError>;

class WatchHandle;

// How a content fetch fails: its CoreError, or the text of a progress report the application could not take in
// (the fetch stopped there, its destination left as a cancelled fetch leaves it; on the C surface this is an
// unexpected failure, never a CoreError).
struct FetchFailure {
  std::variant<CoreError, std::string> value;
  friend bool operator==(const FetchFailure&, const FetchFailure&) = default;
};

class SyncCore : public std::enable_shared_from_this<SyncCore> {
 public:
  // What the object holds; defined in the sources.
  struct State;

  [[nodiscard]] static CoreResult<std::shared_ptr<SyncCore>> open(CoreConfig config);

  explicit SyncCore(std::unique_ptr<State> state);
  ~SyncCore();
  SyncCore(const SyncCore&) = delete;
  SyncCore& operator=(const SyncCore&) = delete;

  // The holder name of this core in the shared state database ("app-812", "app-812-1").
  const std::string& identity_text() const;
  // Set once the server refused this device's session; never cleared.
  bool revoked() const;

  // The listeners told when this device's session is refused. Ids start at 1 and are never reused.
  std::uint64_t register_listener(std::shared_ptr<callbacks::ChangeListener> listener);
  void unregister(std::uint64_t id);

  // --- Queries ---
  [[nodiscard]] CoreResult<std::optional<CoreItem>> item(std::string_view id);
  [[nodiscard]] CoreResult<std::optional<CoreItem>> item_by_op(std::string_view op_id);
  [[nodiscard]] CoreResult<CoreItemState> item_state(std::string_view id);
  [[nodiscard]] CoreResult<std::optional<CoreItem>> root_item();
  [[nodiscard]] CoreResult<std::vector<CoreItem>> children(std::string_view parent_id);
  [[nodiscard]] CoreResult<std::vector<CoreItem>> trash(std::string_view folder_id);
  [[nodiscard]] CoreResult<std::vector<CoreItem>> trash_all();
  [[nodiscard]] CoreResult<std::optional<std::uint64_t>> trash_removal(std::string_view id);
  [[nodiscard]] CoreResult<std::vector<CoreVersion>> versions(std::string_view id);
  [[nodiscard]] CoreResult<std::optional<std::string>> moved_to(std::string_view id);
  [[nodiscard]] CoreResult<std::optional<std::string>> display_parent(std::string_view id);
  [[nodiscard]] CoreResult<std::optional<std::string>> mount_point(std::string_view folder_id);
  [[nodiscard]] CoreResult<Policy> effective_policy(std::string_view id);
  [[nodiscard]] CoreResult<bool> evictable(std::string_view id);
  [[nodiscard]] CoreResult<bool> deleted_loose(std::string_view id);
  [[nodiscard]] CoreResult<CoreFolderStatus> folder_status(std::string_view folder_id);
  [[nodiscard]] CoreResult<bool> folder_owned(std::string_view folder_id);
  [[nodiscard]] CoreResult<bool> folder_read_only(std::string_view folder_id);
  [[nodiscard]] CoreResult<bool> folder_released(std::string_view folder_id);
  [[nodiscard]] CoreResult<bool> folder_unlisted(std::string_view folder_id);
  [[nodiscard]] CoreResult<bool> unit_in_tree(std::string_view folder_id);
  [[nodiscard]] CoreResult<std::optional<CoreSplitState>> split_state(std::string_view unit_id);
  [[nodiscard]] CoreResult<std::optional<std::string>> split_unit_of(std::string_view item_id);
  // All units' open operations when `folder_id` is absent.
  [[nodiscard]] CoreResult<std::vector<CorePendingOp>> pending_ops(const std::optional<std::string>& folder_id);
  [[nodiscard]] CoreResult<CoreProgress> upload_progress(std::string_view op_id);
  [[nodiscard]] CoreResult<std::uint64_t> unsent_count();
  [[nodiscard]] CoreResult<std::string> current_anchor();
  // `AnchorExpired` for an anchor of another database state; enumerate everything again then.
  [[nodiscard]] CoreResult<CoreChangeBatch> enumerate_changes(std::string_view since_anchor, std::uint32_t limit);
  [[nodiscard]] CoreResult<CoreScanFlag> scan_may_touch_copies();
  [[nodiscard]] CoreResult<std::vector<std::string>> units_stalling_scan();

  // --- Local operations ---
  // Paths must be absolute (`Storage` "path"), checked after the ids. Content is copied into the spool during
  // the call. A failure after an operation was queued leaves it queued.
  [[nodiscard]] CoreResult<std::string> create_file(std::string_view parent_id, std::string_view name,
                                                    const std::string& content_path);
  // With `dedupe`, an open create of the same name, parent and content is answered instead of queuing another.
  [[nodiscard]] CoreResult<CoreCreated> create_file_item(std::string_view parent_id, std::string_view name,
                                                         const std::string& content_path, bool dedupe);
  // create_file_item for several new files under one parent (`names` and `content_paths` side by side), taken
  // in together: their spool copies flushed at once, their rows committed by groups. One answer per file in
  // order; a file that was not queued (refused alone, or its group's write failed) answers an empty `op_id`,
  // and asked alone it says why. Fails as a whole only for a parent that cannot be read or located, or lists of
  // different lengths. Given files may be kept as they are (a second name in the spool) where the volume
  // allows; they are copied where not.
  [[nodiscard]] CoreResult<std::vector<CoreCreated>> create_file_items(std::string_view parent_id,
                                                                       const std::vector<std::string>& names,
                                                                       const std::vector<std::string>& content_paths,
                                                                       ContentFile contents);
  [[nodiscard]] CoreResult<std::string> create_folder(std::string_view parent_id, std::string_view name);
  [[nodiscard]] CoreResult<CoreCreated> create_folder_item(std::string_view parent_id, std::string_view name);
  [[nodiscard]] CoreResult<std::string> modify_file(std::string_view id, std::uint64_t base_version,
                                                    const std::string& content_path);
  // The item shows the new content (hash, size, time) and is pending.
  [[nodiscard]] CoreResult<CoreCreated> modify_file_item(std::string_view id, std::uint64_t base_version,
                                                         const std::string& content_path);
  // An absent new parent keeps the item's parent, an absent new name its name; both absent: `InvalidName`.
  [[nodiscard]] CoreResult<std::string> rename(std::string_view id, std::uint64_t base_version,
                                               const std::optional<std::string>& new_parent_id,
                                               const std::optional<std::string>& new_name);
  [[nodiscard]] CoreResult<std::string> delete_item(std::string_view id, std::uint64_t base_version);
  [[nodiscard]] CoreResult<std::vector<std::string>> delete_tree(std::string_view id, std::uint64_t base_version);
  [[nodiscard]] CoreResult<std::string> restore(std::string_view id);
  // Every id is read before anything is queued; how many restores were queued.
  [[nodiscard]] CoreResult<std::uint32_t> restore_tree(const std::vector<std::string>& ids);
  [[nodiscard]] CoreResult<void> cancel_op(std::string_view op_id);
  [[nodiscard]] CoreResult<bool> cancel_open_delete(std::string_view id);
  [[nodiscard]] CoreResult<std::uint64_t> copy_op_content(std::string_view op_id, const std::string& dest_path);
  [[nodiscard]] CoreResult<std::string> content_hash_of_file(const std::string& content_path);
  [[nodiscard]] CoreResult<void> mark_materialized(std::string_view id, bool present);
  [[nodiscard]] CoreResult<void> set_policy(std::string_view id, std::optional<Policy> policy);
  [[nodiscard]] CoreResult<void> release_unit(std::string_view folder_id);
  [[nodiscard]] CoreResult<void> unrelease_unit(std::string_view folder_id);
  [[nodiscard]] CoreResult<bool> scan_completed(std::uint64_t stamp);

  // --- Sync calls and content ---
  // One pass over every unit. A unit whose pull or push failed does not stop the report: its status in the
  // report says why. An error only when the pass itself failed (no unit list, the refused session, the store).
  [[nodiscard]] CoreResult<CoreSyncReport> sync_all();
  // Pulls or pushes one unit now, whatever its retry time.
  [[nodiscard]] CoreResult<CorePullReport> pull_now(std::string_view folder_id);
  [[nodiscard]] CoreResult<CorePushReport> push_now(std::string_view folder_id);
  // The account's units; the local rows when the server cannot be reached.
  [[nodiscard]] CoreResult<std::vector<CoreFolder>> folders();
  // Fetches one version (absent or 0: the current one) of a file to `dest_path` (absolute, checked after the
  // id). `cancel` is read at the start and before each piece; `progress`, when given, hears after each piece how
  // many bytes of the version's size are written (never fewer than before; the last report of a whole fetch has
  // done = total).
  [[nodiscard]] std::expected<CoreItem, FetchFailure> fetch_content(
      std::string_view id, std::optional<std::uint64_t> version, const std::string& dest_path,
      const cancel::CancelToken& cancel, std::shared_ptr<callbacks::FetchProgress> progress);

  // --- Splits, moves and mounts ---
  // Makes the folder a unit of its own and answers the unit's id; a failed split of it is resumed under its old
  // unit id. `Offline` (nothing recorded) while the server does not answer; `Busy` while a split of it is open.
  [[nodiscard]] CoreResult<std::string> make_shareable(std::string_view id);
  // Moves an item into another unit (absent name: its own) and answers its new item id.
  [[nodiscard]] CoreResult<std::string> move_across(std::string_view id, std::string_view new_parent_id,
                                                    const std::optional<std::string>& new_name,
                                                    const cancel::CancelToken& cancel);
  // Queues the unit's mount point again, past the hold-back after many failed attempts; false (nothing queued)
  // for a unit never tried, one the plan does not offer, or a read-only root.
  [[nodiscard]] CoreResult<bool> retry_mount(std::string_view folder_id);

  // --- Key decisions ---
  [[nodiscard]] CoreResult<bool> sharer_owns_unit(std::string_view folder_id);
  // None unless the unit is blocked for a member's changed key that the server lists.
  [[nodiscard]] CoreResult<std::optional<CoreChangedKey>> changed_key(std::string_view folder_id);
  [[nodiscard]] CoreResult<void> confirm_owner(std::string_view folder_id, std::string_view fingerprint);
  [[nodiscard]] CoreResult<void> trust_changed_key(std::string_view folder_id, std::string_view fingerprint);
  // Lifts a tamper block by a full reload. A changed key is accepted only by trust_changed_key, with its
  // fingerprint: a unit blocked for one answers `Blocked` "key_changed" whatever `trust_new_key` says.
  [[nodiscard]] CoreResult<void> unblock(std::string_view folder_id, bool trust_new_key);

  // --- Watch ---
  // Registers the listener and follows the server's event stream on a thread of its own, which keeps this core
  // alive until the watch ends; the listener hears which unit changed and when a unit's status changed. Never
  // fails: a core already revoked ends the watch at once.
  std::shared_ptr<WatchHandle> watch(std::shared_ptr<callbacks::ChangeListener> listener);

  // --- Sharing actions (actions/ in the sources) ---
  // Each works on one unit under its lease: another process on the unit gives `Busy` (0) with nothing done, a
  // refusal its own case, a fingerprint the user has not compared `NeedsConfirmation`. A change in several
  // commits keeps those made before a failure; calling again goes on from there. They block on the network.
  [[nodiscard]] CoreResult<void> share(std::string_view folder_id, std::string_view email, actions::Role role,
                                       std::string_view confirmed_fingerprint);
  // Removes the member, then renews the unit's key for the members that remain.
  [[nodiscard]] CoreResult<void> unshare(std::string_view folder_id, std::string_view user_id);
  [[nodiscard]] CoreResult<void> rotate(std::string_view folder_id);
  // In account id order.
  [[nodiscard]] CoreResult<std::vector<actions::CoreMember>> members(std::string_view folder_id);
  // The contact-key actions need no unit and take no lease.
  [[nodiscard]] CoreResult<std::string> own_fingerprint();
  [[nodiscard]] CoreResult<actions::CoreContactKey> contact_fingerprint(std::string_view email);
  [[nodiscard]] CoreResult<void> confirm_contact(std::string_view email, std::string_view confirmed_fingerprint);

  // --- Repair, devices, re-authentication and push (actions/ in the sources) ---
  // Brings the unit's writers in line with the devices the server lists: this device made a writer, the
  // trusted members' new devices added and revoked devices taken out (both the owner's work, except this
  // account's own revoked devices, which any writer takes out), the key renewed after a removal or when the
  // server asks. A device the server merely leaves out of this account's list is not taken out. A viewer or a
  // non-member gets an empty report, nothing changed.
  [[nodiscard]] CoreResult<actions::CoreRepairReport> repair_unit(std::string_view folder_id);
  // This account's devices in the server's order; a device without a creation date fails the whole list.
  [[nodiscard]] CoreResult<std::vector<actions::CoreDevice>> devices();
  // Revokes the device at the server (a device it no longer knows counts as revoked), then takes its writer out
  // of every unit this account owns, one unit after another, each under its lease. This device's own id is
  // `ThisDevice`, with nothing sent; a refused session stops at once with `DeviceRevoked`.
  [[nodiscard]] CoreResult<actions::CoreRevokeReport> revoke_device(std::string_view writer_id);
  // A new second-factor proof for this session. The start keeps the server's challenge for one finish (a later
  // start replaces it); a finish asks for the device list first (a refused session is `DeviceRevoked`), then
  // uses the challenge up whatever the server answers: after `WrongCode`, start again.
  [[nodiscard]] CoreResult<actions::ReauthChallenge> reauth_start();
  [[nodiscard]] CoreResult<void> reauth_finish_totp(core::SecretBuffer code);
  // An answer that is not JSON is `Internal` "protocol" and leaves the challenge for another finish.
  [[nodiscard]] CoreResult<void> reauth_finish_webauthn(core::SecretBuffer assertion_json);
  // This device's push token at the server. The four texts are checked, in this order, before anything is sent;
  // a refused one is `Internal` "refused".
  [[nodiscard]] CoreResult<void> register_push(std::string_view token_hex, std::string_view environment,
                                               std::string_view kind, std::string_view app);
  [[nodiscard]] CoreResult<void> unregister_push();

  // --- Share links, ownership transfer and stopping sharing (actions/links.cpp, transfer.cpp, stop_sharing.cpp) ---
  // A link on the unit, or with `node_id` on one of its files (a mount point: a link on the mounted unit; the
  // unit's top folder: a link on the unit). The password (at least 8 characters) never leaves this device; the
  // expiry lies after now and at most 365 days ahead. The link's address is the only copy of its key.
  [[nodiscard]] CoreResult<actions::CoreLink> link_create(std::string_view folder_id,
                                                          const std::optional<std::string>& node_id,
                                                          std::optional<core::SecretBuffer> password,
                                                          std::optional<std::int64_t> expires_at_ms);
  // Owner only; stale links are retired first. In the server's order.
  [[nodiscard]] CoreResult<std::vector<actions::CoreLinkInfo>> link_list(std::string_view folder_id);
  // Finds the owned unit that holds the link; a link already revoked is not revoked again.
  [[nodiscard]] CoreResult<void> link_revoke(std::string_view link_id);
  // Hands the unit to one of its editors, whose keys this account confirmed for an address.
  [[nodiscard]] CoreResult<void> transfer(std::string_view folder_id, std::string_view user_id);
  // Every member but the owner leaves, every link is retired and the key turns; app keys in force stay.
  [[nodiscard]] CoreResult<void> stop_sharing(std::string_view folder_id);

  // What the object holds, for the core's own modules (the C surface sees an incomplete type).
  State& state() { return *state_; }

 private:
  // Invariant: never null.
  std::unique_ptr<State> state_;
};

}  // namespace kestrove::coreapi::engine
