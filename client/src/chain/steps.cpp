/*
 * Carries out the single steps from which folder actions are built, over a cache of loaded views.
 * Reading steps use the cached view and load it when absent. Changes to membership go through
 * commit_membership, which makes sure this device is a writer, signs, and reloads so that the next
 * step sees the new chain. Larger steps first collect what must change in a plan, then sign it one
 * change at a time, without rolling back earlier changes when a later one fails.
 */
#include "kestrove/client/chain/steps.h"

#include <algorithm>
#include <string>
#include <utility>

#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/chain/root.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/client/pins.h"

namespace kestrove::client::chain {
namespace {

ClientError not_loaded() { return ClientError::user(std::string(kNotLoaded)); }

// Wraps a payload that does not depend on the view, for use where a builder is expected. The
// lambda hands out a copy, so calling it more than once gives the same payload.
membership::PayloadBuilder fixed(core::MembershipPayload payload) {
  return [payload = std::move(payload)](const FolderView&, const Unlocked&) -> ClientResult<membership::Prepared> {
    return membership::Prepared{std::nullopt, payload};
  };
}

// A user outside the chain gives nullopt, which compares unequal to every role.
std::optional<core::Role> role_of(const FolderView& view, const core::Id16& user) {
  const auto found = view.state.members.find(user);
  if (found == view.state.members.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// The fixed prefix has to come first: refusal_of recognises this message by its beginning.
std::string deleted_member_message(const core::Id16& user) {
  return std::string(kPrefixDeletedMember) + user.to_uuid_text() + " met `kestrove share remove`.";
}

// Does not load anything. The reference points into the cache and dies when take_view extracts the
// entry, so do not hold it across ensure_writer or commit_membership; ask for it again afterwards.
ClientResult<std::reference_wrapper<FolderView>> Steps::loaded(const core::Id16& unit) {
  const auto found = views_.find(unit);
  if (found == views_.end()) return std::unexpected(not_loaded());
  return std::ref(found->second);
}

ClientResult<std::string> Steps::server_url() const {
  auto url = context_.api.server_url();
  if (!url) return std::unexpected(ClientError::from(api::ApiFailure::unsupported()));
  return *std::move(url);
}

// Fetches even when a view is cached. The cached one is replaced only after the new one loaded, so
// a failure leaves it in place.
ClientResult<std::reference_wrapper<FolderView>> Steps::load(const core::Id16& unit) {
  FolderApiSource source(context_.api);
  auto fresh = load_folder(source, unlocked_, context_.io, unit, context_.confirm);
  if (!fresh) return std::unexpected(fresh.error());
  views_.insert_or_assign(unit, std::move(*fresh));
  return loaded(unit);
}

// A cached view is returned as it is, without asking the server whether it is still current; use
// load where that matters.
ClientResult<std::reference_wrapper<FolderView>> Steps::view(const core::Id16& unit) {
  if (views_.contains(unit)) return loaded(unit);
  return load(unit);
}

// Moves the view out of the cache, loading it first if needed. The caller must put it back, or the
// next loaded call reports the unit as not loaded.
ClientResult<FolderView> Steps::take_view(const core::Id16& unit) {
  if (auto cached = view(unit); !cached) return std::unexpected(cached.error());
  auto node = views_.extract(unit);
  if (node.empty()) return std::unexpected(not_loaded());
  return std::move(node.mapped());
}

// A view comes along only when the root was found for the first time; it is cached to spare a
// second load. For a remembered root only the id is returned.
ClientResult<core::Id16> Steps::root_folder(const std::vector<api::FolderSummary>& folders) {
  auto found = chain::root_folder(context_, unlocked_, folders);
  if (!found) return std::unexpected(found.error());
  if (found->view) views_.insert_or_assign(found->id, std::move(*found->view));
  return found->id;
}

ClientResult<void> Steps::ensure_writer(const core::Id16& unit) {
  auto taken = take_view(unit);
  if (!taken) return std::unexpected(taken.error());
  auto result = chain::ensure_writer(context_, *taken, unlocked_);
  // Put back before the result is looked at, so the view also returns to the cache when
  // registering failed.
  views_.insert_or_assign(unit, std::move(*taken));
  return result;
}

ClientResult<void> Steps::require_writer(const core::Id16& unit) {
  if (auto written = ensure_writer(unit); !written) return written;
  auto cached = view(unit);
  if (!cached) return std::unexpected(cached.error());
  // Checked after ensure_writer, which may have reloaded the view, so the rotation flag is read
  // from the latest one.
  return chain::check_rotation(cached->get());
}

ClientResult<bool> Steps::is_owner(const core::Id16& unit) {
  auto cached = view(unit);
  if (!cached) return std::unexpected(cached.error());
  return cached->get().state.owner == unlocked_.user_id;
}

ClientResult<void> Steps::require_owner(const core::Id16& unit) {
  auto owner = is_owner(unit);
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) return std::unexpected(ClientError::refused(Refusal::OwnerOnly, std::string(kOnlyTheOwner)));
  return {};
}

// The root is refused even though the user owns it, so that test comes before the owner test.
// Looking it up may also remember the root for the first time.
ClientResult<void> Steps::require_shared_owner(const core::Id16& unit) {
  auto folders = list_folders(context_.api);
  if (!folders) return std::unexpected(folders.error());
  auto root = root_folder(*folders);
  if (!root) return std::unexpected(root.error());
  if (*root == unit) return std::unexpected(ClientError::refused(Refusal::NotShareable, std::string(kNotShareable)));
  return require_owner(unit);
}

// Goes by the chain, not by the server's member list, and hands the same id back on success.
ClientResult<core::Id16> Steps::chain_member(const core::Id16& unit, const core::Id16& user) {
  auto cached = view(unit);
  if (!cached) return std::unexpected(cached.error());
  if (!cached->get().state.members.contains(user)) {
    return std::unexpected(ClientError::refused(Refusal::NotMember, user.to_uuid_text() + std::string(kSuffixNotMember)));
  }
  return user;
}

// A revoked writer is not new either. Callers rely on this to avoid adding a revoked device again.
ClientResult<bool> Steps::is_new_writer(const core::Id16& unit, const core::WriterCert& cert) {
  auto cached = view(unit);
  if (!cached) return std::unexpected(cached.error());
  const core::WriterId pair{cert.user, cert.writer};
  const auto& state = cached->get().state;
  return !state.writers.contains(pair) && !state.revoked_writers.contains(pair);
}

ClientResult<core::ChainAnchor> Steps::add_writer(const core::Id16& unit, const core::WriterCert& cert) {
  return commit_membership(unit, fixed(core::MembershipPayload{core::MembershipPayload::AddWriter{cert}}));
}

ClientResult<void> Steps::remove_member(const core::Id16& unit, const core::Id16& user) {
  auto cached = view(unit);
  if (!cached) return std::unexpected(cached.error());
  if (cached->get().state.owner == user) {
    return std::unexpected(ClientError::refused(Refusal::OwnerNotRemovable, std::string(kOwnerNotRemovable)));
  }
  auto removed = commit_membership(unit, fixed(core::MembershipPayload{core::MembershipPayload::RemoveMember{user}}));
  if (!removed) return std::unexpected(removed.error());
  return {};
}

ClientResult<std::optional<core::Role>> Steps::my_role(const core::Id16& unit) {
  auto cached = view(unit);
  if (!cached) return std::unexpected(cached.error());
  return role_of(cached->get(), unlocked_.user_id);
}

// The role must be exactly Editor: the owner, a viewer and a non-member are all refused with the
// same text.
ClientResult<void> Steps::require_editor(const core::Id16& unit, const core::Id16& user) {
  auto cached = view(unit);
  if (!cached) return std::unexpected(cached.error());
  if (role_of(cached->get(), user) != core::Role::Editor) {
    return std::unexpected(ClientError::refused(Refusal::EditorOnly, std::string(kEditorOnly)));
  }
  return {};
}

// The payload is built from the view current at signing, not from one the caller saw earlier. The
// recipient is captured by reference, so the builder must not outlive this call.
ClientResult<core::ChainAnchor> Steps::add_member(const core::Id16& unit, const core::AccountPublicKeys& recipient,
                                                  core::Role role) {
  return commit_membership(unit, [this, &recipient, role](const FolderView& current, const Unlocked& me) {
    return membership::add_member_payload(current, me, recipient, role, context_.clock(), context_.random);
  });
}

// Adds the devices one by one and counts them. With one new device, one that already writes and
// one revoked, the result is added 1 and revoked 1; the existing writer is not counted. An error
// ends the loop, but devices added before it stay in the chain.
ClientResult<WriterCounts> Steps::add_member_writers(const core::Id16& unit,
                                                     const std::vector<contacts::DeviceCert>& devices) {
  WriterCounts counts;
  for (const auto& device : devices) {
    auto fresh = is_new_writer(unit, device.cert);
    if (!fresh) return std::unexpected(fresh.error());
    if (*fresh) {
      if (auto added = add_writer(unit, device.cert); !added) return std::unexpected(added.error());
      ++counts.added;
      continue;
    }
    // Asked for again in each round, because add_writer replaces the cached view.
    auto cached = view(unit);
    if (!cached) return std::unexpected(cached.error());
    if (cached->get().state.revoked_writers.contains(core::WriterId{device.cert.user, device.cert.writer})) {
      ++counts.revoked;
    }
  }
  return counts;
}

ClientResult<core::ChainAnchor> Steps::transfer_owner(const core::Id16& unit, const core::Id16& user) {
  return commit_membership(unit, fixed(core::MembershipPayload{core::MembershipPayload::TransferOwner{user}}));
}

// The single path by which the steps here sign a membership change. This device must be a writer
// first, the builder works on the view taken from the cache, and the view goes back before the
// outcome is tested. An error can also mean that the change was committed but the reload failed,
// so it does not prove that the chain is unchanged.
ClientResult<core::ChainAnchor> Steps::commit_membership(const core::Id16& unit,
                                                         const membership::PayloadBuilder& build) {
  if (auto written = ensure_writer(unit); !written) return std::unexpected(written.error());
  auto taken = take_view(unit);
  if (!taken) return std::unexpected(taken.error());
  auto head = membership::commit_membership(context_, *taken, unlocked_, build);
  views_.insert_or_assign(unit, std::move(*taken));
  if (!head) return std::unexpected(head.error());
  // Without this reload the next change would be built on a view from before this one.
  if (auto reloaded = load(unit); !reloaded) return std::unexpected(reloaded.error());
  return *head;
}

// Works out which device writers to add and revoke, without signing those changes; it may still
// register this device itself. A viewer or non-member gets an empty optional, which is not an
// error. Only an owner's plan collects certificates of other members, while the extra ones are
// considered for an editor too.
ClientResult<std::optional<WriterPlan>> Steps::writer_plan(const core::Id16& unit,
                                                           std::span<const core::WriterCert> extra) {
  auto role = my_role(unit);
  if (!role) return std::unexpected(role.error());
  if (!*role || **role == core::Role::Viewer) return std::optional<WriterPlan>{};
  WriterPlan plan;
  plan.owner = **role == core::Role::Owner;
  if (auto written = ensure_writer(unit); !written) return std::unexpected(written.error());
  // Read only now, since ensure_writer may have replaced the cached view.
  auto cached = loaded(unit);
  if (!cached) return std::unexpected(cached.error());
  const FolderView& v = cached->get();

  plan.add.assign(extra.begin(), extra.end());
  if (plan.owner) {
    for (const auto& member : v.info.members) {
      if (member.user_id == unlocked_.user_id) continue;
      const auto chain_role = role_of(v, member.user_id);
      // The chain's role counts here, not the server's list: viewers and people outside the chain
      // get no writers.
      if (!chain_role || *chain_role == core::Role::Viewer) continue;
      const auto keys = membership::trusted_keys(unlocked_, member.user_id);
      if (!keys) continue;
      for (const auto& device : member.devices) {
        if (device.revoked) continue;
        auto cert = core::WriterCert::decode(device.writer_cert);
        // The certificate must name the same user and device as the entry it came with, and then
        // verify under keys this account trusts. One that fails is skipped without an error.
        if (!cert || cert->user != member.user_id || cert->writer != device.writer_id) continue;
        if (!cert->verify(*keys)) continue;
        plan.add.push_back(*std::move(cert));
      }
    }
  }
  // Applies to the extra certificates as well. A pair the chain has already seen, as writer or as
  // revoked writer, is not proposed again.
  std::erase_if(plan.add, [&](const core::WriterCert& cert) {
    const core::WriterId pair{cert.user, cert.writer};
    return v.state.writers.contains(pair) || v.state.revoked_writers.contains(pair);
  });
  for (const auto& member : v.info.members) {
    for (const auto& device : member.devices) {
      const core::WriterId pair{member.user_id, device.writer_id};
      // An owner revokes writers for every member's revoked devices; an editor only for its own.
      // Devices that are not writers in the chain need no change.
      if (device.revoked && v.state.writers.contains(pair) && (plan.owner || member.user_id == unlocked_.user_id)) {
        plan.remove.push_back(pair);
      }
    }
  }
  plan.rotation_required = plan.owner && v.info.rotation_required;
  return std::optional<WriterPlan>{std::move(plan)};
}

// Additions are signed first, then revocations, each as its own commit. The result says whether
// the key was rotated, not whether anything was signed: an editor who revokes a device gets false.
ClientResult<bool> Steps::apply_writer_plan(const core::Id16& unit, const WriterPlan& plan) {
  for (const auto& cert : plan.add) {
    if (auto added = add_writer(unit, cert); !added) return std::unexpected(added.error());
  }
  for (const auto& [user, writer] : plan.remove) {
    auto removed = commit_membership(
        unit, fixed(core::MembershipPayload{core::MembershipPayload::RevokeWriter{user, writer}}));
    if (!removed) return std::unexpected(removed.error());
  }
  // One rotation at the end covers all revocations. An owner's plan with two removals makes two
  // revoking commits and then a single call to rotate_unit; a pending rotation leads there even
  // with no removals.
  if (plan.owner && (!plan.remove.empty() || plan.rotation_required)) {
    if (auto rotated = rotate_unit(unit); !rotated) return std::unexpected(rotated.error());
    return true;
  }
  return false;
}

// Retires the given writers and pseudo members, and returns whether any change was signed. Pinned
// users are passed along as people so that retire_plan can tell them apart from pseudo members.
ClientResult<bool> Steps::sign_plan(const core::Id16& unit, const std::vector<core::Id16>& writers,
                                    const std::vector<pseudo::Retired>& members) {
  std::set<core::Id16> people;
  for (const auto& [user, pin] : unlocked_.secrets.pins) people.insert(user);
  // A link's pseudo member leaves only when this device proves it one; the server's word is not enough.
  pseudo::ProveLink prove_link;
  // The proof is fetched only when a link is among the members; retiring app keys alone does
  // without it.
  if (std::ranges::any_of(members, [](const pseudo::Retired& r) { return r.kind == "link"; })) {
    auto proof = link_proof(unit);
    if (!proof) return std::unexpected(proof.error());
    prove_link = *std::move(proof);
  }
  auto cached = view(unit);
  if (!cached) return std::unexpected(cached.error());
  auto plan = pseudo::retire_plan(
      cached->get(), [&people](const core::Id16& user) { return people.contains(user); }, prove_link, writers,
      members);
  if (!plan) return std::unexpected(plan.error());
  // Members that could not be proven to be a link stay in the folder. The user is told, and the
  // remaining changes still go ahead.
  for (const auto& user : plan->unproven) {
    context_.io.err("Lid " + user.to_uuid_text() +
                    " staat bij de server als ingetrokken deellink, maar dit apparaat kan dat niet nagaan; het lid "
                    "blijft in de map. Verwijder het zelf als het een persoon is die geen toegang meer mag hebben.");
  }
  for (const auto& payload : plan->payloads) {
    if (auto signed_change = commit_membership(unit, fixed(payload)); !signed_change) {
      return std::unexpected(signed_change.error());
    }
  }
  return !plan->payloads.empty();
}

// Acts only when the device's user owns the unit, and otherwise returns false. A device that still
// writes is revoked and the key rotated. If it is no longer a writer, a rotation follows only when
// one was already required, and without that nothing is signed.
ClientResult<bool> Steps::retire_loaded_device(const core::Id16& unit, const core::WriterId& device) {
  auto cached = view(unit);
  if (!cached) return std::unexpected(cached.error());
  const FolderView& v = cached->get();
  if (v.state.owner != device.first) return false;
  WriterPlan plan;
  plan.owner = true;
  plan.rotation_required = v.info.rotation_required;
  if (v.state.writers.contains(device)) plan.remove.push_back(device);
  return apply_writer_plan(unit, plan);
}

UtcTime Steps::now() const { return UtcTime{std::chrono::milliseconds(context_.clock())}; }

// Looks the address up and compares the fingerprint the user gave with the one computed from the
// keys in the answer. On a match the contact is accepted; on a mismatch nothing is accepted, and
// the error carries the computed fingerprint and whether the contact's status is Changed.
ClientResult<contacts::Accepted> Steps::confirm_key(std::string_view email, std::string_view fingerprint) {
  auto answer = context_.api.contact(email);
  if (!answer) return std::unexpected(contacts::lookup_failure(answer.error(), email));
  auto keys = contacts::lookup_keys(*answer, email);
  if (!keys) return std::unexpected(keys.error());
  const std::string real = fingerprint_of(*keys);
  if (fingerprints_match(fingerprint, real)) {
    // New keys are trusted for this one acceptance. The earlier value is put back whether accept
    // succeeds or returns an error, and it may itself have been true.
    const bool before = unlocked_.trust_new_key;
    unlocked_.trust_new_key = true;
    auto accepted = contacts::accept(unlocked_, context_.io, email, *answer, Confirm{Confirm::Fingerprint{real}});
    unlocked_.trust_new_key = before;
    return accepted;
  }
  const auto status = contacts::contact_status(unlocked_.secrets.pins, answer->user_id, *keys, email);
  return std::unexpected(ClientError::needs_confirmation(real, std::nullopt, answer->user_id,
                                                         status == contacts::ContactStatus::Changed));
}

}  // namespace kestrove::client::chain
