// The chain loader over a served chain: how the server pages the links, whether it repeats, drops or damages
// one of them, which heads it lists and how much content the loader may hold before it needs a second pass.
// The chain is a real one (the owner's unit with a root folder, files and appended files); the owner loads it
// in full. The input picks the chain's length and the server's conduct; see the fields in LLVMFuzzerTestOneInput.
//
// Properties: however the server cuts an honest chain into pages, and whether the tree is built as links arrive
// or in a second pass, the load succeeds with the same tree as applying the links in one run; a load over a
// page that skips, repeats or damages a link, or over a head that is not on the chain, fails and publishes no
// head.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/test_chains.h"
#include "fuzz_support.h"
#include "kestrove/client/chain/apply.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/chain.h"
#include "quiet_io.h"

namespace {

using namespace kestrove;
using namespace kestrove::client;
using fuzz::check;

// The owner's unit: a root folder, then `files` content changes and appended files.
struct Unit {
  test::TestChain chain{13};
  core::Id16 root = chain.new_node();

  explicit Unit(std::size_t files) {
    chain.add_folder_node(chain.owner_device(), root, "thuis");
    for (std::size_t i = 0; i < files; ++i) {
      if (i % 3 == 2) {
        chain.add_append(chain.owner_device(), {test::NodeSpec{.node = chain.new_node(), .name = "scan.pdf", .parent = root}});
      } else {
        chain.add_file(chain.owner_device(), chain.new_node(), "bestand " + std::to_string(i % 2) + ".txt", root,
                       core::Bytes{static_cast<std::uint8_t>(i)});
      }
    }
  }

  api::FolderInfo info() const {
    api::FolderInfo out;
    out.folder_id = chain.folder();
    out.owner_id = chain.owner().user;
    out.role = "owner";
    out.head = api::HeadJson{chain.head().seq, core::Bytes(chain.head().hash.begin(), chain.head().hash.end())};
    out.generation = chain.generation();
    out.ring_blob = chain.ring_blob();
    out.owner_grant = chain.owner_grant();
    api::MemberInfo owner;
    owner.user_id = chain.owner().user;
    owner.role = "owner";
    owner.account_public_keys = chain.owner().keys.encode();
    owner.devices.push_back(api::DeviceInfo{chain.owner_device().writer, chain.owner_device().cert.encode(), true, false});
    out.members.push_back(std::move(owner));
    return out;
  }
};

// What the server does wrong, if anything.
enum class Fault : std::uint8_t { None, Skip, Repeat, DropPayload, FlipHash, ForeignHead, EarlierHead };

class Source final : public chain::ChainSource {
 public:
  Source(const Unit& unit, fuzz::Cursor& in, Fault fault, std::uint64_t fault_seq)
      : unit_(unit), in_(in), fault_(fault), fault_seq_(fault_seq) {}

  ClientResult<api::FolderInfo> folder(const core::Id16&) override { return unit_.info(); }
  ClientResult<std::vector<api::HeadEntry>> heads(const core::Id16&) override {
    std::vector<api::HeadEntry> out;
    const auto& device = unit_.chain.owner_device();
    if (fault_ == Fault::ForeignHead) {
      core::ChainAnchor anchor = unit_.chain.anchor();
      anchor.hash[0] ^= 1;
      out.push_back(api::HeadEntry{device.user, device.writer, unit_.chain.signed_head(device, anchor)});
    } else if (fault_ == Fault::EarlierHead) {
      const auto& earlier = unit_.chain.links()[fault_seq_ - 1];
      out.push_back(api::HeadEntry{device.user, device.writer,
                                   unit_.chain.signed_head(device, core::ChainAnchor{earlier.seq, earlier.hash})});
    }
    return out;
  }
  ClientResult<std::vector<api::ChangeItem>> changes(const core::Id16&, std::uint64_t after,
                                                     std::uint32_t limit) override {
    // The page: up to `limit` links after `after`, as many as the input says (at least one while any is left).
    const auto& links = unit_.chain.links();
    const std::uint64_t left = links.size() > after ? links.size() - after : 0;
    std::uint64_t count = std::min<std::uint64_t>(left, limit);
    const std::uint8_t cut = in_.u8();
    if (cut != 0 && count > 0) count = 1 + cut % count;
    std::vector<api::ChangeItem> page;
    for (std::uint64_t seq = after + 1; seq <= after + count; ++seq) {
      const auto& built = links[seq - 1];
      api::ChangeItem item{built.seq, core::Bytes(built.hash.begin(), built.hash.end()), built.signed_change,
                           built.payload};
      if (seq == fault_seq_) {
        switch (fault_) {
          case Fault::Skip: continue;
          case Fault::Repeat: page.push_back(item); break;
          case Fault::DropPayload: item.payload.reset(); break;
          case Fault::FlipHash: item.hash[7] ^= 0x10; break;
          default: break;
        }
      }
      page.push_back(std::move(item));
    }
    return page;
  }
  ClientResult<void> put_head(const core::Id16&, std::span<const std::uint8_t>) override {
    ++published;
    return {};
  }
  ClientResult<std::vector<api::PurgedVersion>> purged(const core::Id16&) override { return {}; }

  int published = 0;

 private:
  const Unit& unit_;
  fuzz::Cursor& in_;
  Fault fault_;
  std::uint64_t fault_seq_;
};

const Unit& unit(std::size_t files) {
  static std::vector<std::unique_ptr<Unit>> made(16);
  auto& slot = made[files];
  if (!slot) slot = std::make_unique<Unit>(files);
  return *slot;
}

core::FolderKeyRing ring_copy(const test::TestChain& chain) {
  fuzz::ReplayRandom scratch(9);
  auto opened = core::FolderKeyRing::open_ring(chain.ring().folder_id(), chain.ring().current().clone(),
                                               chain.ring().seal_ring(scratch));
  check(opened.has_value(), "the test ring does not open again");
  return std::move(*opened);
}

void check_same_tree(const chain::FolderView& a, const chain::FolderView& b) {
  check(a.state == b.state, "a load replays another state");
  check(a.root_node == b.root_node, "a load finds another root");
  check(a.nodes.size() == b.nodes.size(), "a load leaves another number of live nodes");
  for (const auto& [id, live] : a.nodes) {
    const auto other = b.nodes.find(id);
    check(other != b.nodes.end(), "a load leaves other live nodes");
    check(live.meta == other->second.meta && live.version == other->second.version,
          "a load places, names or dates a node otherwise");
  }
  check(a.unreadable == b.unreadable, "a load finds other versions unreadable");
}

}  // namespace

// Input: files (1), fault (1), fault seq (1), second pass (1), then one byte per page: 0 a full page, else
// 1 + byte % (links left) links.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  const std::size_t files = in.u8() % 16;
  const std::uint8_t fault_pick = in.u8();
  const auto fault = static_cast<Fault>(fault_pick % 7);
  const Unit& u = unit(files);
  const std::uint64_t fault_seq = 1 + in.u8() % u.chain.links().size();
  const bool second_pass = in.u8() % 2 == 1;

  Source source(u, in, fault, fault_seq);
  fuzz::QuietIo io;
  auto me = Unlocked::create(u.chain.owner().secret.clone(), u.chain.owner_device().secret.clone(), u.chain.owner().user,
                             u.chain.owner_device().writer, Secrets{});
  chain::LoadOptions options;
  if (second_pass) options.held_content_bytes = 0;
  auto loaded = chain::load_folder_from(std::nullopt, source, me, io, u.chain.folder(), Confirm{Confirm::Defer{}}, options);

  // A dropped payload of a link without one, an earlier head on the chain: the server did nothing wrong.
  const bool honest = fault == Fault::None || fault == Fault::EarlierHead ||
                      (fault == Fault::DropPayload && !u.chain.links()[fault_seq - 1].payload.has_value());
  const bool refused = fault == Fault::Skip || fault == Fault::Repeat || fault == Fault::FlipHash ||
                       fault == Fault::ForeignHead;
  if (honest) {
    check(loaded.has_value(), "the load of an honestly served chain fails");
    auto state = u.chain.replay();
    check(state.has_value(), "the test chain does not replay");
    chain::FolderView expected(u.chain.folder(), *state, ring_copy(u.chain), u.info());
    std::vector<chain::Link> links;
    for (const auto& built : u.chain.links()) links.push_back(chain::Link{built.payload, built.change, built.seq, built.hash});
    (void)chain::apply_content_links(expected, links, io);
    check_same_tree(loaded->view, expected);
  }
  if (refused) {
    check(!loaded.has_value(), "a load over a damaged page or a foreign head succeeds");
    check(source.published == 0, "a failed load published a head");
  }
  return 0;
}
