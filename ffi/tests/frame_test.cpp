// The synchronous call frame: decoding in order, releasing on every path, and the failure barrier.
#include "frame/call.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "kestrove_ffi.h"
#include "ops/objects.h"

namespace kestrove::ffi::frame {
namespace {

using coreapi::CoreError;

// Copies the text into a buffer the core owns, so it can be handed to a Held argument like one
// from a caller. The length travels with the view, so bytes that are not UTF-8 pass through
// unchanged.
CoreBuffer text_buffer(std::string_view text) {
  return buffer::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Takes over the buffer: the text is copied out first because release ends the storage, and the
// caller's copy of the struct must not be read or released afterwards.
std::string take_text(CoreBuffer buffer) {
  std::string out(reinterpret_cast<const char*>(buffer.data), buffer.len);
  buffer::release(buffer);
  return out;
}

// Starts from code 0 and a null error buffer, so whatever a test later finds in the status was
// written by the call it made.
CoreCallStatus fresh() { return CoreCallStatus{0, CoreBuffer{0, 0, nullptr}}; }

// An object of another type, to hand to an export that expects a CancelToken.
struct Probe {
  int value = 0;
};

}  // namespace
}  // namespace kestrove::ffi::frame

namespace kestrove::ffi::handles {
// The specialization has to stand in the handles namespace and come before the first use of
// Ref<Probe>, which is why the frame namespace is closed and opened again around it.
template <>
struct Traits<frame::Probe> {
  static constexpr Tag kTag = Tag::Test;
  static constexpr std::uint32_t kSig = values::sig("Probe");
  static constexpr const char* kWrongHandle = "the handle names no live Probe";
};
}  // namespace kestrove::ffi::handles

namespace kestrove::ffi::frame {
namespace {

TEST(Frame, NameThatIsNotUtf8IsInvalidNameWhenTheOperationCanFailElseAConversionFailure) {
  struct Row {
    std::string label;
    Fallible fallible;
    std::int8_t code;
  };
  // Both rows send the same bad bytes and differ only in Fallible. The letters c, a and f take
  // offsets 0 to 2, so the bad byte is reported at 3.
  for (const auto& row : {Row{"fallible", Fallible::Yes, 1}, Row{"infallible", Fallible::No, 2}}) {
    SCOPED_TRACE(row.label);
    auto status = fresh();
    bool ran = false;
    const auto result = run<U64>(&status, "test", [&] {
      // The body would return 1, so a result of 0 is the placeholder that run gives for a failed
      // call.
      return invoke("test", row.fallible, [&](std::string) -> std::uint64_t { ran = true; return 1; },
                    Held<Name>(text_buffer("caf\xe9"), "name"));
    });
    EXPECT_EQ(result, 0u);
    EXPECT_FALSE(ran);
    // An ASSERT, because the code decides how the error buffer is read below: an encoded CoreError
    // for 1, plain text for 2.
    ASSERT_EQ(status.code, row.code);
    if (row.code == 1) {
      auto error = values::decode<CoreError>(status.error_buf);
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind(), CoreError::Kind::InvalidName);
    } else {
      EXPECT_EQ(take_text(status.error_buf), "Failed to convert arg 'name':\ninvalid utf-8 sequence at byte offset 3");
    }
  }
}

TEST(Frame, DecodesInOrderAndStopsAtTheFirstFailureReleasingEverything) {
  // Taken before the token is made, so the final count is relative to tokens that other tests may
  // have left alive.
  const auto before = handles::live(handles::Tag::CancelToken);
  const auto token = handles::Ref<CancelToken>::make().clone();
  auto status = fresh();
  bool ran = false;
  // The third argument is broken too: its byte 1 announces a value and no value follows. Decoding
  // out of order would therefore name 'third' in the message.
  const auto result = run<String>(&status, "test", [&] {
    return invoke(
        "test", Fallible::No,
        [&](handles::Ref<CancelToken>, bool, std::string, std::optional<std::uint64_t>) {
          ran = true;
          return std::string("x");
        },
        Held<Object<CancelToken>>(token.clone().into_handle(), "self"), Held<Bool>(1, "first"),
        Held<String>(text_buffer("\xff"), "second"), Held<Encoded<std::optional<std::uint64_t>>>(text_buffer("\x01"), "third"));
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(result.data, nullptr);
  ASSERT_EQ(status.code, 2);
  // The second argument is named: the first decoded, the third was never reached.
  EXPECT_EQ(take_text(status.error_buf), "Failed to convert arg 'second':\ninvalid utf-8 sequence at byte offset 0");
  EXPECT_EQ(handles::live(handles::Tag::CancelToken), before + 1);  // only `token` itself
}

TEST(Frame, ErrorsAndFaultsBecomeTheirStatus) {
  {
    auto status = fresh();
    const bool value = run<Bool>(&status, "test", [] {
      return invoke("test", Fallible::Yes,
                    []() -> std::expected<bool, CoreError> { return std::unexpected(CoreError::busy(3)); });
    });
    EXPECT_EQ(value, 0);
    ASSERT_EQ(status.code, 1);
    auto error = values::decode<CoreError>(status.error_buf);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, CoreError::busy(3));
  }
  {
    auto status = fresh();
    // The throw has to end inside run and come back as code 2; if it escaped, the assertions below
    // would not be reached.
    run<Void>(&status, "test", [] { return invoke("test", Fallible::No, []() { throw std::logic_error(""); }); });
    ASSERT_EQ(status.code, 2);
    EXPECT_EQ(take_text(status.error_buf), "Unknown panic!");
  }
  {
    auto status = fresh();
    const auto value = run<U64>(&status, "test", [] { return invoke("test", Fallible::No, [] { return std::uint64_t{9}; }); });
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(status.code, 0);
    // A successful call leaves the error buffer null, so there is nothing to release here.
    EXPECT_EQ(status.error_buf.data, nullptr);
  }
}

// The DeathTest suffix makes GoogleTest run this suite ahead of the others. Each EXPECT_DEATH
// statement runs in a child process, so the first abort does not keep the second from being
// checked.
TEST(FrameDeathTest, AHandleOfAnotherTypeStopsTheProcessNamingTheExport) {
  auto other = handles::Ref<Probe>::make();
  // The object stays alive in `other`, so the handle is a real one and only its type is wrong. The
  // expected message is the one for CancelToken, which the export wanted, and not Probe's
  // kWrongHandle.
  const std::uint64_t handle = other.handle();
  EXPECT_DEATH(
      {
        auto status = fresh();
        kestrove_ffi_fn_free_canceltoken(handle, &status);
      },
      "kestrove_ffi_fn_free_canceltoken: the handle names no live CancelToken");
  EXPECT_DEATH(
      {
        auto status = fresh();
        (void)kestrove_ffi_fn_clone_canceltoken(0, &status);
      },
      "kestrove_ffi_fn_clone_canceltoken: not a handle the core issued");
}

}  // namespace
}  // namespace kestrove::ffi::frame
