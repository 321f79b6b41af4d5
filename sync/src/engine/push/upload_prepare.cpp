/*
 * Walks the entries of a job in order and gives each its final key and its blocks, ending at the
 * first Step that is not ready. A node that needs a new key is fetched into the spool and
 * encrypted again, a folder sends one empty block, and the operation's own content is sent from
 * its stored or newly cut plan or handed over through job.adoption. The branches of the loop build
 * on each other: a landed node whose copy was promoted continues as spool content in the same
 * pass. Errors of the store or disk leave as unexpected, while pauses, holds and failures of the
 * job come back as a Step. Job and tally are changed along the way, so an early return leaves the
 * work done so far in them.
 */
#include "engine/push/upload_prepare.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kestrove/client/chain/blocks/blocks.h"
#include "kestrove/core/node.h"
#include "kestrove/core/random.h"
#include "kestrove/sync/log.h"

#include "engine/core/engine.h"
#include "engine/push/pauses.h"
#include "engine/push/push_plan_blocks.h"
#include "engine/push/upload_blocks.h"
#include "engine/push/upload_gate.h"
#include "engine/push/upload_plan.h"
#include "engine/push/upload_rekey.h"
#include "engine/push/upload_spool.h"
#include "spool.h"
#include "store/outbox/chunks.h"
#include "store/outbox/tables.h"

namespace kestrove::sync::engine {

namespace {

constexpr std::string_view kNoFetchDetail = "ophalen van inhoud niet beschikbaar";

using Plan = std::vector<outbox::UploadChunkRow>;

// Reads in a transaction of its own. Callers take an empty result to mean that no plan is stored
// yet.
Result<Plan> stored_plan(Engine& engine, std::int64_t op_id) {
  return engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) { return outbox::upload_chunks(connection, op_id); });
  });
}

// Shared ownership lets an upload and the entry hold the same unchanging key without copying it.
std::shared_ptr<const core::NodeKey> share(core::NodeKey key) {
  return std::make_shared<const core::NodeKey>(std::move(key));
}

// The one empty block of a folder under `key`, after a gate; none when it was sent.
Result<std::optional<Step>> send_folder_block(Engine& engine, Job& job, client::chain::PendingEntry& entry,
                                              client::chain::SharedNodeKey key) {
  const core::Id16& unit = job.row.folder_id;
  auto checked = gate(engine, unit, job.row.op_id);
  if (!checked) return std::unexpected(checked.error());
  // The entry is still untouched here, so a gate that stops the job leaves its old key and block
  // list in place.
  if (!checked->go()) return step_of(*checked);
  auto block = client::chain::blocks::empty_folder_block(engine.api(), *key, entry.node_id, unit);
  if (!block) return push::classify_upload(block.error());
  // Taken over only once the block was sent; key is moved from here, so the call above had to use
  // it first.
  entry.key = std::move(key);
  entry.chunk_ids = {*block};
  entry.wrap_generation.reset();
  return std::nullopt;
}

// A fresh key for the operation's content: stored with a new plan, and taken by the entry. The new plan.
Result<Plan> fresh_key(Engine& engine, const client::chain::FolderView& view, Job& job,
                       client::chain::PendingEntry& entry) {
  auto key = core::NodeKey::generate(core::system_random());
  if (auto rekeyed =
          push::rekey_from_local(engine, job.row, std::move(key), entry.node_id, view.ring, engine.chunk_size());
      !rekeyed) {
    return std::unexpected(rekeyed.error());
  }
  // The generated key was moved into the rekey, so plan and key are both read back: the plan from
  // the store, the key by opening job.row with the ring. The entry gets its key only after both
  // succeeded, so a failure on the way leaves it as it was.
  auto plan = stored_plan(engine, job.row.op_id);
  if (!plan) return std::unexpected(plan.error());
  auto opened = push::op_key(view.ring, job.row);
  if (!opened) return std::unexpected(opened.error());
  entry.key = std::move(*opened);
  return plan;
}

}  // namespace

Result<SuffixOrStep> fetch_to_spool(Engine& engine, const client::chain::FolderView& view,
                                    const client::chain::NodeView& node, const PrepareServices& services) {
  // Each call writes to a new name, and the suffix is what the caller gets back: it derives the
  // same file name with prep_name or promotes the file by it.
  const std::string suffix = spool::fresh_suffix(core::system_random());
  const auto path = spool::spool_path(engine.spool_side(), spool::prep_name(suffix));
  if (auto made = engine.local_fs().create_dir_all(path.parent_path()); !made) return std::unexpected(made.error());
  emit(engine.events(), Level::Debug, "huidige versie naar de spool voor een nieuwe sleutel");
  if (!services.fetch) return std::unexpected(SyncError::storage_kind(kNoFetchDetail));
  auto fetched = services.fetch(engine, view, node, path);
  if (fetched) return SuffixOrStep{suffix};
  const auto& error = fetched.error();
  switch (error.kind()) {
    // Being offline says nothing about the operation, so it is put off and not failed.
    case SyncError::Kind::Offline:
      return SuffixOrStep{Step::defer(model::PauseReason::Offline)};
    case SyncError::Kind::Tamper:
    case SyncError::Kind::Blocked: {
      // The held step carries the status of the unit as it stands after the failed fetch, which is
      // why it is read here and not taken from the view.
      auto status = engine.folder_status(view.folder_id);
      if (!status) return std::unexpected(status.error());
      return SuffixOrStep{Step::held(std::move(*status))};
    }
    case SyncError::Kind::Corrupt:
      emit(engine.events(), Level::Warning, "versie beschadigd; de opdracht mislukt");
      return SuffixOrStep{Step::fail(error.message())};
    // A version that is gone or damaged fails this one operation with the error's message; the
    // kinds not listed go up as errors without deciding the job.
    case SyncError::Kind::NotFound:
      return SuffixOrStep{Step::fail(error.message())};
    default:
      return std::unexpected(error);
  }
}

SourceLinks source_links(Engine& engine, Tally& tally, const core::Id16& source_unit, const PrepareServices& services) {
  // Failed answers are cached as well, so jobs sharing this tally ask the server once per source
  // unit and all act on the same answer.
  if (const auto cached = tally.source_links.find(source_unit); cached != tally.source_links.end()) {
    return cached->second;
  }
  // This stays the answer in three cases: no link_nodes service, a link it does not understand,
  // and a server error that is not temporary.
  SourceLinks answer{SourceLinks::Unavailable{}};
  auto links = engine.api().links(source_unit);
  if (links) {
    std::optional<std::set<core::Id16>> targets;
    if (services.link_nodes) targets = services.link_nodes(*links);
    if (targets) answer = SourceLinks{SourceLinks::Known{std::move(*targets)}};
  } else {
    const auto error = client::ClientError::from(links.error());
    const auto* server = error.get_if<client::ClientError::Server>();
    // These errors may pass by themselves. Keeping them apart from Unavailable matters to
    // prepare_and_upload, which defers the job for Transient but leaves the fast path for
    // Unavailable.
    if (error.get_if<client::ClientError::Offline>() != nullptr || push::is_transient(error) ||
        (server != nullptr && server->code == "unauthorized")) {
      emit(engine.events(), Level::Info, "linklijst van de bron tijdelijk niet beschikbaar");
      answer = SourceLinks{SourceLinks::Transient{}};
    } else {
      emit(engine.events(), Level::Warning, "linklijst van de bron niet beschikbaar");
    }
  }
  tally.source_links.insert_or_assign(source_unit, answer);
  return answer;
}

Result<Step> prepare_and_upload(Engine& engine, const client::chain::FolderView& view, Job& job, Tally& tally,
                                const PrepareServices& services) {
  const core::Id16 unit = job.row.folder_id;
  const std::uint32_t generation = view.ring.generation();
  const std::uint32_t chunk_size = engine.chunk_size();
  // With the ring at generation 5, a wrap of generation 4 is stale and one of 5 is not; a row
  // without a wrap generation is not stale either.
  const bool stale_wrap = job.row.wrap_generation && *job.row.wrap_generation < generation;
  std::uint32_t purges = 0;

  // The operation's spool copy must still be there (or its blocks come from a source).
  const bool has_spool_entry =
      std::ranges::any_of(job.entries, [](const JobEntry& item) { return item.source == Source::Spool; });
  if (has_spool_entry) {
    bool present = false;
    // A named copy must exist as a regular file. A row without a name passes only when it has a
    // source to adopt blocks from. A failing metadata call is returned as an error, so a disk
    // fault is not mistaken for a copy that is gone.
    if (job.row.spool_name) {
      auto meta = engine.local_fs().metadata(spool::spool_path(engine.spool_side(), *job.row.spool_name));
      if (!meta) return std::unexpected(meta.error());
      present = meta->has_value() && (*meta)->kind == fs::FsKind::File;
    } else {
      present = push::adopt_source(job.row).has_value();
    }
    if (!present) {
      // The gate comes before the verdict: if the unit or the operation may not go on, its step is
      // the answer and the operation is not failed for the lost copy.
      auto checked = gate(engine, unit, job.row.op_id);
      if (!checked) return std::unexpected(checked.error());
      if (!checked->go()) return step_of(*checked);
      emit(engine.events(), Level::Warning, "spoolkopie van een opdracht verdwenen; de opdracht mislukt");
      return Step::fail(std::string(kCopyGone));
    }
  }

  for (std::size_t i = 0; i < job.entries.size(); ++i) {
    auto& item = job.entries[i];
    auto& entry = item.entry;
    bool fresh_blocks = false;  // the content's blocks were just made under a new key

    if (item.source == Source::Node) {
      const auto found = push::node_of(view, entry.node_id);
      // A node the view does not hold has nothing to encrypt again; its entry stays as it is.
      if (!found) continue;
      const auto& node = *found->node;
      auto elsewhere = engine.with_store([&](store::Store& store) {
        return store.with_read([&](store::Connection& connection) {
          return push::copy_elsewhere(connection, unit, node.id, std::nullopt);
        });
      });
      if (!elsewhere) return std::unexpected(elsewhere.error());
      // All three conditions must hold to keep the key. At ring generation 5, a node with a key of
      // generation 5 that is not appended and not known elsewhere is skipped; with a key of
      // generation 4, or known in another unit, it goes on to get a new one.
      if (node.key_generation >= generation && !node.appended && !*elsewhere) continue;

      // A folder has no content to fetch, so a new key and its empty block are enough.
      if (node.meta->kind == core::NodeMeta::kKindFolder) {
        auto sent = send_folder_block(engine, job, entry, share(core::NodeKey::generate(core::system_random())));
        if (!sent) return std::unexpected(sent.error());
        if (*sent) return std::move(**sent);
        tally.rekeyed.insert({unit, node.id});
        continue;
      }

      auto fetched = fetch_to_spool(engine, view, node, services);
      if (!fetched) return std::unexpected(fetched.error());
      if (auto* step = std::get_if<Step>(&*fetched)) return std::move(*step);
      const std::string suffix = std::get<std::string>(*fetched);
      tally.rekeyed.insert({unit, node.id});

      if (entry.node_id != job.landed) {
        // A temporary copy: encrypted under a new key and sent without a stored plan.
        const std::string prep = spool::prep_name(suffix);
        // Noted before the cut and the upload, so the tally knows the file even when one of them
        // fails.
        tally.prep_names.push_back(prep);
        auto key = share(core::NodeKey::generate(core::system_random()));
        auto cut = push::chunk_spool(engine.local_fs(), spool::spool_path(engine.spool_side(), prep), *key,
                                     entry.node_id, chunk_size);
        if (!cut) return std::unexpected(cut.error());
        auto rows = push::rows_from_chunks(*cut);
        auto sent = upload_rows(engine, {.unit = unit,
                                         .spool_name = prep,
                                         .node = entry.node_id,
                                         .rows = rows,
                                         .op_id = job.row.op_id,
                                         .key = key,
                                         .chunk_size = chunk_size,
                                         .mode = PlanMode::Temporary});
        if (!sent) return std::unexpected(sent.error());
        if (!sent->is_ready()) return std::move(*sent);
        // The entry takes the new blocks and their key together, and only after the upload was
        // ready; a step or error before this leaves it with the old pair.
        push::chunks_into_entry(entry, rows, chunk_size);
        entry.key = std::move(key);
        entry.wrap_generation.reset();
        continue;
      }

      // The landed node's current version becomes the operation's own spool copy. A copy the row named before
      // (an earlier round's, cut short after this point by a kill or a failed upload) is removed once the row
      // names the new one: nothing else names it, and left alone it would stay in the spool for good.
      std::optional<std::string> replaced;
      // Promoting the copy and naming it in the row happen in one transaction. The old name is
      // read there from the stored row, not from job.row, so it is the one this write replaces.
      auto promoted = engine.with_store([&](store::Store& store) {
        return store.with_tx([&](store::WriteTx& tx) -> Result<std::string> {
          auto stored = outbox::get_outbox(tx, job.row.op_id);
          if (!stored) return std::unexpected(stored.error());
          replaced = *stored ? (*stored)->spool_name : std::nullopt;
          auto name = spool::promote(store, engine.local_fs(), tx, suffix);
          if (!name) return std::unexpected(name.error());
          if (auto set = outbox::set_outbox_spool_name(tx, job.row.op_id, *name); !set) {
            return std::unexpected(set.error());
          }
          return name;
        });
      });
      if (!promoted) return std::unexpected(promoted.error());
      // Runs after the commit: removing the old copy earlier could leave the row naming a file
      // that no longer exists if the transaction failed.
      if (replaced && *replaced != *promoted) remove_spool(engine, replaced);
      job.row.spool_name = std::move(*promoted);
      job.effective.reset();
      // From here the entry is treated as the operation's own content: it passes the folder branch
      // below, and fresh_blocks makes it take a new key and plan without looking at the stored
      // plan.
      item.source = Source::Spool;
      fresh_blocks = true;
    }

    if (item.source == Source::Folder) {
      client::chain::SharedNodeKey key = entry.key;
      // With a stale wrap the folder's key is replaced in the row first and then opened from it,
      // so the block is sealed under the key the row holds.
      if (stale_wrap) {
        if (auto rekeyed = push::rekey_from_local(engine, job.row, core::NodeKey::generate(core::system_random()),
                                                  entry.node_id, view.ring, chunk_size);
            !rekeyed) {
          return std::unexpected(rekeyed.error());
        }
        auto opened = push::op_key(view.ring, job.row);
        if (!opened) return std::unexpected(opened.error());
        key = std::move(*opened);
      }
      auto sent = send_folder_block(engine, job, entry, std::move(key));
      if (!sent) return std::unexpected(sent.error());
      if (*sent) return std::move(**sent);
      continue;
    }

    // The operation's own content.
    Plan plan;
    bool needs_key = false;
    if (fresh_blocks) {
      auto made = fresh_key(engine, view, job, entry);
      if (!made) return std::unexpected(made.error());
      plan = std::move(*made);
    } else {
      auto read = stored_plan(engine, job.row.op_id);
      if (!read) return std::unexpected(read.error());
      plan = std::move(*read);
      // Blocks belong to the node they were sealed for: job.effective if set, otherwise the row's
      // node. With row node A, no effective node and an entry for B, a new key is needed; with
      // effective B it is not, unless the wrap is stale.
      const core::Id16 blocks_node = job.effective.value_or(job.row.node_id);
      needs_key = stale_wrap || blocks_node != entry.node_id;
    }

    bool old_way = false;
    if (!fresh_blocks) {
      if (const auto source = push::adopt_source(job.row)) {
        // Adoption takes the source's blocks as they are, so it is ruled out when the content
        // needs another key or when there is no plan naming the blocks.
        if (needs_key || plan.empty()) {
          old_way = true;
        } else {
          const auto links = source_links(engine, tally, source->folder, services);
          if (std::holds_alternative<SourceLinks::Transient>(links.value)) {
            return Step::defer(model::PauseReason::Offline);
          }
          const auto* known = std::get_if<SourceLinks::Known>(&links.value);
          // An unavailable link list is treated like a link that points at the source node: both
          // leave the fast path.
          if (known == nullptr || known->targets.contains(source->node)) {
            emit(engine.events(), Level::Info, "bestandslink op de bron of linklijst onzeker; de oude weg");
            old_way = true;
          }
        }
      }
    }
    if (old_way) {
      auto left = leave_fast_path(engine, view, job, i, tally, services.materialize);
      if (!left) return std::unexpected(left.error());
      if (!left->is_ready()) return std::move(*left);
      // The rows described the source's blocks. Emptying the plan makes the code below cut a new
      // one, unless a new key brings its own.
      plan.clear();
    }
    if (!fresh_blocks && needs_key) {
      // Only a stale wrap or a differing job.effective is recorded in the tally; a key needed just
      // because the row's node differs from the entry's is not.
      if (stale_wrap || (job.effective && *job.effective != entry.node_id)) tally.rekeyed.insert({unit, entry.node_id});
      auto made = fresh_key(engine, view, job, entry);
      if (!made) return std::unexpected(made.error());
      plan = std::move(*made);
    } else if (plan.empty()) {
      // No new key is needed here, so the content is cut under the key the entry already has.
      auto cut = rows_from_spool(engine, job.row, *entry.key, entry.node_id, chunk_size);
      if (!cut) return std::unexpected(cut.error());
      if (auto* step = std::get_if<Step>(&*cut)) return std::move(*step);
      plan = std::move(std::get<Plan>(*cut));
    }

    // Only the last entry can be handed over, so the entries before it are already done: of three,
    // index 2 is the one. Its blocks are not uploaded here; the plan moves into job.adoption and
    // the job counts as ready.
    if (i + 1 == job.entries.size()) {
      if (const auto source = push::adopt_source(job.row)) {
        job.adoption = Adoption{.rows = std::move(plan),
                                .entry = i,
                                .source_unit = source->folder,
                                .source_node = source->node,
                                .source_version = static_cast<std::uint64_t>(source->version)};
        return Step::ready();
      }
    }
    auto sent = spool_blocks(engine, SpoolBlocks{.view = view,
                                                 .job = job,
                                                 .entry = i,
                                                 .plan = std::move(plan),
                                                 .verdict = std::nullopt,
                                                 .tally = tally,
                                                 .purges = purges,
                                                 .materialize = services.materialize});
    if (!sent) return std::unexpected(sent.error());
    // The next entry starts only when the blocks of this one are ready.
    if (!sent->is_ready()) return std::move(*sent);
  }
  // Also the answer for a job without entries, or one whose nodes could all keep their keys.
  return Step::ready();
}

}  // namespace kestrove::sync::engine
