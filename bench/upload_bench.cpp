// The upload of one large file to the loopback server, from a queued operation to every block confirmed, next
// to the bare work over the same content in the same run: reading each chunk of the copy, sealing it and one
// raw libcurl PUT of the sealed bytes over a reused handle. Both at 0 ms and at 20 ms of latency the server adds
// to every request.
//
// The upload seals every block twice: once to cut the block plan (the block ids the plan stores) and once to
// send it. Both are timed apart: "plan" is cutting and storing the plan, "send" the resumable upload that
// follows it (sealing again, the PUT and the gate's transaction per block). Apart from the network, the CPU
// time of sealing is split into its BLAKE3 passes (the nonce, keyed over the plaintext, and the block id over the
// sealed bytes) and its AEAD, per pass over the whole file.
//
// Reported per latency: the best of a few runs of each path, MB/s, bare / upload (target: at least 0.7), the
// plan's share, and the requests per block of each. The file is 1 GiB in blocks of 4 MiB; `--small` uploads
// 64 MiB instead, for a quick look (`--quick` too); `--runs N` sets the number of runs (3).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <curl/curl.h>

#include "kestrove/client/api/blocks.h"
#include "kestrove/core/chunk.h"
#include "kestrove/core/crypto/aead.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/node.h"

#include "bench_device.h"
#include "engine/push/upload_blocks.h"
#include "engine/push/upload_spool.h"
#include "spool.h"
#include "store/model/outbox_row.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "programs.h"
#include "target_line.h"

namespace upload_bench {

namespace core = kestrove::core;
namespace client = kestrove::client;
namespace sync = kestrove::sync;
namespace engine = kestrove::sync::engine;
namespace tables = kestrove::sync::store::tables;
namespace outbox = kestrove::sync::outbox;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBlock = engine::kChunkSize;
std::size_t g_blocks = 256;  // 1 GiB; --small: 16
int g_runs = 3;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The content every path uploads, made once from a fixed seed and kept in a file of its own.
stdfs::path g_content;

void make_content(const stdfs::path& path) {
  std::mt19937_64 generator(0x5eed);
  std::vector<std::uint64_t> piece(kBlock / 8);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t b = 0; b < g_blocks; ++b) {
    for (auto& word : piece) word = generator();
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(kBlock));
  }
  if (!out) core::fatal("bench: content not written");
}

// One run's world: the unit on a fresh server (so no block of an earlier run is there), a device of its owner
// whose engine holds the unit's lease, and the content as a spool copy.
struct World {
  kestrove::test::TestChain chain{21};
  kestrove::bench::ServedUnit served{chain};
  kestrove::bench::OwnerDevice device{*served.server, chain};
  std::shared_ptr<engine::Engine> on = device.open();
  std::string spool_name;

  World() {
    auto& random = core::system_random();
    const auto now = device.clock()->now_ms();
    auto ready = on->with_tx([&](sync::store::WriteTx& tx) -> sync::Result<void> {
      if (auto put = tables::upsert_folder(tx, tables::FolderRow::fresh(chain.folder(), false)); !put) return put;
      auto taken = tables::take_lease(tx, chain.folder(), "app-1", now, tables::kUnitLeaseMs);
      if (!taken) return std::unexpected(taken.error());
      return {};
    });
    if (!ready) core::fatal("bench: no lease");
    spool_name = std::string(sync::spool::kFinalPrefix) + sync::spool::fresh_suffix(random);
    const auto path = sync::spool::spool_path(on->spool_side(), spool_name);
    stdfs::create_directories(path.parent_path());
    stdfs::copy_file(g_content, path);
  }
  kestrove::testserver::BehavingServer& server() { return *served.server; }
  stdfs::path spool() const { return sync::spool::spool_path(on->spool_side(), spool_name); }
};

struct Run {
  double seconds = 0;
  double plan_seconds = 0;  // the upload only: cutting and storing the plan
  std::size_t requests = 0;
};

// A create of a new node in state uploading, with its node key wrapped under the unit's ring.
outbox::OutboxRow queued(World& world, const core::Id16& node, const core::NodeKey& key) {
  auto& random = core::system_random();
  const auto unit = world.chain.folder();
  auto row = outbox::OutboxRow::make(unit, node, outbox::OpKind::CreateFile, world.device.clock()->now_ms());
  row.name = std::vector<std::uint8_t>{'g', 'r', 'o', 'o', 't', '.', 'b', 'i', 'n'};
  row.spool_name = world.spool_name;
  row.size = std::uint64_t{kBlock} * g_blocks;
  row.wrapped_node_key = core::node::wrap_node_key(key.key.view(), world.chain.ring().current(), unit, node, random);
  row.wrap_generation = world.chain.ring().generation();
  auto stored = world.on->with_tx([&](sync::store::WriteTx& tx) -> sync::Result<outbox::OutboxRow> {
    auto op_id = outbox::insert_outbox(tx, row);
    if (!op_id) return std::unexpected(op_id.error());
    auto claimed = outbox::claim_outbox(tx, *op_id);
    if (!claimed) return std::unexpected(claimed.error());
    if (!*claimed) return std::unexpected(sync::SyncError::not_found());
    return **claimed;
  });
  if (!stored) core::fatal("bench: operation not queued");
  return *stored;
}

Run uploaded(World& world) {
  auto& random = core::system_random();
  const auto node = core::Id16::random(random);
  auto key = std::make_shared<const core::NodeKey>(core::NodeKey::generate(random));
  const auto row = queued(world, node, *key);
  world.server().http().clear_requests();
  Run run;
  const auto start = Clock::now();
  auto plan = engine::rows_from_spool(*world.on, row, *key, node, kBlock);
  run.plan_seconds = seconds_since(start);
  if (!plan || !std::holds_alternative<std::vector<outbox::UploadChunkRow>>(*plan)) core::fatal("bench: no plan");
  engine::UploadRequest request;
  request.unit = world.chain.folder();
  request.spool_name = world.spool_name;
  request.node = node;
  request.rows = std::get<std::vector<outbox::UploadChunkRow>>(std::move(*plan));
  request.op_id = row.op_id;
  request.key = key;
  request.chunk_size = kBlock;
  request.mode = engine::PlanMode::Stored;
  auto sent = engine::upload_rows(*world.on, request);
  run.seconds = seconds_since(start);
  if (!sent || *sent != engine::Step::ready()) core::fatal("bench: upload did not finish");
  auto progress = engine::upload_progress(*world.on, row.op_id);
  if (!progress || progress->confirmed != g_blocks || progress->total != g_blocks) {
    core::fatal("bench: not every block confirmed");
  }
  run.requests = world.server().http().requests().size();
  world.server().http().clear_requests();
  return run;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// What the upload does at the least, with nothing around it: read a chunk, seal it, PUT it. The handle is reused
// and already connected, as the engine's pooled handles are.
Run bare(World& world, CURL* handle) {
  const auto node = core::Id16::random(core::system_random());
  const auto keys = core::ChunkKeys::derive(core::NodeKey::generate(core::system_random()).key);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  headers = curl_slist_append(headers, ("Authorization: Bearer " + world.device.token()).c_str());
  std::vector<std::uint8_t> piece(kBlock);
  world.server().http().clear_requests();
  Run run;
  const int fd = ::open(world.spool().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) core::fatal("bench: no spool copy");
  const auto start = Clock::now();
  for (std::size_t b = 0; b < g_blocks; ++b) {
    if (::pread(fd, piece.data(), kBlock, static_cast<off_t>(b * kBlock)) != static_cast<ssize_t>(kBlock)) {
      core::fatal("bench: short read");
    }
    auto sealed = core::chunk::encrypt_chunk(keys, node, piece);
    if (!sealed) core::fatal("bench: seal refused");
    const std::string url = world.served.server->base_url() +
                            client::api::block_path(world.chain.folder(), sealed->block_id);
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, sealed->sealed.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sealed->sealed.size()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discard);
    long status = 0;
    if (curl_easy_perform(handle) != CURLE_OK) core::fatal("bench: PUT failed");
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) core::fatal("bench: PUT refused");
  }
  run.seconds = seconds_since(start);
  ::close(fd);
  curl_slist_free_all(headers);
  run.requests = world.server().http().requests().size();
  world.server().http().clear_requests();
  return run;
}

// The CPU time of each pass of sealing over the whole content, on this thread, with no network.
struct SealCost {
  double nonce_blake3 = 0;  // keyed BLAKE3 over the plaintext
  double aead = 0;          // XChaCha20-Poly1305 over the plaintext
  double id_blake3 = 0;     // BLAKE3 over the sealed bytes
  double whole_seal = 0;    // encrypt_chunk as the upload calls it
};

SealCost seal_cost() {
  SealCost cost;
  const int fd = ::open(g_content.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) core::fatal("bench: no content");
  const auto node = core::Id16::random(core::system_random());
  const auto keys = core::ChunkKeys::derive(core::NodeKey::generate(core::system_random()).key);
  std::vector<std::uint8_t> piece(kBlock);
  std::vector<std::uint8_t> sealed(kBlock + core::crypto::kAeadTagSize);
  std::array<std::uint8_t, core::crypto::kXNonceSize> nonce{};
  std::array<std::uint8_t, 32> nonce_key{};
  core::system_random().fill(nonce_key);
  std::uint8_t sink = 0;
  for (std::size_t b = 0; b < g_blocks; ++b) {
    if (::pread(fd, piece.data(), kBlock, static_cast<off_t>(b * kBlock)) != static_cast<ssize_t>(kBlock)) {
      core::fatal("bench: short read");
    }
    double at = thread_cpu_seconds();
    const auto keyed = core::crypto::blake3_keyed(nonce_key, piece);
    cost.nonce_blake3 += thread_cpu_seconds() - at;
    std::copy_n(keyed.begin(), nonce.size(), nonce.begin());
    at = thread_cpu_seconds();
    core::crypto::xchacha20poly1305_encrypt(keys.chunk_key, nonce, std::span(keyed), piece, sealed);
    cost.aead += thread_cpu_seconds() - at;
    at = thread_cpu_seconds();
    const auto id = core::crypto::blake3(sealed);
    cost.id_blake3 += thread_cpu_seconds() - at;
    at = thread_cpu_seconds();
    auto whole = core::chunk::encrypt_chunk(keys, node, piece);
    cost.whole_seal += thread_cpu_seconds() - at;
    if (!whole) core::fatal("bench: seal refused");
    sink ^= id[0] ^ whole->block_id[0];
  }
  ::close(fd);
  if (sink == 0x5a) std::fputs("", stdout);  // keeps the hashes from being optimised away
  return cost;
}

void run_latency(int latency_ms) {
  Run best_upload{1e300, 1e300, 0};
  Run best_bare{1e300, 0, 0};
  for (int i = 0; i < g_runs; ++i) {
    // A world per run: the server keeps every block it was sent.
    World world;
    world.server().set_latency(std::chrono::milliseconds(latency_ms));
    const std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
    // One warm-up request each way, so that neither path pays for a new connection.
    curl_easy_setopt(handle.get(), CURLOPT_URL, (world.served.server->base_url() + "/api/v1/folders").c_str());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_perform(handle.get());
    (void)world.on->api().has_block(world.chain.folder(), core::BlockId{});
    const Run bare_run = bare(world, handle.get());
    const Run upload_run = uploaded(world);
    if (bare_run.seconds < best_bare.seconds) best_bare = bare_run;
    if (upload_run.seconds < best_upload.seconds) best_upload = upload_run;
  }
  const double megabytes = static_cast<double>(std::uint64_t{kBlock} * g_blocks) / 1e6;
  const double blocks = static_cast<double>(g_blocks);
  std::printf("%2d ms latency: upload %7.1f MB/s (%.2f s: plan %.2f s = %4.1f %%, send %.2f s), bare %7.1f MB/s "
              "(%.2f s), bare/upload %.2f (>= 0.7); requests per block: upload %.2f, bare %.2f\n",
              latency_ms, megabytes / best_upload.seconds, best_upload.seconds, best_upload.plan_seconds,
              100 * best_upload.plan_seconds / best_upload.seconds, best_upload.seconds - best_upload.plan_seconds,
              megabytes / best_bare.seconds, best_bare.seconds, best_bare.seconds / best_upload.seconds,
              static_cast<double>(best_upload.requests) / blocks, static_cast<double>(best_bare.requests) / blocks);
  std::fflush(stdout);
  const std::size_t mebibytes = g_blocks * kBlock >> 20;
  const std::string size = mebibytes == 1024 ? "1 GiB" : std::to_string(mebibytes) + " MiB";
  kestrove::bench::report_target("upload_bench", size + ", " + std::to_string(latency_ms) + " ms: bare / upload",
                                 best_bare.seconds / best_upload.seconds, kestrove::bench::Aim::AtLeast, 0.7);
}

int bench_main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--small" || arg == "--quick") {
      g_blocks = 16;
    } else if (arg == "--runs" && i + 1 < argc) {
      g_runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: upload_bench [--small | --quick] [--runs N]\n");
      return 2;
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string pattern = (stdfs::temp_directory_path() / "kestrove-upload-content-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) core::fatal("bench: no content file");
  ::close(fd);
  g_content = pattern;
  make_content(g_content);

  // Best of the runs of each pass, in CPU seconds over the whole content.
  SealCost cost{1e300, 1e300, 1e300, 1e300};
  for (int i = 0; i < g_runs; ++i) {
    const auto run = seal_cost();
    cost.nonce_blake3 = std::min(cost.nonce_blake3, run.nonce_blake3);
    cost.aead = std::min(cost.aead, run.aead);
    cost.id_blake3 = std::min(cost.id_blake3, run.id_blake3);
    cost.whole_seal = std::min(cost.whole_seal, run.whole_seal);
  }
  const double megabytes = static_cast<double>(std::uint64_t{kBlock} * g_blocks) / 1e6;
  std::printf("%.0f MB in blocks of %u: CPU per sealing pass %.2f s (BLAKE3 nonce %.2f s + AEAD %.2f s + BLAKE3 "
              "block id %.2f s); sealed twice (plan and send): %.2f s of CPU, %.0f MB/s of sealing each pass\n",
              megabytes, kBlock, cost.whole_seal, cost.nonce_blake3, cost.aead, cost.id_blake3, 2 * cost.whole_seal,
              megabytes / cost.whole_seal);
  std::fflush(stdout);
  for (const int latency : {0, 20}) run_latency(latency);
  std::error_code ignored;
  stdfs::remove(g_content, ignored);
  curl_global_cleanup();
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("upload_bench", bench_main);

}  // namespace upload_bench
