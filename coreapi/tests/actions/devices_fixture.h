// The world of the repair, device, re-authentication and push tests: the sharing actions' world (Ana's units,
// Bo with two devices, Cas with one) and a second device of Ana's, with what those tests read of the server and of
// a unit's verified chain.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kestrove/client/chain/commit/commit.h"
#include "kestrove/client/chain/steps.h"
#include "kestrove/core/state.h"
#include "engine/core/engine.h"

#include "actions/actions_fixture.h"

namespace kestrove::coreapi::actions {

inline void PrintTo(const CoreRepairReport& r, std::ostream* out) {
  *out << "{" << r.revoked_writers << ", " << r.added_writers << ", " << r.rotated << ", " << r.needs_confirmation
       << "}";
}
inline void PrintTo(const CoreRevokeReport& r, std::ostream* out) {
  *out << "{failed:";
  for (const auto& id : r.failed_folders) *out << " " << id;
  *out << "; unconfirmed:";
  for (const auto& id : r.unconfirmed_folders) *out << " " << id;
  *out << "}";
}

}  // namespace kestrove::coreapi::actions

namespace kestrove::coreapi::engine::test {

class DevicesTest : public ActionsTest {
 protected:
  // The unit's state as a fresh verified load through the core's engine sees it.
  core::FolderState state_of(SyncCore& core, const core::Id16& unit) {
    std::optional<core::FolderState> state;
    auto loaded = sync::engine::with_unlocked(
        engine_of(core), unit, [&](client::api::FolderApi& api, client::Unlocked& keys) -> client::ClientResult<void> {
          client::chain::Quiet quiet;
          client::chain::WriteContext context{api, quiet, client::Confirm{client::Confirm::Defer{}},
                                              core::system_random()};
          client::chain::Views views;
          client::chain::Steps steps(context, keys, views);
          auto view = steps.view(unit);
          if (!view) return std::unexpected(view.error());
          state = view->get().state;
          return {};
        });
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    return state.value_or(core::FolderState{});
  }
  static bool writes(const core::FolderState& state, const Device& device) {
    return state.writers.contains(core::WriterId{device.account->user, device.writer});
  }
  // Requests of this method whose path ends with `tail`.
  std::size_t requests_to(std::string_view method, std::string_view tail) {
    std::size_t n = 0;
    for (const auto& request : harness_.server().http().requests()) {
      n += request.method == method && request.path.ends_with(tail) ? 1 : 0;
    }
    return n;
  }
  std::size_t posted_changes() { return requests_to("POST", "/changes"); }
  // The last request of this method whose path ends with `tail`, as JSON.
  nlohmann::json last_body(std::string_view method, std::string_view tail) {
    nlohmann::json body;
    for (const auto& request : harness_.server().http().requests()) {
      if (request.method == method && request.path.ends_with(tail)) body = nlohmann::json::parse(request.body, nullptr, false);
    }
    return body;
  }
  // The server revokes the device at the request of `by`, a core of another device of its account, without the
  // core's own revocation (which would also take the device out of the units).
  void revoke_at_server(SyncCore& by, const Device& device) {
    ASSERT_TRUE(engine_of(by).api().revoke_device(device.writer).has_value());
  }
  // A member's core confirms Ana, the owner of the units, as a member does before it works in her units.
  void confirm_ana(SyncCore& core) {
    ASSERT_TRUE(core.confirm_contact(ana_.email, client::fingerprint_of(ana_.keys)).has_value());
  }
  // The other devices' cores, each opened once.
  std::shared_ptr<SyncCore> bo_core() {
    if (!bo_core_) bo_core_ = open_core_of(bo_phone_);
    return bo_core_;
  }
  std::shared_ptr<SyncCore> cas_core() {
    if (!cas_core_) cas_core_ = open_core_of(cas_phone_);
    return cas_core_;
  }
  std::shared_ptr<SyncCore> laptop_core() {
    if (!laptop_core_) laptop_core_ = open_core_of(ana_laptop_);
    return laptop_core_;
  }

  Device& ana_laptop_ = harness_.add_device(ana_);
  std::shared_ptr<SyncCore> bo_core_;
  std::shared_ptr<SyncCore> cas_core_;
  std::shared_ptr<SyncCore> laptop_core_;
};

}  // namespace kestrove::coreapi::engine::test
