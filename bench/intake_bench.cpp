// Intake of new files (engine::create_file: spool copy with its hash, the source checked before and after,
// one write transaction that promotes the copy and inserts the outbox row) next to the bare work it cannot do
// without, in the same run: per file, one pass over the bytes that copies them into a new file while BLAKE3
// hashes them, one fsync of the copy, and one SQLite write transaction that inserts a row.
//
// Cases: 10,000 files of 4 KiB, and one file of 1 GiB (--quick: 1,000 files and 64 MiB, for a fast check).
// Each side runs three times, the sides taking turns; every run starts from a fresh state database, engine and
// spool (made outside the timed part) and reads sources that stay in the page cache for both sides alike.
// Reported: the fastest run of each side and "ratio" = bare time / intake time (targets: at least 0.7 for the
// small files, 0.8 for the large one). The machine may be shared: only the fastest run of each side counts.
// Beside them, for the small files: the bare work plus the rename and folder flush of the spool's promotion.
// Each small-file run also shows its CPU time per file (user and system, of the timed thread), which a loaded
// machine distorts far less than the elapsed time.
//
// Flags besides Google Benchmark's: --quick and --dir=PATH (default: a scratch directory in the working
// directory, which for a build is the build tree, never a tmpfs).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "kestrove/client/api/api.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/profile_api.h"
#include "kestrove/core/account.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/random.h"
#include "kestrove/core/share.h"
#include "kestrove/core/writer.h"
#include "kestrove/sync/clock.h"
#include "kestrove/sync/engine.h"

#include "bench_device.h"
#include "best_time_reporter.h"
#include "blake3.h"
#include "engine/core/engine.h"
#include "engine/intake/intake.h"
#include "fs/std_fs.h"
#include "programs.h"
#include "snapshot/snapshot.h"
#include "store/store.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"
#include "store/test_access.h"
#include "target_line.h"

namespace intake_bench {

namespace stdfs = std::filesystem;
namespace core = kestrove::core;
namespace client = kestrove::client;
namespace sync = kestrove::sync;
namespace engine = kestrove::sync::engine;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr std::uint64_t kSmallSize = 4096;

stdfs::path g_dir;
bool g_dir_is_ours = false;
bool g_quick = false;
int g_run = 0;  // numbers the directories of the runs

std::uint64_t small_count() { return g_quick ? 1'000 : 10'000; }
std::uint64_t large_size() { return g_quick ? std::uint64_t{64} << 20 : std::uint64_t{1} << 30; }

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "intake_bench: %s\n", what);
  std::abort();
}

// Pseudo-random bytes (no volume can compress or deduplicate them), different for every seed; flushed.
void write_source(const stdfs::path& path, std::uint64_t size, std::uint64_t seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("source not written");
  std::vector<std::uint8_t> block(std::min<std::uint64_t>(size, 1 << 20));
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ (seed * 0xD1B54A32D192ED03ull);
  for (std::uint64_t written = 0; written < size; written += block.size()) {
    for (auto& byte : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<std::uint8_t>(state);
    }
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) fail("source not written");
  }
  ::fsync(fd);
  ::close(fd);
}

struct Sources {
  std::vector<stdfs::path> small;
  stdfs::path large;
};

const Sources& sources() {
  static const Sources made = [] {
    Sources s;
    const auto dir = g_dir / "bron";
    stdfs::create_directories(dir);
    for (std::uint64_t i = 0; i < small_count(); ++i) {
      s.small.push_back(dir / ("klein-" + std::to_string(i) + ".bin"));
      write_source(s.small.back(), kSmallSize, i + 1);
    }
    s.large = dir / "groot.bin";
    write_source(s.large, large_size(), 0);
    return s;
  }();
  return made;
}

// A fresh home for one run: a profile of a new account with one device, the engine over its state database,
// and one owned unit whose key ring opens, with its root folder.
struct World {
  stdfs::path home;
  std::shared_ptr<engine::Engine> engine;
  sync::model::ItemId root;
};

World make_world() {
  auto& random = core::system_random();
  World world;
  world.home = g_dir / ("run-" + std::to_string(++g_run));
  stdfs::create_directories(world.home);

  const auto user = core::Id16::random(random);
  auto secret = core::AccountSecret::generate(random);
  const auto keys = secret.public_keys(user);
  const auto writer = core::Id16::random(random);
  core::SecretKey32 kek;
  random.fill(kek.fill());
  auto writer_secret = core::WriterSecret::generate(random);
  auto cert = core::WriterCert::issue(secret, user, writer, core::WriterKind::Device, core::WriterScope::Full,
                                      std::nullopt, writer_secret.public_key(), 1000);
  if (!cert) fail("no writer certificate");
  // The server is never asked anything: intake does not touch the network.
  const std::string server = "http://127.0.0.1:9";
  if (!kestrove::bench::save_profile(world.home, server, "bank@example.test", user, writer, secret, writer_secret,
                                     cert->encode(), nullptr, kek, random)) {
    fail("profile not saved");
  }

  // The file layer's root is the benchmark's folder, not the database's: the engine gets it made.
  auto local_fs = sync::fs::StdFs::create({g_dir}, random);
  if (!local_fs) fail("no file system");
  engine::EngineConfig config;
  config.home = world.home;
  config.db_path = world.home / "toestand.sqlite";
  config.kek = kek.clone();
  config.holder = "bank";
  config.identity = {"bank", server, user, writer};
  config.fs = std::move(*local_fs);
  config.random = &random;
  auto opened = engine::open_engine(std::move(config));
  if (!opened) fail("engine does not open");
  world.engine = *opened;

  const auto unit = core::Id16::random(random);
  const auto root = core::Id16::random(random);
  auto ring = core::FolderKeyRing::create(unit, random);
  core::FolderState state;
  state.folder_id = unit;
  state.anchor_seq = 1;
  state.members = {{user, core::Role::Owner}};
  state.generation = ring.generation();
  auto row = sync::store::tables::FolderRow::fresh(unit, false);
  row.snapshot = sync::snapshot::encode(state, root, false, {}, {}, {});
  row.ring_blob = ring.seal_ring(random);
  auto grant = core::share::grant_folder_key(secret, user, keys, unit, ring.current(), core::ChainAnchor{1, {}}, 1000,
                                             random);
  if (!grant) fail("no grant");
  row.my_grant = grant->encode();
  sync::store::tables::NodeRow node;
  node.folder_id = unit;
  node.node_id = root;
  node.version = 1;
  node.kind = 2;
  auto stored = world.engine->with_tx([&](sync::store::WriteTx& tx) -> sync::Result<void> {
    if (auto put = sync::store::tables::upsert_folder(tx, row); !put) return put;
    return sync::store::tables::upsert_node(tx, node);
  });
  if (!stored) fail("unit not stored");
  world.root = {unit, root};
  return world;
}

// The small files' runs are kept until the end: on a volume that reuses no recently freed inode (ext4 without a
// journal skips each one it meets), removing 10,000 files would make every run after it slower than the one
// before, whichever side it is.
std::vector<stdfs::path> g_kept_runs;

void remove_world(World& world, bool keep = false) {
  world.engine.reset();
  if (keep) {
    g_kept_runs.push_back(world.home);
    return;
  }
  std::error_code ignored;
  stdfs::remove_all(world.home, ignored);
}

// The bare side's place: a state database with a table of one row per file, and a folder for the copies.
struct Bare {
  stdfs::path dir;
  std::shared_ptr<sync::store::Store> store;
};

Bare make_bare() {
  Bare bare;
  bare.dir = g_dir / ("run-" + std::to_string(++g_run));
  stdfs::create_directories(bare.dir);
  auto store = sync::store::Store::open(bare.dir / "kaal.sqlite");
  if (!store) fail("bare store does not open");
  bare.store = *store;
  {
    auto guard = sync::store::StoreTestAccess::lock(*bare.store);
    if (!guard.connection().execute_batch("CREATE TABLE bare_rows(name TEXT NOT NULL, size INTEGER NOT NULL, "
                                          "hash BLOB NOT NULL)")) {
      fail("bare table not made");
    }
  }
  return bare;
}

// One file's bare work: one pass copying and hashing, one fsync, one transaction. With `durable_rename`, also
// what the spool's promotion adds: the copy is written under a first name and renamed inside the transaction,
// and the folder is flushed so that the new name survives a crash.
void bare_one(Bare& bare, const stdfs::path& source, const std::string& name, std::vector<std::uint8_t>& buffer,
              bool durable_rename = false) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const auto target = bare.dir / (durable_rename ? "prep-" + name : name);
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) fail("bare copy does not open");
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::int64_t size = 0;
  for (;;) {
    const auto n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) fail("bare read");
    if (n == 0) break;
    blake3_hasher_update(&hasher, buffer.data(), static_cast<std::size_t>(n));
    for (ssize_t done = 0; done < n;) {
      const auto w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w <= 0) fail("bare write");
      done += w;
    }
    size += n;
  }
  std::uint8_t hash[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, hash, sizeof hash);
  if (::fsync(out) != 0) fail("bare fsync");
  ::close(out);
  ::close(in);
  auto inserted = bare.store->with_tx([&](sync::store::WriteTx& tx) -> sync::Result<void> {
    if (durable_rename) {
      if (::rename(target.c_str(), (bare.dir / name).c_str()) != 0) fail("bare rename");
      const int dir = ::open(bare.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0 || ::fsync(dir) != 0) fail("bare folder flush");
      ::close(dir);
    }
    auto statement = tx.connection().prepare("INSERT INTO bare_rows(name, size, hash) VALUES (?1, ?2, ?3)");
    if (!statement) return std::unexpected(sync::SyncError::from_db(statement.error()));
    if (!statement->bind_text(1, name) || !statement->bind_i64(2, size) || !statement->bind_blob(3, hash)) {
      return std::unexpected(sync::SyncError::storage_kind("bind"));
    }
    if (!statement->step()) return std::unexpected(sync::SyncError::storage_kind("step"));
    return {};
  });
  if (!inserted) fail("bare row not inserted");
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User and system CPU time of the calling thread so far, in microseconds.
struct CpuTime {
  double user_us = 0;
  double system_us = 0;
};
CpuTime thread_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {us(usage.ru_utime), us(usage.ru_stime)};
}
// The CPU time per file since `start`, as two counters of the run.
void count_cpu(benchmark::State& state, const CpuTime& start, std::size_t files) {
  const auto now = thread_cpu();
  const auto per_file = static_cast<double>(files);
  state.counters["user_us_per_file"] = (now.user_us - start.user_us) / per_file;
  state.counters["sys_us_per_file"] = (now.system_us - start.system_us) / per_file;
}

void BM_CreateSmall(benchmark::State& state) {
  const auto& files = sources().small;
  for (auto _ : state) {
    auto world = make_world();
    const auto start = Clock::now();
    const auto cpu_start = thread_cpu();
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto created = engine::create_file(*world.engine, world.root, "bestand-" + std::to_string(i) + ".bin", files[i]);
      if (!created) fail(created.error().message().c_str());
    }
    state.SetIterationTime(seconds_since(start));
    count_cpu(state, cpu_start, files.size());
    remove_world(world, true);
  }
  state.counters["files"] = static_cast<double>(files.size());
}

void bare_small(benchmark::State& state, bool durable_rename) {
  const auto& files = sources().small;
  std::vector<std::uint8_t> buffer(1 << 20);
  for (auto _ : state) {
    auto bare = make_bare();
    const auto start = Clock::now();
    const auto cpu_start = thread_cpu();
    for (std::size_t i = 0; i < files.size(); ++i) {
      bare_one(bare, files[i], "bestand-" + std::to_string(i), buffer, durable_rename);
    }
    state.SetIterationTime(seconds_since(start));
    count_cpu(state, cpu_start, files.size());
    bare.store.reset();
    g_kept_runs.push_back(bare.dir);
  }
  state.counters["files"] = static_cast<double>(files.size());
}

void BM_BareSmall(benchmark::State& state) { bare_small(state, false); }
// Not a target of its own: shows how much of the small files' cost is the second flush of every file.
void BM_BareSmallDurableRename(benchmark::State& state) { bare_small(state, true); }

void BM_CreateLarge(benchmark::State& state) {
  const auto& source = sources().large;
  for (auto _ : state) {
    auto world = make_world();
    const auto start = Clock::now();
    auto created = engine::create_file(*world.engine, world.root, "groot.bin", source);
    state.SetIterationTime(seconds_since(start));
    if (!created) fail(created.error().message().c_str());
    remove_world(world);
  }
  state.counters["MiB"] = static_cast<double>(large_size() >> 20);
}

void BM_BareLarge(benchmark::State& state) {
  const auto& source = sources().large;
  std::vector<std::uint8_t> buffer(1 << 20);
  for (auto _ : state) {
    auto bare = make_bare();
    const auto start = Clock::now();
    bare_one(bare, source, "groot.bin", buffer);
    state.SetIterationTime(seconds_since(start));
    bare.store.reset();
    std::error_code ignored;
    stdfs::remove_all(bare.dir, ignored);
  }
  state.counters["MiB"] = static_cast<double>(large_size() >> 20);
}

// Takes our own flags out of argv before Google Benchmark sees it.
void take_flags(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      g_quick = true;
    } else if (arg.starts_with("--dir=")) {
      g_dir = argv[i] + 6;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (g_dir.empty()) {
    g_dir = stdfs::current_path() / ("intake-bench-" + std::to_string(::getpid()));
    g_dir_is_ours = true;
  }
}

void add(const char* name, void (*body)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, body)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

int bench_main(int argc, char** argv) {
  take_flags(argc, argv);
  // The sides take turns, so neither the order nor the write-back the one before left decides.
  for (int run = 0; run < kRuns; ++run) {
    if (run % 2 == 0) {
      add("BM_CreateSmall", BM_CreateSmall);
      add("BM_BareSmall", BM_BareSmall);
    } else {
      add("BM_BareSmall", BM_BareSmall);
      add("BM_CreateSmall", BM_CreateSmall);
    }
    add("BM_BareSmallDurableRename", BM_BareSmallDurableRename);
  }
  for (int run = 0; run < kRuns; ++run) {
    if (run % 2 == 0) {
      add("BM_CreateLarge", BM_CreateLarge);
      add("BM_BareLarge", BM_BareLarge);
    } else {
      add("BM_BareLarge", BM_BareLarge);
      add("BM_CreateLarge", BM_CreateLarge);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("files in %s\n", g_dir.c_str());
  kestrove::bench::BestTimeReporter reporter(kestrove::bench::BestTimeReporter::Clock::Real);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const struct {
    const char* what;
    const char* create;
    const char* bare;
    double target;
  } pairs[] = {{"small files", "BM_CreateSmall", "BM_BareSmall", 0.7}, {"large file", "BM_CreateLarge", "BM_BareLarge", 0.8}};
  for (const auto& pair : pairs) {
    const double create_ms = reporter.best(pair.create);
    const double bare_ms = reporter.best(pair.bare);
    if (create_ms <= 0 || bare_ms <= 0) continue;
    std::printf("%s: create_file %.1f ms, bare work %.1f ms (fastest of %d each); ratio bare / create_file %.2f "
                "(target >= %.1f)\n",
                pair.what, create_ms, bare_ms, kRuns, bare_ms / create_ms, pair.target);
    kestrove::bench::report_target("intake_bench", std::string(pair.what) + ": bare work / create_file",
                                   bare_ms / create_ms, kestrove::bench::Aim::AtLeast, pair.target);
  }
  const double create_small_ms = reporter.best("BM_CreateSmall");
  const double renamed_ms = reporter.best("BM_BareSmallDurableRename");
  if (create_small_ms > 0 && renamed_ms > 0) {
    std::printf("small files with the spool's rename and folder flush added to the bare work: %.1f ms; ratio %.2f\n",
                renamed_ms, renamed_ms / create_small_ms);
  }
  std::error_code ignored;
  for (const auto& run : g_kept_runs) stdfs::remove_all(run, ignored);
  if (g_dir_is_ours) stdfs::remove_all(g_dir, ignored);
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("intake_bench", bench_main);

}  // namespace intake_bench
