// Server calls through Api against the same calls over one reused raw libcurl handle, both to the loopback
// server in the same run. Reported: calls per second of each, their ratio (target: Api at least 0.8 of raw),
// and how many TCP connections the Api's calls used (target: 1). Once for GET calls, once for POST calls with a
// JSON body (requests with effects, which the Api sends at most once). The two sides alternate over several
// rounds and the best of each counts, so neither the order nor a slow moment of the machine decides the ratio.
// Also reported, not a target: the calling thread's CPU time per call on each side (the least seen), which is
// the client's own work per call and holds steady on a loaded machine where the rates do not.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "kestrove/client/api/api.h"
#include "kestrove/core/json.h"
#include "kestrove/testserver/test_server.h"

#include "programs.h"
#include "target_line.h"

namespace api_bench {

// Registered with the library only when this benchmark runs (programs.h).
kestrove::bench::Registrations registrations;

using kestrove::core::JsonDocument;
using kestrove::core::JsonResult;
using kestrove::client::api::Api;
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

// CPU time of the calling thread: the client's own work per call, which the load of the machine does not
// distort as it does the wall-clock rates.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The least client CPU time per call seen on each side, in microseconds.
struct CpuPerCall {
  double raw = 1e9;
  double api = 1e9;
};

constexpr std::string_view kPostBody = R"({"device_id":"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3","seq":7})";

double raw_calls_per_second(const std::string& url, int calls, bool post = false, double* cpu_per_call = nullptr) {
  CURL* handle = curl_easy_init();
  std::string body;
  // The same header lines the Api sends, so both sides put the same bytes on the wire.
  curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
  headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
  if (post) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, kPostBody.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kPostBody.size()));
  }
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // As the client sets it: no signals for timeouts, which also spares a system call per transfer.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_seconds();
  for (int i = 0; i < calls; ++i) {
    body.clear();
    if (curl_easy_perform(handle) != CURLE_OK) return 0;
    // Parsed as well, so both sides do the same work per call.
    benchmark::DoNotOptimize(nlohmann::json::parse(body));
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (cpu_per_call != nullptr) *cpu_per_call = std::min(*cpu_per_call, 1e6 * (thread_cpu_seconds() - cpu_start) / calls);
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return calls / elapsed.count();
}

void sequential_calls(benchmark::State& state, Method method) {
  const bool post = method == Method::Post;
  auto server = TestServer::start();
  if (!server) {
    state.SkipWithError("loopback server did not start");
    return;
  }
  const auto ok = [](const auto&, const auto&) { return Reply::json(200, {{"ok", true}}); };
  server->route("GET", "/api/v1/ping", ok);
  server->route("POST", "/api/v1/ping", ok);
  auto api = Api::create(server->base_url());
  if (!api) {
    state.SkipWithError("Api::create failed");
    return;
  }
  api->set_access_token("bench-token");
  const std::optional<nlohmann::json> body =
      post ? std::optional(nlohmann::json::parse(kPostBody)) : std::optional<nlohmann::json>{};
  const auto api_call = [&] { return api->call(method, "/api/v1/ping", body, read_ok); };
  double api_rate = 0;
  double raw_rate = 0;
  std::size_t connections = 0;
  CpuPerCall cpu;
  const std::string raw_url = server->base_url() + "/api/v1/ping";
  // Warm both paths (server threads, first connections) so neither pays for the other's start.
  raw_calls_per_second(raw_url, 100, post);
  for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(api_call());
  const auto api_calls_per_second = [&]() -> double {
    server->clear_requests();
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    for (int i = 0; i < kCalls; ++i) {
      auto reply = api_call();
      if (!reply || !*reply) return 0;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    cpu.api = std::min(cpu.api, 1e6 * (thread_cpu_seconds() - cpu_start) / kCalls);
    connections = std::max(connections, server->connection_count());
    return kCalls / elapsed.count();
  };
  for (auto _ : state) {
    for (int round = 0; round < 4; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        if ((round + turn) % 2 == 0) {
          // The server records every request: each side starts from an empty record, so neither pays for a
          // longer one.
          server->clear_requests();
          raw_rate = std::max(raw_rate, raw_calls_per_second(raw_url, kCalls, post, &cpu.raw));
          continue;
        }
        const double rate = api_calls_per_second();
        if (rate == 0) {
          state.SkipWithError("call failed");
          return;
        }
        api_rate = std::max(api_rate, rate);
      }
    }
  }
  state.counters["api_calls_per_s"] = api_rate;
  state.counters["raw_calls_per_s"] = raw_rate;
  state.counters["api_to_raw"] = raw_rate > 0 ? api_rate / raw_rate : 0;
  state.counters["api_connections"] = static_cast<double>(connections);
  state.counters["api_cpu_us_per_call"] = cpu.api;
  state.counters["raw_cpu_us_per_call"] = cpu.raw;
  using kestrove::bench::Aim;
  const std::string what = post ? "POST" : "GET";
  kestrove::bench::report_target("api_bench", what + ": Api / raw calls per second",
                                 raw_rate > 0 ? api_rate / raw_rate : 0, Aim::AtLeast, 0.8);
  kestrove::bench::report_target("api_bench", what + ": TCP connections of the Api", static_cast<double>(connections),
                                 Aim::AtMost, 1);
}

void BM_SequentialJsonCalls(benchmark::State& state) { sequential_calls(state, Method::Get); }
[[maybe_unused]] const bool BM_SequentialJsonCalls_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_SequentialJsonCalls", BM_SequentialJsonCalls)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
});

void BM_SequentialPostCalls(benchmark::State& state) { sequential_calls(state, Method::Post); }
[[maybe_unused]] const bool BM_SequentialPostCalls_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_SequentialPostCalls", BM_SequentialPostCalls)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
});

int bench_main(int argc, char** argv) { return kestrove::bench::run_benchmarks(argc, argv, registrations); }

[[maybe_unused]] const bool added = kestrove::bench::add_program("api_bench", bench_main);

}  // namespace api_bench
