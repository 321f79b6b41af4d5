// CancelToken and the callback objects against the real core: references taken and given back, and calls that
// cross in both directions.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/call_async.h"
#include "call/call.h"
#include "call/core_buffer.h"
#include "callback/tables.h"
#include "kestrove/kern/cancel/cancel_token.h"
#include "kestrove_ffi_testing.h"

namespace kestrove::kern {
namespace {

using error::CoreError;
using error::Error;

// Checks that references crossing between C++ and the core are given back exactly once, by
// comparing counts before and after. Cancel tokens are counted by the core; callback objects are
// counted by the entries in their C++ map and by the shared pointer's use count. The callback
// tests also follow a call from C++ into the core and back out to a listener, with its answer
// returning the same way. Counts are compared with a starting value and not with zero, so entries
// left by other users of the process do not matter.
TEST(CancelTokenTest, CancelledFromAnotherThreadAndGivenBackOnce) {
  const std::uint64_t before = kestrove_ffi_test_live_cancel_tokens();
  auto token = cancel::CancelToken::create();
  EXPECT_EQ(kestrove_ffi_test_live_cancel_tokens(), before + 1);
  EXPECT_FALSE(token->is_cancelled());
  // The thread holds its own shared pointer to the token, and the join ensures that the cancel has
  // happened before the flag is read.
  std::thread other([token] { token->cancel(); });
  other.join();
  EXPECT_TRUE(token->is_cancelled());
  EXPECT_TRUE(token->is_cancelled());  // and it stays so

  // A reference the core still holds keeps the flag after the wrapper is gone.
  const std::uint64_t held = token->clone_handle();
  // The count is of token objects, not of references: the cloned handle keeps this one alive, so
  // the number stays at before + 1.
  token.reset();
  EXPECT_EQ(kestrove_ffi_test_live_cancel_tokens(), before + 1);
  // Takes over the held reference without adding another, so letting this one wrapper go is enough
  // to bring the count back.
  auto again = std::make_shared<cancel::CancelToken>(cancel::CancelToken::UnsafeFromHandle{}, held);
  EXPECT_TRUE(again->is_cancelled());
  again.reset();
  EXPECT_EQ(kestrove_ffi_test_live_cancel_tokens(), before);

  // A wrapper without a core object gives nothing back.
  { cancel::CancelToken placeholder{cancel::CancelToken::NoHandle{}}; }
  EXPECT_EQ(kestrove_ffi_test_live_cancel_tokens(), before);
}

// Records each folder id it is told about, an absent one included, and replies with whatever the
// test has put in answer.
class Listener : public callback::ChangeListener {
 public:
  std::expected<void, Error> changed(std::optional<std::string> folder_id) override {
    seen.push_back(folder_id);
    return answer;
  }
  std::expected<void, Error> status_changed() override { return answer; }
  std::vector<std::optional<std::string>> seen;
  // A default std::expected<void, Error> holds success, so the listener agrees until a test
  // assigns an error.
  std::expected<void, Error> answer;
};

// The core holds the listener as core code does, calls it, and lets it go: the map ends empty.
TEST(CallbackThroughTheCore, AListenersAnswerComesBackAsTheCoresError) {
  auto listener = std::make_shared<Listener>();
  const std::size_t entries_before = callback::change_listeners().size();
  // Lowering the listener puts it in the map and hands the core a handle to it. The core keeps
  // that handle until the holder is freed.
  const auto holder = call::make_core_call([&](CoreCallStatus* status) {
    return kestrove_ffi_test_listener_hold(callback::lower_change_listener(listener), status);
  });
  ASSERT_TRUE(holder.has_value());

  // Makes the core call the listener. With lift_core_error given, an error the listener returns
  // comes back as a CoreError that can be compared.
  const auto changed = [&](std::optional<std::string> folder) {
    return call::make_core_call(
        [&](CoreCallStatus* status) { kestrove_ffi_test_holder_changed(*holder, call::lower(folder), status); },
        &call::lift_core_error);
  };
  EXPECT_TRUE(changed("f1").has_value());
  listener->answer = std::unexpected(Error(CoreError::of(CoreError::Kind::WrongCode)));
  EXPECT_EQ(changed(std::nullopt).error(), Error(CoreError::of(CoreError::Kind::WrongCode)));
  EXPECT_EQ(listener->seen, (std::vector<std::optional<std::string>>{"f1", std::nullopt}));

  // Freeing the holder makes the core release its handle, which removes the map entry and with it
  // the map's shared pointer; only the test's own remains.
  kestrove_ffi_test_holder_free(*holder);
  EXPECT_EQ(callback::change_listeners().size(), entries_before);
  EXPECT_EQ(listener.use_count(), 1);
}

TEST(CallbackThroughTheCore, AListenerOfTheCoreIsCalledThroughItsHandle) {
  const std::uint64_t handle = kestrove_ffi_test_core_listener_new();
  // Parity tells the two sides apart: the core's handles are even, those of the C++ map are odd.
  ASSERT_EQ(handle % 2, 0u);
  const auto lifted = callback::lift_change_listener(handle);
  ASSERT_TRUE(lifted.has_value());
  EXPECT_TRUE((*lifted)->changed("x").has_value());
  EXPECT_TRUE((*lifted)->status_changed().has_value());
  EXPECT_EQ(kestrove_ffi_test_core_listener_calls(handle), 2u);
  // Lowering it again passes a clone of the core's handle, not a new odd one.
  const std::uint64_t lowered = callback::lower_change_listener(*lifted);
  EXPECT_EQ(lowered % 2, 0u);
  // No core function receives the clone here, so the test has to release it itself.
  call::or_die(call::make_core_call(
                   [&](CoreCallStatus* status) { kestrove_ffi_fn_free_changelistener(lowered, status); }),
               "test");
}

// Keeps the reports in order of arrival, so a skipped, repeated or swapped step shows up in the
// comparison.
class Progress : public callback::FetchProgress {
 public:
  void progressed(std::uint64_t done, std::uint64_t total) override { reports.emplace_back(done, total); }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
};

TEST(CallbackThroughTheCore, ProgressDuringAFutureAndTheObjectLetGoAfter) {
  auto progress = std::make_shared<Progress>();
  const std::size_t entries_before = callback::fetch_progresses().size();
  // The first function starts the core's future and the second, empty here, converts a result,
  // which a void future does not have. Three steps give the pairs 1 of 3, 2 of 3 and 3 of 3.
  const auto r = async::call_family<void, async::VoidFamily>(
      [&] { return kestrove_ffi_test_future_progress(callback::lower_fetch_progress(progress), 3); }, [] {});
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(progress->reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  // Once the future is done the core must have let the object go, just as a freed holder does for
  // a listener.
  EXPECT_EQ(callback::fetch_progresses().size(), entries_before);
  EXPECT_EQ(progress.use_count(), 1);
}

}  // namespace
}  // namespace kestrove::kern
