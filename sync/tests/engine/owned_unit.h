// A unit served from a test chain, stored as a load by its owner's device would store it: the folders row with
// the chain's ring and the owner's grant, info and snapshot at the chain's head, and the root folder node.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/api/folder_records.h"

#include "engine/harness.h"
#include "snapshot/snapshot.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine::test {

// The chain's unit as its owner's load keeps it, with `root` as the unit's root folder.
struct OwnedUnit {
  store::tables::FolderRow row;
  client::api::FolderInfo info;
  core::FolderState state;
};
inline OwnedUnit owned_unit(const kestrove::test::TestChain& chain, const Account& owner, const core::Id16& root) {
  OwnedUnit unit{store::tables::FolderRow::fresh(chain.folder(), false), {}, {}};
  unit.row.known_seq = chain.head().seq;
  unit.row.ring_blob = chain.ring_blob();
  unit.row.my_grant = chain.owner_grant();
  unit.info.folder_id = chain.folder();
  unit.info.owner_id = owner.user;
  unit.info.role = "owner";
  unit.info.generation = chain.generation();
  unit.row.info_json = client::api::write_folder_info(unit.info);
  unit.state.folder_id = chain.folder();
  unit.state.anchor_seq = chain.head().seq;
  unit.state.owner = owner.user;
  unit.state.members = {{owner.user, core::Role::Owner}};
  unit.state.generation = chain.generation();
  unit.row.snapshot = snapshot::encode(unit.state, root, true, std::vector{owner.user}, {owner.user}, {});
  return unit;
}

// Stores `row` and its unit's root folder node `root` (named "K") in one transaction.
inline void store_owned_unit(Engine& engine, const store::tables::FolderRow& row, const core::Id16& root) {
  store::tables::NodeRow node;
  node.folder_id = row.folder_id;
  node.node_id = root;
  node.version = 1;
  node.kind = 2;
  node.name = {'K'};
  ASSERT_TRUE(engine.with_tx([&](store::WriteTx& tx) -> Result<void> {
    if (auto put = store::tables::upsert_folder(tx, row); !put) return put;
    return store::tables::upsert_node(tx, node);
  }));
}

}  // namespace kestrove::sync::engine::test
