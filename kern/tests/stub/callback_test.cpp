// HandleMap and the callback tables' slots, called as the core calls them.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buffer/codec.h"
#include "call/core_buffer.h"
#include "callback/tables.h"
#include "core/stub_core.h"
#include "handles/handle_map.h"
#include "vectors.h"

namespace kestrove::kern {
namespace {

using error::BindingError;
using error::CoreError;
using error::Error;

// Handles start at 1 and go up by 2, and a clone draws the next number from the same sequence:
// after 1, 3 and 5, cloning 3 gives 7. The clone stands on its own, so 7 still reads "b" once 3 is
// removed. A removed handle (3) and a number that was not given out (2) get the same stale answer.
TEST(HandleMapTest, OddHandlesClonesAndStaleOnes) {
  handles::HandleMap<std::string> map;
  EXPECT_EQ(map.insert("a"), 1u);
  EXPECT_EQ(map.insert("b"), 3u);
  EXPECT_EQ(map.insert("c"), 5u);
  EXPECT_EQ(map.clone(3), 7u);
  EXPECT_EQ(map.get(3), "b");
  EXPECT_EQ(map.get(7), "b");
  EXPECT_EQ(map.remove(3), "b");
  EXPECT_EQ(map.remove(3).error().kind(), BindingError::Kind::UnexpectedStaleHandle);
  EXPECT_EQ(map.clone(3).error().kind(), BindingError::Kind::UnexpectedStaleHandle);
  EXPECT_EQ(map.get(2).error().kind(), BindingError::Kind::UnexpectedStaleHandle);
  EXPECT_EQ(map.get(7), "b");
  EXPECT_EQ(map.insert("d"), 9u);  // never reused
}

// A listener that answers with what the test set, or throws.
class Listener : public callback::ChangeListener {
 public:
  std::expected<void, Error> changed(std::optional<std::string> folder_id) override {
    // The call is recorded before the throw, so seen also holds the calls that fail.
    seen.push_back(folder_id);
    // The throw comes ahead of answer, so a listener with both set ends by exception.
    if (throws) throw std::runtime_error("listener broke");
    return answer;
  }
  std::expected<void, Error> status_changed() override {
    ++status_calls;
    return answer;
  }
  // A default-constructed expected holds success, so the listener accepts calls until a test sets
  // an error.
  std::expected<void, Error> answer;
  bool throws = false;
  std::vector<std::optional<std::string>> seen;
  int status_calls = 0;
};

class Slots : public ::testing::Test {
 protected:
  // This clears the stub's scripts and its freed list but not its live buffers, so a buffer left
  // over by one test shows up in the live_buffers counts of later tests in the same process.
  void SetUp() override { stub::reset(); }

  // Calls slot changed as the core would, with a fresh status and an encoded folder id.
  CoreCallStatus changed(std::uint64_t handle, const std::optional<std::string>& folder) {
    // The code starts at 0, so a nonzero one afterwards was written by the slot.
    CoreCallStatus status{0, CoreBuffer{0, 0, nullptr}};
    // The lowered buffer becomes the slot's to free; the live_buffers checks below depend on that.
    kestrove_kern_change_listener_changed(handle, call::lower(folder), nullptr, &status);
    return status;
  }
};

// A slot call can end in four ways: success leaves code 0, a CoreError gives 1 with the encoded
// error, a BindingError gives 2 with its text, and an exception gives 2 with its what() text.
TEST_F(Slots, ChangedReachesTheListenerAndReportsHowItEnded) {
  auto listener = std::make_shared<Listener>();
  const std::uint64_t handle = callback::lower_change_listener(listener);
  EXPECT_EQ(handle % 2, 1u);

  CoreCallStatus status = changed(handle, "f1");
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(listener->seen, (std::vector<std::optional<std::string>>{"f1"}));

  listener->answer = std::unexpected(Error(CoreError::busy(2)));
  status = changed(handle, std::nullopt);
  ASSERT_EQ(status.code, 1);
  // Lifting also frees the error buffer, so each status must be read for the live count to come
  // back to 0.
  EXPECT_EQ(call::lift<CoreError>(status.error_buf), CoreError::busy(2));

  listener->answer = std::unexpected(Error(BindingError::of(BindingError::Kind::IncompleteData)));
  status = changed(handle, std::nullopt);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(call::lift_text(status.error_buf), "The buffer still has data after lifting its containing value");

  // The answer still holds IncompleteData here, so the text "listener broke" shows that the
  // exception decided the result.
  listener->throws = true;
  status = changed(handle, std::nullopt);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(call::lift_text(status.error_buf), "listener broke");

  // status_changed does not look at throws, which is still true, so this answer is what the slot
  // gets.
  listener->answer = std::unexpected(Error(CoreError::of(CoreError::Kind::Offline)));
  CoreCallStatus status_changed{0, CoreBuffer{0, 0, nullptr}};
  kestrove_kern_change_listener_status_changed(handle, nullptr, &status_changed);
  ASSERT_EQ(status_changed.code, 1);
  EXPECT_EQ(call::lift<CoreError>(status_changed.error_buf), CoreError::of(CoreError::Kind::Offline));
  EXPECT_EQ(listener->status_calls, 1);

  kestrove_kern_change_listener_free(handle);
  EXPECT_EQ(stub::live_buffers(), 0u);  // every folder id was given back, and every status buffer read
}

// The listener stays alive through the test's own pointer, so an empty seen proves that the slot
// did not reach it by a freed handle.
TEST_F(Slots, AMissingHandleCallsNothingAndAnswersStale) {
  auto listener = std::make_shared<Listener>();
  const std::uint64_t handle = callback::lower_change_listener(listener);
  kestrove_kern_change_listener_free(handle);
  const CoreCallStatus status = changed(handle, "f");
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(call::lift_text(status.error_buf), "The object in the handle map has been dropped already");
  EXPECT_TRUE(listener->seen.empty());
  EXPECT_EQ(stub::live_buffers(), 0u);  // the folder id of a missing listener goes back too
}

TEST_F(Slots, FreeAndCloneKeepTheObjectPerHandle) {
  auto listener = std::make_shared<Listener>();
  const std::uint64_t first = callback::lower_change_listener(listener);
  const std::uint64_t second = callback::lower_change_listener(listener);
  EXPECT_NE(first, second);
  const std::uint64_t cloned = kestrove_kern_change_listener_clone(first);
  // One reference is the test's own and one belongs to each of first, second and cloned: 1 + 3 =
  // 4. Lowering the same listener twice gives two handles, and each has to be freed.
  EXPECT_EQ(listener.use_count(), 4);
  kestrove_kern_change_listener_free(first);
  kestrove_kern_change_listener_free(second);
  EXPECT_EQ(changed(cloned, "f").code, 0);  // the clone still reaches it
  EXPECT_EQ(callback::lift_change_listener(cloned).value(), listener);  // handed back: out of the map
  EXPECT_EQ(listener.use_count(), 1);
  EXPECT_EQ(callback::lift_change_listener(cloned).error().kind(), BindingError::Kind::UnexpectedStaleHandle);
}

TEST_F(Slots, FreeingTwiceWritesOneLine) {
  const std::uint64_t handle = callback::lower_change_listener(std::make_shared<Listener>());
  ::testing::internal::CaptureStdout();
  kestrove_kern_change_listener_free(handle);
  const std::string first = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  // The slot takes no status, so a handle already gone is told in a line on stdout and the process
  // goes on.
  kestrove_kern_change_listener_free(handle);
  const std::string second = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "ChangeListener: callback handle missing in free\n");
}

class Progress : public callback::FetchProgress {
 public:
  void progressed(std::uint64_t done, std::uint64_t total) override {
    // Thrown before the report is stored: (3, 2) leaves no entry, so reports ends as just (1, 2).
    if (done > total) throw std::logic_error("more than all");
    reports.emplace_back(done, total);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
};

TEST_F(Slots, ProgressReportsAndItsFailures) {
  auto progress = std::make_shared<Progress>();
  const std::uint64_t handle = callback::lower_fetch_progress(progress);
  CoreCallStatus status{0, CoreBuffer{0, 0, nullptr}};
  kestrove_kern_fetch_progress_progressed(handle, 1, 2, nullptr, &status);
  EXPECT_EQ(status.code, 0);
  // The status of the first call is used again; it still has code 0, so the 2 below comes from
  // this call.
  kestrove_kern_fetch_progress_progressed(handle, 3, 2, nullptr, &status);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(call::lift_text(status.error_buf), "more than all");
  EXPECT_EQ(progress->reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}}));

  // Inside an argument buffer: the tag byte, then the handle.
  buffer::Writer writer;
  callback::write_optional_fetch_progress(writer, nullptr);
  callback::write_optional_fetch_progress(writer, progress);
  const auto bytes = writer.bytes();
  // The null object takes one byte, tag 0; the present one takes tag 1 and an 8-byte handle: 1 + 1
  // + 8 = 10. The handle is big-endian, so bytes[9] is its lowest byte and shows whether it is
  // odd.
  ASSERT_EQ(bytes.size(), 10u);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[9] % 2, 1);
  kestrove_kern_fetch_progress_free(handle);
}

TEST(SlotsDeathTest, CloningAMissingHandleStopsTheProcess) {
  // The threadsafe style starts the test binary anew for the death statement instead of going on
  // in a bare fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 1001 is odd like a real callback handle but far above the few given out here. The clone slot
  // takes no status, so a missing handle ends the process, with this text on stderr.
  EXPECT_DEATH(kestrove_kern_change_listener_clone(1001), "ChangeListener: callback handle missing in clone");
  EXPECT_DEATH(kestrove_kern_fetch_progress_clone(1001), "FetchProgress: callback handle missing in clone");
}

}  // namespace
}  // namespace kestrove::kern
