// call_core_async against the real core's test futures. Each call is wrapped so the test sees every poll's
// continuation handle and counts the frees.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/call_async.h"
#include "call/core_buffer.h"
#include "kestrove/kern/cancel/cancel_token.h"
#include "kestrove/kern/kern.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove_ffi_testing.h"

namespace kestrove::kern {
namespace {

using error::BindingError;
using error::CoreError;
using error::Error;

// A family's poll, complete and free, with the continuation handles of its polls and its frees recorded.
template <class Family>
struct Watched {
  std::vector<std::uint64_t> handles;
  int frees = 0;
  bool woken_inside_poll = true;

  auto poll() {
    return [this](std::uint64_t future, CoreFutureContinuation callback, std::uint64_t handle) {
      handles.push_back(handle);
      Family::poll(future, callback, handle);
      if (async::continuations().get(handle).has_value()) woken_inside_poll = false;
    };
  }
  auto free() {
    return [this](std::uint64_t future) {
      ++frees;
      Family::free(future);
    };
  }
  template <class T, class Start, class Lift>
  Result<T> run(Start start, Lift lift) {
    return async::call_core_async<T>(start, poll(), &Family::complete, free(), lift, &call::lift_core_error);
  }
};

auto identity = [](auto raw) { return raw; };

TEST(Async, AFutureReadyAtTheFirstPollNeedsNoWait) {
  Watched<async::U64Family> watched;
  const auto r = watched.run<std::uint64_t>([] { return kestrove_ffi_test_future_ready(7); }, identity);
  EXPECT_EQ(r, 7u);
  ASSERT_EQ(watched.handles.size(), 1u);
  EXPECT_TRUE(watched.woken_inside_poll);
  EXPECT_EQ(watched.frees, 1);
}

TEST(Async, ACallerWokenFromAnotherThreadGetsItsObject) {
  const std::uint64_t tokens_before = kestrove_ffi_test_live_cancel_tokens();
  const std::uint64_t gate = kestrove_ffi_test_gate_new();
  std::thread opener([gate] {
    kestrove_ffi_test_gate_wait_entered(gate, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kestrove_ffi_test_gate_open(gate);
  });
  Watched<async::U64Family> watched;
  auto token = watched.run<std::shared_ptr<cancel::CancelToken>>(
      [gate] { return kestrove_ffi_test_future_gated_token(gate); },
      [](std::uint64_t handle) {
        return std::make_shared<cancel::CancelToken>(cancel::CancelToken::UnsafeFromHandle{}, handle);
      });
  opener.join();
  kestrove_ffi_test_gate_free(gate);
  ASSERT_TRUE(token.has_value()) << token.error().describe();
  EXPECT_FALSE(watched.woken_inside_poll);
  EXPECT_EQ(watched.frees, 1);
  EXPECT_FALSE((*token)->is_cancelled());
  EXPECT_EQ(kestrove_ffi_test_live_cancel_tokens(), tokens_before + 1);
  token->reset();
  EXPECT_EQ(kestrove_ffi_test_live_cancel_tokens(), tokens_before);
}

TEST(Async, ARefusalArrivesUnchangedAndTheFutureIsFreedOnce) {
  for (const auto& refusal : {CoreError::of(CoreError::Kind::WrongCode), CoreError::busy(3),
                              CoreError::needs_confirmation("ab", true)}) {
    Watched<async::VoidFamily> watched;
    const auto r = watched.run<void>([&] { return kestrove_ffi_test_future_fail(call::lower(refusal)); }, identity);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error(refusal));
    EXPECT_EQ(watched.frees, 1);
  }
}

TEST(Async, APanicInTheCoreBecomesCorePanic) {
  Watched<async::BufferFamily> watched;
  const auto r = watched.run<std::string>([] { return kestrove_ffi_test_future_throw(call::lower_text("boom")); },
                                          &call::lift_text);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is_binding());
  EXPECT_EQ(r.error().binding()->kind(), BindingError::Kind::CorePanic);
  EXPECT_NE(r.error().binding()->message().find("boom"), std::string::npos) << r.error().describe();
  EXPECT_EQ(watched.frees, 1);
}

// The echo future hands back the bytes it was given, so the test controls the result buffer exactly.
TEST(Async, AResultThatFailsToLiftStillFreesTheFuture) {
  struct Row {
    std::string bytes;
    BindingError::Kind expected;
  };
  const std::vector<Row> rows = {
      {std::string("\x00\x00\x00", 3), BindingError::Kind::BufferOverflow},
      {std::string("\x00\x00\x00\x03\x00\x00\x00\x0A\x00", 9), BindingError::Kind::IncompleteData},
  };
  for (const auto& row : rows) {
    Watched<async::BufferFamily> watched;
    const auto r = watched.run<records::CoreProgress>(
        [&] { return kestrove_ffi_test_future_echo(call::lower_text(row.bytes)); }, &call::lift<records::CoreProgress>);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error(BindingError::of(row.expected)));
    EXPECT_EQ(watched.frees, 1);
  }
  Watched<async::BufferFamily> watched;
  const auto good = watched.run<records::CoreProgress>(
      [] { return kestrove_ffi_test_future_echo(call::lower_text(std::string("\x00\x00\x00\x03\x00\x00\x00\x0A", 8))); },
      &call::lift<records::CoreProgress>);
  EXPECT_EQ(good, (records::CoreProgress{3, 10}));
}

TEST(Async, ASecondCallbackForOneHandleOnlyWritesALine) {
  auto waiter = std::make_shared<async::Waiter>();
  const std::uint64_t handle = async::continuations().insert(waiter);
  ::testing::internal::CaptureStdout();
  kestrove_kern_future_continuation_callback(handle, 0);
  const std::string first = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  kestrove_kern_future_continuation_callback(handle, 1);
  const std::string second = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "The future continuation callback got an invalid handle: " + std::to_string(handle) + "\n");
  EXPECT_EQ(waiter->wait(), 0);  // the first code stands
}

TEST(Async, ManyCallersAtOnceEachGetTheirOwnResult) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 1000;
  std::vector<std::vector<std::uint64_t>> handles(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &handles, &wrong] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string text = std::to_string(t) + ":" + std::to_string(i);
        Watched<async::BufferFamily> watched;
        const auto r = watched.run<std::string>(
            [&] { return kestrove_ffi_test_future_echo(call::lower_text(text)); }, &call::lift_text);
        if (!r || *r != text || watched.frees != 1) ++wrong;
        handles[t].insert(handles[t].end(), watched.handles.begin(), watched.handles.end());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  std::set<std::uint64_t> all;
  std::size_t count = 0;
  for (const auto& mine : handles) {
    for (std::size_t i = 0; i < mine.size(); ++i) {
      EXPECT_EQ(mine[i] % 2, 1u);
      if (i > 0) {
        EXPECT_LT(mine[i - 1], mine[i]);
      }
      all.insert(mine[i]);
    }
    count += mine.size();
  }
  EXPECT_EQ(all.size(), count);
  EXPECT_GE(count, std::size_t{kThreads * kCalls});
  EXPECT_EQ(async::continuations().size(), 0u);
}

}  // namespace
}  // namespace kestrove::kern
