// Block plans and tree entries of a push. A file's content travels as encrypted blocks of at most one chunk size,
// each named by its block id; before anything is uploaded the push computes the spool copy's block plan (block id
// and plaintext length per block). When a link is offered its tree entries are split into chain changes of bounded
// size. Also here: the key of an operation, an entry that keeps an existing node, and two view lookups.
//
// chunk_spool reads the disk (blocking; run it on the blocking pool) and holds one chunk of plaintext at a time,
// in wiping storage; everything else is a pure function of its arguments. Safe from any thread on owned values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrove/client/chain/commit/commit.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/core/chunk.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/random.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/fs/local_fs.h"

#include "store/model/outbox_row.h"

namespace kestrove::sync::engine::push {

inline constexpr std::size_t kMaxBlocks = 4096;
// Size budget of one chain change: 264 per change, per entry its sealed metadata + 32 per block id + 114, 16 per
// removed id; at most kMaxChangeBytes counted bytes and kMaxChangeEntries entries per change.
inline constexpr std::size_t kChangeBaseBytes = 264;
inline constexpr std::size_t kEntryBaseBytes = 114;
inline constexpr std::size_t kBlockIdBytes = 32;
inline constexpr std::size_t kRemovedIdBytes = 16;
inline constexpr std::size_t kMaxChangeBytes = 4128768;
inline constexpr std::size_t kMaxChangeEntries = 1000;
inline constexpr std::size_t kMaxRemovedIds = 258031;

struct PlannedBlock {
  core::BlockId block_id{};
  std::uint32_t length = 0;
  bool operator==(const PlannedBlock&) const = default;
};
using BlockPlan = std::vector<PlannedBlock>;

// Reads until `buffer` is full or a read returns 0; the count placed.
[[nodiscard]] Result<std::size_t> read_piece(fs::ReadStream& reader, std::span<std::uint8_t> buffer);

// The block plan of the spool copy at `path`: an empty file has one block of length 0; a file whose size is a
// multiple of the chunk size has no empty last block. More than kMaxBlocks blocks is SyncError::TooLarge.
// With `threads` above 1, that many pieces are read at a time and sealed side by side (the plaintext of each in
// wiping storage), the plan the same. Requires: chunk_size > 0.
[[nodiscard]] Result<BlockPlan> chunk_spool(fs::LocalFs& fs, const std::filesystem::path& path,
                                            const core::NodeKey& key, const core::Id16& node,
                                            std::uint32_t chunk_size, std::size_t threads = 1);

// A tree entry that keeps `node`'s content under the given name and parent. A mark of a move between units
// (where the node went) is not carried on: it belongs to the version its move wrote.
client::chain::PendingEntry entry_from_node(const client::chain::NodeView& node, std::string name,
                                            std::optional<core::Id16> parent);

// The operation's node key: the wrapped key opened for its effective node, else for its node id.
[[nodiscard]] Result<client::chain::SharedNodeKey> op_key(const core::FolderKeyRing& ring,
                                                          const outbox::OutboxRow& row);

// The live node of `id`, else its newest trash entry (from_trash set), else none.
struct FoundNode {
  const client::chain::NodeView* node = nullptr;
  bool from_trash = false;
};
std::optional<FoundNode> node_of(const client::chain::FolderView& view, const core::Id16& id);
// The id is live, in the trash, or has versions or unreadable changes.
bool id_in_view(const client::chain::FolderView& view, const core::Id16& id);

struct ChainChangePart {
  std::vector<client::chain::PendingEntry> entries;
  std::vector<core::Id16> removed;
};

// What one entry counts against a change's size budget (its metadata sealed once with a fresh nonce from
// `random`); an entry that fits no change is SyncError::TooLarge, one without its key a crypto error.
[[nodiscard]] Result<std::size_t> entry_cost(const client::chain::PendingEntry& entry, core::RandomSource& random);

// Whether an entry of `cost` starts a new change after a change of `entries` entries and `size` counted bytes.
bool closes_change(std::size_t entries, std::size_t size, std::size_t cost);

// Splits a link's entries and removed ids into chain changes within the size budget; entries keep their order,
// all removed ids go into one change. Each entry's metadata is sealed once with a fresh nonce from `random` to
// learn its exact size. 258 032 or more removed ids, or one entry that fits no change, is SyncError::TooLarge.
[[nodiscard]] Result<std::vector<ChainChangePart>> split_into_changes(std::vector<client::chain::PendingEntry> entries,
                                                                      std::vector<core::Id16> removed,
                                                                      core::RandomSource& random);

// Where split_into_changes closes the changes of entries without removed ids, learned one entry at a time as the
// entries come: the changes it closes are the ones split_into_changes makes of the same entries.
class ChangeCut {
 public:
  // Counts the next entry; true when it starts a new change, the one before it being closed.
  [[nodiscard]] Result<bool> add(const client::chain::PendingEntry& entry, core::RandomSource& random);

 private:
  std::size_t entries_ = 0;
  std::size_t size_ = kChangeBaseBytes;
};

}  // namespace kestrove::sync::engine::push
