// What an incremental pull starts from: a unit's rows in the state database (its folders row with the snapshot,
// the grant, the ring and the folder record, its link hashes, node rows and version rows) rebuilt into a
// checkpoint by view_from_rows, and the load that goes on from there over the rest of the chain. The rows are
// real ones: the owner loads the first links of a real unit (a root folder, a folder in it, files with several
// versions, appended files under one name) and the pull's own writer stores them; the chain then grows by a few
// links. Each input damages those rows as a damaged database or another program could (see `damage`), writes
// them in place of the stored ones and rebuilds.
//
// Properties: the rebuild never fails on what the rows hold (only the store could fail it); undamaged rows
// rebuild the loaded view, and the load that goes on from it ends with the same tree as a full load; damage to
// node and version rows alone still gives a checkpoint, one whose state is the stored one; any checkpoint keeps
// the view's invariants (a node is live or trashed, never both, and has versions; its link hashes are the links
// up to the known seq) and holds only versions that were stored for that node and seq, with the metadata sealed
// for them; and the load on from any checkpoint, if it succeeds, keeps the same invariants.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/test_chains.h"
#include "fuzz_support.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/client/unlock.h"
#include "quiet_io.h"

#include "engine/pull/write_loaded.h"
#include "snapshot/rebuild.h"
#include "store/store.h"
#include "store/tables/bulk.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "store/tables/nodes.h"
#include "store/tables/pins.h"

namespace {

using namespace kestrove;
using namespace kestrove::client;
using fuzz::check;
namespace tables = sync::store::tables;

// Serves the chain's first `served` links in pages of up to `limit`, with the head at the last of them.
class Source final : public chain::ChainSource {
 public:
  Source(const test::TestChain& chain, std::size_t served) : chain_(chain), served_(served) {}

  ClientResult<api::FolderInfo> folder(const core::Id16&) override {
    api::FolderInfo out;
    out.folder_id = chain_.folder();
    out.owner_id = chain_.owner().user;
    out.role = "owner";
    const auto& head = chain_.links()[served_ - 1];
    out.head = api::HeadJson{head.seq, core::Bytes(head.hash.begin(), head.hash.end())};
    out.generation = chain_.generation();
    out.ring_blob = chain_.ring_blob();
    out.owner_grant = chain_.owner_grant();
    api::MemberInfo owner;
    owner.user_id = chain_.owner().user;
    owner.role = "owner";
    owner.account_public_keys = chain_.owner().keys.encode();
    owner.devices.push_back(
        api::DeviceInfo{chain_.owner_device().writer, chain_.owner_device().cert.encode(), true, false});
    out.members.push_back(std::move(owner));
    return out;
  }
  ClientResult<std::vector<api::HeadEntry>> heads(const core::Id16&) override { return std::vector<api::HeadEntry>{}; }
  ClientResult<std::vector<api::ChangeItem>> changes(const core::Id16&, std::uint64_t after,
                                                     std::uint32_t limit) override {
    std::vector<api::ChangeItem> page;
    for (std::uint64_t seq = after + 1; seq <= served_ && page.size() < limit; ++seq) {
      const auto& built = chain_.links()[seq - 1];
      page.push_back(api::ChangeItem{built.seq, core::Bytes(built.hash.begin(), built.hash.end()),
                                     built.signed_change, built.payload});
    }
    return page;
  }
  ClientResult<void> put_head(const core::Id16&, std::span<const std::uint8_t>) override { return {}; }
  ClientResult<std::vector<api::PurgedVersion>> purged(const core::Id16&) override {
    return std::vector<api::PurgedVersion>{};
  }

 private:
  const test::TestChain& chain_;
  std::size_t served_;
};

const sync::engine::EventSink kQuiet = [](sync::engine::Level, std::string_view, std::span<const sync::engine::Field>) {};


struct World {
  test::TestChain chain{17};
  core::Id16 root = chain.new_node();
  core::Id16 folder = chain.new_node();
  core::Id16 a = chain.new_node();
  core::Id16 b = chain.new_node();
  core::Id16 c = chain.new_node();
  std::size_t stored_links = 0;
  Unlocked me;
  std::filesystem::path dir = fuzz::scratch_folder("kestrove-fuzz-rebuild");
  std::shared_ptr<sync::store::Store> store;
  // The stored rows, as the pull's writer left them.
  tables::FolderRow folder_row;
  std::map<std::uint64_t, tables::Hash32> hashes;
  std::vector<tables::NodeRow> nodes;
  std::vector<tables::VersionRow> versions;
  std::optional<chain::FolderView> stored_view;
  std::optional<chain::FolderView> full_view;

  World()
      : me(Unlocked::create(chain.owner().secret.clone(), chain.owner_device().secret.clone(), chain.owner().user,
                            chain.owner_device().writer, Secrets{})) {
    const auto& device = chain.owner_device();
    chain.add_folder_node(device, root, "thuis");
    chain.add_folder_node(device, folder, "werk", root);
    chain.add_file(device, a, "verslag.txt", root, core::Bytes{1});
    chain.add_file(device, b, "begroting.ods", folder, core::Bytes{2, 2});
    chain.add_file(device, a, "verslag.txt", root, core::Bytes{1, 1});
    chain.add_append(device, {test::NodeSpec{.node = chain.new_node(), .name = "scan.pdf", .parent = root}});
    chain.add_append(device, {test::NodeSpec{.node = chain.new_node(), .name = "scan.pdf", .parent = root}});
    chain.add_file(device, c, "notities.md", folder, core::Bytes{3});
    stored_links = chain.links().size();
    // What the chain gains after the rows were stored.
    chain.add_file(device, a, "verslag.txt", folder, core::Bytes{1, 1, 1});
    chain.add_file(device, chain.new_node(), "nieuw.txt", root, core::Bytes{4});
    chain.add_append(device, {test::NodeSpec{.node = chain.new_node(), .name = "scan.pdf", .parent = root}});

    auto opened = sync::store::Store::open(dir / "toestand.sqlite");
    check(opened.has_value(), "the scratch state database does not open");
    store = *opened;
    const auto unit = chain.folder();
    check(store->with_tx([&](sync::store::WriteTx& tx) -> sync::Result<void> {
                 if (auto put = tables::upsert_folder(tx, tables::FolderRow::fresh(unit, false)); !put) return put;
                 auto taken = tables::take_lease(tx, unit, "fuzz", store->now_ms(), tables::kUnitLeaseMs);
                 if (!taken) return std::unexpected(taken.error());
                 return {};
               }).has_value(),
          "the scratch unit row cannot be written");

    fuzz::QuietIo io;
    Source first(chain, stored_links);
    chain::LoadOptions options;
    options.keep_links = true;
    auto loaded = chain::load_folder_from(std::nullopt, first, me, io, unit, Confirm{Confirm::Defer{}}, options);
    check(loaded.has_value(), "the first links of the test unit do not load");
    sync::engine::WriteInput input;
    input.unit = unit;
    input.holder = "fuzz";
    input.full = true;
    auto written = store->with_tx([&](sync::store::WriteTx& tx) {
      return sync::engine::write_loaded(tx, store->now_ms(), input, me.secrets.pins, *loaded, kQuiet);
    });
    check(written.has_value() && std::holds_alternative<sync::engine::PullReport>(*written),
          "the loaded test unit is not written");
    stored_view.emplace(std::move(loaded->view));

    check(store->with_read([&](sync::store::Connection& connection) -> sync::Result<void> {
                 auto row = tables::get_folder(connection, unit);
                 if (!row) return std::unexpected(row.error());
                 check(row->has_value(), "the written unit has no row");
                 folder_row = **row;
                 auto stored = tables::link_hashes(connection, unit, folder_row.known_seq);
                 if (!stored) return std::unexpected(stored.error());
                 hashes = stored->hashes;
                 auto listed = tables::nodes_in_folder(connection, unit);
                 if (!listed) return std::unexpected(listed.error());
                 nodes = std::move(*listed);
                 auto rows = tables::versions_in_folder(connection, unit);
                 if (!rows) return std::unexpected(rows.error());
                 versions = std::move(*rows);
                 return {};
               }).has_value(),
          "the written rows do not read");
    check(folder_row.known_seq == stored_links, "the written unit knows another seq");

    Source whole(chain, chain.links().size());
    auto full = chain::load_folder_from(std::nullopt, whole, me, io, unit, Confirm{Confirm::Defer{}});
    check(full.has_value(), "the whole test unit does not load");
    full_view.emplace(std::move(full->view));
  }

  static World& world();
};

World& World::world() {
  static World made;
  return made;
}

World& world() { return World::world(); }

// The rows an input writes in place of the stored ones.
struct Rows {
  tables::FolderRow folder;
  std::map<std::uint64_t, tables::Hash32> hashes;
  std::vector<tables::NodeRow> nodes;
  std::vector<tables::VersionRow> versions;
  bool unit_damaged = false;  // the folders row or the link hashes
  bool damaged = false;
};

void flip(std::vector<std::uint8_t>& bytes, std::uint16_t where, std::uint8_t value) {
  if (!bytes.empty()) bytes[where % bytes.size()] ^= static_cast<std::uint8_t>(value | 1);
}

// Up to eight ops of (what, where, value).
Rows damage(fuzz::Cursor& in) {
  const World& w = world();
  Rows rows{w.folder_row, w.hashes, w.nodes, w.versions};
  for (int i = 0; i < 8 && !in.empty(); ++i) {
    const std::uint8_t what = in.u8();
    const std::uint16_t where = in.u16();
    const std::uint8_t value = in.u8();
    auto* version = rows.versions.empty() ? nullptr : &rows.versions[where % rows.versions.size()];
    auto* node = rows.nodes.empty() ? nullptr : &rows.nodes[where % rows.nodes.size()];
    const bool on_unit = what % 20 >= 12;
    switch (what % 20) {
      case 0: if (version) flip(version->meta_blob, where >> 4, value); break;
      case 1: if (version) flip(version->wrapped_node_key, where >> 4, value); break;
      case 2: if (version) version->seq = value; break;
      case 3: if (version) version->node_id.bytes[value % 16] ^= 1; break;
      case 4:
        if (version) {
          version->corrupt = (value & 1) != 0;
          version->content_corrupt = (value & 2) != 0;
        }
        break;
      case 5: if (version) rows.versions.erase(rows.versions.begin() + (version - rows.versions.data())); break;
      case 6:
        if (version) {
          auto copy = *version;
          copy.seq += 1 + value % 4;
          rows.versions.push_back(std::move(copy));
        }
        break;
      case 7: if (node) rows.nodes.erase(rows.nodes.begin() + (node - rows.nodes.data())); break;
      case 8: if (node) node->trashed = !node->trashed; break;
      case 9:
        if (node) {
          node->name.resize(value % 8);
          for (auto& byte : node->name) byte = static_cast<std::uint8_t>(where >> 8 ^ value);
        }
        break;
      case 10:
        if (node) {
          if ((value & 1) != 0) {
            node->parent_id = std::nullopt;
          } else {
            node->parent_id = rows.nodes[(where >> 8) % rows.nodes.size()].node_id;
          }
        }
        break;
      case 11: if (node) node->version = value; break;
      case 12: rows.folder.known_seq = value % (w.chain.links().size() + 2); break;
      case 13: flip(rows.folder.snapshot, where, value); break;
      case 14: rows.folder.known_hash[where % 32] ^= static_cast<std::uint8_t>(value | 1); break;
      case 15: {
        std::vector<std::uint8_t> text(rows.folder.info_json.begin(), rows.folder.info_json.end());
        flip(text, where, value);
        rows.folder.info_json.assign(text.begin(), text.end());
        break;
      }
      case 16: flip(rows.folder.my_grant, where, value); break;
      case 17: flip(rows.folder.ring_blob, where, value); break;
      case 18:
        if (!rows.hashes.empty()) rows.hashes.erase(std::next(rows.hashes.begin(), where % rows.hashes.size()));
        break;
      case 19:
        if (!rows.hashes.empty()) std::next(rows.hashes.begin(), where % rows.hashes.size())->second[value % 32] ^= 1;
        break;
    }
    rows.damaged = true;
    rows.unit_damaged = rows.unit_damaged || on_unit;
  }
  return rows;
}

// Writes `rows` in place of what the store holds for the unit; false when the store refuses them.
bool write(const Rows& rows) {
  auto& store = *world().store;
  const auto unit = world().chain.folder();
  auto written = store.with_tx([&](sync::store::WriteTx& tx) -> sync::Result<void> {
    if (auto cleared = tx.connection().execute_batch("DELETE FROM versions; DELETE FROM nodes; DELETE FROM link_hashes;");
        !cleared) {
      return std::unexpected(sync::SyncError::from_db(cleared.error()));
    }
    if (auto put = tables::upsert_folder(tx, rows.folder); !put) return put;
    if (auto put = tables::put_link_hashes(tx, unit, rows.hashes); !put) return put;
    for (const auto& node : rows.nodes) {
      if (auto put = tables::upsert_node(tx, node); !put) return put;
    }
    for (const auto& version : rows.versions) {
      if (auto put = tables::put_version(tx, version); !put) return put;
    }
    return {};
  });
  return written.has_value();
}

void check_invariants(const chain::FolderView& view) {
  for (const auto& [id, live] : view.nodes) {
    check(live.id == id, "a live node is filed under another id");
    const auto versions = view.versions.find(id);
    check(versions != view.versions.end() && !versions->second.empty(), "a live node has no versions");
  }
  for (const auto& gone : view.trash) {
    check(!view.nodes.contains(gone.id), "a node is both live and trashed");
    const auto versions = view.versions.find(gone.id);
    check(versions != view.versions.end() && !versions->second.empty(), "a trashed node has no versions");
  }
}

void check_same_tree(const chain::FolderView& a, const chain::FolderView& b) {
  check(a.state == b.state, "a rebuild or a load from it gives another state");
  check(a.root_node == b.root_node, "a rebuild or a load from it finds another root");
  check(a.nodes.size() == b.nodes.size(), "a rebuild or a load from it leaves another number of live nodes");
  for (const auto& [id, live] : a.nodes) {
    const auto other = b.nodes.find(id);
    check(other != b.nodes.end(), "a rebuild or a load from it leaves other live nodes");
    check(live.meta == other->second.meta && live.version == other->second.version,
          "a rebuild or a load from it places, names or dates a node otherwise");
  }
  check(a.trash.size() == b.trash.size(), "a rebuild or a load from it leaves another trash");
  check(a.versions.size() == b.versions.size(), "a rebuild or a load from it holds versions of other nodes");
  for (const auto& [id, list] : a.versions) {
    const auto other = b.versions.find(id);
    check(other != b.versions.end() && other->second.size() == list.size(),
          "a rebuild or a load from it holds other versions");
    for (std::size_t i = 0; i < list.size(); ++i) {
      check(list[i].seq == other->second[i].seq && list[i].meta == other->second[i].meta,
            "a rebuild or a load from it holds a version otherwise");
    }
  }
  check(a.owners == b.owners && a.authors == b.authors && a.purged == b.purged && a.ever_shared == b.ever_shared,
        "a rebuild or a load from it gives other facts of the unit");
}

// The metadata stored for (node, seq) in the loaded view, if any.
const core::NodeMeta* stored_meta(const core::Id16& node, std::uint64_t seq) {
  const auto& versions = world().stored_view->versions;
  const auto found = versions.find(node);
  if (found == versions.end()) return nullptr;
  for (const auto& version : found->second) {
    if (version.seq == seq) return &*version.meta;
  }
  return nullptr;
}

}  // namespace

// Input: the damage ops (what, where (2), value), eight at most; then one byte: bit 0 goes on loading from the
// checkpoint.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  fuzz::Cursor in(data, size);
  const bool load_on = (in.u8() & 1) != 0;
  const Rows rows = damage(in);
  if (!write(rows)) return 0;

  auto rebuilt = sync::snapshot::view_from_rows(*w.store, w.chain.folder(), w.me.account, w.me.user_id,
                                                w.me.secrets.pins, kQuiet);
  check(rebuilt.has_value(), "a rebuild fails on what the rows hold");
  if (!rows.damaged) {
    check(rebuilt->has_value(), "undamaged rows give no checkpoint");
    check_same_tree((*rebuilt)->view, *w.stored_view);
    check((*rebuilt)->link_hashes == w.hashes, "undamaged rows give other link hashes");
  }
  if (!rows.unit_damaged) {
    check(rebuilt->has_value(), "damaged node or version rows give no checkpoint");
    check((*rebuilt)->view.state == w.stored_view->state, "damaged node or version rows give another state");
  }
  if (!rebuilt->has_value()) return 0;
  const auto& view = (*rebuilt)->view;
  check_invariants(view);
  check((*rebuilt)->link_hashes.size() == rows.folder.known_seq && view.state.anchor_seq == rows.folder.known_seq,
        "a checkpoint's links are not the links up to its known seq");
  for (const auto& [node, list] : view.versions) {
    for (const auto& version : list) {
      const auto* meta = stored_meta(node, version.seq);
      check(meta != nullptr, "a checkpoint holds a version that was not stored for its node and seq");
      check(version.meta == *meta, "a checkpoint holds a version with other metadata than was sealed for it");
    }
  }

  if (!load_on) return 0;
  Source whole(w.chain, w.chain.links().size());
  fuzz::QuietIo io;
  auto loaded = chain::load_folder_from(std::move(**rebuilt), whole, w.me, io, w.chain.folder(),
                                        Confirm{Confirm::Defer{}});
  if (!rows.damaged) {
    check(loaded.has_value(), "the load on from undamaged rows fails");
    check_same_tree(loaded->view, *w.full_view);
  }
  if (loaded) check_invariants(loaded->view);
  return 0;
}
