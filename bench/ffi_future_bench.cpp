// The round trip of an asynchronous call through the C surface (export, poll, the continuation from the worker,
// the second poll, complete, free) for a body that returns at once, next to handing the same body to the same
// worker pool and waiting for it. Both sides wait the same way (an atomic wait on a flag the worker sets), take
// turns in the same run, and run from 1 and from 8 threads at once.
//
// Reported per thread count: the median time of one round trip on each side, in µs, and the ratio
// future / bare (target: at most 1.5).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "future/pool.h"
#include "kestrove_ffi.h"
#include "kestrove_ffi_testing.h"
#include "programs.h"
#include "target_line.h"

namespace ffi_future_bench {

using Clock = std::chrono::steady_clock;

constexpr int kRoundsPerSample = 2000;
constexpr int kSamples = 15;

struct Signal {
  std::atomic<int> code{-1};
};

void continuation(std::uint64_t data, std::int8_t code) {
  auto* signal = reinterpret_cast<Signal*>(static_cast<std::uintptr_t>(data));
  signal->code.store(code, std::memory_order_release);
  signal->code.notify_one();
}

void wait_signal(Signal& signal) {
  for (;;) {
    const int seen = signal.code.load(std::memory_order_acquire);
    if (seen != -1) return;
    signal.code.wait(-1, std::memory_order_acquire);
  }
}

// One asynchronous call from export to free.
void future_round_trip() {
  const std::uint64_t future = kestrove_ffi_test_future_nothing();
  Signal signal;
  for (;;) {
    signal.code.store(-1, std::memory_order_relaxed);
    kestrove_ffi_future_poll_void(future, continuation, reinterpret_cast<std::uintptr_t>(&signal));
    wait_signal(signal);
    if (signal.code.load() == 0) break;
  }
  CoreCallStatus status{};
  kestrove_ffi_future_complete_void(future, &status);
  kestrove_ffi_future_free_void(future);
}

// The same body on the same pool, waited for the same way.
void bare_round_trip() {
  Signal signal;
  kestrove::ffi::future::pool().submit([&signal] {
    kestrove_ffi_test_nothing_body();
    signal.code.store(0, std::memory_order_release);
    signal.code.notify_one();
  });
  wait_signal(signal);
}

// µs per round trip, each of `threads` threads running `rounds` in a row.
template <class F>
double sample(int threads, F round_trip) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRoundsPerSample; ++i) round_trip();
    });
  }
  while (ready.load() != threads) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true);
  for (auto& thread : running) thread.join();
  const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
  return spent.count() / kRoundsPerSample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int bench_main(int, char**) {
  bool all_met = true;
  // Warm the pool and the allocator.
  for (int i = 0; i < 1000; ++i) {
    future_round_trip();
    bare_round_trip();
  }
  for (const int threads : {1, 8}) {
    std::vector<double> futures;
    std::vector<double> bares;
    for (int s = 0; s < kSamples; ++s) {
      // Alternate which side goes first, so neither always runs on a warmer machine.
      if (s % 2 == 0) {
        futures.push_back(sample(threads, future_round_trip));
        bares.push_back(sample(threads, bare_round_trip));
      } else {
        bares.push_back(sample(threads, bare_round_trip));
        futures.push_back(sample(threads, future_round_trip));
      }
    }
    const double future_us = median(futures);
    const double bare_us = median(bares);
    std::printf("%d thread(s): future round trip %.2f us, bare submit-and-wait %.2f us, ratio %.2f\n", threads,
                future_us, bare_us, future_us / bare_us);
    all_met &= kestrove::bench::report_target("ffi_future_bench", std::to_string(threads) + " thread(s): future / bare",
                                              future_us / bare_us, kestrove::bench::Aim::AtMost, 1.5);
  }
  // The target lines say whether the targets were met; the run itself succeeds either way.
  (void)all_met;
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("ffi_future_bench", bench_main);

}  // namespace ffi_future_bench
