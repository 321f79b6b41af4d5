// The folder actions (sharing, removing members, ownership transfer, key rotation, share links, device
// revocation, writer repair) run as small steps over one context, Steps. It borrows the server, the unlocked
// account and a per-action cache of unit views: a unit is loaded once and reused by the later steps, until a
// step that changes it loads it again. The steps refuse with fixed texts (refusal.h) and make every membership
// change as: this device writes in the unit, build the change on the current view, sign and publish it, reload.
//
// Link steps and unit key rotation are methods of the same context (links.cpp, rotation.cpp); the member list,
// repair and key confirmation are in share.h.
//
// Blocking calls; one action at a time per context. A step that fails leaves what earlier steps did in place:
// nothing is rolled back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/client/api/links.h"
#include "kestrove/client/chain/commit/commit.h"
#include "kestrove/client/chain/membership/membership.h"
#include "kestrove/client/chain/pseudo/pseudo.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/contacts.h"
#include "kestrove/client/unlock.h"
#include "kestrove/client/utc_time.h"
#include "kestrove/core/account.h"
#include "kestrove/core/chain_anchor.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/link.h"
#include "kestrove/core/writer.h"

namespace kestrove::client::chain {

inline constexpr std::string_view kNotLoaded = "De map kon niet worden geladen.";

// The writer changes a unit needs.
struct WriterPlan {
  std::vector<core::WriterCert> add;
  std::vector<core::WriterId> remove;
  // This account owns the unit.
  bool owner = false;
  // Owner, and the server says the unit key must be rotated.
  bool rotation_required = false;
};

// Devices made writers, and devices found among the revoked writers.
struct WriterCounts {
  std::size_t added = 0;
  std::size_t revoked = 0;
};

// A link's owner copy as it was before an ownership transfer replaced it.
struct OwnerCopyRestore {
  core::Id16 link_id;
  core::Bytes owner_copy;
};

using Views = std::map<core::Id16, FolderView>;

class Steps {
 public:
  // `context.confirm` answers the loads' trust questions; the core runs actions with Confirm::Defer and Quiet.
  Steps(WriteContext& context, Unlocked& unlocked, Views& views)
      : context_(context), unlocked_(unlocked), views_(views) {}

  Unlocked& unlocked() { return unlocked_; }
  WriteContext& context() { return context_; }

  // --- the view cache ---
  // The cached view; User kNotLoaded when there is none.
  [[nodiscard]] ClientResult<std::reference_wrapper<FolderView>> loaded(const core::Id16& unit);
  [[nodiscard]] ClientResult<std::string> server_url() const;
  // A full load replacing any cached view; on failure the cache is unchanged.
  [[nodiscard]] ClientResult<std::reference_wrapper<FolderView>> load(const core::Id16& unit);
  // The cached view, loaded when there is none.
  [[nodiscard]] ClientResult<std::reference_wrapper<FolderView>> view(const core::Id16& unit);
  // The view, moved out of the cache.
  [[nodiscard]] ClientResult<FolderView> take_view(const core::Id16& unit);
  // The account's root among `folders` (its view cached when it was loaded to find it).
  [[nodiscard]] ClientResult<core::Id16> root_folder(const std::vector<api::FolderSummary>& folders);

  // --- writing and ownership ---
  [[nodiscard]] ClientResult<void> ensure_writer(const core::Id16& unit);
  [[nodiscard]] ClientResult<void> require_writer(const core::Id16& unit);
  [[nodiscard]] ClientResult<bool> is_owner(const core::Id16& unit);
  [[nodiscard]] ClientResult<void> require_owner(const core::Id16& unit);
  // Refuses the account's root and units of others.
  [[nodiscard]] ClientResult<void> require_shared_owner(const core::Id16& unit);

  // --- members and writers ---
  [[nodiscard]] ClientResult<core::Id16> chain_member(const core::Id16& unit, const core::Id16& user);
  [[nodiscard]] ClientResult<bool> is_new_writer(const core::Id16& unit, const core::WriterCert& cert);
  [[nodiscard]] ClientResult<core::ChainAnchor> add_writer(const core::Id16& unit, const core::WriterCert& cert);
  [[nodiscard]] ClientResult<void> remove_member(const core::Id16& unit, const core::Id16& user);
  [[nodiscard]] ClientResult<std::optional<core::Role>> my_role(const core::Id16& unit);
  [[nodiscard]] ClientResult<void> require_editor(const core::Id16& unit, const core::Id16& user);
  [[nodiscard]] ClientResult<core::ChainAnchor> add_member(const core::Id16& unit,
                                                           const core::AccountPublicKeys& recipient, core::Role role);
  [[nodiscard]] ClientResult<WriterCounts> add_member_writers(const core::Id16& unit,
                                                              const std::vector<contacts::DeviceCert>& devices);
  [[nodiscard]] ClientResult<core::ChainAnchor> transfer_owner(const core::Id16& unit, const core::Id16& user);
  // Makes sure this device writes, commits the builder's change on the cached view and reloads the unit.
  [[nodiscard]] ClientResult<core::ChainAnchor> commit_membership(const core::Id16& unit,
                                                                  const membership::PayloadBuilder& build);

  // --- writer plans ---
  // None when this account is no member of the unit or only reads.
  [[nodiscard]] ClientResult<std::optional<WriterPlan>> writer_plan(const core::Id16& unit,
                                                                    std::span<const core::WriterCert> extra);
  // Whether the unit key was rotated.
  [[nodiscard]] ClientResult<bool> apply_writer_plan(const core::Id16& unit, const WriterPlan& plan);
  // Signs the retirement of `writers` and pseudo `members`, one change each. Whether anything was committed.
  [[nodiscard]] ClientResult<bool> sign_plan(const core::Id16& unit, const std::vector<core::Id16>& writers,
                                             const std::vector<pseudo::Retired>& members);
  // A device of this account removed in a unit it owns: the writer taken out and the key rotated.
  [[nodiscard]] ClientResult<bool> retire_loaded_device(const core::Id16& unit, const core::WriterId& device);

  // --- unit key rotation ---
  [[nodiscard]] ClientResult<core::ChainAnchor> rotate_now(const core::Id16& unit);
  [[nodiscard]] ClientResult<void> retire_revoked_app_keys(const core::Id16& unit);
  [[nodiscard]] ClientResult<void> retire_app_keys(const core::Id16& unit, const std::vector<api::AppKeyInfo>& keys);
  // Refuses while an account deleted on the server is still a member; then retires revoked app keys and stale
  // links and rotates (always).
  [[nodiscard]] ClientResult<void> rotate_unit(const core::Id16& unit);

  // --- share links ---
  [[nodiscard]] ClientResult<core::LinkOwnerCopy> open_copy(const core::Id16& unit, const api::LinkInfo& link);
  // The link ids whose key copy was renewed.
  [[nodiscard]] ClientResult<std::vector<core::Id16>> refresh_links(const core::Id16& unit,
                                                                    std::optional<core::Id16> node,
                                                                    bool outdated_only);
  [[nodiscard]] ClientResult<void> retire_links(const core::Id16& unit, const std::vector<core::Id16>& link_ids,
                                                bool always_rotate);
  [[nodiscard]] ClientResult<void> rekey_node(const core::Id16& unit, const core::Id16& node);
  // Commits one content change of `entries` and reloads the unit.
  [[nodiscard]] ClientResult<core::ChainAnchor> commit(const core::Id16& unit, std::vector<PendingEntry> entries);
  // Retires stale links and renews outdated key copies when the unit has any links; whether it has.
  [[nodiscard]] ClientResult<bool> tidy_links(const core::Id16& unit);
  // Puts owner copies back; never fails. How many could not be put back (they stay unusable until a transfer
  // succeeds); each is reported through io.
  std::size_t restore_owner_copies(const core::Id16& unit, const std::vector<OwnerCopyRestore>& copies);
  // --- proving links' pseudo members (link_steps.cpp) ---
  // Fetches the unit's links once; the proof then opens a link's owner copy with this account's keys and
  // compares the keys its link key yields with what the chain recorded for the member.
  [[nodiscard]] ClientResult<pseudo::ProveLink> link_proof(const core::Id16& unit);
  // --- ownership transfer (transfer.cpp) ---
  // Seals the owner copy of every link not revoked to `new_owner`, one update each; the copies replaced, in
  // order. A failure puts back those replaced so far, then ends with its error.
  [[nodiscard]] ClientResult<std::vector<OwnerCopyRestore>> reseal_for_new_owner(
      const core::Id16& unit, const core::AccountPublicKeys& new_owner);
  // --- key confirmation (share.cpp) ---
  // Pins the contact when `fingerprint` matches its keys (a changed key accepted); else NeedsConfirmation with
  // the real fingerprint, and nothing pinned.
  [[nodiscard]] ClientResult<contacts::Accepted> confirm_key(std::string_view email, std::string_view fingerprint);

  // The action's time.
  UtcTime now() const;

 private:
  WriteContext& context_;
  Unlocked& unlocked_;
  Views& views_;
};

// "Verwijder eerst het opgeheven lid {user} met `kestrove share remove`."
std::string deleted_member_message(const core::Id16& user);

}  // namespace kestrove::client::chain
