// make_core_call over every status code, against the stub core, which counts the buffers given back.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call/call.h"
#include "call/core_buffer.h"
#include "core/stub_core.h"
#include "kestrove/kern/cancel/cancel_token.h"
#include "vectors.h"

namespace kestrove::kern {
namespace {

using error::BindingError;
using error::CoreError;
using error::Error;

class Calls : public ::testing::Test {
 protected:
  // The stub's counts are reached through free functions, not the fixture, so they are reset
  // before each test.
  void SetUp() override { stub::reset(); }
};

// A call whose export leaves this status and returns 42.
auto failing_with(std::int8_t code, CoreBuffer buffer) {
  // Copies the buffer's pointer, not its bytes, so a call that frees the buffer uses it up. The 42
  // is returned on failure too, where the caller must get the error instead.
  return [code, buffer](CoreCallStatus* status) {
    status->code = code;
    status->error_buf = buffer;
    return std::uint64_t{42};
  };
}

TEST_F(Calls, SuccessReturnsTheRawResult) {
  // The export leaves the status untouched, so success depends on make_core_call handing in a
  // status that already means it.
  const auto r = call::make_core_call([](CoreCallStatus*) { return std::uint64_t{42}; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42u);
  EXPECT_TRUE(stub::freed_buffers().empty());
}

TEST_F(Calls, PanicsCarryTheCoresMessageAndFreeTheBuffer) {
  struct Row {
    const char* what;
    CoreBuffer buffer;
    std::string message;
  };
  // The fallback message depends on the length, not the pointer: length 0 gives it, while length 5
  // without data gives an empty text. A byte that is not UTF-8 becomes U+FFFD, the three bytes EF
  // BF BD.
  const std::vector<Row> rows = {
      {"empty buffer", CoreBuffer{0, 0, nullptr}, "The core failed without a message"},
      {"length without data", CoreBuffer{5, 5, nullptr}, ""},
      {"ill-formed UTF-8", stub::make_text_buffer("bad \xFF byte"), "bad \xEF\xBF\xBD byte"},
      {"a message", stub::make_text_buffer("index out of range"), "index out of range"},
  };
  for (const auto& row : rows) {
    // Empties the list of freed buffers, so the one counted below is this row's.
    stub::reset();
    const auto r = call::make_core_call(failing_with(2, row.buffer), &call::lift_core_error);
    ASSERT_FALSE(r.has_value()) << row.what;
    EXPECT_EQ(r.error(), Error(BindingError::core_panic(row.message))) << row.what;
    // Even a buffer without data is given back, exactly once.
    ASSERT_EQ(stub::freed_buffers().size(), 1u) << row.what;
    EXPECT_EQ(stub::freed_buffers()[0].len, row.buffer.len) << row.what;
    EXPECT_EQ(stub::freed_buffers()[0].data, row.buffer.data) << row.what;
  }
  EXPECT_EQ(stub::live_buffers(), 0u);
}

TEST_F(Calls, UnknownStatusCodesLeaveTheBufferAlone) {
  for (const std::int8_t code : {std::int8_t{4}, std::int8_t{-1}, std::int8_t{127}}) {
    stub::reset();
    const CoreBuffer buffer = stub::make_text_buffer("x");
    const auto r = call::make_core_call(failing_with(code, buffer), &call::lift_core_error);
    ASSERT_FALSE(r.has_value());
    // Widened to int because a std::int8_t would print as a character.
    EXPECT_EQ(r.error(), Error(BindingError::of(BindingError::Kind::UnexpectedCallStatusCode))) << int{code};
    EXPECT_TRUE(stub::freed_buffers().empty()) << int{code};
    // The call left the buffer to the test, which gives it back only after checking that nothing
    // was freed.
    call::free_buffer(buffer);
  }
}

TEST_F(Calls, TheDeclaredErrorArrivesUnchanged) {
  const auto refused =
      call::make_core_call(failing_with(1, stub::make_buffer(testing::golden("core_error.rate_limited_900"))),
                           &call::lift_core_error);
  EXPECT_EQ(refused.error(), Error(CoreError::rate_limited(900)));
  // A malformed error buffer gives the reader's failure in its place.
  const auto malformed = call::make_core_call(failing_with(1, stub::make_buffer(testing::hex("0000002C"))),
                                              &call::lift_core_error);
  // 0000002C is 44, one past the last tag, 43. The buffer is freed even though reading it failed,
  // hence two frees below.
  EXPECT_EQ(malformed.error(), Error(BindingError::of(BindingError::Kind::UnexpectedEnumCase)));
  EXPECT_EQ(stub::freed_buffers().size(), 2u);
  EXPECT_EQ(stub::live_buffers(), 0u);
}

TEST_F(Calls, AnErrorOnACallThatDeclaresNoneIsFreedAndReported) {
  // Without the lift function a status of 1 cannot become a CoreError, so the caller gets a
  // binding error instead.
  const auto r = call::make_core_call(failing_with(1, stub::make_buffer(testing::golden("core_error.offline"))));
  EXPECT_EQ(r.error(), Error(BindingError::of(BindingError::Kind::UnexpectedCallError)));
  EXPECT_EQ(stub::freed_buffers().size(), 1u);
  EXPECT_EQ(stub::live_buffers(), 0u);
}

TEST_F(Calls, VoidCallsReportTheirStatusToo) {
  EXPECT_TRUE(call::make_core_call([](CoreCallStatus*) {}).has_value());
  // Only the code is set; the fallback message shows that error_buf starts out empty.
  const auto r = call::make_core_call([](CoreCallStatus* status) { status->code = 2; });
  EXPECT_EQ(r.error(), Error(BindingError::core_panic("The core failed without a message")));
}

TEST(CallsDeathTest, CancelledStatusStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(static_cast<void>(call::make_core_call(failing_with(3, CoreBuffer{0, 0, nullptr}))),
               "Cancellation not supported yet");
}

// CancelToken.is_cancelled declares no error: the bindings give the buffer back, and the wrapper stops the
// process rather than guess an answer.
TEST(CallsDeathTest, AFailureOfACallWithoutErrorStopsTheWrapper) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process whose stub the parent cannot inspect, so the free is
  // reported on stderr and matched there. The token is created before the status is scripted, so
  // that the failure meets is_cancelled and not create. The 4 bytes are the tag alone, as Offline
  // has no payload.
  EXPECT_DEATH(
      {
        stub::reset();
        const auto token = cancel::CancelToken::create();
        stub::report_frees_on_stderr(true);
        stub::script_next_status(1, stub::make_buffer(testing::golden("core_error.offline")));
        static_cast<void>(token->is_cancelled());
      },
      "stub core: freed a buffer of 4 bytes.*Broken contract with the core in CancelToken.is_cancelled: "
      "kestrove::kern::error::BindingError::UnexpectedCallError");
}

}  // namespace
}  // namespace kestrove::kern
