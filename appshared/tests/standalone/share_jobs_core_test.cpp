// The share flow and the share-job queue over the real core, through the bindings alone, on the loopback server:
// Yara's folder becomes a unit of its own and is shared with Xander (checked from his side) and with an address
// no account has; a server that hands out another account's keys for an address gets nothing shared.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/sharejobs/queue.h"
#include "kestrove/appshared/sharing/bindings_core.h"
#include "kestrove/appshared/sharing/job_file.h"
#include "kestrove/appshared/sharing/submit.h"
#include "kestrove/core/b64.h"
#include "kestrove/client/pins.h"
#include "kestrove/core/random.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/test/hex.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove/test/two_account_share.h"

#include "engine/shared_unit_world.h"
#include "store/store.h"
#include "store/tables/leases.h"

namespace kestrove::appshared::sharing {
namespace {

using namespace std::chrono_literals;
using kern::error::CoreError;
using kern::records::Role;
using sharejobs::ShareJobQueue;

constexpr std::string_view kNobody = "niemand@example.test";

// What the child side of the kill test is told, through its environment.
constexpr const char* kChildHome = "KESTROVE_SHARE_CHILD_HOME";
constexpr const char* kChildDb = "KESTROVE_SHARE_CHILD_DB";
constexpr const char* kChildKek = "KESTROVE_SHARE_CHILD_KEK";
constexpr const char* kChildJobs = "KESTROVE_SHARE_CHILD_JOBS";
constexpr const char* kChildAccount = "KESTROVE_SHARE_CHILD_ACCOUNT";

using kestrove::test::open_app_core;

// The application's rounds until `done` holds or `rounds` ran: a sync pass (which carries a split on), then the
// queue's passes, then two seconds on the queue's clock.
template <class Done>
void run_rounds(kern::synccore::SyncCore& core, ShareJobQueue& queue, platform::loop::FakeLoop& loop,
                platform::clock::FakeClock& clock, int rounds, Done done) {
  for (int round = 0; round < rounds && !done(); ++round) {
    auto synced = core.sync_all();
    ASSERT_TRUE(synced.has_value()) << synced.error().describe();
    auto pass = queue.run();
    ASSERT_TRUE(loop.run_until([&] { return pass.done(); }, 60s));
    clock.advance(2s);
  }
}

// The other side of the kill test: the application's process running the queue over the job file and a real
// core, until it is killed.
TEST(ShareQueueChild, RunsTheQueueUntilKilled) {
  const char* home = std::getenv(kChildHome);
  if (home == nullptr) GTEST_SKIP() << "runs only as the child of the kill test";
  const auto kek = kestrove::test::from_hex(std::getenv(kChildKek));
  auto core = open_app_core(home, std::getenv(kChildDb), kek);
  ASSERT_NE(core, nullptr);
  platform::clock::FakeClock clock;
  platform::loop::FakeLoop loop{clock};
  platform::loop::WorkerPool pool{2};
  const container::PathLayout layout(std::getenv(kChildJobs));
  FileShareJobStore file(layout, [&clock] { return clock.wall_now(); });
  ShareJobQueue queue(file, {}, clock, core::system_random());
  ASSERT_TRUE(queue.attach(std::make_shared<BindingsShareJobBackend>(std::make_shared<BindingsSharingCore>(core),
                                                                     pool, loop),
                           std::getenv(kChildAccount)));
  run_rounds(*core, queue, loop, clock, 1000, [] { return false; });
}

class ShareJobsCoreTest : public ::testing::Test {
 protected:
  // Yara's phone has pulled both units and knows her root; the cores open over the same profiles; "Foto's" waits
  // in her root.
  void SetUp() override { share_.set_up(); }
  // Every recipient of the one job is done or has no account (or the job is gone).
  static bool settled(const ShareJobQueue& queue) {
    if (queue.jobs().empty()) return true;
    return std::ranges::all_of(queue.jobs().front().recipients, [](const ShareRecipient& r) {
      return std::holds_alternative<ShareRecipientState::Done>(r.state.value) ||
             std::holds_alternative<ShareRecipientState::UnknownContact>(r.state.value);
    });
  }
  // Whether Xander's core finds the unit among his units (the server lists it to members only).
  bool xander_has(const std::string& unit) {
    auto listed = xander_->folders();
    EXPECT_TRUE(listed.has_value()) << listed.error().describe();
    return std::ranges::any_of(listed.value_or(std::vector<kern::records::CoreFolder>{}),
                               [&](const auto& folder) { return folder.folder_id == unit; });
  }
  template <class T>
  T run(platform::loop::Task<T> task) {
    EXPECT_TRUE(loop_.run_until([&] { return task.done(); }, 60s));
    if constexpr (!std::is_void_v<T>) return std::move(task.result());
  }

  kestrove::test::TwoAccountShare share_{71, 72};
  sync::engine::test::SharedUnitWorld& world_ = share_.world;
  sync::engine::test::Device& phone_ = share_.phone;
  const sync::engine::test::Account& xander_account_ = share_.xander_account;
  sync::engine::test::Device& xander_phone_ = share_.xander_phone;
  std::shared_ptr<kern::synccore::SyncCore>& yara_ = share_.yara;
  std::shared_ptr<kern::synccore::SyncCore>& xander_ = share_.xander;
  std::string& root_item_ = share_.root_item;
  std::string& folder_item_ = share_.folder_item;

  platform::clock::FakeClock clock_;
  platform::loop::FakeLoop loop_{clock_};
  platform::loop::WorkerPool pool_{2};
};

TEST_F(ShareJobsCoreTest, TheFlowSharesWithTheTypedAddressAndNothingWithAnotherAccountsKeys) {
  auto unit = yara_->make_shareable(folder_item_);
  ASSERT_TRUE(unit.has_value()) << unit.error().describe();
  BindingsShareBackend backend(std::make_shared<BindingsSharingCore>(yara_), pool_, loop_);
  ShareFlow flow(backend);

  // The server answers Xander's address with the keys of another account: the share finds his real keys, which
  // the user never saw, and shares nothing.
  const auto& eve = world_.harness.add_account("eve@example.test");
  (void)world_.harness.add_device(eve);
  const auto eve_keys = eve.keys.encode();
  world_.harness.server().http().script(
      "POST", "/api/v1/contacts/lookup",
      testserver::Reply::json(200, {{"user_id", eve.user.to_uuid_text()},
                                    {"account_public_keys", core::b64::encode(eve_keys)},
                                    {"devices", nlohmann::json::array()}}));
  auto looked = run(flow.look(xander_account_.email));
  ASSERT_TRUE(looked.has_value());
  EXPECT_EQ(looked->user_id, eve.user.to_uuid_text());
  // Xander's address was known with his keys: these are a changed key, to acknowledge first.
  auto refused = run(flow.share(*unit, Role::Edit));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ShareFlowFailure{ShareFlowError::MustAcknowledge});
  flow.acknowledge();
  refused = run(flow.share(*unit, Role::Edit));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ShareFlowFailure{ShareFlowError::ChangedMeanwhile});
  EXPECT_FALSE(xander_has(*unit));
  auto members = yara_->members(*unit);
  ASSERT_TRUE(members.has_value()) << members.error().describe();
  EXPECT_EQ(members->size(), 1u);

  // Typed in other case and with spaces: the core looks the address up as typed, trimmed and lower-cased, and
  // the share goes to that address.
  flow.reset();
  looked = run(flow.look("  Xander@Example.TEST "));
  ASSERT_TRUE(looked.has_value());
  EXPECT_EQ(looked->user_id, xander_account_.user.to_uuid_text());
  EXPECT_EQ(looked->fingerprint, client::fingerprint_of(xander_account_.keys));
  auto shared = run(flow.share(*unit, Role::Edit));
  ASSERT_TRUE(shared.has_value());
  EXPECT_TRUE(xander_has(*unit));
}

TEST_F(ShareJobsCoreTest, TheQueueSplitsTheFolderAndSharesWithOnePersonAndNotWithAnUnknownAddress) {
  kestrove::test::TempDir dir("share-jobs");
  const container::PathLayout layout(dir.path() / "group");
  FileShareJobStore file(layout, [this] { return clock_.wall_now(); });
  std::vector<ShareJobEvent> events;
  ShareJobQueue::Callbacks callbacks;
  callbacks.on_event = [&](const ShareJobEvent& event) { events.push_back(event); };
  std::vector<std::string> log;
  callbacks.log = [&](std::string_view line) { log.emplace_back(line); };
  ShareJobQueue queue(file, callbacks, clock_, core::system_random());
  auto backend = std::make_shared<BindingsShareJobBackend>(std::make_shared<BindingsSharingCore>(yara_), pool_, loop_);
  ASSERT_TRUE(queue.attach(backend, world_.yara.email));
  ASSERT_TRUE(queue.add(ShareJobTarget{folder_item_, root_item_, "Foto's", std::nullopt, true},
                        {xander_account_.email, std::string(kNobody)}, ShareJobRole::Edit)
                  .has_value());

  run_rounds(*yara_, queue, loop_, clock_, 40, [&] { return settled(queue); });
  ASSERT_TRUE(settled(queue)) << ::testing::PrintToString(log);

  const auto unit = yara_->split_unit_of(folder_item_);
  ASSERT_TRUE(unit.has_value() && unit->has_value());
  EXPECT_TRUE(xander_has(**unit));
  const auto unknown = std::ranges::count_if(events, [](const ShareJobEvent& event) {
    return std::holds_alternative<ShareJobEvent::UnknownContact>(event.value);
  });
  EXPECT_EQ(unknown, 1);
  if (!queue.jobs().empty()) {
    for (const auto& recipient : queue.jobs().front().recipients) {
      SCOPED_TRACE(recipient.email);
      EXPECT_EQ(std::holds_alternative<ShareRecipientState::UnknownContact>(recipient.state.value),
                recipient.email == kNobody);
    }
  }
}

// The queue's process killed (SIGKILL) while the core splits the folder, at the request that makes the new unit on
// the server (which the server then carries out, the reply going nowhere): a queue started again over the job file
// and the same profile resumes the job and finishes it.
TEST_F(ShareJobsCoreTest, AQueueKilledDuringTheSplitResumesFromTheFileAndFinishes) {
  kestrove::test::TempDir dir("share-jobs-killed");
  const auto group = dir.path() / "group";
  const container::PathLayout layout(group);
  {
    FileShareJobStore file(layout, [this] { return clock_.wall_now(); });
    ShareJobQueue queue(file, {}, clock_, core::system_random());
    ASSERT_TRUE(queue.attach(std::make_shared<BindingsShareJobBackend>(std::make_shared<BindingsSharingCore>(yara_),
                                                                       pool_, loop_),
                             world_.yara.email));
    ASSERT_TRUE(queue.add(ShareJobTarget{folder_item_, root_item_, "Foto's", std::nullopt, true},
                          {xander_account_.email, std::string(kNobody)}, ShareJobRole::Edit)
                    .has_value());
  }

  // The new unit's creation is held at the server until the child is gone.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  world_.harness.server().on_request([&](const testserver::RecordedRequest& request) {
    if (request.method != "POST" || request.path != "/api/v1/folders") return;
    std::unique_lock lock(mutex);
    if (released) return;
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildHome) + "=" + phone_.home->path().string());
  env.push_back(std::string(kChildDb) + "=" + phone_.db_path().string());
  env.push_back(std::string(kChildKek) + "=" + kestrove::test::to_hex(phone_.kek.view()));
  env.push_back(std::string(kChildJobs) + "=" + group.string());
  env.push_back(std::string(kChildAccount) + "=" + world_.yara.email);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=ShareQueueChild.*";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  {
    std::unique_lock lock(mutex);
    const bool split_began = changed.wait_for(lock, 60s, [&] { return held; });
    if (!split_began) ::kill(child, SIGKILL);
    ASSERT_TRUE(split_began) << "the child's split did not reach the server";
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  {
    std::scoped_lock lock(mutex);
    released = true;
  }
  changed.notify_all();

  // The dead process's unit leases lapse (their time-to-live passes; here at once).
  {
    auto store = sync::store::Store::open(phone_.db_path());
    ASSERT_TRUE(store.has_value());
    auto lapsed = (*store)->with_tx([](sync::store::WriteTx& tx) {
      return sync::store::tables::release_stale_leases(tx, std::numeric_limits<std::int64_t>::max());
    });
    ASSERT_TRUE(lapsed.has_value());
  }

  FileShareJobStore file(layout, [this] { return clock_.wall_now(); });
  std::vector<ShareJobEvent> events;
  ShareJobQueue::Callbacks callbacks;
  callbacks.on_event = [&](const ShareJobEvent& event) { events.push_back(event); };
  ShareJobQueue again(file, callbacks, clock_, core::system_random());
  ASSERT_EQ(again.jobs().size(), 1u);
  EXPECT_EQ(again.jobs().front().item_id, folder_item_);
  ASSERT_TRUE(again.attach(std::make_shared<BindingsShareJobBackend>(std::make_shared<BindingsSharingCore>(yara_),
                                                                     pool_, loop_),
                           world_.yara.email));
  run_rounds(*yara_, again, loop_, clock_, 60, [&] { return settled(again); });
  ASSERT_TRUE(settled(again));
  const auto unit = yara_->split_unit_of(folder_item_);
  ASSERT_TRUE(unit.has_value() && unit->has_value());
  EXPECT_TRUE(xander_has(**unit));
  // One new unit, the one the killed split began: her root, Xander's unit and it.
  const auto units = yara_->folders();
  ASSERT_TRUE(units.has_value());
  EXPECT_EQ(units->size(), 3u);
  EXPECT_EQ(std::ranges::count_if(events, [](const ShareJobEvent& event) {
              return std::holds_alternative<ShareJobEvent::UnknownContact>(event.value);
            }),
            1);
}

}  // namespace
}  // namespace kestrove::appshared::sharing
