// Writing a loaded unit: the pieces the pull's writing transaction builds its rows from. entries_of reads the
// node entries out of the new links' payloads (the wrapped keys, metadata and chunk ids a version row stores);
// node_row makes the node row to store for one node of the loaded view, keeping what the device holds beside
// it (its wrapped key when the links carry none, the corrupt mark, the content policy, the materialized flag,
// and the meta version while the node's place and name stay the same).
//
// Pure apart from node_row's reads in the caller's transaction; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrove/client/chain/view.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/store/store.h"
#include "kestrove/sync/store/tables/nodes.h"

namespace kestrove::sync::engine {

// One node entry of one link: the material of one version row.
struct LinkEntry {
  std::vector<std::uint8_t> wrapped_node_key;
  std::vector<std::uint8_t> metadata;
  std::vector<core::BlockId> chunk_ids;
  core::Id16 node_id;
  core::Id16 author;
  core::Id16 author_writer;
  std::uint64_t timestamp_ms = 0;
  bool appended = false;  // from an append payload
  friend bool operator==(const LinkEntry&, const LinkEntry&) = default;
};

// Keyed by (node id, link seq).
using LinkEntries = std::map<std::pair<core::Id16, std::uint64_t>, LinkEntry>;

// The entries of the content (kind 1) and append (kind 9) links, in link order, a later entry replacing an
// earlier one with the same key. Links without payload, of other kinds, or whose payload does not decode add
// nothing.
LinkEntries entries_of(std::span<const client::chain::Link> links);

// The node row to store for `view`. Reads the stored node row and the stored version row of the view's version;
// their read errors are returned.
[[nodiscard]] Result<store::tables::NodeRow> node_row(store::Connection& connection, const core::Id16& unit,
                                                      const client::chain::NodeView& view, bool trashed, bool corrupt,
                                                      std::uint32_t wrap_generation, const LinkEntries* entries);

}  // namespace kestrove::sync::engine
