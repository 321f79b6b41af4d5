// What the watch loop (watch.h) reaches of the engine: a source of hints and the pulls, the unit list, the known
// seqs and the pause, as functions, so that a test can script them. The defaults are the engine's own. The core's
// state holds one WatchOps for the watches it starts.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "kestrove/core/cancel.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/sync.h"
#include "kestrove/sync/watch.h"

namespace kestrove::coreapi::engine {

// A source of hints: the engine's event stream or a test's script.
class HintSource {
 public:
  virtual ~HintSource() = default;
  // The next hint, or the error that ended the source; none when nothing came within `wait`.
  virtual std::optional<sync::Result<sync::engine::EventHint>> next_for(std::chrono::milliseconds wait) = 0;
  // Ends the source and waits for it to be ended.
  virtual void stop() = 0;
};

struct WatchOps {
  std::function<std::unique_ptr<HintSource>(sync::engine::Engine&)> start_source;
  std::function<sync::Result<sync::engine::PullReport>(sync::engine::Engine&, const core::Id16&)> pull;
  // Units whose changes a push pulled after this watch's pull had left them to it; none when unset.
  std::function<std::vector<core::Id16>(sync::engine::Engine&)> unannounced;
  // Units whose pull a push owed a watch and could not run itself (the unit busy on its way out); none when unset.
  std::function<std::vector<core::Id16>(sync::engine::Engine&)> owed;
  // Builds the unit's view from its stored rows when the engine holds none (true once it holds one); unset: never.
  std::function<sync::Result<bool>(sync::engine::Engine&, const core::Id16&)> ready_view;
  std::function<sync::Result<std::vector<sync::engine::FolderSummaryLocal>>(sync::engine::Engine&)> folders;
  std::function<sync::Result<std::map<core::Id16, std::uint64_t>>(sync::engine::Engine&)> known_seqs;
  // Waits `duration` or until the flag is raised; true when it was raised.
  std::function<bool(std::chrono::milliseconds duration, const core::CancelFlag& flag)> pause;
};

// The engine's own: its event stream, the on-demand pull (left to a push working on the unit), what such pushes
// pulled or could not pull, the views made ready from the rows, its unit list and known seqs, a wait on the flag.
WatchOps engine_watch_ops();

}  // namespace kestrove::coreapi::engine
