// Server calls through Api against the same calls over one reused raw libcurl handle, both to the loopback
// server in the same run. Reported: calls per second of each, their ratio (target: Api at least 0.8 of raw),
// and how many TCP connections the Api's calls used (target: 1).
#include <chrono>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "kestrove/client/api/api.h"
#include "kestrove/testserver/test_server.h"

namespace {

using kestrove::client::api::Api;
using kestrove::client::api::JsonDocument;
using kestrove::client::api::JsonResult;
using kestrove::client::api::Method;
using kestrove::testserver::Reply;
using kestrove::testserver::TestServer;

constexpr int kCalls = 2000;

JsonResult<bool> read_ok(const JsonDocument&, const nlohmann::json& value) {
  return value.is_object() && value.contains("ok");
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

double raw_calls_per_second(const std::string& url, int calls) {
  CURL* handle = curl_easy_init();
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    body.clear();
    if (curl_easy_perform(handle) != CURLE_OK) return 0;
    // Parsed as well, so both sides do the same work per call.
    benchmark::DoNotOptimize(nlohmann::json::parse(body));
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return calls / elapsed.count();
}

void BM_SequentialJsonCalls(benchmark::State& state) {
  auto server = TestServer::start();
  if (!server) {
    state.SkipWithError("loopback server did not start");
    return;
  }
  server->route("GET", "/api/v1/ping", [](const auto&, const auto&) { return Reply::json(200, {{"ok", true}}); });
  auto api = Api::create(server->base_url());
  if (!api) {
    state.SkipWithError("Api::create failed");
    return;
  }
  api->set_access_token("bench-token");
  double api_rate = 0;
  double raw_rate = 0;
  std::size_t connections = 0;
  const std::string raw_url = server->base_url() + "/api/v1/ping";
  // Warm both paths (server threads, first connections) so neither pays for the other's start.
  raw_calls_per_second(raw_url, 100);
  for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(api->call(Method::Get, "/api/v1/ping", std::nullopt, read_ok));
  for (auto _ : state) {
    raw_rate = raw_calls_per_second(raw_url, kCalls);
    server->clear_requests();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto reply = api->call(Method::Get, "/api/v1/ping", std::nullopt, read_ok);
      if (!reply || !*reply) {
        state.SkipWithError("call failed");
        return;
      }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    api_rate = kCalls / elapsed.count();
    connections = server->connection_count();
  }
  state.counters["api_calls_per_s"] = api_rate;
  state.counters["raw_calls_per_s"] = raw_rate;
  state.counters["api_to_raw"] = raw_rate > 0 ? api_rate / raw_rate : 0;
  state.counters["api_connections"] = static_cast<double>(connections);
}
BENCHMARK(BM_SequentialJsonCalls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
