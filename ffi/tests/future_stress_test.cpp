// Many futures at once from many threads, in random orders of poll, complete and free, while pool workers wake
// them: every continuation handed to poll runs exactly once, and nothing is left behind (the sanitizer builds
// check the memory; the counts below check the continuations).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "kestrove_ffi.h"
#include "kestrove_ffi_testing.h"

namespace {

constexpr int kThreads = 8;
constexpr int kFuturesPerThread = 10'000;
constexpr int kMaxPolls = 3;

// The continuation is a plain function pointer that receives only a slot number, so the counters
// have to be reachable from a global. It is set before the threads start.
std::vector<std::atomic<int>>* g_calls = nullptr;

// Relaxed order is enough because the counter publishes no other data.
void count(std::uint64_t slot, std::int8_t) { (*g_calls)[slot].fetch_add(1, std::memory_order_relaxed); }

CoreBuffer text(const char* bytes, std::int32_t len) {
  CoreCallStatus status{};
  return kestrove_ffi_buffer_from_bytes(CoreBytes{len, reinterpret_cast<const std::uint8_t*>(bytes)}, &status);
}

// Frees the error buffer through a second status, since the first one still holds it, then resets
// the first so that a later drop cannot free the same buffer again.
void drop_status(CoreCallStatus& status) {
  CoreCallStatus ignored{};
  kestrove_ffi_buffer_free(status.error_buf, &ignored);
  status = CoreCallStatus{};
}

void run_thread(int thread, std::atomic<std::uint64_t>& polls) {
  // A fixed seed for each thread repeats the same choices on every run; only the interleaving
  // varies.
  std::mt19937 random(static_cast<std::uint32_t>(thread) * 7919u + 1u);
  for (int i = 0; i < kFuturesPerThread; ++i) {
    // Gives each future its own kMaxPolls slots. Thread 2 with i = 5 gets (20000 + 5) * 3 = 60015,
    // so its polls use 60015 to 60017.
    const std::uint64_t base = (static_cast<std::uint64_t>(thread) * kFuturesPerThread + i) * kMaxPolls;
    const int kind = static_cast<int>(random() % 3);
    // From 0 to 3, so some futures are freed without ever being polled.
    const int poll_count = static_cast<int>(random() % (kMaxPolls + 1));
    const int complete_after = static_cast<int>(random() % (kMaxPolls + 2));  // past poll_count: after the polls
    const bool wait_between = random() % 2 == 0;
    CoreCallStatus status{};
    if (kind == 0) {
      const std::uint64_t future = kestrove_ffi_test_future_echo(text("abc", 3));
      for (int p = 0; p < poll_count; ++p) {
        // Completes before poll p, so the remaining polls hit a future already completed, and
        // their continuations are still counted as due.
        if (p == complete_after) {
          CoreBuffer out = kestrove_ffi_future_complete_buffer(future, &status);
          drop_status(status);
          kestrove_ffi_buffer_free(out, &status);
        }
        kestrove_ffi_future_poll_buffer(future, count, base + p);
        polls.fetch_add(1, std::memory_order_relaxed);
        if (wait_between) {
          // Bounded, because this only varies the timing; a continuation that is still to come is
          // judged at the end.
          for (int spin = 0; spin < 1000 && (*g_calls)[base + p].load() == 0; ++spin) std::this_thread::yield();
        }
      }
      // About half of the futures not completed in the loop go straight to free.
      if (complete_after >= poll_count && random() % 2 == 0) {
        CoreBuffer out = kestrove_ffi_future_complete_buffer(future, &status);
        drop_status(status);
        kestrove_ffi_buffer_free(out, &status);
      }
      kestrove_ffi_future_free_buffer(future);
    } else if (kind == 1) {
      const std::uint64_t future = kestrove_ffi_test_future_ready(static_cast<std::uint64_t>(i));
      for (int p = 0; p < poll_count; ++p) {
        kestrove_ffi_future_poll_u64(future, count, base + p);
        polls.fetch_add(1, std::memory_order_relaxed);
      }
      if (random() % 2 == 0) {
        (void)kestrove_ffi_future_complete_u64(future, &status);  // a plain number; nothing to release
        drop_status(status);
      }
      kestrove_ffi_future_free_u64(future);
    } else {
      // A CoreError without payload is just its four-byte tag. The length is passed along because
      // the bytes begin with zeros.
      const char offline[4] = {0, 0, 0, 1};
      const std::uint64_t future = kestrove_ffi_test_future_fail(text(offline, 4));
      for (int p = 0; p < poll_count; ++p) {
        kestrove_ffi_future_poll_void(future, count, base + p);
        polls.fetch_add(1, std::memory_order_relaxed);
        // Here completion follows poll p, the other way round from the buffer case.
        if (p == complete_after) {
          kestrove_ffi_future_complete_void(future, &status);
          drop_status(status);
        }
      }
      kestrove_ffi_future_free_void(future);
    }
  }
}

TEST(FutureStress, EveryContinuationRunsExactlyOnce) {
  // Sized once to 8 * 10,000 * 3 = 240,000 zeroed counters; atomics cannot be moved, so the vector
  // must not grow.
  auto calls = std::make_unique<std::vector<std::atomic<int>>>(
      static_cast<std::size_t>(kThreads) * kFuturesPerThread * kMaxPolls);
  g_calls = calls.get();
  std::atomic<std::uint64_t> polls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run_thread, t, std::ref(polls));
  for (auto& thread : threads) thread.join();

  // A wake racing with free may still be finishing on a worker; wait for it, bounded.
  std::uint64_t total = 0;
  for (int round = 0; round < 100'000; ++round) {
    total = 0;
    for (const auto& c : *calls) total += static_cast<std::uint64_t>(c.load());
    // Uses >= so that a surplus call also ends the wait; the exact comparison follows. If a
    // continuation is lost, the rounds run out and the test fails instead of hanging.
    if (total >= polls.load()) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(total, polls.load());
  // The sum alone would miss one slot called twice while another was never called.
  std::uint64_t twice = 0;
  for (const auto& c : *calls) twice += c.load() > 1 ? 1 : 0;
  EXPECT_EQ(twice, 0u);
  EXPECT_GT(polls.load(), 0u);
}

}  // namespace
