// A unit's links turned into its tree: the server's change list read into links (links_from_changes), and the
// content and append changes applied to a view (ContentApplier). The input is a run of changes on a real chain
// (the owner's device signs them; keys, wraps and seals are real): content changes with up to three versions
// of six fixed nodes under fuzzed names, parents and kinds (some sealed so they do not open), trashed nodes,
// appended files, content without its payload, and content or append changes whose payload is the input's own
// bytes. See read_ops for the form.
//
// Properties: the change list of a chain reads back as exactly its links, and any one damaged item fails the
// whole page; the view keeps its stated invariants (a node is live or trashed, never both; every node has
// versions and is its latest one; the root is live); and applying the links in two runs builds the same tree
// as applying them in one.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fakes/test_chains.h"
#include "fuzz_support.h"
#include "kestrove/client/chain/apply.h"
#include "kestrove/client/chain/view.h"
#include "quiet_io.h"

namespace {

using namespace kestrove;
using namespace kestrove::client::chain;
using fuzz::check;

constexpr std::size_t kNodes = 6;
constexpr std::size_t kMaxOps = 12;
const char* const kNames[] = {"a", "a", "b.txt", "B.txt", "", "map"};

core::Id16 node(std::size_t n) {
  core::Id16 id;
  id.bytes[0] = 0x10;
  id.bytes[15] = static_cast<std::uint8_t>(n % kNodes);
  return id;
}

test::NodeSpec spec_of(fuzz::Cursor& in) {
  const std::uint8_t b = in.u8();
  const std::uint8_t p = in.u8();
  test::NodeSpec node_spec;
  node_spec.node = node(b);
  node_spec.name = kNames[in.u8() % std::size(kNames)];
  if (p % 8 < kNodes) node_spec.parent = node(p);
  node_spec.kind = (b & 0x08) != 0 ? core::NodeMeta::kKindFolder : core::NodeMeta::kKindFile;
  node_spec.unreadable = (b & 0x80) != 0 && (b & 0x40) != 0;
  return node_spec;
}

// Ops, up to kMaxOps: op byte, then its fields. op % 5: 0 content, 1 append, 2 content without payload
// (each: op / 8 % 3 + 1 versions of (byte: node, bit 3 folder, bits 6-7 unreadable; byte: parent; byte: name),
// then for content one byte: bit 0 trash node byte / 2), 3 content with raw payload, 4 append with raw payload
// (each: length u16 and the bytes).
void read_ops(fuzz::Cursor& in, test::TestChain& chain) {
  const auto& by = chain.owner_device();
  for (std::size_t i = 0; i < kMaxOps && !in.empty(); ++i) {
    const std::uint8_t op = in.u8();
    const std::size_t versions = op / 8 % 3 + 1;
    switch (op % 5) {
      case 0:
      case 2: {
        std::vector<test::NodeSpec> node_specs;
        for (std::size_t v = 0; v < versions; ++v) node_specs.push_back(spec_of(in));
        const std::uint8_t t = in.u8();
        if (op % 5 == 2) {
          chain.add_content_without_payload(by, node_specs);
        } else {
          std::vector<core::Id16> trashed;
          if ((t & 1) != 0) trashed.push_back(node(t / 2));
          chain.add_content(by, node_specs, trashed);
        }
        break;
      }
      case 1: {
        std::vector<test::NodeSpec> node_specs;
        for (std::size_t v = 0; v < versions; ++v) node_specs.push_back(spec_of(in));
        chain.add_append(by, node_specs);
        break;
      }
      case 3:
      case 4: {
        const auto bytes = in.bytes(in.u16());
        chain.add_raw(by, op % 5 == 3 ? core::kChangeContent : core::kChangeAppend,
                      core::Bytes(bytes.begin(), bytes.end()));
        break;
      }
    }
  }
}

core::FolderKeyRing ring_copy(const test::TestChain& chain) {
  fuzz::ReplayRandom scratch(9);
  auto opened = core::FolderKeyRing::open_ring(chain.ring().folder_id(), chain.ring().current().clone(),
                                               chain.ring().seal_ring(scratch));
  check(opened.has_value(), "the test ring does not open again");
  return std::move(*opened);
}

FolderView empty_view(const test::TestChain& chain, const core::FolderState& state) {
  return FolderView(chain.folder(), state, ring_copy(chain), client::api::FolderInfo{});
}

void check_invariants(const FolderView& view) {
  for (const auto& [id, live] : view.nodes) {
    check(live.id == id, "a live node is filed under another id");
    const auto versions = view.versions.find(id);
    check(versions != view.versions.end() && !versions->second.empty(), "a live node has no versions");
    check(live.version == versions->second.back().seq, "a live node is not its latest version");
  }
  for (std::size_t i = 0; i < view.trash.size(); ++i) {
    const auto& gone = view.trash[i];
    check(!view.nodes.contains(gone.id), "a node is both live and trashed");
    check(i == 0 || view.trash[i - 1].id < gone.id, "the trash is not in ascending node order");
    const auto versions = view.versions.find(gone.id);
    check(versions != view.versions.end() && !versions->second.empty(), "a trashed node has no versions");
  }
  if (view.root_node) check(view.nodes.contains(*view.root_node), "the root is not a live node");
}

// What a build decides: the live nodes with their place and version, the trash, the root, the versions and
// the unreadable records.
void check_same(const FolderView& a, const FolderView& b) {
  check(a.nodes.size() == b.nodes.size(), "two runs leave another number of live nodes than one run");
  for (const auto& [id, live] : a.nodes) {
    const auto other = b.nodes.find(id);
    check(other != b.nodes.end(), "two runs leave another live node than one run");
    check(live.version == other->second.version, "two runs leave a node at another version");
    check(live.meta == other->second.meta, "two runs place or name a node otherwise than one run");
  }
  check(a.trash.size() == b.trash.size(), "two runs trash other nodes than one run");
  for (std::size_t i = 0; i < a.trash.size(); ++i) {
    check(a.trash[i].id == b.trash[i].id, "two runs trash other nodes than one run");
  }
  check(a.root_node == b.root_node, "two runs find another root than one run");
  check(a.versions.size() == b.versions.size(), "two runs read versions of other nodes");
  for (const auto& [id, list] : a.versions) {
    const auto other = b.versions.find(id);
    check(other != b.versions.end() && other->second.size() == list.size(), "two runs read other versions");
    for (std::size_t i = 0; i < list.size(); ++i) {
      check(list[i].seq == other->second[i].seq && list[i].meta == other->second[i].meta,
            "two runs read a version otherwise");
    }
  }
  check(a.unreadable == b.unreadable, "two runs find other versions unreadable");
  check(a.trashed_at == b.trashed_at, "two runs date the trash otherwise");
}

void change_list(const test::TestChain& chain, const std::vector<Link>& links, std::uint8_t damage) {
  std::vector<client::api::ChangeItem> items;
  for (const auto& built : chain.links()) {
    items.push_back(client::api::ChangeItem{built.seq, core::Bytes(built.hash.begin(), built.hash.end()),
                                            built.signed_change, built.payload});
  }
  auto read = links_from_changes(chain.folder(), 0, items);
  check(read.has_value(), "the change list of a valid chain is refused");
  check(read->size() == links.size(), "the change list reads as another number of links");
  for (std::size_t i = 0; i < links.size(); ++i) check((*read)[i] == links[i], "the change list reads as other links");

  // One damaged item fails the page.
  auto& item = items[damage % items.size()];
  switch (damage / 64) {
    case 0: item.seq += 1; break;
    case 1: item.hash[damage % 32] ^= 1; break;
    case 2: item.hash.pop_back(); break;
    // A byte of the change's head (label, folder, seq): the signature is not what this step checks.
    case 3: item.signed_change[damage % std::min<std::size_t>(item.signed_change.size(), 24)] ^= 0x20; break;
  }
  check(!links_from_changes(chain.folder(), 0, items).has_value(), "a damaged change list reads");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  const std::uint8_t split_at = in.u8();
  const std::uint8_t damage = in.u8();
  test::TestChain chain(7);
  const auto genesis_state = chain.replay();
  check(genesis_state.has_value(), "the genesis does not replay");
  read_ops(in, chain);

  std::vector<Link> links;
  for (const auto& built : chain.links()) links.push_back(Link{built.payload, built.change, built.seq, built.hash});
  change_list(chain, links, damage);

  // The view at the genesis, then every later link applied.
  const std::span<const Link> applied = std::span(links).subspan(1);
  fuzz::QuietIo io;
  FolderView whole = empty_view(chain, *genesis_state);
  (void)apply_content_links(whole, applied, io);
  check_invariants(whole);

  const std::size_t split = split_at % (applied.size() + 1);
  FolderView parts = empty_view(chain, *genesis_state);
  (void)apply_content_links(parts, applied.first(split), io);
  check_invariants(parts);
  (void)apply_content_links(parts, applied.subspan(split), io);
  check_invariants(parts);
  check_same(whole, parts);
  return 0;
}
