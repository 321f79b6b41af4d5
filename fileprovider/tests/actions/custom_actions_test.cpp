/*
 * Runs the custom actions (restore, keep local, online only, share) against an ActionEnv whose
 * callbacks write down what they are asked, so a test can compare the calls an action made with
 * the answer it gave. Most tests go through run(), which performs one action, waits for its answer
 * and then for the actions object to be idle before the recorded calls are read. One test swaps in
 * the real request channel and a small shell script as the app, to follow a share from the action
 * to a started program. The last test checks on its own how that program is found.
 */
#include "kestrove/fileprovider/actions/custom_actions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "fakes/bridge_fakes.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove/platform/clock/fake_clock.h"

namespace kestrove::fileprovider::actions {
namespace {

using bridge::fakes::FakeCore;
using kern::error::CoreError;

// The action's seams, recording every call.
struct Recorder {
  // The callbacks of env() lock this. The tests read the fields without it, which is sound only
  // after run() or wait_idle() has returned.
  std::mutex mutex;
  std::vector<std::string> restored;
  // The id whose restore fails with Offline. While it is empty it equals no id, so every restore
  // succeeds.
  std::optional<std::string> fail_restore_of;
  std::vector<std::pair<kern::records::Policy, std::vector<std::string>>> policies;
  std::vector<std::string> requests;
  // Makes write_request fail with an I/O error before anything is recorded.
  bool refuse_request = false;
  int notified = 0;
  bool app_runs = false;
  int opened = 0;
};

// Builds the actions' environment around a fake core with a root item. The callbacks hold a
// pointer to the fixture, so an environment must not outlive the test that made it.
class CustomActionsTest : public ::testing::Test {
 protected:
  CustomActionsTest() : core(std::make_shared<FakeCore>(clock)) {
    kern::records::CoreItem root;
    root.id = "11111111-1111-1111-1111-111111111111/22222222-2222-2222-2222-222222222222";
    root.is_folder = true;
    core->root = root;
  }
  ActionEnv env() {
    return {.core = [this]() -> bridge::CoreResult<std::shared_ptr<bridge::BridgeCore>> {
              // Read at each call, so a test can take the core away between two actions.
              if (no_core) return std::unexpected(*no_core);
              return std::shared_ptr<bridge::BridgeCore>(core);
            },
            .restore = [this](const std::string& id) -> writer::WriterResult<void> {
              std::scoped_lock l(r.mutex);
              // A failed id is not recorded: `restored` lists successes only.
              if (r.fail_restore_of == id) return std::unexpected(CoreError::of(CoreError::Kind::Offline));
              r.restored.push_back(id);
              return {};
            },
            .failure = [](const writer::WriterError&) {
              // Every writer error becomes this one code, so a test that sees it knows the error
              // went through this callback.
              return errors::HostError{std::string(errors::kProviderDomain), errors::provider_code::kServerUnreachable,
                                       std::nullopt, nullptr};
            },
            .apply_policy =
                [this](kern::records::Policy p, const std::vector<std::string>& ids) {
                  std::scoped_lock l(r.mutex);
                  r.policies.emplace_back(p, ids);
                },
            .write_request = [this](const appshared::requests::FinderRequest& request) -> appshared::SharedResult<void> {
              std::scoped_lock l(r.mutex);
              if (r.refuse_request) return std::unexpected(appshared::SharedError::io());
              // std::get throws for any other kind of request, so a share that wrote something
              // else would not pass unnoticed.
              r.requests.push_back(std::get<appshared::requests::Share>(request).item_id);
              return {};
            },
            .notify_app = [this] { std::scoped_lock l(r.mutex); ++r.notified; },
            .app_running = [this] { std::scoped_lock l(r.mutex); return r.app_runs; },
            .open_app = [this] { std::scoped_lock l(r.mutex); ++r.opened; }};
  }
  // Runs one action to its end; its answer.
  std::optional<errors::HostError> run(std::string_view action, std::vector<std::string> ids) {
    CustomActions actions(env());
    std::promise<std::optional<errors::HostError>> answer;
    // Counts the answers, because the future alone shows only the first one.
    int calls = 0;
    actions.perform(action, std::move(ids), [&](std::optional<errors::HostError> e) {
      ++calls;
      answer.set_value(std::move(e));
    });
    auto result = answer.get_future().get();
    // The answer can arrive before the action's last work is done. `actions` is declared first and
    // destroyed last, so without this wait a late callback could touch `answer` and `calls` after
    // they are gone.
    actions.wait_idle();
    EXPECT_EQ(calls, 1);
    return result;
  }

  // Declared before `core`, so it is already built when the constructor hands it to the fake.
  platform::clock::FakeClock clock;
  std::shared_ptr<FakeCore> core;
  std::optional<CoreError> no_core;
  Recorder r;
};

// The answer carries the file domain, not the provider domain that the failure callback uses.
TEST_F(CustomActionsTest, AnUnknownActionIsUnsupportedAndDoesNothing) {
  auto answer = run("nl.kestrove.actie.dansen", {"a"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->domain, errors::kFileDomain);
  EXPECT_EQ(answer->code, kFeatureUnsupported);
  EXPECT_TRUE(r.restored.empty() && r.policies.empty() && r.requests.empty());
}

TEST_F(CustomActionsTest, RestoreGoesInOrderAndStopsAtTheFirstFailure) {
  // The trash container itself is no item to restore: it is passed over without an error.
  EXPECT_FALSE(run(kRestore, {"trash"}));
  EXPECT_TRUE(r.restored.empty());
  r.fail_restore_of = "b";
  // "a" is restored, "trash" is passed over, "b" fails and ends the action, so "c" is never tried
  // and only "a" is recorded.
  auto answer = run(kRestore, {"a", "trash", "b", "c"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code, errors::provider_code::kServerUnreachable);
  EXPECT_EQ(r.restored, std::vector<std::string>{"a"});
}

TEST_F(CustomActionsTest, PoliciesGoToTheResolvedIds) {
  // "root" becomes the id of the core's root item, "x" stays as it is and "working-set" is
  // dropped; the order of the rest is kept.
  EXPECT_FALSE(run(kKeepLocal, {"root", "x", "working-set"}));
  EXPECT_FALSE(run(kOnlineOnly, {"y"}));
  ASSERT_EQ(r.policies.size(), 2U);
  EXPECT_EQ(r.policies[0].first, kern::records::Policy::AlwaysLocal);
  EXPECT_EQ(r.policies[0].second, (std::vector<std::string>{core->root->id, "x"}));
  EXPECT_EQ(r.policies[1].first, kern::records::Policy::OnlineOnly);
  EXPECT_EQ(r.policies[1].second, std::vector<std::string>{"y"});
  // Without a core the action fails with the failure's error and sets nothing.
  no_core = CoreError::of(CoreError::Kind::NotLoggedIn);
  EXPECT_TRUE(run(kOnlineOnly, {"z"}));
  EXPECT_EQ(r.policies.size(), 2U);
}

// Only the first id that can be shared counts: "trash" is passed over, "u/eerste" is written and
// the two after it are ignored. The app is notified in both cases but opened only when it is not
// running.
TEST_F(CustomActionsTest, ShareWritesOneRequestAndStartsTheAppOnlyWhenItDoesNotRun) {
  struct Case {
    bool app_runs;
    int opened;
  };
  for (const Case c : {Case{true, 0}, Case{false, 1}}) {
    r.requests.clear();
    r.notified = r.opened = 0;
    r.app_runs = c.app_runs;
    EXPECT_FALSE(run(kShare, {"trash", "u/eerste", "u/tweede", "u/derde"}));
    EXPECT_EQ(r.requests, std::vector<std::string>{"u/eerste"});
    EXPECT_EQ(r.notified, 1);
    EXPECT_EQ(r.opened, c.opened) << "app runs: " << c.app_runs;
  }
  // Nothing to share: nothing written; a request that cannot be written is the failure.
  r.requests.clear();
  // `notified` still holds 1 from the last round of the loop and is not cleared here, so the check
  // at the end covers both the empty share and the refused one.
  EXPECT_FALSE(run(kShare, {"trash"}));
  EXPECT_TRUE(r.requests.empty());
  r.refuse_request = true;
  EXPECT_TRUE(run(kShare, {"u/eerste"}));
  EXPECT_EQ(r.notified, 1);  // nothing is posted for a request that was not written
}

TEST_F(CustomActionsTest, ShareWithTheAppNotRunningWritesOneRequestFileAndStartsTheAppBesideTheExtension) {
  test::TempDir dir("fp-delen");
  const auto channel = dir / "verzoeken";
  const auto started = dir / "gestart";
  // The stand-in app records its start.
  {
    // The inner block closes the stream, so the script is complete on disk before anything starts
    // it.
    std::ofstream app(dir / "kestrove");
    app << "#!/bin/sh\necho gestart >> '" << started.string() << "'\n";
  }
  // A file made by a stream is not executable; the owner needs that right to start it.
  std::filesystem::permissions(dir / "kestrove", std::filesystem::perms::owner_all);
  // The other callbacks stay those of the fixture, where app_running answers false, and that is
  // what makes the share open the app.
  auto e = env();
  e.write_request = [&](const appshared::requests::FinderRequest& request) -> appshared::SharedResult<void> {
    if (!appshared::requests::write(request, channel, std::chrono::system_clock::now())) {
      return std::unexpected(appshared::SharedError::io());
    }
    return {};
  };
  // The extension's own path need not exist; it only says in which directory to look for the app.
  e.open_app = [&] { (void)open_app_beside(dir / "kestrove-fileprovider"); };
  CustomActions actions(e);
  std::promise<std::optional<errors::HostError>> answer;
  actions.perform(kShare, {"11111111-1111-1111-1111-111111111111/33333333-3333-3333-3333-333333333333", "x/y"},
                  [&](std::optional<errors::HostError> error) { answer.set_value(std::move(error)); });
  EXPECT_FALSE(answer.get_future().get());
  actions.wait_idle();
  const auto requests = appshared::requests::drain(channel, std::chrono::system_clock::now());
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(std::get<appshared::requests::Share>(requests[0]).item_id,
            "11111111-1111-1111-1111-111111111111/33333333-3333-3333-3333-333333333333");
  bool ran = false;
  // The script runs as a separate process after the action has ended, so its mark is polled for,
  // at most 100 times 50 ms, about 5 s.
  for (int i = 0; i < 100 && !(ran = std::filesystem::exists(started)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ran) << "the stand-in app did not start";
}

// Without a program in the directory the answer is empty; once an executable file named kestrove
// is there, the answer is its full path.
TEST(AppBesideTest, FindsTheAppProgramNextToTheExtension) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "kestrove-app-beside";
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(app_beside(dir / "kestrove-fileprovider"));
  { std::ofstream(dir / "kestrove") << "#!/bin/sh\n"; }
  std::filesystem::permissions(dir / "kestrove", std::filesystem::perms::owner_all);
  EXPECT_EQ(app_beside(dir / "kestrove-fileprovider"), dir / "kestrove");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrove::fileprovider::actions
