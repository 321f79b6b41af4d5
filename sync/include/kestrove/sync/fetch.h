// The content fetch: one version of one file from the server to a path on the local disk. The destination is
// either left as it was or replaced whole; every block is checked against its id and the whole content against
// the version's metadata before the file takes the destination's place, and what does not fit marks the version
// corrupt (or the unit as tampered with). Cancellation is read at the start and before each block.
//
// Blocking on the calling thread (network and state database), one block in memory at a time; any thread, any
// number at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/cancel.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/items.h"

namespace kestrove::sync::engine {

// Called after each block is written: plaintext bytes written so far, and the version's size.
using FetchProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// A finished fetch.
struct Fetched {
  Item item;                 // the node as it stood when the fetch read it (its current version's item)
  std::uint64_t size = 0;    // plaintext size of the fetched version
  std::uint64_t version = 0;  // seq of the fetched version
  std::uint32_t chunks = 0;  // blocks downloaded
};

// Fetches the version to `destination` as the file comment says, reporting progress after each block.
[[nodiscard]] Result<Fetched> fetch_content_reporting(Engine& engine, const core::Id16& unit, const core::Id16& node,
                                                      std::optional<std::uint64_t> version,
                                                      const std::filesystem::path& destination,
                                                      const core::CancelFlag& cancel, const FetchProgress& progress);

// One file of a batch: a node of the unit, its version (none: the current one), and where it goes.
struct FetchRequest {
  core::Id16 node;
  std::optional<std::uint64_t> version;
  std::filesystem::path destination;
};

// Fetches every file of `requests` from `unit`, each as fetch_content_reporting does without progress, up to
// the engine's transfers at once (EngineConfig::transfers). The answers in the order of the requests. The first
// failure ends the batch: the fetches under way stop before their next block (their destinations left as they
// were), no further one starts, and that failure is returned; files fetched before it stay fetched. A thread
// takes a group of requests (at most EngineConfig::fetch_group), writes their files and then flushes and renames
// them into place; a file of a group that was whole and checked when the failure came is put in place too, as
// if it had gone alone. A raised `cancel` ends the batch the same way, with Cancelled. Blocks until every fetch
// it started has ended. No destination ever shows a file that is not whole and on stable storage.
[[nodiscard]] Result<std::vector<Fetched>> fetch_many(Engine& engine, const core::Id16& unit,
                                                      std::span<const FetchRequest> requests,
                                                      const core::CancelFlag& cancel);

}  // namespace kestrove::sync::engine
