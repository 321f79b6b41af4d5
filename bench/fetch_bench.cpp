// The content fetch of one large file from the loopback server, next to the bare pipeline over the same blocks
// in the same run: a raw libcurl GET per block over one reused handle, opening the sealed chunk, BLAKE3 over the
// plaintext and writing it to a file (flushed at the end, as the fetch flushes). Both at 0 ms and at 20 ms of
// latency the server adds to every request.
//
// Reported per latency: MB/s of each path, fetch / bare (target: at least 0.8), and the time to the first byte
// on disk of each. The file is 1 GiB in blocks of 4 MiB; `--small` fetches 64 MiB instead, for a quick look
// (`--quick` too).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/blocks.h"
#include "kestrove/client/api/folder_records.h"
#include "kestrove/client/key_store.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/profile_api.h"
#include "kestrove/core/chunk.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/random.h"
#include "kestrove/core/writer.h"
#include "kestrove/sync/clock.h"
#include "kestrove/sync/engine.h"

#include "bench_device.h"
#include "engine/core/engine.h"
#include "engine/fetch/fetch.h"
#include "fs/std_fs.h"
#include "programs.h"
#include "sealed_file.h"
#include "served_chain.h"
#include "snapshot/snapshot.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"
#include "target_line.h"

namespace fetch_bench {

// Registered with the library only when this benchmark runs (programs.h).
kestrove::bench::Registrations registrations;

namespace core = kestrove::core;
namespace client = kestrove::client;
namespace sync = kestrove::sync;
namespace engine = kestrove::sync::engine;
namespace tables = kestrove::sync::store::tables;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBlock = engine::kChunkSize;
std::size_t g_blocks = 256;  // 1 GiB; --small: 16

// fetch / bare per added latency in ms, for the target lines.
std::map<std::int64_t, double> g_fetch_to_bare;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A temporary directory removed with everything in it.
struct TempHome {
  stdfs::path path;
  TempHome() {
    std::string pattern = (stdfs::temp_directory_path() / "kestrove-fetch-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempHome() {
    std::error_code ignored;
    if (!path.empty()) stdfs::remove_all(path, ignored);
  }
};

// The unit on the server with one large file, and an engine of the owner's device that has the unit's rows.
struct World {
  std::unique_ptr<kestrove::testserver::BehavingServer> server;
  kestrove::test::TestChain chain{11};
  TempHome home;
  std::shared_ptr<engine::Engine> engine;
  std::string token;
  core::Id16 node = core::Id16::random(core::system_random());
  core::NodeKey key = core::NodeKey::generate(core::system_random());
  core::NodeMeta meta;
  std::string error;

  bool fail(std::string what) {
    error = std::move(what);
    return false;
  }

  bool build() {
    auto& random = core::system_random();
    server = kestrove::testserver::BehavingServer::start(random);
    if (!server) return fail("the loopback server did not start");
    if (auto served = kestrove::test::serve_chain(*server, chain); !served) return fail(served.error());
    if (home.path.empty()) return fail("no temporary directory");
    const auto& owner = chain.owner();

    // A device of the owner with its profile, as a login would leave it.
    const auto writer = core::Id16::random(random);
    core::SecretKey32 kek;
    random.fill(kek.fill());
    auto writer_secret = core::WriterSecret::generate(random);
    auto cert = core::WriterCert::issue(owner.secret, owner.user, writer, core::WriterKind::Device,
                                        core::WriterScope::Full, std::nullopt, writer_secret.public_key(), 1000);
    if (!cert) return fail("certificate refused");
    const auto cert_bytes = cert->encode();
    if (!server->add_account(owner.user, owner.email, owner.keys.encode(), {cert_bytes})) return fail("account");
    auto session = server->open_session(owner.user, writer);
    if (!session) return fail("no session");
    token = *session;
    if (!kestrove::bench::save_profile(home.path, server->base_url(), owner.email, owner.user, writer, owner.secret,
                                       writer_secret, cert_bytes, &token, kek, random)) {
      return fail("profile not saved");
    }
    engine::EngineConfig config;
    config.home = home.path;
    config.db_path = home.path / "toestand.sqlite";
    config.kek = kek.clone();
    config.holder = "bench";
    config.identity = {"bench", server->base_url(), owner.user, writer};
    config.random = &random;
    auto opened = engine::open_engine(std::move(config));
    if (!opened) return fail(opened.error().message());
    engine = *opened;
    return put_file();
  }

  // Seals the content block by block onto the server, then writes the unit's rows.
  bool put_file() {
    const auto unit = chain.folder();
    const auto& owner = chain.owner();
    const core::Id16 root = core::Id16::random(core::system_random());
    auto sealed = kestrove::bench::seal_file(*engine, chain, key, node, root, g_blocks);
    if (!sealed) return fail(sealed.error());
    meta = sealed->meta;

    auto row = tables::FolderRow::fresh(unit, false);
    row.known_seq = chain.head().seq;
    row.ring_blob = chain.ring_blob();
    row.my_grant = chain.owner_grant();
    core::FolderState state;
    state.folder_id = unit;
    state.anchor_seq = chain.head().seq;
    state.owner = owner.user;
    state.members = {{owner.user, core::Role::Owner}};
    state.generation = chain.generation();
    row.snapshot = sync::snapshot::encode(state, root, true, std::vector{owner.user}, {owner.user}, {});
    const auto& file = sealed->node_row;
    const auto& version = sealed->version_row;
    auto stored = engine->with_tx([&](sync::store::WriteTx& tx) -> sync::Result<void> {
      if (auto put = tables::upsert_folder(tx, row); !put) return put;
      if (auto put = tables::upsert_node(tx, file); !put) return put;
      return tables::put_version(tx, version);
    });
    if (!stored) return fail(stored.error().message());
    return true;
  }
};

struct Run {
  double seconds = 0;
  double first_byte_ms = 0;
  bool ok = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto& body = *static_cast<std::vector<std::uint8_t>*>(out);
  const std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(data), size * count);
  body.insert(body.end(), piece.begin(), piece.end());
  return piece.size();
}

// What the fetch does, with nothing around it: GET, open, hash, write; the digest checked at the end. The
// handle is reused and already connected, as the engine's pooled handles are.
Run bare(World& world, CURL* handle, const stdfs::path& target) {
  Run run;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
  headers = curl_slist_append(headers, ("Authorization: Bearer " + world.token).c_str());
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto keys = core::ChunkKeys::derive(world.key.key);
  core::crypto::Blake3Hasher hasher;
  std::vector<std::uint8_t> body;
  body.reserve(kBlock + core::chunk::kOverhead);
  const auto start = Clock::now();
  bool ok = fd >= 0;
  for (std::size_t i = 0; ok && i < world.meta.chunks.size(); ++i) {
    const auto& entry = world.meta.chunks[i];
    const std::string url = world.server->base_url() + client::api::block_path(world.chain.folder(), entry.block_id);
    body.clear();
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(handle) != CURLE_OK) break;
    auto plain = core::chunk::decrypt_chunk(keys, world.node, entry, body);
    if (!plain) break;
    hasher.update(*plain);
    ok = ::write(fd, plain->data(), plain->size()) == static_cast<ssize_t>(plain->size());
    if (i == 0) run.first_byte_ms = seconds_since(start) * 1000;
    if (i + 1 == world.meta.chunks.size()) run.ok = ok && hasher.finalize() == world.meta.content_hash;
  }
  run.ok = run.ok && ::fsync(fd) == 0;
  run.seconds = seconds_since(start);
  if (fd >= 0) ::close(fd);
  curl_slist_free_all(headers);
  return run;
}

Run fetched(World& world, const stdfs::path& target) {
  Run run;
  sync::CancelFlag cancel;
  bool first = true;
  const auto start = Clock::now();
  auto result = engine::fetch_content_reporting(*world.engine, world.chain.folder(), world.node, std::nullopt, target,
                                                cancel, [&](std::uint64_t, std::uint64_t) {
                                                  if (!first) return;
                                                  first = false;
                                                  run.first_byte_ms = seconds_since(start) * 1000;
                                                });
  run.seconds = seconds_since(start);
  run.ok = result.has_value() && result->size == world.meta.size;
  if (!result) std::fprintf(stderr, "fetch: %s\n", result.error().message().c_str());
  return run;
}

void BM_Fetch(benchmark::State& state) {
  World world;
  if (!world.build()) {
    state.SkipWithError(world.error.c_str());
    return;
  }
  world.server->set_latency(std::chrono::milliseconds(state.range(0)));
  const auto target = world.home.path / "groot.bin";
  const double megabytes = static_cast<double>(world.meta.size) / 1e6;
  Run bare_run;
  Run fetch_run;
  // One warm-up block each way, so that neither first byte waits for a new connection.
  const auto first = world.meta.chunks.front().block_id;
  const std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  {
    std::vector<std::uint8_t> body;
    const std::string url = world.server->base_url() + client::api::block_path(world.chain.folder(), first);
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_perform(handle.get());
    if (!world.engine->api().get_block(world.chain.folder(), first)) {
      state.SkipWithError("warm-up failed");
      return;
    }
  }
  for (auto _ : state) {
    bare_run = bare(world, handle.get(), world.home.path / "kaal.bin");
    fetch_run = fetched(world, target);
    if (!bare_run.ok || !fetch_run.ok) {
      state.SkipWithError("a path failed");
      return;
    }
    std::error_code ignored;
    stdfs::remove(world.home.path / "kaal.bin", ignored);
    stdfs::remove(target, ignored);
  }
  state.counters["fetch_MBps"] = megabytes / fetch_run.seconds;
  state.counters["bare_MBps"] = megabytes / bare_run.seconds;
  state.counters["fetch_to_bare"] = bare_run.seconds / fetch_run.seconds;
  g_fetch_to_bare[state.range(0)] = bare_run.seconds / fetch_run.seconds;
  state.counters["fetch_first_byte_ms"] = fetch_run.first_byte_ms;
  state.counters["bare_first_byte_ms"] = bare_run.first_byte_ms;
}
[[maybe_unused]] const bool BM_Fetch_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_Fetch", BM_Fetch)
      ->ArgName("latency_ms")
      ->Arg(0)
      ->Arg(20)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
});

int bench_main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--small" || std::string_view(argv[i]) == "--quick") {
      g_blocks = 16;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  registrations.make();
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::size_t mebibytes = g_blocks * kBlock >> 20;
  const std::string size = mebibytes == 1024 ? "1 GiB" : std::to_string(mebibytes) + " MiB";
  for (const auto& [latency_ms, ratio] : g_fetch_to_bare) {
    kestrove::bench::report_target("fetch_bench", size + ", " + std::to_string(latency_ms) + " ms: fetch / bare",
                                   ratio, kestrove::bench::Aim::AtLeast, 0.8);
  }
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("fetch_bench", bench_main);

}  // namespace fetch_bench
