// The share controller on a fake loop and clock, with a real worker pool: a core that answers the window's calls
// from a table of items, owned units, members and links (calls counted; one call can be held until released),
// and the real share-job queue over the scripted backend of the queue's own tests and a store in memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/test/temp_dir.h"
#include "sharejobs/queue_fixture.h"
#include "sharing/share_controller.h"

namespace kestrove::app::sharing::testing {

using appshared::sharejobs::testing::MemoryStore;
using appshared::sharejobs::testing::ScriptedBackend;
using kern::error::CoreError;
using kern::records::CoreItem;
using kern::records::CoreLinkInfo;
using kern::records::CoreMember;

inline kern::Error core_error(CoreError::Kind kind) { return kern::Error(CoreError::of(kind)); }
inline kern::Error busy_error() { return kern::Error(CoreError::busy(3)); }

// Blocking calls on the pool's threads: every field is read and written under the mutex.
inline constexpr const char* kMe = "ik@x.nl";

// The interface's methods are const, so what they record or use up is mutable. The failure queues
// each hand out their front once, and when a queue is empty the tables answer again. This lets a
// test script one failure followed by a successful retry.
class TableCore final : public ShareCore {
 public:
  mutable std::mutex mutex;
  std::map<std::string, CoreItem> items;
  std::optional<std::string> root_id;  // none: root_item() fails
  std::set<std::string> owned;
  std::map<std::string, std::vector<CoreItem>> children_of;
  // Reading an unknown unit adds an empty list for it, and unshare removes people from it, so the
  // table changes inside const methods.
  mutable std::map<std::string, std::vector<CoreMember>> members_of;
  mutable std::map<std::string, std::vector<CoreLinkInfo>> links_of;
  mutable std::deque<kern::Error> member_failures;   // answered before the table
  mutable std::deque<kern::Error> link_failures;     // for link_create
  mutable std::deque<kern::Error> unshare_failures;
  mutable std::deque<kern::Error> revoke_failures;
  mutable std::deque<kern::Error> split_failures;
  // An entry is the call's name followed by its ids, such as "unshare u1 p2", in the order in
  // which the calls took the mutex.
  mutable std::vector<std::string> calls;
  // The last expiry and password are stored before a scripted failure is given, so they also
  // describe a link that was refused.
  mutable std::optional<std::int64_t> last_expiry;
  mutable std::optional<std::string> last_password;
  mutable int link_counter = 0;
  // members() of this unit waits until release() (the late answer of an earlier opening).
  std::optional<std::string> hold_members_of;
  // link_create() waits until release().
  bool hold_link_create = false;

  // The flag stays true afterwards, so a call that would be held later passes straight through. It
  // is set under the mutex because a waiting thread checks it there; otherwise the wake-up could
  // fall between that check and the wait.
  void release() {
    {
      std::scoped_lock lock(mutex);
      released_ = true;
    }
    wake_.notify_all();
  }
  // Matching goes by prefix: "unshare u1" counts the removals of all users from u1, but also those
  // from u10. A closing space after the id keeps such units apart.
  int count(std::string_view prefix) const {
    std::scoped_lock lock(mutex);
    int n = 0;
    for (const auto& call : calls) n += call.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // An unknown id is a successful answer without an item, unlike children(), which fails for an
  // unknown folder.
  kern::Result<std::optional<CoreItem>> item(const std::string& id) const override {
    std::scoped_lock lock(mutex);
    calls.push_back("item " + id);
    const auto found = items.find(id);
    if (found == items.end()) return std::optional<CoreItem>();
    return std::optional<CoreItem>(found->second);
  }
  kern::Result<std::optional<CoreItem>> root_item() const override {
    std::scoped_lock lock(mutex);
    calls.push_back("root");
    if (!root_id) return std::unexpected(core_error(CoreError::Kind::Offline));
    // The root must also be in items, because at() throws for an id that is not there.
    return std::optional<CoreItem>(items.at(*root_id));
  }
  kern::Result<bool> folder_owned(const std::string& folder_id) const override {
    std::scoped_lock lock(mutex);
    calls.push_back("owned " + folder_id);
    return owned.contains(folder_id);
  }
  kern::Result<std::vector<CoreItem>> children(const std::string& parent_id) const override {
    std::scoped_lock lock(mutex);
    calls.push_back("children " + parent_id);
    const auto found = children_of.find(parent_id);
    // A folder without children needs an empty entry in the table; without one the answer is
    // NotFound.
    if (found == children_of.end()) return std::unexpected(core_error(CoreError::Kind::NotFound));
    return found->second;
  }
  kern::Result<std::vector<CoreMember>> members(const std::string& folder_id) const override {
    // Waiting needs a unique_lock, which gives the mutex up while the call is held. Other calls
    // and release() can then go on.
    std::unique_lock lock(mutex);
    // The call is noted before it waits, so a test can use count() to see that it has begun and is
    // being held.
    calls.push_back("members " + folder_id);
    // With no unit set the comparison is false for each folder and nothing waits.
    if (hold_members_of == folder_id) wake_.wait(lock, [this] { return released_; });
    if (!member_failures.empty()) {
      auto failure = member_failures.front();
      member_failures.pop_front();
      return std::unexpected(std::move(failure));
    }
    return members_of[folder_id];
  }
  kern::Result<std::vector<CoreLinkInfo>> link_list(const std::string& folder_id) const override {
    std::scoped_lock lock(mutex);
    calls.push_back("links " + folder_id);
    return links_of[folder_id];
  }
  kern::Result<kern::records::CoreLink> link_create(const std::string& folder_id,
                                                    const std::optional<std::string>& node_id,
                                                    const std::optional<kern::records::SecretText>& password,
                                                    std::optional<std::int64_t> expires_at_ms) const override {
    std::unique_lock lock(mutex);
    calls.push_back("link_create " + folder_id);
    // A held creation occupies one worker thread until release(), and adds nothing to the list
    // before that.
    if (hold_link_create) wake_.wait(lock, [this] { return released_; });
    last_expiry = expires_at_ms;
    last_password = password ? std::optional<std::string>(std::string(password->text())) : std::nullopt;
    if (!link_failures.empty()) {
      auto failure = link_failures.front();
      link_failures.pop_front();
      return std::unexpected(std::move(failure));
    }
    // The number rises after the failure check, so the first link that succeeds is link-1 no
    // matter how many attempts were refused before it.
    const auto id = "link-" + std::to_string(++link_counter);
    CoreLinkInfo info;
    info.link_id = id;
    info.node_id = node_id;
    info.has_password = password.has_value();
    info.expires_at_ms = expires_at_ms;
    // The new link also enters the table, so a later link_list shows it. The entry says whether
    // there is a password but does not hold it.
    links_of[folder_id].push_back(info);
    return kern::records::CoreLink{id, kern::records::SecretText::from_text("https://x.test/l/" + id + "#key")};
  }
  kern::Result<void> link_revoke(const std::string& link_id) const override {
    std::scoped_lock lock(mutex);
    calls.push_back("link_revoke " + link_id);
    if (!revoke_failures.empty()) {
      auto failure = revoke_failures.front();
      revoke_failures.pop_front();
      return std::unexpected(std::move(failure));
    }
    // The caller gives just the link's id, so the lists of all units are searched. The link stays
    // in its list with the revoked mark, and an unknown id succeeds without a change.
    for (auto& [unit, links] : links_of) {
      for (auto& link : links) link.revoked = link.revoked || link.link_id == link_id;
    }
    return {};
  }
  kern::Result<void> unshare(const std::string& folder_id, const std::string& user_id) const override {
    std::scoped_lock lock(mutex);
    calls.push_back("unshare " + folder_id + " " + user_id);
    if (!unshare_failures.empty()) {
      auto failure = unshare_failures.front();
      unshare_failures.pop_front();
      return std::unexpected(std::move(failure));
    }
    // Removing someone who is not a member is a success that changes nothing.
    std::erase_if(members_of[folder_id], [&](const CoreMember& m) { return m.user_id == user_id; });
    return {};
  }
  kern::Result<kern::records::CoreRepairReport> repair_unit(const std::string& folder_id) const override {
    std::scoped_lock lock(mutex);
    calls.push_back("repair " + folder_id);
    return kern::records::CoreRepairReport{};
  }
  kern::Result<std::string> make_shareable(const std::string& id) const override {
    std::scoped_lock lock(mutex);
    calls.push_back("make_shareable " + id);
    if (!split_failures.empty()) {
      auto failure = split_failures.front();
      split_failures.pop_front();
      return std::unexpected(std::move(failure));
    }
    // The new unit's id is the same whichever item is split, so a test can fill the tables for
    // "unit-split" beforehand.
    return std::string("unit-split");
  }

 private:
  mutable std::condition_variable wake_;
  bool released_ = false;
};

inline CoreItem folder_item(std::string id, std::optional<std::string> parent, std::string name) {
  CoreItem item;
  item.id = std::move(id);
  item.parent = std::move(parent);
  item.name = std::move(name);
  item.is_folder = true;
  return item;
}
inline CoreItem file_item(std::string id, std::optional<std::string> parent, std::string name, std::uint64_t size) {
  CoreItem item;
  item.id = std::move(id);
  item.parent = std::move(parent);
  item.name = std::move(name);
  item.size = size;
  return item;
}
// The owner gets the right to edit and everybody else the right to view. A test that needs another
// role changes it on the result.
inline CoreMember member(std::string user, std::string email, bool owner = false, bool me = false) {
  CoreMember m;
  m.user_id = std::move(user);
  m.email = std::move(email);
  m.owner = owner;
  m.me = me;
  m.role = owner ? kern::records::Role::Edit : kern::records::Role::View;
  // The id is read from the member because the parameter was moved from above.
  m.fingerprint = "FP-" + m.user_id;
  return m;
}

class ControllerTest : public ::testing::Test {
 protected:
  // The controller exists from the start but has no core or backend yet, so a test can fill the
  // tables first and call attach() when it is ready.
  ControllerTest() { make_controller(); }

  // Calling this again acts as a restart: the new controller loads the jobs that the earlier one
  // saved in store_, while the counters and events go on from where they were. The new controller
  // has to be attached again.
  void make_controller(std::optional<std::string> email = kMe, bool with_store = true) {
    // The old controller is destroyed before its successor is built, so the two do not use the
    // same store and loop side by side.
    controller_.reset();
    email_ = std::move(email);
    auto store = std::make_unique<ForwardingStore>(store_);
    // The address is read through a function, so a test can change email_ on a live controller.
    // Without a store the controller gets a null pointer, while the forwarding object is simply
    // dropped.
    ShareController::Environment environment{loop_, pool_, clock_, core::system_random(),
                                             with_store ? std::move(store) : nullptr, &settings_,
                                             [this] { return email_; }};
    controller_ = std::make_unique<ShareController>(std::move(environment));
    ShareController::Actions actions;
    actions.request_round = [this] {
      ++rounds_;
      // The hook runs inside the request, after the counting, so what it does happens before the
      // controller's call returns.
      if (on_round_) on_round_();
    };
    actions.signal_working_set = [this] { ++working_sets_; };
    actions.on_jobs_changed = [this] { ++jobs_changed_; };
    actions.on_job_event = [this](const ShareJobEvent& event) { events_.push_back(event); };
    actions.open_main = [this] { ++opened_main_; };
    actions.close_main = [this] { ++closed_main_; };
    controller_->actions() = std::move(actions);
  }

  void attach() { controller_->attach(core_, backend_); }

  // Runs what is ready and every answer of the workers, without moving the clock.
  void settle_now() {
    // Both conditions are needed: a worker may still be busy while the loop has no jobs, and an
    // answer may be queued that starts the next call. Timers are left alone.
    ASSERT_TRUE(loop_.run_until([&] { return controller_->calls().calls_in_flight() == 0 && loop_.queued_jobs() == 0; },
                                std::chrono::seconds(20)));
  }
  // Runs the loop until `done` holds, also when what it waits for happens on a worker without posting to the loop.
  bool wait_for(const std::function<bool()>& done) {
    // Short turns make the condition get checked again although nothing wakes the loop. After 2000
    // turns of 5 ms, about ten seconds, it gives up and returns false.
    for (int i = 0; i < 2000; ++i) {
      if (loop_.run_until(done, std::chrono::milliseconds(5))) return true;
    }
    return false;
  }
  // Moves the clock by `by` in steps of 5 ms, settling after each (the backend's answers chain their delays).
  void pass_time(std::chrono::milliseconds by) {
    // The time is rounded up to whole steps, so 12 ms moves the clock by 15. An answer with the
    // backend's 10 ms delay arrives after two steps, and a follow-up it starts gets its own delay
    // from that moment instead of being skipped by one big jump.
    for (std::chrono::milliseconds gone{0}; gone < by; gone += std::chrono::milliseconds(5)) {
      clock_.advance(std::chrono::milliseconds(5));
      settle_now();
    }
  }
  // settle_now(), then the timers one by one (moving the clock to each), until none is left.
  void settle() {
    // The bound catches a timer that keeps setting itself anew, which would otherwise make the
    // test run forever.
    for (int i = 0; i < 1000; ++i) {
      settle_now();
      if (loop_.pending_timers() == 0) return;
      loop_.run_until_idle(1);
    }
    FAIL() << "the controller never settled";
  }

  // When the screen shows no folder the expectation fails, and an empty target is returned so the
  // test can go on without following a null pointer. It is static because a reference to it leaves
  // the function.
  const FolderTarget& folder_target() {
    const auto* target = controller_->screen().folder();
    EXPECT_NE(target, nullptr);
    static const FolderTarget none;
    return target == nullptr ? none : *target;
  }

  // A store that writes through to the fixture's, so a test can look at what the queue saved.
  struct ForwardingStore final : appshared::sharing::ShareJobStore {
    explicit ForwardingStore(MemoryStore& target) : to(target) {}
    std::vector<ShareJob> load() override { return to.load(); }
    void save(const std::vector<ShareJob>& jobs) override { to.save(jobs); }
    MemoryStore& to;
  };

  kestrove::test::TempDir dir_{"share-controller"};
  platform::settings::SettingsFile settings_{dir_.path() / "instellingen.json"};
  platform::clock::FakeClock clock_;
  platform::loop::FakeLoop loop_{clock_};
  // With two threads a held call leaves one free for the calls that a test wants to overtake it.
  platform::loop::WorkerPool pool_{2};
  MemoryStore store_;
  // Answers after a moment of loop time, as a worker would: a pass never finishes inside the call that started it.
  std::shared_ptr<ScriptedBackend> backend_ = [this] {
    auto backend = std::make_shared<ScriptedBackend>(loop_);
    backend->latency = std::chrono::milliseconds(10);
    return backend;
  }();
  std::shared_ptr<TableCore> core_ = std::make_shared<TableCore>();
  std::optional<std::string> email_;
  // It is declared after the loop, the pool, the clock, the settings and the store, and so is
  // destroyed before them.
  std::unique_ptr<ShareController> controller_;
  int rounds_ = 0;
  std::function<void()> on_round_;  // what a requested round does besides being counted
  int working_sets_ = 0;
  int jobs_changed_ = 0;
  int opened_main_ = 0;
  int closed_main_ = 0;
  std::vector<ShareJobEvent> events_;
};

}  // namespace kestrove::app::sharing::testing
