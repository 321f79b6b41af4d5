// The split steps over the engine: the mount point (splits_mount.h), the children (splits_children.h) and the
// finishing step (splits_finish.h). Making the new unit on the server runs under the unit's lease with the
// unlocked keys and is handed in as `make_unit`; the steps look for the unit's root locally first and call it
// only while the root is not there. `engine_split_steps` gives the steps the engine runs with: the unit made on
// the server by `make_split_unit` and the children's content fetched with the engine's own fetch.
#pragma once

#include <functional>
#include <utility>

#include "engine/across/moves_across.h"
#include "engine/splits/splits_advance.h"

namespace kestrove::sync::engine {

class EngineSplitSteps : public SplitSteps {
 public:
  // Creates the unit under the split's id with its root named (or names the root of a unit that exists), and
  // brings the unit into the local state.
  using MakeUnit = std::function<Result<void>(const SplitRow& split)>;

  EngineSplitSteps(Engine& engine, MakeUnit make_unit, ContentFetch fetch)
      : engine_(engine), make_unit_(std::move(make_unit)), fetch_(std::move(fetch)) {}

  // True once the unit's root is in the local state; asks make_unit only while it is not.
  Result<bool> ensure_unit(const SplitRow& split) override;
  Result<split::Mount> ensure_mount(const SplitRow& split) override;
  Result<ChildMoves> move_children(const SplitRow& split, const core::CancelFlag& cancel) override;
  Result<FinishStep> finish(const SplitRow& split) override;

 private:
  Result<bool> root_known(const SplitRow& split);

  Engine& engine_;
  MakeUnit make_unit_;
  ContentFetch fetch_;
};

// Makes the split's unit on the server, under the unit's lease (with_unlocked, which then brings the unit into
// the local state). The account's unit list decides: a unit listed under the split's id is ours (a reply lost
// after it was created) and only gets its root named when it has none; otherwise the unit is created under
// exactly that id with its root named after the folder (its stored name, invalid UTF-8 replaced). An id the
// server already holds for someone else is refused there and comes back as the server's error.
[[nodiscard]] Result<void> make_split_unit(Engine& engine, const SplitRow& split);

// engine_content_fetch, the engine's content fetch as the moves take it, is declared in kestrove/sync/moves.h.

// The steps with make_split_unit and the engine's content fetch.
[[nodiscard]] EngineSplitSteps engine_split_steps(Engine& engine);

}  // namespace kestrove::sync::engine
