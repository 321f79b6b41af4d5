#include "spool.h"

#include <limits>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "kestrove/core/crypto/blake3.h"

#include "fs/support_internal.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"

namespace kestrove::sync::spool {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

std::filesystem::path spool_path(const store::Store& store, std::string_view name) { return store.spool_dir() / name; }

std::string fresh_suffix(core::RandomSource& random) { return fs::random_hex16(random); }

std::string prep_name(std::string_view suffix) { return std::string(kPrepPrefix) + std::string(suffix); }

std::string final_name(std::string_view suffix) { return std::string(kFinalPrefix) + std::string(suffix); }

Result<Measured> measure(fs::LocalFs& fs, const std::filesystem::path& path) {
  auto meta = fs.metadata(path);
  if (!meta) return std::unexpected(meta.error());
  if (!*meta) return std::unexpected(fs::io_err(IoKind::NotFound));
  if ((*meta)->size > kMaxSpoolBytes) return std::unexpected(SyncError::too_large());
  auto stream = fs.open_read(path);
  if (!stream) return std::unexpected(stream.error());

  core::crypto::Blake3Hasher hasher;
  // Left unset: only what is read into it is hashed.
  const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(kMeasureBufferBytes);
  const std::span<std::uint8_t> buffer(storage.get(), kMeasureBufferBytes);
  Measured measured;
  for (;;) {
    auto n = stream->read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), *n));
    measured.size += *n;
    // The file grew while we read it; what we would queue is no longer what was measured above.
    if (measured.size > kMaxSpoolBytes) return std::unexpected(SyncError::too_large());
  }
  measured.content_hash = hasher.finalize();
  return measured;
}

namespace {

// A given file measured where it lies, when the spool can keep it as it is; none when it must be copied.
Result<std::optional<SpooledCopy>> measure_original(const store::Store& store, fs::LocalFs& fs,
                                                    const std::filesystem::path& source, core::RandomSource& random) {
  auto measured = fs.measure_to_link(source, store.spool_dir(), kMaxSpoolBytes, kFlushedAtPromotionUpTo);
  if (!measured && measured.error() == fs::io_err(IoKind::NotFound)) {
    // As for a copy: the spool directory is made when the first file needs it.
    if (auto made = fs.create_dir_all(store.spool_dir()); !made) return std::unexpected(made.error());
    measured = fs.measure_to_link(source, store.spool_dir(), kMaxSpoolBytes, kFlushedAtPromotionUpTo);
  }
  if (!measured) return std::unexpected(measured.error());
  if (!*measured) return std::optional<SpooledCopy>{};
  const auto& found = **measured;
  SpooledCopy copy;
  copy.suffix = fresh_suffix(random);
  copy.size = found.measured.size;
  copy.content_hash = found.measured.content_hash;
  copy.source_at_start = found.at_start.stamp;
  copy.source_at_end = found.at_end.stamp;
  copy.original = Original{source, found.at_end, found.flushed};
  return std::optional<SpooledCopy>{std::move(copy)};
}

}  // namespace

Result<SpooledCopy> spool_in(const store::Store& store, fs::LocalFs& fs, const std::filesystem::path& source,
                             core::RandomSource& random, const Log& log, engine::ContentFile contents) {
  if (contents == engine::ContentFile::Given) {
    auto original = measure_original(store, fs, source, random);
    if (!original) return std::unexpected(original.error());
    if (*original) return std::move(**original);
  }
  // The file layer checks the source (a regular file, within the roots, at most 16 GiB by its open file's size)
  // before it makes anything at the target; no separate look by path comes first.
  SpooledCopy copy;
  copy.suffix = fresh_suffix(random);
  const auto prep = spool_path(store, prep_name(copy.suffix));
  // The copy carries the store clock's time from the moment its name exists, not the source's: a clone of an
  // old file must never look stale to the other process's cleanup while this operation still needs it.
  auto measured = fs.copy_measured_deferred(source, prep, store.now_ms(), kMaxSpoolBytes, kFlushedAtPromotionUpTo);
  if (!measured && measured.error() == fs::io_err(IoKind::NotFound)) {
    // The spool directory is made when the first copy needs it. The source was there a moment ago, so a
    // missing directory is the likely cause; if the source is what went, the second try says so again.
    if (auto made = fs.create_dir_all(store.spool_dir()); !made) return std::unexpected(made.error());
    measured = fs.copy_measured_deferred(source, prep, store.now_ms(), kMaxSpoolBytes, kFlushedAtPromotionUpTo);
  }
  if (!measured) {
    // copy_measured removes its copy itself where it can; gone is what we want.
    if (auto removed = fs.remove_file(prep); !removed && removed.error() != fs::io_err(IoKind::NotFound) &&
                                               log.warning) {
      log.warning("spoolkopie na een fout niet te wissen");
    }
    return std::unexpected(measured.error());
  }
  copy.size = measured->measured.size;
  copy.content_hash = measured->measured.content_hash;
  copy.source_at_start = measured->source_at_start;
  copy.source_at_end = measured->source_at_end;
  return copy;
}

Result<std::string> promote(const store::Store& store, fs::LocalFs& fs, store::WriteTx& /*tx*/,
                            std::string_view suffix) {
  auto final = final_name(suffix);
  // The row about to commit names the final name; the copy and then the directory are flushed before it, or a
  // crash could keep the row and lose the bytes or the name. A copy that spool_in flushed already has little
  // left to flush here.
  auto renamed = fs.rename_sync_file_and_dir(store.spool_dir(), prep_name(suffix), final);
  if (!renamed) {
    if (renamed.error() == fs::io_err(IoKind::NotFound)) {
      return std::unexpected(SyncError::storage_kind(kVanishedDetail));
    }
    return std::unexpected(renamed.error());
  }
  return final;
}

Result<void> keep_original(const store::Store& store, fs::LocalFs& fs, store::WriteTx& /*tx*/,
                           std::string_view suffix, const Original& original) {
  const auto final = final_name(suffix);
  if (auto linked = fs.link_into(original.source, store.spool_dir(), final, original.identity); !linked) {
    return linked;
  }
  if (original.flushed) return {};
  return fs.sync_file(spool_path(store, final));
}

Result<void> spool_remove(const store::Store& store, fs::LocalFs& fs, std::string_view name) {
  auto removed = fs.remove_file(spool_path(store, name));
  if (!removed && removed.error() != fs::io_err(IoKind::NotFound)) return removed;
  return {};
}

Result<void> spool_remove_both(const store::Store& store, fs::LocalFs& fs, std::string_view suffix) {
  if (auto removed = spool_remove(store, fs, prep_name(suffix)); !removed) return removed;
  return spool_remove(store, fs, final_name(suffix));
}

Result<void> clean_spool(store::Store& store, fs::LocalFs& fs, const Log& log) {
  const std::int64_t now = store.now_ms();
  auto removed = store.with_tx([&](store::WriteTx& tx) -> Result<std::uint32_t> {
    // A row cancelled while a push held it keeps naming its copy for that push; once no push holds its unit
    // (it ended, or its process died), the copy is no one's.
    if (auto released = outbox::release_unheld_cancelled_copies(tx, now); !released) {
      return std::unexpected(released.error());
    }
    auto listed_names = outbox::outbox_spool_names(tx);
    if (!listed_names) return std::unexpected(listed_names.error());
    const std::set<std::string> named(listed_names->begin(), listed_names->end());
    auto entries = fs.read_dir(store.spool_dir());
    if (!entries) {
      if (entries.error() == fs::io_err(IoKind::NotFound)) return 0u;
      return std::unexpected(entries.error());
    }
    std::uint32_t count = 0;
    for (const auto& entry : *entries) {
      if (entry.meta.kind != fs::FsKind::File || entry.name.size() < 4) continue;
      // A name that is not valid UTF-8 was listed with U+FFFD in it and cannot be removed by that name; it is
      // none of ours (our names are ASCII), and failing on it would keep the engine from opening at all.
      if (entry.name.find("\xEF\xBF\xBD") != std::string::npos) continue;
      bool remove = false;
      if (starts_with(entry.name, kFinalPrefix)) {
        remove = !named.contains(entry.name);
      } else if (entry.name.size() >= 5 && starts_with(entry.name, kPrepPrefix)) {
        remove = saturating_sub(now, entry.meta.modified_ms) > kStalePrepMs;
      } else if (entry.name.size() > kPrepPrefix.size() + 1 && entry.name[0] == '.' &&
                 starts_with(std::string_view(entry.name).substr(1), kPrepPrefix) && entry.name.ends_with(".tmp")) {
        // The file layer's temporary file of a preparation copy whose writer died before renaming it.
        remove = saturating_sub(now, entry.meta.modified_ms) > kStalePrepMs;
      }
      if (!remove) continue;
      // The other process may have removed the same copy since the listing: gone is gone, as in spool_remove.
      if (auto gone = fs.remove_file(spool_path(store, entry.name)); !gone) {
        if (gone.error() == fs::io_err(IoKind::NotFound)) continue;
        return std::unexpected(gone.error());
      }
      ++count;
    }
    return count;
  });
  if (!removed) return std::unexpected(removed.error());
  if (*removed != 0 && log.info) log.info("spoolbestanden zonder opdracht opgeruimd", *removed);
  return {};
}

}  // namespace kestrove::sync::spool
