// What a CoreBridge is built from and the constants of its waits and pauses: the opener of the core, the
// environment (clock, signals, the container) and the pauses of resolution, pulls and pushes. Plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/appshared/container/core_opener.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/extension/remembered_ids.h"
#include "kestrove/appshared/requests/requests.h"
#include "kestrove/fileprovider/bridge/bridge_core.h"
#include "kestrove/fileprovider/errors/provider_errors.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/signals/signals.h"

namespace kestrove::fileprovider::bridge {

// The key under which failures of single items are remembered; not an item.
inline constexpr std::string_view kItemKey = "nl.kestrove.onderdelen";
inline constexpr std::string_view kRefusedUnitsFile = "geweigerde-mappen.json";
// The log line's start when a remembered list could not be written.
inline constexpr char kRememberFailed[] = "onthouden mislukt: ";

inline constexpr std::chrono::seconds kCoreWait{20};
inline constexpr std::chrono::milliseconds kCorePoll{50};
inline constexpr std::chrono::seconds kFailureKept{5};
inline constexpr std::chrono::seconds kTempMaxAge{3600};
inline constexpr std::chrono::seconds kFirstPause{5};
inline constexpr std::chrono::seconds kLongestPause{300};
inline constexpr std::chrono::seconds kPullInterval{10};
inline constexpr std::chrono::seconds kUnitsInterval{60};
inline constexpr std::chrono::seconds kPushAfterNews{2};
inline constexpr std::chrono::seconds kLongestPushWait{60};
using appshared::extension::kHiddenTrashLifetime;

// Opens the core with the given temporary directory; the core's or the opener's error.
using CoreOpener = std::function<CoreResult<std::shared_ptr<BridgeCore>>(const std::filesystem::path& temp_dir)>;
// The bindings' road to an opened core from the configuration the container's opener builds.
using OpenCoreFn = std::function<CoreResult<std::shared_ptr<BridgeCore>>(appshared::container::CoreConfig)>;

// The road to the real core: the bindings' SyncCore::open with the record of the configuration.
OpenCoreFn open_through_bindings();

// The container's opener over `open_core`: the layout made, the key read, label "extensie", no display name.
// The opener's own failures come out as the core's Storage("io"), Storage("keychain") and NotLoggedIn.
CoreOpener container_opener(appshared::container::PathLayout layout, appshared::container::KekLoader load_kek,
                            OpenCoreFn open_core);

struct BridgeEnv {
  const platform::clock::Clock& clock;
  CoreOpener open;
  // Asked every time the app's presence matters; nothing caches it (the app-running lock).
  std::function<bool()> app_running;
  // Where "nl.kestrove.werk" and "nl.kestrove.verzoek" are posted; none posts nothing.
  platform::signals::Signals* signals = nullptr;
  // The container's root (remembered-id files, request channel); none when it cannot be named.
  std::optional<std::filesystem::path> container;
};

}  // namespace kestrove::fileprovider::bridge
