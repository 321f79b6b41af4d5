/*
 * Plans the blocks of a spool copy and cuts a link's tree entries into chain changes within a byte
 * budget. chunk_spool reads pieces in file order, seals a batch side by side and keeps the block
 * ids and lengths, not the ciphertext. split_into_changes and ChangeCut::add both use entry_cost
 * and closes_change, so they cut the same entries at the same places; keep the budget rule in
 * those two. The other functions open an operation's key and look up nodes in a view.
 */
#include "engine/push/push_plan_blocks.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "kestrove/core/node.h"
#include "kestrove/core/secret.h"
#include "kestrove/core/worker.h"

namespace kestrove::sync::engine::push {
namespace {

constexpr std::string_view kKeyShut = "De sleutel van een opdracht opent niet onder de mapsleutel.";

SyncError crypto_failed(const core::CryptoError& error) {
  return SyncError::crypto("Cryptografische controle mislukt: " + error.message() + ".");
}

}  // namespace

Result<std::size_t> read_piece(fs::ReadStream& reader, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  // One read may give less than was asked, so it reads on; a short count then means the stream
  // ended, which chunk_spool takes as the last block.
  while (filled < buffer.size()) {
    auto got = reader.read(buffer.subspan(filled));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  return filled;
}

Result<BlockPlan> chunk_spool(fs::LocalFs& fs, const std::filesystem::path& path, const core::NodeKey& key,
                              const core::Id16& node, std::uint32_t chunk_size, std::size_t threads) {
  auto meta = fs.metadata(path);
  if (!meta) return std::unexpected(meta.error());
  if (!*meta) return std::unexpected(SyncError::io_kind(core::IoKind::NotFound));
  const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, (*meta)->size));
  // Pieces read at once and sealed side by side: one per thread, no more than the file has.
  const std::size_t most = piece == 0 ? 1 : static_cast<std::size_t>(((*meta)->size + piece - 1) / piece);
  // 10 bytes in pieces of 4 make most 3, so 8 threads still give a batch of 3; the lower bound
  // lets a thread count of 0 work.
  const std::size_t batch = std::clamp<std::size_t>(std::min(threads, most), 1, kMaxBlocks);
  // Plaintext: wiped when it goes, on every path.
  std::vector<core::SecretBuffer> buffers;
  buffers.reserve(batch);
  for (std::size_t i = 0; i < batch; ++i) buffers.emplace_back(std::max<std::size_t>(piece, 1));
  auto reader = fs.open_read(path);
  if (!reader) return std::unexpected(reader.error());
  BlockPlan plan;
  std::vector<std::size_t> lengths(batch);
  std::vector<std::optional<core::CryptoResult<core::chunk::SealedChunk>>> sealed(batch);
  for (bool last = false; !last;) {
    // Read the next pieces in order; the last one is short (or the file's only, empty one).
    std::size_t count = 0;
    while (count < batch && !last) {
      auto got = read_piece(*reader, std::span(buffers[count].data(), piece));
      if (!got) return std::unexpected(got.error());
      // The end after a full piece: 8 bytes in pieces of 4 give two blocks and no empty third. For
      // an empty file nothing is placed yet, so its one block of length 0 goes through.
      if (*got == 0 && (!plan.empty() || count > 0)) {
        last = true;
        break;
      }
      lengths[count++] = *got;
      if (*got < piece || piece == 0) last = true;
    }
    // A call writes only slot i of a vector that is already sized, so the helpers need no lock.
    auto seal = [&](std::size_t i) {
      sealed[i].emplace(
          core::chunk::encrypt_chunk(key.key, node, std::span<const std::uint8_t>(buffers[i].data(), lengths[i])));
    };
    {
      std::vector<core::Worker> helpers;
      for (std::size_t i = 1; i < count; ++i) {
        try {
          helpers.emplace_back("push-plan", [&seal, i] { seal(i); });
        } catch (const std::system_error&) {
          seal(i);  // no thread to be had: sealed here
        }
      }
      if (count > 0) seal(0);
    }  // joins the helpers
    // Taken by index, not in the order the helpers finished, so the plan follows the file.
    for (std::size_t i = 0; i < count; ++i) {
      auto& one = *sealed[i];
      if (!one) return std::unexpected(crypto_failed(one.error()));
      // Checked before adding: block 4096 is accepted, block 4097 fails.
      if (plan.size() >= kMaxBlocks) return std::unexpected(SyncError::too_large());
      plan.push_back(PlannedBlock{one->block_id, static_cast<std::uint32_t>(lengths[i])});
      sealed[i].reset();
    }
  }
  return plan;
}

client::chain::PendingEntry entry_from_node(const client::chain::NodeView& node, std::string name,
                                            std::optional<core::Id16> parent) {
  client::chain::PendingEntry entry;
  entry.meta = node.meta;
  entry.meta.name = std::move(name);
  entry.meta.parent_id = parent;
  entry.meta.extra = core::node::extra::without_moved_to(entry.meta.extra);
  entry.key = node.key;
  entry.node_id = node.id;
  entry.chunk_ids = node.chunk_ids();
  entry.wrap_generation = node.key_generation;
  return entry;
}

Result<client::chain::SharedNodeKey> op_key(const core::FolderKeyRing& ring, const outbox::OutboxRow& row) {
  if (!row.wrapped_node_key) return std::unexpected(SyncError::crypto(std::string(kKeyShut)));
  const auto& wrapped = *row.wrapped_node_key;
  auto opened = core::node::unwrap_node_key(ring, row.folder_id, row.effective_node_id.value_or(row.node_id), wrapped);
  // The key may still be wrapped for the row's own id, so a failed first try is not yet an error.
  if (!opened) opened = core::node::unwrap_node_key(ring, row.folder_id, row.node_id, wrapped);
  if (!opened) return std::unexpected(SyncError::crypto(std::string(kKeyShut)));
  return std::make_shared<const core::NodeKey>(std::move(opened->second));
}

std::optional<FoundNode> node_of(const client::chain::FolderView& view, const core::Id16& id) {
  if (const auto it = view.nodes.find(id); it != view.nodes.end()) return FoundNode{&it->second, false};
  const client::chain::NodeView* kept = nullptr;
  for (const auto& entry : view.trash) {
    // On equal versions the later entry in the list wins.
    if (entry.id == id && (kept == nullptr || entry.version >= kept->version)) kept = &entry;
  }
  if (kept == nullptr) return std::nullopt;
  return FoundNode{kept, true};
}

bool id_in_view(const client::chain::FolderView& view, const core::Id16& id) {
  if (view.nodes.contains(id) || view.versions.contains(id) || view.unreadable.contains(id)) return true;
  return std::any_of(view.trash.begin(), view.trash.end(), [&](const auto& entry) { return entry.id == id; });
}

Result<std::size_t> entry_cost(const client::chain::PendingEntry& entry, core::RandomSource& random) {
  if (!entry.key) return std::unexpected(SyncError::crypto(std::string(kKeyShut)));
  // Only the length counts: the sealed bytes do not depend on the unit id or position given here.
  auto sealed = core::node::seal_node_meta(entry.meta, *entry.key, core::Id16{}, entry.node_id, 0, random);
  if (!sealed) return std::unexpected(crypto_failed(sealed.error()));
  const std::size_t cost = sealed->size() + kBlockIdBytes * entry.chunk_ids.size() + kEntryBaseBytes;
  // The limit is 4128768 - 264 = 4128504, so an accepted entry fits an empty change and the
  // running size cannot pass the maximum.
  if (cost > kMaxChangeBytes - kChangeBaseBytes) return std::unexpected(SyncError::too_large());
  return cost;
}

// The room left is an unsigned subtraction, so size must not exceed kMaxChangeBytes. At size
// 4128000 the room is 768: a cost of 768 stays, 769 starts a new change.
bool closes_change(std::size_t entries, std::size_t size, std::size_t cost) {
  return entries != 0 && (entries >= kMaxChangeEntries || cost > kMaxChangeBytes - size);
}

Result<std::vector<ChainChangePart>> split_into_changes(std::vector<client::chain::PendingEntry> entries,
                                                        std::vector<core::Id16> removed,
                                                        core::RandomSource& random) {
  // The longest list allowed fits a change of its own: 258031 * 16 + 264 = 4128760; one id more
  // would make 4128776, above the maximum.
  if (removed.size() > kMaxRemovedIds) return std::unexpected(SyncError::too_large());
  const std::size_t removed_bytes = kRemovedIdBytes * removed.size();
  std::vector<ChainChangePart> out;
  ChainChangePart current;
  std::size_t size = kChangeBaseBytes;
  bool removed_placed = false;
  for (auto& entry : entries) {
    auto counted = entry_cost(entry, random);
    if (!counted) return std::unexpected(counted.error());
    const std::size_t cost = *counted;
    if (closes_change(current.entries.size(), size, cost)) {
      // The removed ids go into the first closing change with room for them. They join only as it
      // closes, so they never shift where entries are cut.
      if (!removed_placed && removed_bytes <= kMaxChangeBytes - size) {
        current.removed = std::move(removed);
        removed_placed = true;
      }
      out.push_back(std::move(current));
      current = ChainChangePart{};
      size = kChangeBaseBytes;
    }
    current.entries.push_back(std::move(entry));
    size += cost;
  }
  if (removed_placed) {
    if (!current.entries.empty()) out.push_back(std::move(current));
  } else if (removed_bytes > kMaxChangeBytes - size) {
    // An empty change has room for any allowed list, so current holds entries here.
    out.push_back(std::move(current));
    out.push_back(ChainChangePart{{}, std::move(removed)});
  } else if (!current.entries.empty() || !removed.empty()) {
    current.removed = std::move(removed);
    out.push_back(std::move(current));
  }
  return out;
}

// A failed entry leaves the counts as they were. After 1000 small entries the next returns true
// and is itself the first of the new change, so entries_ is 1.
Result<bool> ChangeCut::add(const client::chain::PendingEntry& entry, core::RandomSource& random) {
  auto cost = entry_cost(entry, random);
  if (!cost) return std::unexpected(cost.error());
  const bool closes = closes_change(entries_, size_, *cost);
  if (closes) {
    entries_ = 0;
    size_ = kChangeBaseBytes;
  }
  ++entries_;
  size_ += *cost;
  return closes;
}

}  // namespace kestrove::sync::engine::push
