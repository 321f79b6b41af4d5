// A share-job queue on a fake loop and clock, over a store in memory and a backend that answers from a
// script (or with defaults), remembering every call, optionally after some loop time.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/appshared/sharejobs/queue.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"

namespace kestrove::appshared::sharejobs::testing {

using kern::error::CoreError;
using kern::records::CoreContactKey;
using kern::records::CoreSplitState;
using kern::records::Role;
using sharing::CoreResult;

// Holds the whole job list as the last save left it. It outlives the queue, so a queue made again
// over it sees what the old one stored.
struct MemoryStore : ShareJobStore {
  std::vector<ShareJob> file;
  // Lets a test tell an operation that wrote from one that found nothing to change.
  int saves = 0;
  std::vector<ShareJob> load() override { return file; }
  void save(const std::vector<ShareJob>& jobs) override {
    file = jobs;
    ++saves;
  }
};

// Each call goes through the same steps: begin() records it, runs the hook and waits out the
// latency, then next() picks the answer. The answer is therefore chosen after the wait, so one
// added to a script while a call is pending can still be used for it.
class ScriptedBackend : public ShareJobBackend {
 public:
  explicit ScriptedBackend(platform::loop::MainLoop& loop) : loop_(loop) {}

  std::vector<std::string> calls;
  std::chrono::milliseconds latency{0};  // loop time before each answer
  std::function<void(const std::string&)> on_call;  // runs when a call starts
  std::deque<CoreResult<CoreContactKey>> keys;  // default: a known key for the address asked
  std::deque<CoreResult<void>> shares;          // default: success
  std::deque<CoreResult<void>> repairs;
  std::deque<CoreResult<std::string>> made;     // default: "unit-new"
  std::deque<CoreResult<std::optional<CoreSplitState>>> states;  // default: done
  std::deque<CoreResult<std::optional<std::string>>> units;     // default: none

  // Arguments are taken by value here and in the other calls, so they live in the coroutine while
  // it waits and don't depend on the caller's strings.
  platform::loop::Task<CoreResult<std::string>> make_shareable(std::string item_id) override {
    auto waiting = begin("make_shareable " + item_id);
    co_await waiting;
    co_return next(made, CoreResult<std::string>("unit-new"));
  }
  platform::loop::Task<CoreResult<std::optional<CoreSplitState>>> split_state(std::string unit_id) override {
    auto waiting = begin("split_state " + unit_id);
    co_await waiting;
    co_return next(states, CoreResult<std::optional<CoreSplitState>>(CoreSplitState{CoreSplitState::Done{}}));
  }
  platform::loop::Task<CoreResult<std::optional<std::string>>> split_unit_of(std::string item_id) override {
    auto waiting = begin("split_unit_of " + item_id);
    co_await waiting;
    co_return next(units, CoreResult<std::optional<std::string>>(std::nullopt));
  }
  platform::loop::Task<CoreResult<CoreContactKey>> contact_fingerprint(std::string email) override {
    auto waiting = begin("contact " + email);
    co_await waiting;
    // The fingerprint is "FP" for whatever address is asked; a test that needs a different key
    // must script it.
    co_return next(keys, CoreResult<CoreContactKey>(CoreContactKey{"u-" + email, email, "FP", false, false}));
  }
  platform::loop::Task<CoreResult<void>> share(std::string folder_id, std::string email, Role role,
                                               std::string fingerprint) override {
    auto waiting = begin("share " + folder_id + " " + email + " " + (role == Role::Edit ? "edit" : "view") + " " + fingerprint);
    co_await waiting;
    co_return next(shares, CoreResult<void>{});
  }
  platform::loop::Task<CoreResult<void>> repair_unit(std::string folder_id) override {
    auto waiting = begin("repair " + folder_id);
    co_await waiting;
    co_return next(repairs, CoreResult<void>{});
  }

  // Matches from the start of the line, so "share" does not count make_shareable. End a name with
  // a space where it could begin a longer one: "share unit1" also matches unit10.
  int count(std::string_view prefix) const {
    int n = 0;
    for (const auto& call : calls) n += call.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  platform::loop::Task<void> begin(std::string call) {
    // Recorded before the wait, so a call still in flight already shows in the list.
    calls.push_back(call);
    if (on_call) on_call(call);
    // With zero latency no timer is made, and the answer needs no movement of the clock.
    if (latency.count() > 0) {
      auto sleeping = platform::loop::after(loop_, latency);
      co_await sleeping;
    }
  }
  template <class T>
  static T next(std::deque<T>& script, T fallback) {
    // A script that has run out falls back to the default, so a test lists only the answers that
    // matter, in order.
    if (script.empty()) return fallback;
    // Moved out before the pop, which destroys the front element.
    auto answer = std::move(script.front());
    script.pop_front();
    return answer;
  }

  platform::loop::MainLoop& loop_;
};

// Holds everything a queue needs, and callbacks that only record what they are told. Declaration
// order matters: the loop is built on the clock, the backend on the loop, and the queue is made in
// the constructor body once all members exist.
class QueueTest : public ::testing::Test {
 protected:
  static constexpr const char* kAccount = "ik@x.nl";

  QueueTest() { make_queue(); }

  // Calling it again replaces the queue with one loaded from store_, as after a restart; fill
  // store_.file first. The counters and recorded events carry on from the old queue.
  void make_queue() {
    ShareJobQueue::Callbacks callbacks;
    // Only counts the request; no round follows unless the test calls run().
    callbacks.request_round = [this] { ++rounds_; };
    // An empty value is recorded too: it is what detaching sends when there is no moment left to
    // wake for.
    callbacks.on_wake = [this](std::optional<Moment> when) { wakes_.push_back(when); };
    callbacks.on_event = [this](const ShareJobEvent& event) { events_.push_back(event); };
    callbacks.on_change = [this] { ++changes_; };
    callbacks.now = [this] { return clock_.wall_now(); };
    callbacks.log = [this](std::string_view line) { logs_.emplace_back(line); };
    queue_ = std::make_unique<ShareJobQueue>(store_, std::move(callbacks), clock_, core::system_random());
  }

  // The assertion ends only this helper, so a test goes on after a failed attach.
  void attach() { ASSERT_TRUE(queue_->attach(backend_, kAccount)); }

  // Runs the queue to its end on the fake loop (moving the clock through backend latencies).
  void run() {
    auto task = queue_->run();
    loop_.run_until_idle();
    ASSERT_TRUE(task.done());
  }

  // Adds a job for item "u/1" with these people.
  std::string add(std::vector<std::string> emails, ShareJobRole role = ShareJobRole::Edit, bool needs_split = false,
                  std::optional<std::string> unit = "unit1", std::optional<std::string> item = "u/1") {
    const auto added = queue_->add(ShareJobTarget{item, "u/0", "Foto's", unit, needs_split}, emails, role);
    EXPECT_TRUE(added.has_value());
    if (!added) return "";
    // Both kinds of answer carry a job_id, so a caller gets the id whether the job is new or was
    // already queued.
    return std::visit([](const auto& answer) { return answer.job_id; }, added->value);
  }

  // Looks up the job and person by index. The reference points into the queue's own list, so read
  // it before the next call that may change that list.
  const sharing::ShareRecipient& recipient(const std::string& job_id, std::string_view email) {
    const auto at = queue_->locate(job_id, email);
    EXPECT_TRUE(at.has_value()) << email;
    return queue_->jobs().at(at->first).recipients.at(at->second);
  }

  platform::clock::FakeClock clock_;
  platform::loop::FakeLoop loop_{clock_};
  MemoryStore store_;
  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>(loop_);
  std::unique_ptr<ShareJobQueue> queue_;
  int rounds_ = 0;
  int changes_ = 0;
  std::vector<std::optional<Moment>> wakes_;
  std::vector<ShareJobEvent> events_;
  std::vector<std::string> logs_;
};

}  // namespace kestrove::appshared::sharejobs::testing
