// A batch of file creates under one parent. Workers take the files in list order and prepare each: the name
// checked, a fresh node key wrapped, the content copied into the spool ("prep-" + suffix, checked as
// spool_checked does), a small copy's write-back started and a large one flushed by the copy itself. The calling
// thread meanwhile writes the rows by groups of kIntakeGroup, as soon as every file of the next group is
// prepared: it flushes each copy of the group, on itself and a few threads of its own (the bytes are mostly on
// their way to the disk by then, so the flushes share the disk's commits; a copy whose flush fails drops out of
// the group alone),
// then in one write transaction it checks each file's parent again (a refused file drops out alone), renames
// every copy of the group to its "tmp-" name, flushes the spool folder once, and inserts the rows. So no row
// commits naming a copy whose bytes or name are not yet durable, and the copy stays without a row only after a
// failure (removed then, or by the spool's cleanup), as for create_file. A given file on the spool's mount
// (ContentFile::Given) has no preparation copy: it is measured where it lies, flushed there with the group's
// copies, and its "tmp-" name is made as a second name of it in the same transaction, in place of a rename,
// refused alone when the file is another by then.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "kestrove/core/random.h"
#include "kestrove/core/worker.h"
#include "kestrove/sync/intake.h"
#include "kestrove/sync/names.h"

#include "engine/intake/intake.h"
#include "engine/intake/intake_internal.h"
#include "engine/items/intake_read.h"
#include "fs/support_internal.h"
#include "spool.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"

namespace kestrove::sync::engine {
namespace {

using outbox::OpKind;
using outbox::OutboxRow;

// Rows written per transaction (and per flush of the spool folder).
constexpr std::size_t kIntakeGroup = 256;

struct Prepared {
  OutboxRow row;
  std::string suffix;
  std::optional<spool::Original> original;  // a given file kept as it is: no preparation copy
};

class IntakeBatch {
 public:
  IntakeBatch(Engine& engine, const outbox::Located& located, std::span<const NewFile> files, ContentFile contents)
      : engine_(engine), located_(located), files_(files), contents_(contents), prepared_(files.size()),
        done_(files.size(), false) {}

  // Prepares files until none is left.
  void work() {
    for (std::size_t i = next_++; i < files_.size(); i = next_++) {
      auto made = prepare(files_[i]);
      std::scoped_lock lock(mutex_);
      prepared_[i] = std::move(made);
      done_[i] = true;
      while (ready_ < done_.size() && done_[ready_]) ++ready_;
      changed_.notify_all();
    }
  }

  // Waits until the files before `end` are prepared; `work_here` when no worker runs.
  void wait_for(std::size_t end, bool work_here) {
    if (work_here) {
      while (true) {
        {
          std::scoped_lock lock(mutex_);
          if (ready_ >= end) return;
        }
        const std::size_t i = next_++;
        if (i >= files_.size()) return;
        auto made = prepare(files_[i]);
        std::scoped_lock lock(mutex_);
        prepared_[i] = std::move(made);
        done_[i] = true;
        while (ready_ < done_.size() && done_[ready_]) ++ready_;
      }
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_ >= end; });
  }

  Result<Prepared>& prepared(std::size_t i) { return prepared_[i]; }

 private:
  Result<Prepared> prepare(const NewFile& file) {
    if (auto checked = names::check_name(file.name); !checked) return std::unexpected(checked.error());
    const auto node = core::Id16::random(core::system_random());
    auto key = fresh_wrapped_key(engine_, located_.folder, node);
    if (!key) return std::unexpected(key.error());
    auto spooled = spool_checked(engine_, file.content, contents_);
    if (!spooled) return std::unexpected(spooled.error());
    const auto& suffix = spooled->copy.suffix;
    auto row = OutboxRow::make(located_.folder.folder_id, node, OpKind::CreateFile, engine_.now_ms());
    row.parent_id = located_.parent;
    row.name = std::vector<std::uint8_t>(file.name.begin(), file.name.end());
    row.spool_name = spool::final_name(suffix);
    row.content_hash = spooled->copy.content_hash;
    row.size = spooled->copy.size;
    row.modified_ms = spooled->modified_ms;
    row.wrapped_node_key = std::move(key->wrapped);
    row.wrap_generation = key->generation;
    return Prepared{std::move(row), suffix, std::move(spooled->copy.original)};
  }

  Engine& engine_;
  const outbox::Located& located_;
  const std::span<const NewFile> files_;
  const ContentFile contents_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: each slot written once by the thread that prepared it; read by the calling thread once
  // ready_ has passed it.
  std::vector<Result<Prepared>> prepared_;
  std::vector<bool> done_;
  std::size_t ready_ = 0;  // every file before it is prepared
};

// The parent as the write transaction sees it: still there, still where it was, no move or delete claimed.
Result<void> parent_holds(store::WriteTx& tx, const OutboxRow& row) {
  auto claimed = outbox::has_claimed_move_delete(tx, row.folder_id, row.node_id);
  if (!claimed) return std::unexpected(claimed.error());
  if (*claimed) return std::unexpected(SyncError::busy(row.folder_id));
  auto located = outbox::locate_parent(tx, model::ItemId{row.folder_id, *row.parent_id});
  if (!located) return std::unexpected(located.error());
  if (located->folder.folder_id != row.folder_id || located->parent != *row.parent_id) {
    return std::unexpected(SyncError::not_found());
  }
  auto parent_claimed = outbox::has_claimed_move_delete(tx, row.folder_id, *row.parent_id);
  if (!parent_claimed) return std::unexpected(parent_claimed.error());
  if (*parent_claimed) return std::unexpected(SyncError::busy(row.folder_id));
  return {};
}

// Flushes the spool copies of `members` (prepared files), each by itself, on the calling thread and as many
// threads of its own as the engine's transfers less one: flushes issued at once share the disk's commits. What
// each flush answered, in the members' order.
std::vector<Result<void>> flush_copies(Engine& engine, IntakeBatch& batch, std::span<const std::size_t> members) {
  std::vector<Result<void>> out(members.size());
  std::atomic<std::size_t> next{0};
  const auto flush_some = [&] {
    for (std::size_t k = next++; k < members.size(); k = next++) {
      auto& prepared = *batch.prepared(members[k]);
      if (prepared.original) {
        // Kept as it is: the file is flushed where it lies, and its spool name, made in the transaction, is
        // flushed with the folder.
        if (prepared.original->flushed) continue;
        out[k] = engine.local_fs().sync_file(prepared.original->source);
        if (out[k]) prepared.original->flushed = true;
        continue;
      }
      out[k] = engine.local_fs().sync_file(spool::spool_path(engine.spool_side(), spool::prep_name(prepared.suffix)));
    }
  };
  {
    std::vector<core::Worker> helpers;
    const std::size_t threads = std::min(std::max<std::size_t>(engine.transfers(), 1), members.size());
    for (std::size_t i = 1; i < threads; ++i) {
      try {
        helpers.emplace_back("intake-flush", flush_some);
      } catch (const std::system_error&) {
        break;  // the calling thread flushes what is left
      }
    }
    flush_some();
  }  // joins the helpers
  return out;
}

// Writes the rows of files [begin, end) whose preparation succeeded; their answers into `answers`.
void write_group(Engine& engine, IntakeBatch& batch, std::size_t begin, std::size_t end,
                 std::vector<Result<std::int64_t>>& answers) {
  std::vector<std::size_t> members;
  for (std::size_t i = begin; i < end; ++i) {
    if (batch.prepared(i)) {
      members.push_back(i);
    } else {
      answers[i] = std::unexpected(batch.prepared(i).error());
    }
  }
  // Every copy of the group is written; each is flushed before any row naming it can commit, outside the
  // transaction, so that no flush holds the database's write lock.
  const auto copies_flushed = flush_copies(engine, batch, members);
  std::vector<std::size_t> flushed_members;
  flushed_members.reserve(members.size());
  for (std::size_t k = 0; k < members.size(); ++k) {
    const std::size_t i = members[k];
    if (copies_flushed[k]) {
      flushed_members.push_back(i);
      continue;
    }
    remove_spool_after_failure(engine, batch.prepared(i)->suffix);
    answers[i] = std::unexpected(copies_flushed[k].error());
  }
  members = std::move(flushed_members);
  if (members.empty()) return;
  std::vector<std::optional<SyncError>> refused(members.size());
  auto written = engine.with_tx([&](store::WriteTx& tx) -> Result<std::vector<std::int64_t>> {
    for (std::size_t k = 0; k < members.size(); ++k) {
      refused[k].reset();
      if (auto holds = parent_holds(tx, batch.prepared(members[k])->row); !holds) refused[k] = std::move(holds.error());
    }
    bool renamed_any = false;
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (refused[k]) continue;
      const auto& prepared = *batch.prepared(members[k]);
      if (prepared.original) {
        // A given file that is another by now (replaced or written since it was measured) drops out alone.
        auto kept = spool::keep_original(engine.spool_side(), engine.local_fs(), tx, prepared.suffix, *prepared.original);
        if (!kept && kept.error() == fs::io_err(core::IoKind::ResourceBusy)) {
          refused[k] = SyncError::io(std::string(kSourceChanged), core::IoKind::ResourceBusy);
          continue;
        }
        if (!kept) return std::unexpected(kept.error());
        renamed_any = true;
        continue;
      }
      auto renamed = engine.local_fs().rename(spool::spool_path(engine.spool_side(), spool::prep_name(prepared.suffix)),
                                              spool::spool_path(engine.spool_side(), *prepared.row.spool_name));
      if (!renamed) {
        if (renamed.error() == fs::io_err(core::IoKind::NotFound)) {
          return std::unexpected(SyncError::storage_kind(spool::kVanishedDetail));
        }
        return std::unexpected(renamed.error());
      }
      renamed_any = true;
    }
    // The one flush that makes every new name of the group durable, before any row naming one commits.
    if (renamed_any) {
      if (auto flushed = engine.local_fs().sync_dir(engine.spool_dir()); !flushed) {
        return std::unexpected(flushed.error());
      }
    }
    std::vector<std::int64_t> ids(members.size(), 0);
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (refused[k]) continue;
      auto op_id = outbox::insert_outbox(tx, batch.prepared(members[k])->row);
      if (!op_id) return std::unexpected(op_id.error());
      ids[k] = *op_id;
    }
    return ids;
  });
  for (std::size_t k = 0; k < members.size(); ++k) {
    const std::size_t i = members[k];
    if (written && !refused[k]) {
      answers[i] = (*written)[k];
      intake_detail::log_op(engine, "nieuw bestand in de outbox", (*written)[k]);
      continue;
    }
    remove_spool_after_failure(engine, batch.prepared(i)->suffix);
    answers[i] = std::unexpected(written ? std::move(*refused[k]) : written.error());
  }
}

}  // namespace

Result<std::vector<Result<std::int64_t>>> create_files(Engine& engine, const model::ItemId& parent,
                                                       std::span<const NewFile> files, ContentFile contents) {
  auto located =
      engine.with_read([&](store::Connection& connection) { return outbox::locate_parent(connection, parent); });
  if (!located) return std::unexpected(located.error());
  std::vector<Result<std::int64_t>> answers(files.size(), std::unexpected(SyncError::cancelled()));
  IntakeBatch batch(engine, *located, files, contents);
  {
    std::vector<core::Worker> workers;
    const std::size_t threads = std::min(std::max<std::size_t>(engine.transfers(), 1), files.size());
    for (std::size_t i = 0; i < threads && threads > 1; ++i) {
      try {
        workers.emplace_back("intake", [&batch] { batch.work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    for (std::size_t begin = 0; begin < files.size(); begin += kIntakeGroup) {
      const std::size_t end = std::min(files.size(), begin + kIntakeGroup);
      batch.wait_for(end, workers.empty());
      write_group(engine, batch, begin, end, answers);
    }
  }  // joins the workers
  return answers;
}

}  // namespace kestrove::sync::engine
