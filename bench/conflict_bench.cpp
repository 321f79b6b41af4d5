// Conflict resolution of one push round at size.
//
// BM_ResolveBatch/<operations>/<nodes>: conflict::resolve_batch on a batch of 1,000 and of 10,000 outbox
// operations against a unit of 10,000 and of 100,000 live nodes, built in memory once per size (not measured).
// The batch is a mix as a busy device queues it: renames, modifies, creates of files and folders (with files
// inside the new folders) and deletes; one in five of the renames, modifies and deletes is based on a version
// the server has since changed (another device renamed and edited the file), and one in five file creates takes
// a name already held in its folder. Each iteration gets a fresh remap; only the call is timed.
//
// Reported: milliseconds per call (fastest iteration, "best_ms") and, on the 100,000-node run of each batch,
// "ratio_to_10k_nodes": its fastest time over the 10,000-node run's fastest for the same batch (target: at most
// 12 for ten times the nodes, i.e. the cost grows with operations + nodes, not operations × nodes).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestrove/client/chain/view.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/random.h"

#include "engine/conflict/conflict.h"
#include "programs.h"
#include "store/model/outbox_row.h"
#include "target_line.h"

namespace conflict_bench {

// Registered with the library only when this benchmark runs (programs.h).
kestrove::bench::Registrations registrations;

namespace conflict = kestrove::sync::engine::conflict;
namespace core = kestrove::core;
namespace outbox = kestrove::sync::outbox;
using kestrove::client::chain::FolderView;
using kestrove::client::chain::NodeView;
using kestrove::client::chain::VersionView;
using outbox::OpKind;
using outbox::OutboxRow;

constexpr std::uint8_t kTagRoot = 0x01;
constexpr std::uint8_t kTagFolder = 0x20;
constexpr std::uint8_t kTagFile = 0x30;
constexpr std::uint8_t kTagNew = 0x40;
constexpr std::uint8_t kTagPerson = 0xE0;
constexpr int kFilesPerFolder = 99;
constexpr std::uint32_t kSeed = 29;

core::Id16 numbered(std::uint8_t tag, std::uint32_t n) {
  core::Id16 id;
  id.bytes[0] = tag;
  for (int i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return id;
}

outbox::Hash32 hash_of(std::uint32_t n, std::uint8_t salt) {
  outbox::Hash32 out{};
  out[0] = salt;
  for (int i = 0; i < 4; ++i) out[28 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return out;
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

const core::Id16 kUnit = numbered(0xA0, 0);
const core::Id16 kMe = numbered(kTagPerson, 1);
const core::Id16 kMyWriter = numbered(kTagPerson, 2);
const core::Id16 kOther = numbered(kTagPerson, 3);
const core::Id16 kOtherWriter = numbered(kTagPerson, 4);

std::string file_name(std::uint32_t i) { return "verslag-" + std::to_string(i) + ".txt"; }

// A unit of `nodes` live nodes: the root, folders under it, each with 99 files. Every file has two versions by
// another device: version 1 under an older name and content, version 2 as it stands now.
struct Unit {
  FolderView view{kUnit, core::FolderState{}, core::FolderKeyRing::create(kUnit, core::system_random()),
                  kestrove::client::api::FolderInfo{}};
  std::uint32_t folders = 0;
  std::uint32_t files = 0;

  explicit Unit(std::uint32_t nodes) {
    folders = (nodes - 1) / (kFilesPerFolder + 1);
    files = nodes - 1 - folders;
    const auto root = numbered(kTagRoot, 0);
    view.root_node = root;
    add(root, std::nullopt, "Root", core::NodeMeta::kKindFolder, {}, 1);
    for (std::uint32_t f = 0; f < folders; ++f) {
      add(numbered(kTagFolder, f), root, "map-" + std::to_string(f), core::NodeMeta::kKindFolder, {}, 1);
    }
    for (std::uint32_t i = 0; i < files; ++i) {
      const auto node = numbered(kTagFile, i);
      const auto parent = numbered(kTagFolder, i % folders);
      version(node, parent, "concept-" + std::to_string(i) + ".txt", core::NodeMeta::kKindFile, hash_of(i, 1), 1);
      add(node, parent, file_name(i), core::NodeMeta::kKindFile, hash_of(i, 2), 2);
    }
  }

  void add(const core::Id16& id, const std::optional<core::Id16>& parent, const std::string& name,
           std::uint8_t kind, const outbox::Hash32& hash, std::uint64_t v) {
    NodeView node;
    node.id = id;
    node.meta.edit().kind = kind;
    node.meta.edit().name = name;
    node.meta.edit().parent_id = parent;
    node.meta.edit().content_hash = hash;
    node.version = v;
    view.nodes[id] = std::move(node);
    version(id, parent, name, kind, hash, v);
  }

  void version(const core::Id16& id, const std::optional<core::Id16>& parent, const std::string& name,
               std::uint8_t kind, const outbox::Hash32& hash, std::uint64_t seq) {
    VersionView v;
    v.seq = seq;
    v.author = kOther;
    v.author_writer = kOtherWriter;
    v.meta.edit().kind = kind;
    v.meta.edit().name = name;
    v.meta.edit().parent_id = parent;
    v.meta.edit().content_hash = hash;
    view.versions[id].push_back(std::move(v));
  }
};

const Unit& unit_of(std::uint32_t nodes) {
  static std::map<std::uint32_t, std::unique_ptr<Unit>> units;
  auto& slot = units[nodes];
  if (!slot) slot = std::make_unique<Unit>(nodes);
  return *slot;
}

OutboxRow row(std::int64_t op_id, OpKind kind, const core::Id16& node) {
  auto out = OutboxRow::make(kUnit, node, kind, 0);
  out.op_id = op_id;
  return out;
}

// `count` operations on distinct files of `unit`, in twenty-step rounds: five renames, five modifies, five file
// creates, a folder create with a file inside it, three deletes. Step 4 (rename), 9 (modify) and 19 (delete)
// are based on version 1; step 14 creates a name its folder already holds.
std::vector<OutboxRow> batch_of(const Unit& unit, std::uint32_t count) {
  std::vector<std::uint32_t> order(unit.files);
  std::iota(order.begin(), order.end(), 0u);
  std::mt19937 random(kSeed);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<OutboxRow> ops;
  ops.reserve(count);
  core::Id16 last_new_folder = numbered(kTagRoot, 0);
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::int64_t op_id = j + 1;
    const std::uint32_t file = order[j % unit.files];
    const auto node = numbered(kTagFile, file);
    const auto parent = numbered(kTagFolder, file % unit.folders);
    const std::uint32_t step = j % 20;
    OutboxRow r;
    if (step < 5) {
      r = row(op_id, OpKind::Rename, node);
      r.base_version = step == 4 ? 1 : 2;
      r.parent_id = parent;
      r.name = bytes("hernoemd-" + std::to_string(file) + ".txt");
    } else if (step < 10) {
      r = row(op_id, OpKind::Modify, node);
      r.base_version = step == 9 ? 1 : 2;
      r.content_hash = hash_of(file, 3);
      r.parent_id = parent;
      r.name = bytes(file_name(file));
    } else if (step < 15) {
      r = row(op_id, OpKind::CreateFile, numbered(kTagNew, j));
      r.content_hash = hash_of(j, 4);
      r.parent_id = parent;
      r.name = bytes(step == 14 ? file_name(file) : "nieuw-" + std::to_string(j) + ".txt");
    } else if (step == 15) {
      r = row(op_id, OpKind::CreateFolder, numbered(kTagNew, j));
      r.parent_id = parent;
      r.name = bytes("nieuwe map " + std::to_string(j));
      last_new_folder = numbered(kTagNew, j);
    } else if (step == 16) {
      r = row(op_id, OpKind::CreateFile, numbered(kTagNew, j));
      r.content_hash = hash_of(j, 4);
      r.parent_id = last_new_folder;
      r.name = bytes("in-nieuwe-map.txt");
    } else {
      r = row(op_id, OpKind::Delete, node);
      r.base_version = step == 19 ? 1 : 2;
    }
    ops.push_back(std::move(r));
  }
  return ops;
}

// Fastest seconds per call, per (operations, nodes), kept so the larger unit's run can report its ratio.
std::map<std::pair<std::int64_t, std::int64_t>, double>& best_times() {
  static std::map<std::pair<std::int64_t, std::int64_t>, double> best;
  return best;
}

void BM_ResolveBatch(benchmark::State& state) {
  const auto operations = state.range(0);
  const auto nodes = state.range(1);
  const Unit& unit = unit_of(static_cast<std::uint32_t>(nodes));
  const auto ops = batch_of(unit, static_cast<std::uint32_t>(operations));
  const std::optional<conflict::ResolveContext> context = conflict::ResolveContext{kMe, kMyWriter, {}};
  double best = 0;
  std::map<std::string, int> decisions;
  for (auto _ : state) {
    conflict::Remap remap;
    const auto start = std::chrono::steady_clock::now();
    auto resolved = conflict::resolve_batch(unit.view, ops, remap, "laptop", "17-12-2026", context);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    best = best == 0 ? elapsed.count() : std::min(best, elapsed.count());
    if (decisions.empty()) {
      for (const auto& [op_id, resolution] : resolved.resolutions) ++decisions[std::string(conflict::label(resolution))];
    }
    benchmark::DoNotOptimize(resolved);
  }
  best_times()[{operations, nodes}] = best;
  state.counters["best_ms"] = best * 1e3;
  for (const auto& [label, count] : decisions) state.counters[label] = count;
  if (nodes == 100'000) {
    const auto small = best_times().find({operations, 10'000});
    if (small != best_times().end() && small->second > 0) state.counters["ratio_to_10k_nodes"] = best / small->second;
  }
}

// The 10,000-node run of each batch comes first, so the 100,000-node run can report the ratio.
[[maybe_unused]] const bool BM_ResolveBatch_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_ResolveBatch", BM_ResolveBatch)
      ->ArgNames({"ops", "nodes"})
      ->Args({1'000, 10'000})
      ->Args({1'000, 100'000})
      ->Args({10'000, 10'000})
      ->Args({10'000, 100'000})
      ->UseManualTime()
      ->MinTime(1.0)
      ->Unit(benchmark::kMillisecond);
});

int bench_main(int argc, char** argv) {
  registrations.make();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::pair<std::int64_t, const char*> batches[] = {{1'000, "1,000"}, {10'000, "10,000"}};
  for (const auto& [operations, shown] : batches) {
    const auto small = best_times().find({operations, 10'000});
    const auto large = best_times().find({operations, 100'000});
    if (small == best_times().end() || large == best_times().end() || small->second <= 0) continue;
    kestrove::bench::report_target("conflict_bench",
                                   std::string(shown) + " ops: 100,000 / 10,000 nodes (time)",
                                   large->second / small->second, kestrove::bench::Aim::AtMost, 12);
  }
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("conflict_bench", bench_main);

}  // namespace conflict_bench
