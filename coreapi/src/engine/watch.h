// The watch loop of SyncCore::watch: one thread per watch that follows the server's event stream, pulls the
// units it names and tells the watch's listener what changed.
//
// States: Starting (a core already revoked ends at once; otherwise the event source starts) -> Listening (the
// flag, or the source's next item: a hint is handled to its end, an error goes to Stopping) -> Stopping (the
// source stopped; no error: Ended; the refused session: the core marked revoked, Ended; another error: a
// warning, Pausing) -> Pausing (30 s, or the flag: Ended; then a new source and Listening again) -> Ended.
// The flag is looked at while listening (in slices of kListenSlice), during the pause, and before each unit of
// a Hello or Resync hint; a pull in progress is never cut short.
//
// Hints: Folder pulls that unit; Hello pulls the announced units whose seq is above the one known here (or that
// are not known); Resync gets the unit list, pulls every unit in it and ends with changed(none). A pull that
// does not find the unit gets the unit list once and pulls again. After a pull: changed(unit) when it brought
// new links or touched items, then status_changed when the unit's status differs from the one this loop saw
// last (a unit seen for the first time gives none). A pull of a unit whose view a push of this engine holds is
// left to the push; after each listening slice, the units such pushes pulled changes for get changed(unit) at
// every watch's listener of the core. A failure other than the refused session only skips the
// unit (a debug event); the refused session ("unauthorized") tells every listener once and ends the loop.
//
// What the loop reaches of the engine goes through WatchOps, so that a test can script the event source, the
// pulls, the unit list and the pause; the defaults are the engine's own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "kestrove/core/cancel.h"
#include "kestrove/core/id16.h"
#include "kestrove/coreapi/callbacks/callbacks.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/sync.h"
#include "kestrove/sync/watch.h"

#include "engine/watch_ops.h"

namespace kestrove::coreapi::engine {

class SyncCore;

inline constexpr std::chrono::milliseconds kListenSlice{200};
inline constexpr std::chrono::milliseconds kSourcePause{30'000};



// The loop's body, run on the watch's own thread.
void watch_loop(std::shared_ptr<SyncCore> core, std::shared_ptr<callbacks::ChangeListener> listener,
                std::shared_ptr<core::CancelFlag> flag);

}  // namespace kestrove::coreapi::engine
