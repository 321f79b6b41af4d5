// What a pull reports of a unit it did not write (report_for), over the words the pull and the push share
// (engine/core/status_words.h: status labels, a status as an error, the wait after an offline failure) and the
// engine's quiet interaction object (engine/core/quiet_io.h). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/model/status.h"
#include "kestrove/sync/sync.h"

#include "engine/core/quiet_io.h"
#include "engine/core/status_words.h"

namespace kestrove::sync::engine {

// The report of a pull that wrote nothing.
PullReport report_for(const core::Id16& unit, model::FolderStatus status);

}  // namespace kestrove::sync::engine
