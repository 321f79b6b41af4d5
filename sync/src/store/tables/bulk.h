// The rows of one loaded unit in bulk: its link hashes and versions written many rows per statement, and all its
// versions read in one statement. Each does what the row-by-row function of pins.h or nodes.h does for the same
// rows; they exist for units with thousands of links.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/store.h"
#include "store/model/codecs.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::store::tables {

// As put_link_hashes: a hash that contradicts a stored one is SyncError::Tamper; the caller's transaction rolls
// back whatever went in before it.
[[nodiscard]] Result<void> put_link_hashes_bulk(WriteTx& tx, const core::Id16& unit,
                                                const std::map<std::uint64_t, Hash32>& hashes);
// Rows put_versions writes per statement: a call with a multiple of it writes no row alone.
inline constexpr std::size_t kVersionsPerStatement = 64;
// As put_version for each row in order: a row whose key is stored stays exactly as it is.
[[nodiscard]] Result<void> put_versions(WriteTx& tx, std::span<const VersionRow> rows);
// Every version row of the unit, ascending by node id (as bytes), then by seq.
[[nodiscard]] Result<std::vector<VersionRow>> versions_in_folder(Connection& connection, const core::Id16& unit);
// The same rows in the same order, each handed to `take` as the statement reaches it, so that the caller can work
// on the first rows while the later ones are read; the first error, the statement's or `take`'s, ends the walk.
[[nodiscard]] Result<void> each_version_in_folder(Connection& connection, const core::Id16& unit,
                                                  const std::function<Result<void>(VersionRow)>& take);

}  // namespace kestrove::sync::store::tables
