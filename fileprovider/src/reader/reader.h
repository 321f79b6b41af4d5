// The read side of the extension, over its one core: the unit flags of one request, the root lookup, the one
// procedure that turns a core item into a provider item, item lookup, the children of a container, the trash
// as the user sees it, and the scan of the whole working set with its judgement of unavailable mounts.
//
// Every function runs on the calling request's thread and blocks on the core; the bridge is reached only
// through its public calls. A UnitFlags belongs to one request and is never shared.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "items/provider_item.h"
#include "kestrove/appshared/provider/failure.h"
#include "kestrove/appshared/provider/item_props.h"
#include "kestrove/appshared/provider/item_ref.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/fileprovider/errors/provider_errors.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "reader/unit_flags.h"

namespace kestrove::fileprovider::reader {

using Engine = kern::synccore::SyncCoreProtocol;
using kern::error::CoreError;
using appshared::provider::ProviderFailure;

// Why a read ended: the core's error, or a failure the reader decided itself (no such item, retry later).
using ReadError = std::variant<CoreError, ProviderFailure>;
template <class T>
using ReadResult = std::expected<T, ReadError>;

std::shared_ptr<const errors::HostError> host_error_of(const ReadError& error);
std::string kind_of(const ReadError& error);

template <class T>
ReadResult<T> read(kern::Result<T> result) {
  if (!result) return std::unexpected(ReadError(bridge::core_error_of(result.error())));
  return std::move(*result);
}

// The core the request handlers call, from the bridge (waiting for it to open as core() does).
ReadResult<std::shared_ptr<const Engine>> engine_of(bridge::CoreBridge& bridge);

// The unit of a core item: the unit mounted at it, else the text of its id before the first "/".
std::string unit_of(const kern::records::CoreItem& item);

using UnitFlags = UnitFlagsOver<const Engine>;

// The core's root item. Without one, the first full sync is started (when the app does not run) and the
// answer is Busy(0), which the host hears as "try again later".
ReadResult<kern::records::CoreItem> root_item(bridge::CoreBridge& bridge, const Engine& core);

// The display parent of a provider item: the folder being listed, or (none) asked of the core.
using ListedParent = std::optional<std::string>;

ReadResult<appshared::provider::ItemProps> props_for(const Engine& core, const kern::records::CoreItem& item,
                                                     const std::string& root_id, UnitFlags& flags,
                                                     const ListedParent& listed_parent);
ReadResult<items::ProviderItem> provider_item(const Engine& core, const kern::records::CoreItem& item,
                                              const std::string& root_id, UnitFlags& flags,
                                              const ListedParent& listed_parent);

// The trashed items to show: those with a parent, not hidden by the user within 31 days, not moved away.
ReadResult<std::vector<kern::records::CoreItem>> visible_trash(bridge::CoreBridge& bridge, const Engine& core);

// The properties of a container's children (root, trash or a folder).
ReadResult<std::vector<appshared::provider::ItemProps>> children(bridge::CoreBridge& bridge, const Engine& core,
                                                                 const appshared::provider::ItemRef& container);

struct Scan {
  std::vector<appshared::provider::ItemProps> items;
  std::uint64_t stamp = 0;
};
// The whole working set, depth first, each folder once, then the visible trash.
ReadResult<Scan> tree(bridge::CoreBridge& bridge, const Engine& core);

// The item the host asks for: a provider item, or a fixed one (trash, the root placeholder).
using LookedUp = std::variant<items::ProviderItem, items::FixedItem>;
ReadResult<LookedUp> lookup(bridge::CoreBridge& bridge, const Engine& core, const appshared::provider::ItemRef& ref);

}  // namespace kestrove::fileprovider::reader
