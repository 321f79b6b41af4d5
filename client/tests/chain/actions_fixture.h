// The world of the folder-action tests: the chain-writing world (behaving loopback server, accounts with real
// keys), a server interface in front of each party that can change what the server lists (a member marked
// deleted, own devices left out) and counts link listings, and one action context per party.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrove/client/api/forwarding_api.h"
#include "kestrove/client/chain/genesis/genesis.h"
#include "kestrove/client/chain/link/links.h"
#include "kestrove/core/link.h"
#include "kestrove/client/chain/membership/membership.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/chain/steps.h"

#include "chain/write_fixture.h"

namespace kestrove::test {

class ListingApi final : public client::api::ForwardingApi<ListingApi, client::api::FolderApi> {
 public:
  explicit ListingApi(client::api::FolderApi& inner) : inner_(inner) {}

  client::api::ApiResult<client::api::FolderInfo> folder(const core::Id16& folder) override {
    auto answer = inner_.folder(folder);
    if (answer && tweak_info) tweak_info(*answer);
    return answer;
  }
  client::api::ApiResult<std::vector<client::api::LinkInfo>> links(const core::Id16& folder) override {
    ++link_listings;
    return inner_.links(folder);
  }
  client::api::ApiResult<void> update_link(const core::Id16& folder, const core::Id16& link,
                                          const client::api::LinkUpdate& update) override {
    updated.push_back(link);
    return inner_.update_link(folder, link, update);
  }
  client::api::ApiResult<std::vector<client::api::AppKeyInfo>> app_keys(const core::Id16& folder) override {
    if (app_keys_failure) return std::unexpected(*app_keys_failure);
    return inner_.app_keys(folder);
  }
  client::api::ApiResult<std::vector<client::api::OwnDevice>> own_devices() override {
    auto answer = inner_.own_devices();
    if (answer && tweak_devices) tweak_devices(*answer);
    return answer;
  }
  std::optional<std::string> server_url() const override { return inner_.server_url(); }

  std::function<void(client::api::FolderInfo&)> tweak_info;
  std::function<void(std::vector<client::api::OwnDevice>&)> tweak_devices;
  std::optional<client::api::ApiFailure> app_keys_failure;
  int link_listings = 0;
  std::vector<core::Id16> updated;  // the links sent an update, in order

 private:
  friend class client::api::ForwardingApi<ListingApi, client::api::FolderApi>;
  template <class Op>
  auto forward(Op&& op) {
    return op(inner_);
  }

  client::api::FolderApi& inner_;
};

// One action of one party: its context, its view cache and its steps.
struct Acting {
  explicit Acting(Party& party_in)
      : party(party_in),
        api(party.api),
        context{api, quiet, client::Confirm{client::Confirm::Defer{}}, party.random,
                [this] { return ++party.clock_ms; }},
        steps(context, *party.me, views) {}

  // A fresh action (the cache dropped), as the core starts each one.
  void next_action() { views.clear(); }

  Party& party;
  ListingApi api;
  client::chain::Quiet quiet;
  client::chain::WriteContext context;
  client::chain::Views views;
  client::chain::Steps steps;
};

// A unit created by `owner`, not the account root.
inline core::Id16 new_unit(Party& owner, std::string name = "Gedeeld") {
  const auto unit = core::Id16::random(owner.random);
  auto ctx = owner.context();
  auto created = client::chain::genesis::create_unit_with_id(ctx, *owner.me, std::move(name), unit, /*root=*/false);
  if (!created) core::fatal(("unit: creation failed: " + created.error().message()).c_str());
  return unit;
}

// A folder link on the server whose keys are a read-only pseudo member of the unit.
inline core::Id16 add_folder_link(Acting& act, const core::Id16& unit) {
  const auto link_id = core::Id16::random(act.party.random);
  std::array<std::uint8_t, 32> raw{};
  act.party.random.fill(raw);
  const auto key = core::LinkKey{core::SecretKey32::from(std::span<const std::uint8_t, 32>(raw))};
  auto pseudo = key.pseudo_member(link_id, std::nullopt);
  if (!pseudo) core::fatal("folder link: no pseudo member");
  client::api::NewLink link;
  link.link_id = link_id;
  link.kind = "folder";
  // A real owner copy: retiring the link opens it to prove the pseudo member is the link's.
  auto wrap = key.wrap_key(link_id, std::nullopt);
  if (!wrap) core::fatal("folder link: no wrap key");
  auto copy = core::link::seal_link_owner_copy_with(act.steps.unlocked().public_keys(), unit, link_id, key, *wrap,
                                                    act.party.random);
  if (!copy) core::fatal("folder link: no owner copy");
  link.owner_copy = *std::move(copy);
  link.account_public_keys = pseudo->public_keys.encode();
  if (!act.api.create_link(unit, link)) core::fatal("folder link: refused");
  const auto keys = pseudo->public_keys;
  auto added = act.steps.commit_membership(unit, [&](const client::chain::FolderView& view, const client::Unlocked& me) {
    return client::chain::link::create_link_payload(view, me, keys, act.context.clock(), act.party.random);
  });
  if (!added) core::fatal(("folder link: member not added: " + added.error().message()).c_str());
  return link_id;
}

}  // namespace kestrove::test
