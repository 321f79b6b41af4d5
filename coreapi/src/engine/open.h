// Opening an engine object (SyncCore::open) with the seams tests replace: the process id of the identity text,
// the counter of cores opened, the key-store registry, the engine's diagnostic events and its clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "kestrove/coreapi/engine/core_config.h"
#include "kestrove/coreapi/engine/sync_core.h"
#include "kestrove/sync/clock.h"
#include "kestrove/sync/log.h"

#include "engine/key_stores.h"

namespace kestrove::coreapi::engine {

struct OpenSeams {
  std::optional<std::uint32_t> pid;              // none: this process's id
  std::atomic<std::uint32_t>* cores_opened = nullptr;  // none: the process's counter
  KeyStoreRegistry* key_stores = nullptr;        // none: the process's registry
  sync::engine::EventSink events;                // the engine's and the core's diagnostic events
  std::shared_ptr<const sync::Clock> clock;    // none: the system clock
};

// The process's counter of cores whose opening reached the engine (it numbers the identity texts).
std::atomic<std::uint32_t>& process_cores_opened();

// The identity text: label, "-", pid, and "-k" for k > 0.
std::string identity_text(std::string_view label, std::uint32_t pid, std::uint32_t k);

// Takes the key out of `config.kek` (the buffer is left empty, its storage zeroed) and reads the rest.
[[nodiscard]] CoreResult<std::shared_ptr<SyncCore>> open_core(CoreConfig& config, OpenSeams seams);

}  // namespace kestrove::coreapi::engine
