// Block transfer through put_block and get_block against the same bytes over one reused raw libcurl handle,
// both to the loopback server in the same run: 256 MiB as 64 blocks of 4 MiB each way. Reported: MB/s of each
// direction for both, and their ratios (target: at least 0.85 of raw, which needs the block bodies to go
// through without extra copies).
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/blocks.h"
#include "kestrove/testserver/test_server.h"

#include "programs.h"
#include "target_line.h"

namespace blocks_bench {

// Registered with the library only when this benchmark runs (programs.h).
kestrove::bench::Registrations registrations;

using kestrove::client::api::Api;
using kestrove::core::BlockId;
using kestrove::core::Id16;
using kestrove::testserver::Reply;
using kestrove::testserver::TestServer;

// The total is 64 x 4,194,304 = 268,435,456 bytes, so kMegabytes is 268.435456: rates count
// decimal megabytes although blocks are sized in binary ones. A direction that takes 0.5 s reports
// about 537 MB/s.
constexpr std::size_t kBlockSize = std::size_t{4} << 20;
constexpr std::size_t kBlocks = 64;
constexpr double kMegabytes = static_cast<double>(kBlockSize * kBlocks) / 1e6;

// Copies the index's bytes, in host order, over the front of a zeroed id, so different indexes
// give different ids. Both paths use these ids and therefore write and read the same 64 blocks.
BlockId block_id(std::size_t index) {
  BlockId id{};
  std::memcpy(id.data(), &index, sizeof index);
  return id;
}

// The server keeps what it is given and hands it back.
struct Store {
  // Held by both route handlers while a body is copied in or out, so a read cannot meet a block
  // that is being replaced.
  std::mutex mutex;
  // Keyed by the block part of the path alone. A repeated upload replaces its entry, which keeps
  // the store at 64 blocks however many passes run.
  std::map<std::string, std::string> blocks;
};

// Appends a piece of the body as the client does: as bytes, in one block copy (an insert from char* into a
// byte vector would convert element by element).
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto& body = *static_cast<std::vector<std::uint8_t>*>(out);
  const std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(data), size * count);
  body.insert(body.end(), piece.begin(), piece.end());
  // libcurl takes any count other than size * count as a write error and aborts the transfer.
  return piece.size();
}

// Both rates stay 0 when any raw transfer fails, and the ratios test for that before dividing.
struct RawRates {
  double upload = 0;
  double download = 0;
};

// Uploads all blocks, then downloads them; the order matters because the downloads read back what
// the uploads stored. Each direction has its own clock, and one handle serves both.
RawRates raw_transfer(const std::string& base, const Id16& folder, const std::vector<std::uint8_t>& content) {
  RawRates rates;
  CURL* handle = curl_easy_init();
  curl_slist* put_headers = curl_slist_append(nullptr, "Accept: */*");
  // A header name with nothing after the colon removes that header. Otherwise libcurl may announce
  // a large body with "Expect: 100-continue" and wait for an answer, and that wait would count as
  // transfer time.
  put_headers = curl_slist_append(put_headers, "Expect:");
  put_headers = curl_slist_append(put_headers, "Content-Type: application/octet-stream");
  put_headers = curl_slist_append(put_headers, "Authorization: Bearer bench-token");
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kBlocks; ++i) {
    const std::string url = base + kestrove::client::api::block_path(folder, block_id(i));
    // Clears the previous request's options but keeps the handle's open connections, so later
    // blocks need no new connect.
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, put_headers);
    // libcurl keeps only the pointer, so `content` must stay alive and unchanged until the
    // transfer ends.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, content.data());
    // The size has to be explicit: the content holds zero bytes, and without a size libcurl would
    // measure it with strlen.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
    // CURLOPT_POSTFIELDS makes the request a POST; this replaces only the method word and leaves
    // the body handling as it is.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
    if (curl_easy_perform(handle) != CURLE_OK) return {};
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  rates.upload = kMegabytes / elapsed.count();

  curl_slist* get_headers = curl_slist_append(nullptr, "Accept: */*");
  get_headers = curl_slist_append(get_headers, "Authorization: Bearer bench-token");
  start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kBlocks; ++i) {
    const std::string url = base + kestrove::client::api::block_path(folder, block_id(i));
    std::vector<std::uint8_t> body;
    // With the full block reserved up front, `collect` appends without reallocating or moving
    // earlier pieces.
    body.reserve(kBlockSize);
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, get_headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    // An HTTP error status still yields CURLE_OK here, so the size check is what catches a missing
    // or short block.
    if (curl_easy_perform(handle) != CURLE_OK || body.size() != kBlockSize) return {};
    benchmark::DoNotOptimize(body.data());
  }
  elapsed = std::chrono::steady_clock::now() - start;
  rates.download = kMegabytes / elapsed.count();
  curl_slist_free_all(put_headers);
  curl_slist_free_all(get_headers);
  curl_easy_cleanup(handle);
  return rates;
}

void BM_BlockTransfer(benchmark::State& state) {
  auto server = TestServer::start();
  if (!server) {
    state.SkipWithError("loopback server did not start");
    return;
  }
  auto store = std::make_shared<Store>();
  server->route("PUT", "/api/v1/folders/{folder}/blocks/{block}", [store](const auto& request, const auto& params) {
    std::scoped_lock lock(store->mutex);
    store->blocks[params.at("block")] = request.body;
    return Reply::empty(201);
  });
  server->route("GET", "/api/v1/folders/{folder}/blocks/{block}", [store](const auto&, const auto& params) {
    std::scoped_lock lock(store->mutex);
    // An unknown block gives an empty body with status 200, which the callers' size checks reject.
    return Reply{.status = 200, .body = store->blocks[params.at("block")], .content_type = "application/octet-stream"};
  });
  auto api = Api::create(server->base_url());
  if (!api) {
    state.SkipWithError("Api::create failed");
    return;
  }
  api->set_access_token("bench-token");
  const Id16 folder{};
  std::vector<std::uint8_t> content(kBlockSize);
  // 131 is odd, so the bytes run through all 256 values before repeating: 7, 138, 13 (269 - 256)
  // and so on.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 131 + 7);

  RawRates raw;
  double api_upload = 0;
  double api_download = 0;
  // Warm both paths (server threads, first connections, the server's store) before measuring.
  raw_transfer(server->base_url(), folder, content);
  server->clear_requests();
  for (auto _ : state) {
    raw = raw_transfer(server->base_url(), folder, content);
    // Done before the next clock starts, so its cost falls in neither path's time.
    server->clear_requests();
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kBlocks; ++i) {
      if (!kestrove::client::api::put_block(*api, folder, block_id(i), content)) {
        state.SkipWithError("put_block failed");
        return;
      }
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    api_upload = kMegabytes / elapsed.count();
    server->clear_requests();

    start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kBlocks; ++i) {
      auto block = kestrove::client::api::get_block(*api, folder, block_id(i));
      if (!block || block->size() != kBlockSize) {
        state.SkipWithError("get_block failed");
        return;
      }
      benchmark::DoNotOptimize(block->data());
    }
    elapsed = std::chrono::steady_clock::now() - start;
    api_download = kMegabytes / elapsed.count();
    server->clear_requests();
  }
  state.counters["api_upload_MBps"] = api_upload;
  state.counters["raw_upload_MBps"] = raw.upload;
  // A failed raw run gives 0, which misses the 0.85 target instead of dividing by zero. With raw
  // at 1000 MB/s and put_block at 900, the ratio is 0.9 and meets it.
  state.counters["upload_api_to_raw"] = raw.upload > 0 ? api_upload / raw.upload : 0;
  state.counters["api_download_MBps"] = api_download;
  state.counters["raw_download_MBps"] = raw.download;
  state.counters["download_api_to_raw"] = raw.download > 0 ? api_download / raw.download : 0;
  using kestrove::bench::Aim;
  kestrove::bench::report_target("blocks_bench", "upload: put_block / raw", raw.upload > 0 ? api_upload / raw.upload : 0,
                                 Aim::AtLeast, 0.85);
  kestrove::bench::report_target("blocks_bench", "download: get_block / raw",
                                 raw.download > 0 ? api_download / raw.download : 0, Aim::AtLeast, 0.85);
}
// One iteration is enough, since a pass already moves 1 GiB: 256 MiB each way on both paths. The
// reported rates come from the function's own clocks, not from the library's timing.
[[maybe_unused]] const bool BM_BlockTransfer_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_BlockTransfer", BM_BlockTransfer)->Iterations(1)->Unit(benchmark::kMillisecond);
});

int bench_main(int argc, char** argv) { return kestrove::bench::run_benchmarks(argc, argv, registrations); }

[[maybe_unused]] const bool added = kestrove::bench::add_program("blocks_bench", bench_main);

}  // namespace blocks_bench
