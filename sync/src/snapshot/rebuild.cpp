#include "snapshot/rebuild.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/core/append.h"
#include "kestrove/core/primitives/hpke.h"
#include "kestrove/core/worker.h"

#include "snapshot/snapshot.h"
#include "store/tables/bulk.h"
#include "store/tables/folders.h"
#include "store/tables/pins.h"

namespace kestrove::sync::snapshot {

namespace tables = store::tables;

namespace {

using engine::Level;

std::optional<client::chain::Checkpoint> none_after(const engine::EventSink& events, std::string_view warning) {
  engine::emit(events, Level::Warning, warning);
  return std::nullopt;
}

// Opening the versions is most of a rebuild's cost: a key unwrap and a metadata decryption per version. They are
// opened while they are read: the calling thread steps through the version rows and hands them on in batches of
// kBatch rows, and once a unit shows many rows, helper threads start (one more per kVersionsPerThread rows read)
// and open the batches as they come, while the calling thread goes on reading. After the last row the calling
// thread opens whatever no helper took. Each batch is opened by the one thread that took it, which writes only its
// slots; which thread opened a slot changes nothing in it. A helper that cannot be started leaves its share to the
// others.
constexpr std::size_t kBatch = 256;
constexpr std::size_t kVersionsPerThread = 512;
constexpr std::size_t kMostHelpers = 6;

struct Batch {
  std::vector<tables::VersionRow> rows;
  std::vector<std::optional<client::chain::VersionView>> opened;  // per row, once the batch is opened
};

// The version of one row with a key handle of its own (the assembly shares equal keys afterwards); nothing when
// open_version gives nothing. The row's block ids move into the version.
std::optional<client::chain::VersionView> open_view(const core::FolderKeyRing& ring, const core::Id16& unit,
                                                    tables::VersionRow& row) {
  auto open = open_version(ring, unit, row);
  if (!open) return std::nullopt;
  auto key = std::make_shared<const core::NodeKey>(std::move(open->key));
  return client::chain::VersionView::make(row.seq, static_cast<std::uint64_t>(row.timestamp_ms),
                                          std::move(open->meta), std::move(key), open->generation,
                                          std::move(row.chunk_ids), row.appended, row.author, row.author_writer);
}

class Opener {
 public:
  Opener(const core::FolderKeyRing& ring, const core::Id16& unit)
      : ring_(ring),
        unit_(unit),
        most_helpers_(std::min<std::size_t>(kMostHelpers, std::max(1u, std::thread::hardware_concurrency()) - 1)) {}
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
  // Unfinished (the read failed): the batches no thread took stay unopened.
  ~Opener() {
    {
      const std::lock_guard lock(mutex_);
      next_ = batches_.size();
    }
    stop();
  }

  void add(tables::VersionRow row) {
    if (!filling_) {
      filling_ = std::make_unique<Batch>();
      filling_->rows.reserve(kBatch);
    }
    filling_->rows.push_back(std::move(row));
    ++count_;
    if (filling_->rows.size() == kBatch) hand_on();
  }

  // After the last row: every batch opened, in row order; all but the last hold kBatch rows.
  std::vector<std::unique_ptr<Batch>> finish() {
    if (filling_) hand_on();
    close();
    work_until_done();
    stop();
    return std::move(batches_);
  }

 private:
  void hand_on() {
    {
      const std::lock_guard lock(mutex_);
      batches_.push_back(std::move(filling_));
    }
    ready_.notify_one();
    if (helpers_.size() < most_helpers_ && count_ >= kVersionsPerThread * (helpers_.size() + 1)) {
      try {
        helpers_.emplace_back("rebuild-helper", [this] { work_until_done(); });
      } catch (const std::system_error&) {
        most_helpers_ = helpers_.size();
      }
    }
  }

  // Opens batches until none is waiting and no more will come.
  void work_until_done() {
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return next_ < batches_.size() || done_; });
        if (next_ == batches_.size()) return;
        batch = batches_[next_++].get();
      }
      batch->opened.resize(batch->rows.size());
      for (std::size_t i = 0; i < batch->rows.size(); ++i) batch->opened[i] = open_view(ring_, unit_, batch->rows[i]);
    }
  }

  void close() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
  }

  void stop() {
    close();
    for (auto& helper : helpers_) helper.join();
    helpers_.clear();
  }

  const core::FolderKeyRing& ring_;
  const core::Id16& unit_;
  std::size_t most_helpers_;
  std::unique_ptr<Batch> filling_;
  std::size_t count_ = 0;
  std::vector<core::Worker> helpers_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::unique_ptr<Batch>> batches_;  // guarded by mutex_ while helpers run
  std::size_t next_ = 0;                         // the first batch no thread took; guarded by mutex_
  bool done_ = false;                            // no batch will be added; guarded by mutex_
};

// Where each node's versions are among the opened rows, node -> [first, end): the rows come in node, seq
// order, so each node's versions are one run of them.
std::map<core::Id16, std::pair<std::size_t, std::size_t>> version_runs(
    const std::vector<std::unique_ptr<Batch>>& batches) {
  const auto node_at = [&](std::size_t at) { return batches[at / kBatch]->rows[at % kBatch].node_id; };
  std::map<core::Id16, std::pair<std::size_t, std::size_t>> runs;
  std::size_t total = 0;
  for (const auto& batch : batches) total += batch->rows.size();
  for (std::size_t at = 0; at < total;) {
    const core::Id16 node = node_at(at);
    std::size_t end = at + 1;
    while (end < total && node_at(end) == node) ++end;
    runs.emplace(node, std::pair{at, end});
    at = end;
  }
  return runs;
}

}  // namespace

std::optional<OpenedVersion> open_version(const core::FolderKeyRing& ring, const core::Id16& unit,
                                          const tables::VersionRow& row) {
  if (row.corrupt && !row.content_corrupt) return std::nullopt;
  std::optional<core::NodeKey> key;
  std::uint32_t generation = 0;
  if (row.appended) {
    if (row.wrapped_node_key.size() != core::append::kAppendedNodeKeySize) return std::nullopt;
    auto peeked = core::hpke::peek_hpke_generation(row.wrapped_node_key);
    if (!peeked) return std::nullopt;
    auto opened = core::append::open_appended_node_key(ring, unit, row.node_id, row.wrapped_node_key);
    if (!opened) return std::nullopt;
    key.emplace(std::move(*opened));
    generation = *peeked;
  } else {
    auto unwrapped = core::node::unwrap_node_key(ring, unit, row.node_id, row.wrapped_node_key);
    if (!unwrapped) return std::nullopt;
    generation = unwrapped->first;
    key.emplace(std::move(unwrapped->second));
  }
  auto meta = core::node::open_node_meta(*key, unit, row.node_id, row.seq, row.meta_blob);
  if (!meta) return std::nullopt;  // the key wipes itself as it goes
  return OpenedVersion{std::move(*key), generation, std::move(*meta)};
}

Result<std::optional<client::chain::Checkpoint>> view_from_rows(store::Store& store, const core::Id16& unit,
                                                                const core::AccountSecret& account,
                                                                const core::Id16& user_id, const client::PinMap& pins,
                                                                const engine::EventSink& events,
                                                                std::optional<tables::LinkHashes> hashes) {
  using Out = std::optional<client::chain::Checkpoint>;
  // What the read transaction leaves for the rest: a warning that ends the rebuild, or the parts of the view.
  std::string_view warning;
  bool found = false;
  tables::FolderRow folder;
  std::map<std::uint64_t, tables::Hash32> link_hashes;
  std::optional<Snapshot> decoded;
  std::optional<client::api::FolderInfo> info;
  std::optional<core::FolderKeyRing> ring;
  std::vector<tables::NodeRow> nodes;
  std::optional<Opener> opener;
  auto read = store.with_read([&](store::Connection& connection) -> Result<void> {
    auto row = tables::get_folder(connection, unit);
    if (!row) return std::unexpected(row.error());
    if (!row->has_value() || (*row)->known_seq == 0 || (*row)->snapshot.empty()) return {};
    found = true;
    folder = std::move(**row);
    if (!hashes) {
      auto stored = tables::link_hashes(connection, unit, folder.known_seq);
      if (!stored) return std::unexpected(stored.error());
      hashes = std::move(*stored);
    }
    link_hashes = std::move(hashes->hashes);
    // Complete hashes are exactly the links 1 to the known_seq they were read for; the count ties that to ours.
    if (!hashes->complete || link_hashes.size() != folder.known_seq) {
      warning = "schakelhashes onvolledig; de eenheid wordt volledig herladen";
      return {};
    }
    auto snapshot = decode(folder.snapshot);
    if (!snapshot) {
      warning = "momentopname onleesbaar; de eenheid wordt volledig herladen";
      return {};
    }
    decoded.emplace(std::move(*snapshot));
    const auto& state = decoded->state;
    const auto head = link_hashes.find(folder.known_seq);
    if (state.folder_id != unit || state.anchor_seq != folder.known_seq || state.anchor_hash != folder.known_hash ||
        head == link_hashes.end() || head->second != folder.known_hash) {
      warning = "momentopname past niet op de bekende kop; volledig herladen";
      return {};
    }
    auto parsed = client::api::parse_folder_info(folder.info_json);
    if (!parsed) {
      warning = "mapgegevens onleesbaar; de eenheid wordt volledig herladen";
      return {};
    }
    info.emplace(std::move(*parsed));
    auto opened = open_ring(unit, state.generation, folder.my_grant, folder.ring_blob, account, user_id, pins);
    if (!opened) {
      warning = "de sleutelring opent niet uit de rijen; volledig herladen";
      return {};
    }
    ring.emplace(std::move(*opened));
    auto listed = tables::nodes_in_folder(connection, unit);
    if (!listed) return std::unexpected(listed.error());
    nodes = std::move(*listed);
    opener.emplace(*ring, unit);
    return tables::each_version_in_folder(connection, unit, [&](tables::VersionRow version) -> Result<void> {
      opener->add(std::move(version));
      return {};
    });
  });
  if (!read) return std::unexpected(read.error());  // the opener's helpers stop as it goes
  if (!found) return Out{};
  if (!warning.empty()) return none_after(events, warning);
  auto batches = opener->finish();
  opener.reset();

  client::chain::FolderView view(unit, std::move(decoded->state), std::move(*ring), std::move(*info));
  view.owners = std::move(decoded->owners);
  view.authors = std::move(decoded->authors);
  view.purged = std::move(decoded->purged);
  view.root_node = decoded->root_node;
  view.ever_shared = decoded->ever_shared;

  // The rows come in node, seq order: each node's versions are one run of them. Rows of a node without a node
  // row are left out.
  const auto slot = [&](std::size_t at) -> std::pair<tables::VersionRow&, std::optional<client::chain::VersionView>&> {
    auto& batch = *batches[at / kBatch];
    return {batch.rows[at % kBatch], batch.opened[at % kBatch]};
  };
  const auto runs = version_runs(batches);

  std::uint64_t skipped = 0;
  // Node rows and version rows both come in node id order, so the runs are taken in row order: a batch whose
  // rows are all taken goes at once, and the rows are never all held beside the view they became.
  std::size_t released = 0;
  const bool in_order = std::is_sorted(nodes.begin(), nodes.end(),
                                       [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  for (const auto& node : nodes) {
    std::vector<client::chain::VersionView> opened;
    const auto run = runs.find(node.node_id);
    if (run != runs.end()) {
      const auto [first, end] = run->second;
      // Room for the versions the next pulls add, as a list the loader grew one version at a time has: without
      // it, the first new version would move the whole list.
      opened.reserve(std::bit_ceil(end - first));
      for (std::size_t at = first; at < end; ++at) {
        auto [version, open] = slot(at);
        if (!open) {
          if (!version.corrupt) ++skipped;
          view.unreadable[node.node_id].push_back({version.seq, version.author, version.author_writer});
          continue;
        }
        // A node keeps its key from version to version, mostly: equal keys share one copy.
        if (!opened.empty() && core::secure_equal(opened.back().key->key.data(), open->key->key.data(), 32)) {
          open->key = opened.back().key;
        }
        opened.push_back(std::move(*open));
        open.reset();
      }
      for (; in_order && (released + 1) * kBatch <= end && released < batches.size(); ++released) {
        batches[released].reset();
      }
    }
    auto built = client::chain::node_view(node.node_id, opened);
    if (!built) {
      ++skipped;
      continue;
    }
    // The stored place; the node keeps sharing its version's metadata where that place is the version's own.
    const std::string_view stored_name(reinterpret_cast<const char*>(node.name.data()), node.name.size());
    if (built->meta->name != stored_name || built->meta->parent_id != node.parent_id) {
      core::NodeMeta& meta = built->meta.edit();
      meta.name.assign(node.name.begin(), node.name.end());
      meta.parent_id = node.parent_id;
    }
    built->version = node.version;
    view.versions.insert_or_assign(node.node_id, std::move(opened));
    if (node.trashed) {
      view.trash.push_back(std::move(*built));
    } else {
      view.nodes.insert_or_assign(node.node_id, std::move(*built));
    }
  }
  if (skipped != 0) {
    const engine::Field fields[] = {{"skipped", std::to_string(skipped)}};
    engine::emit(events, Level::Warning, "versies uit de rijen openden niet", fields);
  }
  return Out{client::chain::Checkpoint{std::move(view), std::move(link_hashes)}};
}

}  // namespace kestrove::sync::snapshot
