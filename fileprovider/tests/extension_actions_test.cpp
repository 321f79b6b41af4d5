// The custom actions as the host hands them to the extension object: over a FakeEngine through the
// extension's own writer, a manager that records what the keep-local policy asks of it, the container's
// request channel and stand-ins for the app's hooks.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fakes/extension_world.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/policy/policy_action.h"
#include "kestrove/appshared/requests/requests.h"
#include "kestrove/fileprovider/actions/custom_actions.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"

namespace kestrove::fileprovider::test {
namespace {

using kern::records::Policy;

// Names the temporary directory and records the policy's requests.
class RecordingManager final : public provider::Manager {
 public:
  explicit RecordingManager(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::expected<std::filesystem::path, provider::Error> temporary_directory() override { return dir_; }
  std::optional<provider::Error> signal_enumerator(std::string_view container) override {
    return note("signal " + std::string(container));
  }
  std::optional<provider::Error> signal_error_resolved(const provider::Error&) override { return std::nullopt; }
  std::unique_ptr<provider::Enumerator> materialized_items() override { return nullptr; }
  std::unique_ptr<provider::Enumerator> pending_items() override { return nullptr; }
  std::optional<provider::Error> download(std::string_view id) override { return note("download " + std::string(id)); }
  std::optional<provider::Error> evict(std::string_view id) override { return note("evict " + std::string(id)); }
  bool wait_for_stabilization(std::chrono::milliseconds) override { return true; }
  std::expected<std::filesystem::path, provider::Error> visible_path(std::string_view) override { return dir_; }
  std::expected<std::optional<std::filesystem::path>, provider::Error> remove_domain(provider::RemoveMode) override {
    return std::nullopt;
  }
  std::vector<std::string> calls() {
    std::scoped_lock l(mutex_);
    return calls_;
  }

 private:
  std::optional<provider::Error> note(std::string call) {
    std::scoped_lock l(mutex_);
    calls_.push_back(std::move(call));
    return std::nullopt;
  }
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// What the app's hooks saw.
struct AppSeen {
  std::mutex mutex;
  bool running = false;
  int notified = 0;
  int opened = 0;
};

class ExtensionActionsTest : public ::testing::Test {
 protected:
  ExtensionActionsTest() {
    // The world's extension, made again with the app's hooks before it starts.
    w.ext = std::make_shared<extension::FileProviderExtension>(
        w.bridge, extension::AppHooks{
                      .app_running =
                          [this] {
                            std::scoped_lock l(app.mutex);
                            return app.running;
                          },
                      .notify_app =
                          [this] {
                            std::scoped_lock l(app.mutex);
                            ++app.notified;
                          },
                      .open_app =
                          [this] {
                            std::scoped_lock l(app.mutex);
                            ++app.opened;
                          },
                  });
    w.small_tree();
    w.ext->start(manager);
  }

  // Runs one action to its answer (none: success).
  std::optional<provider::Error> act(std::string_view name, std::vector<std::string> ids) {
    Answer<std::optional<provider::Error>> answer;
    w.ext->perform_action(std::string(name), std::move(ids), answer.callback());
    auto got = answer.wait(std::chrono::seconds(20));
    EXPECT_TRUE(got.has_value()) << name << " did not answer";
    return got ? *got : std::optional<provider::Error>{};
  }
  std::vector<std::pair<std::string, std::optional<Policy>>> policies() {
    std::scoped_lock l(w.engine->mutex);
    return w.engine->policies;
  }
  std::vector<std::string> restored() {
    std::scoped_lock l(w.engine->mutex);
    return w.engine->restored;
  }
  std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  World w;
  RecordingManager manager{w.temp};
  AppSeen app;
};

TEST_F(ExtensionActionsTest, AnUnknownActionIsUnsupportedAndAKnownOneWaitsOnceTheCoreIsDropped) {
  auto unknown = act("nl.kestrove.actie.dansen", {"u/los.txt"});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->domain, provider::kFileDomain);
  EXPECT_EQ(unknown->code, actions::kFeatureUnsupported);
  EXPECT_TRUE(policies().empty());
  EXPECT_TRUE(manager.calls().empty());

  ASSERT_TRUE(w.ext->drop_core(std::chrono::seconds(10)));
  auto later = act(actions::kKeepLocal, {"u/los.txt"});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->code, provider::file_code::kRetryLater);
  EXPECT_EQ(act("nl.kestrove.actie.dansen", {"u/los.txt"})->code, actions::kFeatureUnsupported);
}

TEST_F(ExtensionActionsTest, KeepLocalAndOnlineOnlySetThePolicyAndTheContentFollows) {
  {
    std::scoped_lock l(w.engine->mutex);
    w.engine->items["u/los.txt"].materialized = true;
    w.engine->items["u/in.txt"].materialized = true;
    w.engine->not_evictable.insert("u/in.txt");  // its eviction has to wait
  }
  // The root container is the core's root item; the working set is nothing; folders are not downloaded.
  EXPECT_FALSE(act(actions::kKeepLocal, {std::string(provider::kRootContainer), "u/los.txt",
                                         std::string(provider::kWorkingSet)}));
  EXPECT_EQ(policies(), (std::vector<std::pair<std::string, std::optional<Policy>>>{
                            {"u/root", Policy::AlwaysLocal}, {"u/los.txt", Policy::AlwaysLocal}}));
  EXPECT_EQ(manager.calls(), (std::vector<std::string>{"signal working-set", "download u/los.txt"}));

  EXPECT_FALSE(act(actions::kOnlineOnly, {"u/los.txt", "u/in.txt"}));
  ASSERT_EQ(policies().size(), 4U);
  EXPECT_EQ(policies().back(), (std::pair<std::string, std::optional<Policy>>{"u/in.txt", Policy::OnlineOnly}));
  const auto calls = manager.calls();
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_EQ(calls[2], "signal working-set");
  EXPECT_EQ(calls[3], "evict u/los.txt");
  // The eviction that has to wait is remembered in the container for the app's rounds.
  const auto deferred = read(w.dir.path() / std::string(appshared::policy::kDeferredFile));
  EXPECT_NE(deferred.find("u/in.txt"), std::string::npos) << deferred;
  EXPECT_EQ(deferred.find("u/los.txt"), std::string::npos) << deferred;

  // A policy the core refuses on one item still completes the action (the others are set).
  {
    std::scoped_lock l(w.engine->mutex);
    w.engine->fail_next.emplace("set_policy", kern::error::CoreError::of(kern::error::CoreError::Kind::Offline));
  }
  EXPECT_FALSE(act(actions::kKeepLocal, {"u/los.txt", "u/in.txt"}));
  ASSERT_EQ(policies().size(), 5U);
  EXPECT_EQ(policies().back(), (std::pair<std::string, std::optional<Policy>>{"u/in.txt", Policy::AlwaysLocal}));
}

TEST_F(ExtensionActionsTest, RestoreGoesThroughTheWriterAndAnswersItsFailureMapping) {
  {
    std::scoped_lock l(w.engine->mutex);
    for (const char* id : {"u/weg.txt", "u/ook-weg.txt", "r/alleen-lezen.txt"}) {
      auto item = FakeEngine::file(id, "u/root", std::string(id).substr(2));
      item.trashed = true;
      w.engine->items[id] = item;
    }
    w.engine->read_only["r"] = true;
  }
  // The trash container is skipped; a trashed item comes back.
  EXPECT_FALSE(act(actions::kRestore, {std::string(provider::kTrashContainer), "u/weg.txt"}));
  EXPECT_EQ(restored(), std::vector<std::string>{"u/weg.txt"});

  // A read-only unit is the writer's refusal: the host hears "cannot synchronize", the unit is remembered
  // as refused, and the items after it are not tried.
  auto refused = act(actions::kRestore, {"r/alleen-lezen.txt", "u/ook-weg.txt"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->domain, provider::kProviderDomain);
  EXPECT_EQ(refused->code, provider::code::kCannotSynchronize);
  EXPECT_EQ(restored(), std::vector<std::string>{"u/weg.txt"});
  EXPECT_NE(read(w.dir.path() / std::string(bridge::kRefusedUnitsFile)).find("\"r\""), std::string::npos);

  // The core's own failure is mapped as every request's is: offline is "server unreachable".
  {
    std::scoped_lock l(w.engine->mutex);
    w.engine->fail_next.emplace("restore_tree", kern::error::CoreError::of(kern::error::CoreError::Kind::Offline));
  }
  auto offline = act(actions::kRestore, {"u/ook-weg.txt"});
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->code, provider::code::kServerUnreachable);
}

TEST_F(ExtensionActionsTest, ShareWritesOneRequestIntoTheContainerAndStartsTheAppOnlyWhenItDoesNotRun) {
  const std::string first = "11111111-1111-1111-1111-111111111111/33333333-3333-3333-3333-333333333333";
  const std::string second = "11111111-1111-1111-1111-111111111111/44444444-4444-4444-4444-444444444444";
  const auto channel = appshared::container::PathLayout(w.dir.path()).requests();
  struct Case {
    bool running;
    int opened;
  };
  for (const Case c : {Case{false, 1}, Case{true, 0}}) {
    {
      std::scoped_lock l(app.mutex);
      app.running = c.running;
      app.notified = app.opened = 0;
    }
    EXPECT_FALSE(act(actions::kShare, {std::string(provider::kTrashContainer), first, second}));
    const auto requests = appshared::requests::drain(channel, std::chrono::system_clock::now());
    ASSERT_EQ(requests.size(), 1U) << "app running: " << c.running;
    EXPECT_EQ(std::get<appshared::requests::Share>(requests[0]).item_id, first);
    std::scoped_lock l(app.mutex);
    EXPECT_EQ(app.notified, 1);
    EXPECT_EQ(app.opened, c.opened) << "app running: " << c.running;
  }
}

// A change the visible folder refused in a folder this account may only view reaches the app as its notice.
TEST_F(ExtensionActionsTest, ARefusedWriteBecomesTheReadOnlyNoticeForTheApp) {
  const auto channel = appshared::container::PathLayout(w.dir.path()).requests();
  w.ext->write_refused("11111111-1111-1111-1111-111111111111/33333333-3333-3333-3333-333333333333");
  std::vector<appshared::requests::FinderRequest> requests;
  for (int i = 0; i < 2000 && requests.empty(); ++i) {
    requests = appshared::requests::drain(channel, std::chrono::system_clock::now());
    if (requests.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(requests.size(), 1U);
  const auto* notice = std::get_if<appshared::requests::Notice>(&requests[0]);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->notice, appshared::requests::ExtensionNotice::ReadOnlyRefused);
}

}  // namespace
}  // namespace kestrove::fileprovider::test
