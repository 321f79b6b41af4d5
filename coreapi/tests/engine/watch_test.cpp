// The watch loop against a scripted event source and scripted engine answers (pulls, the unit list, the known
// seqs, the pause): which hint pulls what, what the listener hears and in which order, the source started again
// after the pause, the refused session, a failing listener, and how a watch ends and lets go of its core.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrove/coreapi/engine/watch_handle.h"

#include "engine/core_fixture.h"
#include "engine/watch.h"

namespace kestrove::coreapi::engine::test {
namespace {

using namespace std::chrono_literals;
using client::events::FolderData;
using client::events::HelloData;
using client::events::Resync;
using sync::SyncError;
using sync::engine::EventHint;
using sync::engine::PullReport;
using sync::model::FolderStatus;
using sync::model::PauseReason;
using Hint = sync::Result<EventHint>;

// Waits up to 10 s for `done`; false when it never came.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

PullReport report(const core::Id16& unit, FolderStatus status, std::uint64_t new_links) {
  PullReport out;
  out.folder_id = unit;
  out.status = std::move(status);
  out.new_links = new_links;
  return out;
}

// What the scripted engine answers, and what the loop asked of it. Every source reads the one queue of hints in
// turn; a source that yielded an error yields nothing more.
struct Script {
  std::mutex mutex;
  std::condition_variable pushed;
  std::deque<Hint> hints;
  int sources_started = 0;
  int sources_stopped = 0;
  std::map<core::Id16, std::deque<sync::Result<PullReport>>> pulls;  // none left: ok without news
  std::vector<core::Id16> pulled;
  sync::Result<std::vector<sync::engine::FolderSummaryLocal>> units{std::vector<sync::engine::FolderSummaryLocal>{}};
  int lists = 0;
  std::map<core::Id16, std::uint64_t> known;
  std::vector<std::chrono::milliseconds> pauses;
  bool pause_waits = false;  // the pause waits for the flag (else it is over at once)
  std::function<void(const core::Id16&)> on_pull;
  std::vector<core::Id16> unannounced;  // handed out once, to the first loop that asks
  std::vector<core::Id16> owed;         // likewise
  std::map<core::Id16, bool> ready;     // ready_view's answers (none: true)
  std::vector<core::Id16> readied;      // the units ready_view was asked for

  void push(Hint hint) {
    std::scoped_lock lock(mutex);
    hints.push_back(std::move(hint));
    pushed.notify_all();
  }
  template <class T>
  T read(const std::function<T(Script&)>& get) {
    std::scoped_lock lock(mutex);
    return get(*this);
  }
  std::vector<core::Id16> pulled_now() {
    std::scoped_lock lock(mutex);
    return pulled;
  }
};

class ScriptedSource final : public HintSource {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::optional<Hint> next_for(std::chrono::milliseconds wait) override {
    std::unique_lock lock(script_->mutex);
    if (!script_->pushed.wait_for(lock, wait, [&] { return ended_ || !script_->hints.empty(); })) return std::nullopt;
    if (ended_) return std::nullopt;
    Hint hint = std::move(script_->hints.front());
    script_->hints.pop_front();
    if (!hint) ended_ = true;
    return hint;
  }
  void stop() override {
    std::scoped_lock lock(script_->mutex);
    ended_ = true;
    ++script_->sources_stopped;
    script_->pushed.notify_all();
  }

 private:
  std::shared_ptr<Script> script_;
  bool ended_ = false;  // guarded by the script's mutex
};

WatchOps scripted(const std::shared_ptr<Script>& script) {
  WatchOps ops;
  ops.start_source = [script](sync::engine::Engine&) -> std::unique_ptr<HintSource> {
    std::scoped_lock lock(script->mutex);
    ++script->sources_started;
    return std::make_unique<ScriptedSource>(script);
  };
  ops.pull = [script](sync::engine::Engine&, const core::Id16& unit) -> sync::Result<PullReport> {
    if (script->on_pull) script->on_pull(unit);
    std::scoped_lock lock(script->mutex);
    script->pulled.push_back(unit);
    auto& answers = script->pulls[unit];
    if (answers.empty()) return report(unit, FolderStatus::ok(), 0);
    auto answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  };
  ops.unannounced = [script](sync::engine::Engine&) {
    std::scoped_lock lock(script->mutex);
    return std::exchange(script->unannounced, {});
  };
  ops.owed = [script](sync::engine::Engine&) {
    std::scoped_lock lock(script->mutex);
    return std::exchange(script->owed, {});
  };
  ops.ready_view = [script](sync::engine::Engine&, const core::Id16& unit) -> sync::Result<bool> {
    std::scoped_lock lock(script->mutex);
    script->readied.push_back(unit);
    auto found = script->ready.find(unit);
    return found == script->ready.end() || found->second;
  };
  ops.folders = [script](sync::engine::Engine&) {
    std::scoped_lock lock(script->mutex);
    ++script->lists;
    return script->units;
  };
  ops.known_seqs = [script](sync::engine::Engine&) -> sync::Result<std::map<core::Id16, std::uint64_t>> {
    std::scoped_lock lock(script->mutex);
    return script->known;
  };
  ops.pause = [script](std::chrono::milliseconds duration, const core::CancelFlag& flag) {
    bool waits = false;
    {
      std::scoped_lock lock(script->mutex);
      script->pauses.push_back(duration);
      waits = script->pause_waits;
    }
    if (waits) return flag.wait_for(duration);
    return flag.is_cancelled();
  };
  return ops;
}

// Records what it hears: "changed:<unit>", "changed:nil", "status".
class Listener final : public callbacks::ChangeListener {
 public:
  explicit Listener(bool fail = false) : fail_(fail) {}
  std::expected<void, CoreError> changed(std::optional<std::string> folder_id) override {
    return note("changed:" + folder_id.value_or("nil"));
  }
  std::expected<void, CoreError> status_changed() override { return note("status"); }
  std::vector<std::string> heard() {
    std::scoped_lock lock(mutex_);
    return heard_;
  }

 private:
  std::expected<void, CoreError> note(std::string what) {
    std::scoped_lock lock(mutex_);
    heard_.push_back(std::move(what));
    if (fail_) return std::unexpected(CoreError::internal("listener"));
    return {};
  }
  const bool fail_;
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

class WatchTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    core_ = watched_core();
    ASSERT_TRUE(core_);
  }
  std::shared_ptr<SyncCore> watched_core() {
    auto core = open_phone();
    if (core) core->state().watch_ops = scripted(script_);
    return core;
  }
  // True once no watch loop holds the core any longer.
  bool loops_ended(const std::shared_ptr<SyncCore>& core) {
    return eventually([&] { return core.use_count() == 1; });
  }
  std::string text(const core::Id16& unit) { return ids::unit_id_text(unit); }
  int events_named(std::string_view message) {
    int count = 0;
    for (const auto& event : core_log_.events()) count += event.message == message ? 1 : 0;
    return count;
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<SyncCore> core_;
  const core::Id16 a_ = core::Id16::random(core::system_random());
  const core::Id16 b_ = core::Id16::random(core::system_random());
  const core::Id16 c_ = core::Id16::random(core::system_random());
  const core::Id16 d_ = core::Id16::random(core::system_random());
};

TEST_F(WatchTest, IdsStartAtOneAndStoppingOneWatchLeavesTheOther) {
  auto first = core_->watch(std::make_shared<Listener>());
  auto second = core_->watch(std::make_shared<Listener>());
  EXPECT_EQ(first->id(), 1u);
  EXPECT_EQ(second->id(), 2u);
  const auto registered = [&] {
    std::scoped_lock lock(core_->state().listeners_mutex);
    std::vector<std::uint64_t> out;
    for (const auto& entry : core_->state().listeners) out.push_back(entry.first);
    return out;
  };
  first->stop();
  EXPECT_EQ(registered(), std::vector<std::uint64_t>{2});
  first->stop();
  first.reset();
  EXPECT_EQ(registered(), std::vector<std::uint64_t>{2});
  second.reset();
  EXPECT_TRUE(registered().empty());
  EXPECT_TRUE(loops_ended(core_));
  EXPECT_EQ(script_->read<int>([](Script& s) { return s.sources_stopped; }), 2);
}

TEST_F(WatchTest, AFolderHintTellsWhatChangedAndOnlyAStatusSeenBeforeThatDiffers) {
  script_->pulls[a_] = {report(a_, FolderStatus::paused(PauseReason::Offline), 0),  // first seen: nothing
                        report(a_, FolderStatus::ok(), 1),                           // news and a new status
                        report(a_, FolderStatus::ok(), 0)};                          // neither
  script_->pulls[b_] = {report(b_, FolderStatus::paused(PauseReason::Offline), 2)};  // news, first seen
  auto listener = std::make_shared<Listener>();
  auto handle = core_->watch(listener);
  for (const auto& unit : {a_, a_, a_, b_}) script_->push(EventHint{FolderData{unit, 9}});
  ASSERT_TRUE(eventually([&] { return script_->pulled_now().size() == 4; }));
  handle.reset();
  ASSERT_TRUE(loops_ended(core_));
  EXPECT_EQ(listener->heard(), (std::vector<std::string>{"changed:" + text(a_), "status", "changed:" + text(b_)}));
}

// A push pulled changes for units whose pull a watch had left to it: one loop hands them out, without a hint, to
// the listeners of every watch of the core, each once.
TEST_F(WatchTest, WhatAPushPulledForALeftPullIsToldToEveryWatchOnce) {
  auto first = std::make_shared<Listener>();
  auto second = std::make_shared<Listener>();
  auto one = core_->watch(first);
  auto two = core_->watch(second);
  {
    std::scoped_lock lock(script_->mutex);
    script_->unannounced = {a_, b_};
  }
  const std::vector<std::string> both{"changed:" + text(a_), "changed:" + text(b_)};
  ASSERT_TRUE(eventually([&] { return first->heard() == both && second->heard() == both; }));
  std::this_thread::sleep_for(2 * kListenSlice);  // later slices find nothing more
  one.reset();
  two.reset();
  ASSERT_TRUE(loops_ended(core_));
  EXPECT_EQ(first->heard(), both);
  EXPECT_EQ(second->heard(), both);
  EXPECT_TRUE(script_->pulled_now().empty());
}

// A push could not run the pull it owed a watch (the other program held the unit): the watch pulls the unit
// itself, again at each slice while it stays busy, and tells every watch's listener what it brought; a unit
// paused for another reason is pulled once and left to the server's notices.
TEST_F(WatchTest, AUnitWhosePullAPushCouldNotRunIsPulledAgainWhileBusy) {
  auto first = std::make_shared<Listener>();
  auto second = std::make_shared<Listener>();
  auto one = core_->watch(first);
  auto two = core_->watch(second);
  const auto busy = report(a_, FolderStatus::paused(PauseReason::Busy), 0);
  {
    std::scoped_lock lock(script_->mutex);
    script_->pulls[a_] = {busy, busy, report(a_, FolderStatus::ok(), 2)};
    script_->pulls[b_] = {report(b_, FolderStatus::paused(PauseReason::Offline), 0)};
    script_->owed = {a_, b_};
  }
  const std::vector<std::string> heard{"changed:" + text(a_)};
  ASSERT_TRUE(eventually([&] { return first->heard() == heard && second->heard() == heard; }));
  std::this_thread::sleep_for(2 * kListenSlice);  // later slices pull nothing more
  one.reset();
  two.reset();
  ASSERT_TRUE(loops_ended(core_));
  EXPECT_EQ(first->heard(), heard);
  EXPECT_EQ(second->heard(), heard);
  const auto pulled = script_->pulled_now();
  EXPECT_EQ(std::ranges::count(pulled, a_), 3);
  EXPECT_EQ(std::ranges::count(pulled, b_), 1);
}

// A hint whose pull found the unit held by the other program is not dropped: the unit is pulled again at the
// next slices until it is free, and what that pull brings is told.
TEST_F(WatchTest, AHintWhosePullFoundTheUnitBusyIsPulledAgainUntilItIsFree) {
  const auto busy = report(a_, FolderStatus::paused(PauseReason::Busy), 0);
  {
    std::scoped_lock lock(script_->mutex);
    script_->pulls[a_] = {busy, busy, report(a_, FolderStatus::ok(), 2)};
  }
  auto listener = std::make_shared<Listener>();
  auto handle = core_->watch(listener);
  script_->push(EventHint{FolderData{a_, 9}});
  const std::vector<std::string> heard{"changed:" + text(a_)};
  ASSERT_TRUE(eventually([&] { return listener->heard() == heard; }));
  std::this_thread::sleep_for(2 * kListenSlice);  // once free, the unit is not pulled again
  handle.reset();
  ASSERT_TRUE(loops_ended(core_));
  EXPECT_EQ(listener->heard(), heard);
  EXPECT_EQ(std::ranges::count(script_->pulled_now(), a_), 3);
}

// At its first slice the watch has every unit with stored rows made ready (its view built from them, off the
// rounds); a unit with nothing stored is not asked; nothing is pulled or told for it.
TEST_F(WatchTest, TheUnitsWithStoredRowsHaveTheirViewsMadeReadyAtTheFirstSlice) {
  {
    std::scoped_lock lock(script_->mutex);
    script_->known = {{a_, 3}, {b_, 0}, {c_, 2}};
    script_->ready[c_] = false;
  }
  auto listener = std::make_shared<Listener>();
  auto handle = core_->watch(listener);
  ASSERT_TRUE(eventually([&] { return script_->read<std::size_t>([](Script& s) { return s.readied.size(); }) == 2; }));
  std::this_thread::sleep_for(2 * kListenSlice);  // the next slices do not ask again
  handle.reset();
  ASSERT_TRUE(loops_ended(core_));
  auto readied = script_->read<std::vector<core::Id16>>([](Script& s) { return s.readied; });
  std::ranges::sort(readied);
  std::vector<core::Id16> expected{a_, c_};
  std::ranges::sort(expected);
  EXPECT_EQ(readied, expected);
  EXPECT_TRUE(script_->pulled_now().empty());
  EXPECT_TRUE(listener->heard().empty());
}

TEST_F(WatchTest, AHelloPullsOnlyTheUnitsAheadOfWhatIsKnownHere) {
  script_->known = {{a_, 5}, {b_, 3}};
  auto listener = std::make_shared<Listener>();
  auto handle = core_->watch(listener);
  script_->push(EventHint{HelloData{{{a_, 5}, {b_, 4}, {c_, 1}, {a_, 4}}}});
  script_->push(EventHint{HelloData{{{a_, 2}, {b_, 3}}}});  // all known: nothing
  script_->push(EventHint{FolderData{d_, 1}});             // marks the end
  ASSERT_TRUE(eventually([&] { return script_->pulled_now().size() == 3; }));
  handle.reset();
  ASSERT_TRUE(loops_ended(core_));
  EXPECT_EQ(script_->pulled_now(), (std::vector<core::Id16>{b_, c_, d_}));
  EXPECT_TRUE(listener->heard().empty());
}

TEST_F(WatchTest, AResyncPullsEveryListedUnitAndEndsWithChangedOfNoneUnlessStoppedOnTheWay) {
  script_->units = std::vector<sync::engine::FolderSummaryLocal>{{.folder_id = a_}, {.folder_id = b_}};
  script_->pulls[a_] = {report(a_, FolderStatus::ok(), 1)};
  {
    auto listener = std::make_shared<Listener>();
    auto handle = core_->watch(listener);
    script_->push(EventHint{Resync{}});
    ASSERT_TRUE(eventually([&] { return listener->heard().size() == 2; }));
    EXPECT_EQ(listener->heard(), (std::vector<std::string>{"changed:" + text(a_), "changed:nil"}));
    EXPECT_EQ(script_->pulled_now(), (std::vector<core::Id16>{a_, b_}));
  }
  ASSERT_TRUE(loops_ended(core_));

  // Stopped during the first unit's pull: that pull finishes, the next unit is not pulled, no changed(nil).
  script_->pulled.clear();
  auto listener = std::make_shared<Listener>();
  std::shared_ptr<WatchHandle> handle = core_->watch(listener);
  script_->on_pull = [&](const core::Id16&) { handle->stop(); };
  script_->push(EventHint{Resync{}});
  ASSERT_TRUE(loops_ended(core_));
  EXPECT_EQ(script_->pulled_now(), std::vector<core::Id16>{a_});
  EXPECT_TRUE(listener->heard().empty());
}

TEST_F(WatchTest, AUnitNotKnownYetGetsTheUnitListAndOneMorePull) {
  script_->pulls[c_] = {std::unexpected(SyncError::not_found()), report(c_, FolderStatus::ok(), 1)};
  script_->pulls[d_] = {std::unexpected(SyncError::not_found()), std::unexpected(SyncError::api("internal", "x"))};
  auto listener = std::make_shared<Listener>();
  auto handle = core_->watch(listener);
  script_->push(EventHint{FolderData{c_, 1}});
  script_->push(EventHint{FolderData{d_, 1}});
  ASSERT_TRUE(eventually([&] { return script_->pulled_now().size() == 4; }));
  handle.reset();
  ASSERT_TRUE(loops_ended(core_));
  EXPECT_EQ(script_->pulled_now(), (std::vector<core::Id16>{c_, c_, d_, d_}));
  EXPECT_EQ(script_->lists, 2);
  EXPECT_EQ(listener->heard(), std::vector<std::string>{"changed:" + text(c_)});
  // The unit that failed twice is only skipped.
  EXPECT_EQ(core_log_.field_of("ophalen in de luisterlus overgeslagen", "kind"), "internal");
}

TEST_F(WatchTest, ASourceThatFailsIsStartedAgainAfterThePauseAndAStopEndsThePauseAtOnce) {
  auto listener = std::make_shared<Listener>();
  auto handle = core_->watch(listener);
  script_->push(std::unexpected(SyncError::api("events", "De seintjes van de server zijn gestopt.")));
  ASSERT_TRUE(eventually([&] { return script_->read<int>([](Script& s) { return s.sources_started; }) == 2; }));
  EXPECT_EQ(script_->read<std::vector<std::chrono::milliseconds>>([](Script& s) { return s.pauses; }),
            std::vector<std::chrono::milliseconds>{30s});
  EXPECT_EQ(core_log_.field_of("de seintjes van de server zijn gestopt; later opnieuw", "kind"), "internal");
  // The new source works as the first did.
  script_->push(EventHint{FolderData{a_, 1}});
  ASSERT_TRUE(eventually([&] { return script_->pulled_now().size() == 1; }));

  // Now the pause waits its full 30 s, and the stop cuts it short.
  script_->read<int>([](Script& s) { return s.pause_waits = true; });
  script_->push(std::unexpected(SyncError::offline("weg")));
  ASSERT_TRUE(eventually([&] { return script_->read<std::size_t>([](Script& s) { return s.pauses.size(); }) == 2; }));
  handle->stop();
  ASSERT_TRUE(loops_ended(core_));
  EXPECT_EQ(script_->read<int>([](Script& s) { return s.sources_started; }), 2);
  EXPECT_EQ(core_log_.field_of("de seintjes van de server zijn gestopt; later opnieuw", "kind"), "offline");
}

TEST_F(WatchTest, TheRefusedSessionFromAPullTheListOrTheStreamTellsEveryListenerOnceAndEndsTheWatch) {
  const SyncError refused = SyncError::api("unauthorized", "sessie geweigerd");
  struct Case {
    std::string_view what;
    std::function<void(Script&)> arrange;
  };
  const Case cases[] = {
      {"pull",
       [&](Script& s) {
         s.pulls[a_] = {std::unexpected(refused)};
         s.push(EventHint{FolderData{a_, 1}});
       }},
      {"unit list",
       [&](Script& s) {
         s.units = std::unexpected(refused);
         s.push(EventHint{Resync{}});
       }},
      {"stream", [&](Script& s) { s.push(std::unexpected(refused)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script_ = std::make_shared<Script>();
    auto core = watched_core();
    ASSERT_TRUE(core);
    auto bystander = std::make_shared<Listener>();
    core->register_listener(bystander);
    auto listener = std::make_shared<Listener>();
    auto handle = core->watch(listener);
    c.arrange(*script_);
    ASSERT_TRUE(loops_ended(core));
    EXPECT_TRUE(core->revoked());
    EXPECT_EQ(listener->heard(), std::vector<std::string>{"status"});
    EXPECT_EQ(bystander->heard(), std::vector<std::string>{"status"});
    EXPECT_EQ(script_->read<int>([](Script& s) { return s.sources_stopped; }), 1);
    EXPECT_EQ(events_named("de seintjes van de server zijn gestopt; later opnieuw"), 0);

    // A later watch ends at once, without a source.
    auto later = core->watch(std::make_shared<Listener>());
    EXPECT_TRUE(loops_ended(core));
    EXPECT_EQ(script_->read<int>([](Script& s) { return s.sources_started; }), 1);
    EXPECT_EQ(listener->heard().size(), 1u);
  }
}

TEST_F(WatchTest, AListenerThatAlwaysFailsIsToldAgainOnTheNextNews) {
  script_->pulls[a_] = {report(a_, FolderStatus::ok(), 1), report(a_, FolderStatus::ok(), 3)};
  auto listener = std::make_shared<Listener>(/*fail=*/true);
  auto handle = core_->watch(listener);
  script_->push(EventHint{FolderData{a_, 1}});
  script_->push(EventHint{FolderData{a_, 2}});
  ASSERT_TRUE(eventually([&] { return listener->heard().size() == 2; }));
  handle.reset();
  ASSERT_TRUE(loops_ended(core_));
  EXPECT_EQ(events_named("de luisteraar gaf een fout"), 2);
  EXPECT_EQ(core_log_.field_of("de luisteraar gaf een fout", "what"), "changed");
  EXPECT_EQ(core_log_.field_of("de luisteraar gaf een fout", "kind"), "internal");
}

TEST_F(WatchTest, ReleasingTheLastHandleEndsTheWatchWhichThenLetsGoOfListenerAndCore) {
  auto listener = std::make_shared<Listener>();
  const std::weak_ptr<Listener> listener_alive = listener;
  const std::weak_ptr<SyncCore> core_alive = core_;
  auto handle = core_->watch(std::move(listener));
  // The watch keeps the core: releasing ours leaves it to the loop, which ends it on its own thread.
  core_.reset();
  EXPECT_FALSE(core_alive.expired());
  script_->push(EventHint{FolderData{a_, 1}});
  ASSERT_TRUE(eventually([&] { return script_->pulled_now().size() == 1; }));
  handle.reset();
  EXPECT_TRUE(eventually([&] { return core_alive.expired() && listener_alive.expired(); }));
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
