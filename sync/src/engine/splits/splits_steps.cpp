/*
 * Connects the abstract split steps to the engine, the local store and the server. Making the unit
 * is the step with logic of its own: the local root is looked up, the server is involved only when
 * it is missing, and the root is looked up again. The other steps pass the split on to their own
 * modules. Each step can be repeated after an interruption, since the unit id comes from the split
 * row and stays the same.
 */
#include "engine/core/quiet_io.h"
#include "engine/splits/splits_steps.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "kestrove/client/chain/genesis/genesis.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/core/random.h"
#include "kestrove/core/utf8.h"
#include "kestrove/sync/log.h"

#include "engine/core/engine.h"
#include "engine/core/facts.h"
#include "engine/fetch/fetch.h"
#include "engine/owner/unit_actions.h"
#include "engine/splits/splits_children.h"
#include "engine/splits/splits_finish.h"
#include "engine/splits/splits_mount.h"

namespace kestrove::sync::engine {

Result<bool> EngineSplitSteps::root_known(const SplitRow& split) {
  auto root = engine_.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) { return root_node_of(connection, split.unit); });
  });
  if (!root) return std::unexpected(root.error());
  return root->has_value();
}

Result<bool> EngineSplitSteps::ensure_unit(const SplitRow& split) {
  auto known = root_known(split);
  // Returns both a read error and a root that is already there; only a definite "not there" goes
  // on to make the unit.
  if (!known || *known) return known;
  if (!make_unit_) return false;
  if (auto made = make_unit_(split); !made) return std::unexpected(made.error());
  const Field fields[] = {{"split_id", std::to_string(split.id)}};
  emit(engine_.events(), Level::Info, "eenheid voor de afsplitsing gemaakt of nagekeken", fields);
  // Success of make_unit_ is not taken as proof: the answer is true only when the root can be read
  // locally, and otherwise false without an error.
  return root_known(split);
}

Result<split::Mount> EngineSplitSteps::ensure_mount(const SplitRow& split) {
  // The namespace is spelled out because the member of the same name hides the free function
  // inside the class.
  return engine::ensure_mount(engine_, split);
}

Result<ChildMoves> EngineSplitSteps::move_children(const SplitRow& split, const core::CancelFlag& cancel) {
  return engine::move_children(engine_, split, cancel, fetch_);
}

// Passes the steps themselves along, so that finishing can call on the other steps.
Result<FinishStep> EngineSplitSteps::finish(const SplitRow& split) { return finish_split(engine_, *this, split); }

Result<void> make_split_unit(Engine& engine, const SplitRow& split) {
  const std::string name = core::utf8::decode_lossy(
      std::string_view(reinterpret_cast<const char*>(split.original_name.data()), split.original_name.size()));
  const core::Id16 unit = split.unit;
  return with_unlocked(
      engine, unit, [&](client::api::FolderApi& api, client::Unlocked& keys) -> client::ClientResult<void> {
        auto listed = client::chain::list_folders(api);
        if (!listed) return std::unexpected(std::move(listed.error()));
        // Example: the first attempt created the unit but its reply was lost. The retry finds the
        // id in the list and names the root, where creating it again would collide with the unit
        // already there.
        const bool ours =
            std::ranges::any_of(*listed, [&](const client::api::FolderSummary& f) { return f.folder_id == unit; });
        SilentIo io;
        client::chain::WriteContext context{api, io, client::Confirm{client::Confirm::Defer{}}, core::system_random()};
        auto view = ours ? client::chain::genesis::name_unit_root(context, keys, name, unit)
                         : client::chain::genesis::create_unit_with_id(context, keys, name, unit, false);
        if (!view) return std::unexpected(std::move(view.error()));
        return {};
      });
}

ContentFetch engine_content_fetch(Engine& engine) {
  // Holds the engine by reference, so the engine must outlive the returned function.
  return [&engine](const model::ItemId& item, std::uint64_t version, const std::filesystem::path& path,
                   const core::CancelFlag& cancel) -> Result<void> {
    auto fetched = fetch_spool_copy(engine, item.folder_id, item.node_id, version, path, cancel);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return {};
  };
}

EngineSplitSteps engine_split_steps(Engine& engine) {
  return EngineSplitSteps(
      engine, [&engine](const SplitRow& split) { return make_split_unit(engine, split); },
      engine_content_fetch(engine));
}

}  // namespace kestrove::sync::engine
