#include "engine/push/upload_blocks.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "kestrove/core/worker.h"

#include "kestrove/core/chunk.h"
#include "kestrove/core/secret.h"
#include "kestrove/sync/log.h"

#include "engine/core/engine.h"
#include "engine/push/pauses.h"
#include "engine/push/push_plan_blocks.h"
#include "engine/push/upload_gate.h"
#include "spool.h"
#include "store/outbox/tables.h"

namespace kestrove::sync::engine {

namespace {

enum class Action : std::uint8_t { Send, ReadOnly, Verify };

SyncError crypto_failed(const core::CryptoError& error) {
  return SyncError::crypto("Cryptografische controle mislukt: " + error.message() + ".");
}

void log_idx(Engine& engine, Level level, std::string_view message, std::uint32_t idx) {
  const std::array fields{Field{"idx", std::to_string(idx)}};
  emit(engine.events(), level, message, fields);
}

// Sends sealed blocks one at a time on the calling thread: the upload's first and plain form.
class InlineSender {
 public:
  InlineSender(Engine& engine, const UploadRequest& request, bool stored)
      : engine_(engine), request_(request), stored_(stored) {}
  // Sends and confirms one block; an answer when the upload must end with it.
  std::optional<Result<Step>> send(std::uint32_t idx, const core::BlockId& id, core::Bytes sealed) {
    return send_and_confirm(engine_, request_, stored_, idx, id, sealed);
  }
  std::optional<Result<Step>> finish() { return std::nullopt; }

  static std::optional<Result<Step>> send_and_confirm(Engine& engine, const UploadRequest& request, bool stored,
                                                      std::uint32_t idx, const core::BlockId& id,
                                                      const core::Bytes& sealed) {
    if (auto sent = engine.api().put_block(request.unit, id, sealed); !sent) {
      emit(engine.events(), Level::Warning, "blok niet geüpload");
      return push::classify_upload(client::ClientError::from(sent.error()));
    }
    const std::array confirm{idx};
    auto after = gate(engine, request.unit, request.op_id,
                      stored ? std::span<const std::uint32_t>(confirm) : std::span<const std::uint32_t>());
    if (!after) return std::unexpected(after.error());
    if (!after->go()) return step_of(*after);
    return std::nullopt;
  }

 private:
  Engine& engine_;
  const UploadRequest& request_;
  const bool stored_;
};

// Sends sealed blocks on a few threads while the calling thread reads and seals the next ones. At most `threads`
// blocks wait in the queue besides the ones being sent. Each block is sent and confirmed as InlineSender does;
// the first answer that ends the upload (a failed send, a gate that says stop, a gate error) is kept, no block is
// taken after it, and the blocks under way finish (a block on the server that is not confirmed is sent again by
// a later push, as after a crash).
class ThreadedSender {
 public:
  ThreadedSender(Engine& engine, const UploadRequest& request, bool stored, std::size_t threads)
      : engine_(engine), request_(request), stored_(stored), limit_(threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      try {
        workers_.emplace_back("upload", [this] { run(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~ThreadedSender() { (void)finish(); }
  ThreadedSender(const ThreadedSender&) = delete;
  ThreadedSender& operator=(const ThreadedSender&) = delete;

  bool started() const { return !workers_.empty(); }

  // Queues one block; waits while the queue is full. The kept answer once the upload has ended.
  std::optional<Result<Step>> send(std::uint32_t idx, const core::BlockId& id, core::Bytes sealed) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return answer_.has_value() || queue_.size() < limit_; });
    if (answer_) return take_locked();
    queue_.push_back(Block{idx, id, std::move(sealed)});
    changed_.notify_all();
    return std::nullopt;
  }

  // Waits until every queued block is sent (or the upload ended) and the threads are gone; the kept answer.
  std::optional<Result<Step>> finish() {
    {
      std::scoped_lock lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    workers_.clear();  // joins them
    std::scoped_lock lock(mutex_);
    return take_locked();
  }

 private:
  struct Block {
    std::uint32_t idx = 0;
    core::BlockId id{};
    core::Bytes sealed;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return answer_.has_value() || closed_ || !queue_.empty(); });
      if (answer_ || queue_.empty()) return;
      Block block = std::move(queue_.front());
      queue_.pop_front();
      changed_.notify_all();  // room in the queue
      lock.unlock();
      auto ended = InlineSender::send_and_confirm(engine_, request_, stored_, block.idx, block.id, block.sealed);
      lock.lock();
      if (ended && !answer_) {
        answer_ = std::move(ended);
        queue_.clear();
        changed_.notify_all();
      }
    }
  }
  std::optional<Result<Step>> take_locked() {
    if (!answer_) return std::nullopt;
    return std::exchange(answer_, std::nullopt);
  }

  Engine& engine_;
  const UploadRequest& request_;
  const bool stored_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::deque<Block> queue_;
  bool closed_ = false;
  std::optional<Result<Step>> answer_;
  std::vector<core::Worker> workers_;  // last: the threads start once the members above exist
};

// The blocks of the plan, read in order on the calling thread, sealed `batch` at a time side by side, and handed
// to `sender` in order. Each block is checked (sealed, whole, the plan's block id) before it is handed over, in
// plan order, so what is sent and the answer are those of sealing one block after another: a block that fails a
// check ends the upload with no later block sent, and an error reading or asking about a later block comes only
// after the blocks before it went.
template <class Sender>
Result<Step> send_rows(Engine& engine, const UploadRequest& request, fs::ReadStream& reader,
                       std::vector<core::SecretBuffer>& buffers, const core::ChunkKeys& keys, Sender& sender) {
  const bool stored = request.mode != PlanMode::Temporary;
  const bool recheck = request.mode == PlanMode::Recheck;
  const std::size_t buffer_size = buffers.front().size();
  const std::size_t batch = buffers.size();
  struct Pending {
    const outbox::UploadChunkRow* row = nullptr;
    Action action = Action::Send;
    std::size_t got = 0;
    std::optional<core::CryptoResult<core::chunk::SealedChunk>> sealed;
  };
  std::vector<Pending> pending;
  pending.reserve(batch);
  auto seal = [&](std::size_t i) {
    pending[i].sealed.emplace(core::chunk::encrypt_chunk(
        keys, request.node, std::span<const std::uint8_t>(buffers[i].data(), pending[i].got)));
  };
  // Seals the pending blocks and hands them over in order; an answer when the upload ends with one of them.
  auto flush = [&]() -> std::optional<Result<Step>> {
    {
      std::vector<core::Worker> helpers;
      for (std::size_t i = 1; i < pending.size(); ++i) {
        try {
          helpers.emplace_back("upload-seal", [&seal, i] { seal(i); });
        } catch (const std::system_error&) {
          seal(i);  // no thread to be had: sealed here
        }
      }
      if (!pending.empty()) seal(0);
    }  // joins the helpers
    for (auto& one : pending) {
      const outbox::UploadChunkRow& row = *one.row;
      auto& sealed = *one.sealed;
      if (!sealed) {
        if (auto ended = sender.finish()) return std::move(*ended);
        return Result<Step>{std::unexpected(crypto_failed(sealed.error()))};
      }
      if (one.got != row.len) {
        if (auto ended = sender.finish()) return std::move(*ended);
        return Result<Step>{std::unexpected(SyncError::storage_kind(kSpoolShortDetail))};
      }
      if (sealed->block_id != row.chunk_id) {
        if (auto ended = sender.finish()) return std::move(*ended);
        if (stored) {
          log_idx(engine, Level::Warning, "de blokrijen horen niet bij deze sleutel en knoop; opnieuw uit de spool",
                  row.idx);
          return Result<Step>{Step::fail(std::string(kRowsStale))};
        }
        log_idx(engine, Level::Warning, "tijdelijke kopie past niet meer bij haar blokken", row.idx);
        return Result<Step>{Step::fail(std::string(kCopyChanged))};
      }
      if (one.action == Action::Verify) continue;
      if (auto ended = sender.send(row.idx, row.chunk_id, std::move(sealed->sealed))) return std::move(*ended);
    }
    pending.clear();
    return std::nullopt;
  };
  for (const auto& row : request.rows) {
    Action action = row.confirmed ? Action::ReadOnly : Action::Send;
    if (row.confirmed && recheck) {
      auto held = engine.api().has_block(request.unit, row.chunk_id);
      if (!held) {
        if (auto ended = flush()) return std::move(*ended);
        emit(engine.events(), Level::Warning, "blok niet na te vragen");
        if (auto ended = sender.finish()) return std::move(*ended);
        return push::classify_upload(client::ClientError::from(held.error()));
      }
      if (!*held) {
        log_idx(engine, Level::Info, "de server is een bevestigd blok kwijt", row.idx);
        action = Action::Send;
      } else if (row.idx == 0) {
        action = Action::Verify;
      }
    }
    // A block only read goes through the next free buffer and is not kept.
    const std::size_t slot = pending.size();
    const std::size_t want = std::min<std::size_t>(buffer_size, row.len);
    auto got = push::read_piece(reader, std::span(buffers[slot].data(), want));
    if (!got) {
      if (auto ended = flush()) return std::move(*ended);
      if (auto ended = sender.finish()) return std::move(*ended);
      return std::unexpected(got.error());
    }
    if (action == Action::ReadOnly) continue;
    pending.push_back(Pending{&row, action, *got, std::nullopt});
    if (pending.size() == batch) {
      if (auto ended = flush()) return std::move(*ended);
    }
  }
  if (auto ended = flush()) return std::move(*ended);
  if (auto ended = sender.finish()) return std::move(*ended);
  return Step::ready();
}

}  // namespace

Result<Step> upload_rows(Engine& engine, const UploadRequest& request) {
  const auto& rows = request.rows;
  const bool stored = request.mode != PlanMode::Temporary;
  const bool recheck = request.mode == PlanMode::Recheck;
  if (!recheck && std::ranges::all_of(rows, [](const auto& row) { return row.confirmed; })) return Step::ready();
  if (!request.spool_name) return std::unexpected(push::no_spool());
  auto reader = engine.local_fs().open_read(spool::spool_path(engine.spool_side(), *request.spool_name));
  if (!reader) return std::unexpected(reader.error());

  std::uint32_t largest = 0;
  for (const auto& row : rows) largest = std::max(largest, row.len);
  const std::size_t buffer_size = std::max<std::size_t>(1, std::min(request.chunk_size, largest));
  const auto keys = core::ChunkKeys::derive(request.key->key);

  if (auto first = gate(engine, request.unit, request.op_id); !first) {
    return std::unexpected(first.error());
  } else if (!first->go()) {
    return step_of(*first);
  }

  // Blocks go out on threads of their own when the plan has more than one to send and the engine may run more
  // than one transfer at once.
  const std::size_t to_send =
      static_cast<std::size_t>(std::ranges::count_if(rows, [&](const auto& row) { return !row.confirmed || recheck; }));
  const std::size_t threads = std::min(engine.transfers(), to_send);
  // Plaintext of the copy, one buffer per block sealed at once: wiped when the call ends, on every path.
  std::vector<core::SecretBuffer> buffers;
  if (threads > 1) {
    ThreadedSender sender(engine, request, stored, threads);
    if (sender.started()) {
      for (std::size_t i = 0; i < threads; ++i) buffers.emplace_back(buffer_size);
      return send_rows(engine, request, *reader, buffers, keys, sender);
    }
  }
  buffers.emplace_back(buffer_size);
  InlineSender sender(engine, request, stored);
  return send_rows(engine, request, *reader, buffers, keys, sender);
}

Result<outbox::ChunkCounts> upload_progress(Engine& engine, std::int64_t op_id) {
  return engine.with_read([&](store::Connection& connection) -> Result<outbox::ChunkCounts> {
    auto row = outbox::get_outbox(connection, op_id);
    if (!row) return std::unexpected(row.error());
    if (!row->has_value()) return std::unexpected(SyncError::not_found());
    return outbox::upload_chunk_counts(connection, op_id);
  });
}

}  // namespace kestrove::sync::engine
