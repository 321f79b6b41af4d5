/*
 * Checks that the two share backends carry calls from the loop to a worker thread and bring the
 * core's answers back unchanged. ScriptedCore takes the place of the real core and notes the
 * thread and arguments of each call. The tests wait for one task at a time, so the order of the
 * notes is fixed although the pool has two workers.
 */
#include "kestrove/appshared/sharing/backends.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"

namespace kestrove::appshared::sharing {
namespace {

using kern::error::CoreError;
using kern::records::CoreContactKey;
using kern::records::CoreRepairReport;
using kern::records::CoreSplitState;
using kern::records::Role;

// A core whose calls remember their thread and arguments and answer what the test set.
struct ScriptedCore {
  // Calls arrive on worker threads, so the notes are written under this lock.
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::vector<std::string> calls;
  // While this is set, each call fails with it; it is not used up by a call.
  std::optional<CoreError> error;

  // Notes the call before it looks at the error, so a call that fails is recorded too. T follows
  // from the value passed in, so callers must give the exact type they return.
  template <class T>
  CoreResult<T> answer(std::string call, T value) {
    std::scoped_lock lock(mutex);
    threads.push_back(std::this_thread::get_id());
    calls.push_back(std::move(call));
    if (error) return std::unexpected(*error);
    return value;
  }
  CoreResult<std::string> make_shareable(const std::string& id) { return answer("make_shareable " + id, std::string("unit-new")); }
  CoreResult<std::optional<CoreSplitState>> split_state(const std::string& unit) {
    // The empty optional is spelled out because a bare nullopt would make T the wrong type.
    return answer("split_state " + unit, std::optional<CoreSplitState>{});
  }
  CoreResult<std::optional<std::string>> split_unit_of(const std::string& id) {
    return answer("split_unit_of " + id, std::optional<std::string>("unit-old"));
  }
  CoreResult<CoreContactKey> contact_fingerprint(const std::string& email) {
    return answer("contact " + email, CoreContactKey{"u1", email, "FP", true, false});
  }
  CoreResult<void> share(const std::string& folder, const std::string& email, Role role, const std::string& fp) {
    // A result without a value cannot go through answer, so a 0 is sent along and dropped; only
    // the error is passed on.
    auto done = answer("share " + folder + " " + email + " " + (role == Role::Edit ? "edit" : "view") + " " + fp, 0);
    if (!done) return std::unexpected(done.error());
    return {};
  }
  CoreResult<CoreRepairReport> repair_unit(const std::string& folder) {
    return answer("repair " + folder, CoreRepairReport{1, 2, true, true});
  }
};

class ShareBackendsTest : public ::testing::Test {
 protected:
  template <class T>
  T run(platform::loop::Task<T> task) {
    // Runs the loop until the worker's answer has come back to it. The task is held by value, so
    // it lives until its result has been moved out.
    EXPECT_TRUE(loop_.run_until([&] { return task.done(); }));
    return std::move(task.result());
  }

  platform::clock::FakeClock clock_;
  platform::loop::FakeLoop loop_{clock_};
  platform::loop::WorkerPool pool_{2};
  std::shared_ptr<ScriptedCore> core_ = std::make_shared<ScriptedCore>();
  // Both backends share one core, pool and loop. They come after these in the class, so they are
  // destroyed first.
  KernShareJobBackend<ScriptedCore> jobs_{core_, pool_, loop_};
  KernShareBackend<ScriptedCore> flow_{core_, pool_, loop_};
};

TEST_F(ShareBackendsTest, EveryCallRunsOnAWorkerAndAnswersUnchanged) {
  EXPECT_EQ(run(jobs_.make_shareable("u/1")).value(), "unit-new");
  EXPECT_EQ(run(jobs_.split_state("unit-x")).value(), std::nullopt);
  EXPECT_EQ(run(jobs_.split_unit_of("u/1")).value(), "unit-old");
  EXPECT_EQ(run(jobs_.contact_fingerprint("a@x.nl")).value(), (CoreContactKey{"u1", "a@x.nl", "FP", true, false}));
  EXPECT_TRUE(run(jobs_.share("unit", "a@x.nl", Role::Edit, "FP")).has_value());
  EXPECT_TRUE(run(jobs_.repair_unit("unit")).has_value());
  EXPECT_EQ(run(flow_.contact_fingerprint("b@x.nl")).value().email, "b@x.nl");
  EXPECT_TRUE(run(flow_.share("unit", "b@x.nl", Role::View, "FP2")).has_value());

  // Read without the lock, because each call above was waited for and no worker is still writing.
  EXPECT_EQ(core_->calls, (std::vector<std::string>{"make_shareable u/1", "split_state unit-x", "split_unit_of u/1",
                                                    "contact a@x.nl", "share unit a@x.nl edit FP", "repair unit",
                                                    "contact b@x.nl", "share unit b@x.nl view FP2"}));
  // Six calls through jobs_ and two through flow_. The size is checked first, since an empty list
  // would let the loop below pass without checking a thread.
  ASSERT_EQ(core_->threads.size(), 8u);
  for (const auto& thread : core_->threads) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(ShareBackendsTest, TheCoresErrorsPassThroughWithTheirPayload) {
  // Three of these errors carry extra data. Comparing whole errors shows that the data survives
  // the trip between threads, and not just the kind.
  for (const auto& error : {CoreError::needs_confirmation("NIEUW", true), CoreError::busy(7),
                            CoreError::rate_limited(90), CoreError::of(CoreError::Kind::AlreadyMember)}) {
    // Changed only between calls that were waited for, so no worker reads it at that moment.
    core_->error = error;
    EXPECT_EQ(run(jobs_.share("unit", "a@x.nl", Role::Edit, "FP")).error(), error);
    EXPECT_EQ(run(jobs_.repair_unit("unit")).error(), error);
    EXPECT_EQ(run(jobs_.split_state("unit")).error(), error);
    EXPECT_EQ(run(flow_.contact_fingerprint("a@x.nl")).error(), error);
  }
}

}  // namespace
}  // namespace kestrove::appshared::sharing
