// Making a share link and revoking one, as the core API's link actions run them.
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "kestrove/client/chain/link/links.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/client/contacts.h"
#include "kestrove/core/link.h"
#include "kestrove/core/node.h"
#include "kestrove/core/password.h"
#include "kestrove/core/state.h"

namespace kestrove::client::chain::link {
namespace {

// Shared by link_target, for a folder that is no unit of its own, and link_create, for the
// account's root folder.
ClientError not_shareable() {
  return ClientError::refused(Refusal::NotShareable, std::string(kLinkNotShareable));
}

// The unit, or the unit mounted at a folder of it, that a link on `node` opens; a file node for a file link.
ClientResult<LinkTarget> link_target(Steps& steps, const core::Id16& unit, const std::optional<core::Id16>& node) {
  // Without a node the link opens the unit as a whole.
  if (!node) return LinkTarget{unit, std::nullopt};
  auto cached = steps.view(unit);
  if (!cached) return std::unexpected(cached.error());
  const FolderView& v = cached->get();
  const auto found = v.nodes.find(*node);
  if (found == v.nodes.end()) return std::unexpected(ClientError::refused(Refusal::NoSuchItem, std::string(kItemNotFound)));
  // For a file the node id stays in the target, and link_create takes that as the sign to make a
  // file link.
  if (found->second.meta->kind != core::NodeMeta::kKindFolder) return LinkTarget{unit, *node};
  // A folder with another unit mounted on it stands for that unit, so the link, the ownership
  // check and the membership change all go to the mounted unit and not to the one holding the
  // folder.
  if (found->second.mount && *found->second.mount != unit) return LinkTarget{*found->second.mount, std::nullopt};
  if (v.root_node && *v.root_node == *node) return LinkTarget{unit, std::nullopt};
  // What remains is an ordinary folder inside the unit. It has no chain of its own to add a member
  // to, so it cannot be shared separately.
  return std::unexpected(not_shareable());
}

}  // namespace

ClientResult<void> check_expiry_exact(UtcTime expiry, UtcTime now) {
  // The start is excluded and the end included: an expiry equal to now is refused, one exactly
  // kLongestLife after now is accepted.
  if (expiry <= now || expiry > now + kLongestLife) {
    return std::unexpected(ClientError::refused(Refusal::BadExpiry, std::string(kBadExpiry)));
  }
  return {};
}

// Checks the options first, then resolves the target and its owner, and only then makes keys. A
// file link carries the file's node key wrapped for the link; a folder link adds a pseudo member
// to the unit, whose keys follow from the link key and the password. Both kinds store an owner
// copy, which link_proof opens later on.
ClientResult<CreatedLink> link_create(Steps& steps, const core::Id16& unit, const std::optional<core::Id16>& node,
                                      const LinkOptions& options) {
  if (options.password) {
    if (auto checked = check_link_password(options.password->text()); !checked) return std::unexpected(checked.error());
  }
  if (options.expires) {
    if (auto checked = check_expiry_exact(*options.expires, steps.now()); !checked) {
      return std::unexpected(checked.error());
    }
  }
  auto target = link_target(steps, unit, node);
  if (!target) return std::unexpected(target.error());
  WriteContext& context = steps.context();
  // Only links on a whole unit are held against the root folder, so a single file inside the root
  // unit can still be shared.
  if (!target->node) {
    auto folders = list_folders(context.api);
    if (!folders) return std::unexpected(folders.error());
    auto root = steps.root_folder(*folders);
    if (!root) return std::unexpected(root.error());
    if (*root == target->unit) return std::unexpected(not_shareable());
  }
  // Ownership is asked of the target unit, which for a mounted folder is not the unit the caller
  // passed in.
  if (auto owner = steps.require_owner(target->unit); !owner) return std::unexpected(owner.error());

  // The key material. The link key and every key derived from it exist only here and wipe themselves.
  std::optional<core::KdfParams> params;
  if (options.password) {
    core::KdfParams made;
    made.memory = 65'536;
    made.iterations = 3;
    made.lanes = 1;
    // Each link draws its own salt, so the same password on two links does not lead to the same
    // derived keys.
    context.random.fill(made.salt);
    params = made;
  }
  std::optional<core::LinkPassword> password;
  if (options.password) password = core::LinkPassword{options.password->text(), *params};
  const core::Id16 link_id = core::Id16::random(context.random);
  std::array<std::uint8_t, 32> raw{};
  context.random.fill(raw);
  const core::LinkKey key{core::SecretKey32::from(std::span<const std::uint8_t, 32>(raw))};
  // The key object has its own copy by now; this clears the one left on the stack.
  core::secure_zero(raw.data(), raw.size());
  const core::AccountPublicKeys mine = steps.unlocked().public_keys();
  auto wrap = key.wrap_key(link_id, password);
  if (!wrap) return std::unexpected(ClientError::from(wrap.error()));
  // Sealed to the owner's public keys, so the owner can get the link key back later without having
  // kept the URL.
  auto copy = core::link::seal_link_owner_copy_with(mine, target->unit, link_id, key, *wrap, context.random);
  if (!copy) return std::unexpected(ClientError::from(copy.error()));

  api::NewLink record;
  record.link_id = link_id;
  record.owner_copy = *std::move(copy);
  // Stored just for links with a password. link_proof relies on that: parameters being present
  // tells it that the link key alone is not enough.
  if (params) record.kdf_params = params->encode();
  record.expires_at = options.expires;
  if (target->node) {
    auto cached = steps.view(target->unit);
    if (!cached) return std::unexpected(cached.error());
    const FolderView& v = cached->get();
    const auto found = v.nodes.find(*target->node);
    if (found == v.nodes.end()) return std::unexpected(ClientError::refused(Refusal::NoSuchItem, std::string(kItemNotFound)));
    // The record states which generation the file's key is wrapped under; a node for which none is
    // found cannot be linked.
    const auto generation = current_wrap_generation(v, *target->node);
    if (!generation) return std::unexpected(ClientError::user(std::string(kNoVersion)));
    // Just this one node key is wrapped, so the link gives access to the file and not to the
    // folder key or its siblings.
    auto blob = core::link::wrap_for_link_with(found->second.key->key.view(), core::link::kKindFileNodeKey, *wrap,
                                               link_id, context.random);
    if (!blob) return std::unexpected(ClientError::from(blob.error()));
    record.kind = "file";
    record.node_id = *target->node;
    record.link_blob = *std::move(blob);
    record.key_generation = *generation;
    if (auto made = context.api.create_link(target->unit, record); !made) {
      return std::unexpected(ClientError::from(made.error()));
    }
  } else {
    // The pseudo member's keys are derived and not drawn at random: whoever has the link key, and
    // the password if there is one, can derive the same keys again.
    auto pseudo = key.pseudo_member(link_id, password);
    if (!pseudo) return std::unexpected(ClientError::from(pseudo.error()));
    const core::AccountPublicKeys pseudo_keys = pseudo->public_keys;
    record.kind = "folder";
    record.account_public_keys = pseudo_keys.encode();
    // The record is created before the membership change, so the chain does not gain a member for
    // a link the server refused.
    if (auto made = context.api.create_link(target->unit, record); !made) {
      return std::unexpected(ClientError::from(made.error()));
    }
    // The record stays on the server when this commit fails: without its pseudo member the link opens nothing.
    auto committed = steps.commit_membership(target->unit, [&](const FolderView& view, const Unlocked& me) {
      return create_link_payload(view, me, pseudo_keys, context.clock(), context.random);
    });
    if (!committed) return std::unexpected(committed.error());
  }

  auto base = steps.server_url();
  if (!base) return std::unexpected(base.error());
  // The URL is built with the link key itself and a fingerprint of the owner's keys. The password
  // is not passed in, so the recipient has to get it by another route.
  CreatedLink created{link_id.to_uuid_text(),
                      contacts::format_link_url(*base, link_id, key, core::link::owner_fingerprint(mine))};
  return created;
}

// Finds the unit a link belongs to and retires the link there. Pasted text may have blanks around
// it: a tab before the id and a newline after it are cut off before parsing.
ClientResult<void> link_revoke(Steps& steps, std::string_view link_text) {
  while (!link_text.empty() && (link_text.front() == ' ' || link_text.front() == '\t' || link_text.front() == '\n' ||
                                link_text.front() == '\r')) {
    link_text.remove_prefix(1);
  }
  while (!link_text.empty() && (link_text.back() == ' ' || link_text.back() == '\t' || link_text.back() == '\n' ||
                                link_text.back() == '\r')) {
    link_text.remove_suffix(1);
  }
  const auto link_id = core::Id16::parse_any_form(link_text);
  if (!link_id) return std::unexpected(ClientError::refused(Refusal::NoSuchItem, std::string(kNoSuchLink)));
  auto folders = list_folders(steps.context().api);
  if (!folders) return std::unexpected(folders.error());
  // The text names a link but no unit, so the account's folders are searched for it. Ownership can
  // be checked only once the unit is known.
  auto found = find_link_in(steps.context().api, *folders, steps.unlocked().user_id, *link_id);
  if (!found) return std::unexpected(found.error());
  const core::Id16 unit = found->first;
  if (auto owner = steps.require_owner(unit); !owner) return owner;
  return steps.retire_links(unit, {*link_id}, /*always_rotate=*/false);
}

}  // namespace kestrove::client::chain::link

namespace kestrove::client::chain {

// Makes a function that tells whether a pseudo member's recorded keys really follow from its link
// key. It works on copies of the link list and member keys taken now, so changes made later do not
// show up in its answers. It also keeps a pointer to this Steps object, which has to outlive it.
ClientResult<pseudo::ProveLink> Steps::link_proof(const core::Id16& unit) {
  auto listed = context_.api.links(unit);
  if (!listed) return std::unexpected(ClientError::from(listed.error()));
  auto cached = view(unit);
  if (!cached) return std::unexpected(cached.error());
  std::map<core::Id16, api::LinkInfo> links;
  for (auto& entry : *listed) {
    // File links are left out because link_create adds no pseudo member for them; a folder link's
    // member is found under the link id.
    if (link::is_folder_link(entry)) links.emplace(entry.link_id, std::move(entry));
  }
  return pseudo::ProveLink(
      [this, unit, links = std::move(links), recorded = cached->get().state.member_keys](const core::Id16& member) {
        using pseudo::LinkProof;
        const auto found = links.find(member);
        const auto hash = recorded.find(member);
        // The keys of a link with a password come from the password too, which only its holders know.
        if (found == links.end() || hash == recorded.end() || found->second.kdf_params) return LinkProof::Unprovable;
        // Failing to open the copy or derive the keys says nothing about the recorded keys, so
        // both give Unprovable. Disproven is kept for keys that were derived and turned out
        // different.
        auto copy = open_copy(unit, found->second);
        if (!copy) return LinkProof::Unprovable;
        auto keys = copy->link_key.pseudo_member(member, std::nullopt);
        if (!keys) return LinkProof::Unprovable;
        // The chain state holds a hash of the member's public keys, so the derived keys are hashed
        // the same way before comparing.
        return core::state::account_keys_hash(keys->public_keys) == hash->second ? LinkProof::Proven
                                                                                 : LinkProof::Disproven;
      });
}

}  // namespace kestrove::client::chain
