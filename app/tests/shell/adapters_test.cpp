// The coordinator's domain port over the real domain controller and a scripted domain service: whether the domain
// is there (an unreadable list is an error, not "gone"), and a suspend's removal keeping the downloaded files.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "shell/adapters.h"

namespace kestrove::app::shell {
namespace {

namespace provider = platform::provider;

// Drives the port through a real controller, with only the service behind it scripted. A test sets
// what the service lists, calls the port and passes the task to run(), which turns the fake loop
// until the task is done and hands back its result. List and remove calls are noted under a mutex,
// because the controller is given a worker pool besides the loop; the other overrides answer with
// a fixed success and leave no note.
struct Service : sync::DomainService {
  std::mutex mutex;
  std::vector<std::string> calls;
  sync::ServiceResult<std::vector<provider::DomainRecord>> listed = std::vector<provider::DomainRecord>{};
  void note(std::string call) {
    std::scoped_lock lock(mutex);
    calls.push_back(std::move(call));
  }
  sync::ServiceResult<std::vector<provider::DomainRecord>> list() override {
    note("list");
    return listed;
  }
  sync::ServiceResult<void> add(const provider::DomainRecord&) override { return {}; }
  sync::ServiceResult<std::optional<std::filesystem::path>> remove(provider::RemoveMode mode) override {
    // The mode goes in as its enum number, so an expected line such as "remove 2" fixes which mode
    // the port chose.
    note("remove " + std::to_string(static_cast<int>(mode)));
    return std::optional<std::filesystem::path>("/bewaard/kestrove");
  }
  sync::ServiceResult<void> set_enabled(bool) override { return {}; }
  sync::ServiceResult<void> signal_working_set() override { return {}; }
  sync::ServiceResult<provider::PendingPage> pending(std::string) override { return provider::PendingPage{}; }
  sync::ServiceResult<bool> wait_for_stabilization(std::chrono::milliseconds) override { return true; }
  sync::ServiceResult<std::filesystem::path> visible_path(std::string_view) override {
    return std::filesystem::path("/home/ada/Kestrove");
  }
};

struct NoOpener : sync::Opener {
  bool open(const std::filesystem::path&) override { return true; }
  bool show_items(const std::vector<std::filesystem::path>&) override { return true; }
};

struct DomainPortTest : ::testing::Test {
  platform::clock::FakeClock clock;
  platform::loop::FakeLoop loop{clock};
  platform::loop::WorkerPool pool{1};
  Service service;
  NoOpener opener;
  // Takes the five members above it, so it must stay declared after them: they are then built
  // first and destroyed last.
  sync::DomainController controller{service, opener, loop, pool, clock};
  DomainPortOver port{controller};

  template <class T>
  T run(Task<T> task) {
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function has to return one.
    EXPECT_TRUE(loop.run_until([&task] { return task.done(); }));
    return std::move(task.result());
  }
};

TEST_F(DomainPortTest, ExistsTellsGoneFromUnreadable) {
  service.listed = std::vector<provider::DomainRecord>{{"ander", "Ander", true}};
  // An expected holding an error equals neither true nor false, so an unreadable list could not
  // pass here as "gone".
  EXPECT_EQ(run(port.exists()), false);
  service.listed = std::vector<provider::DomainRecord>{{"kestrove", "Kestrove", false}};
  EXPECT_EQ(run(port.exists()), true);
  service.listed = std::unexpected(provider::Error::provider(-1000));
  const auto unreadable = run(port.exists());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().find("-1000"), std::string::npos);
}

TEST_F(DomainPortTest, RemovalKeepsTheDownloadedFiles) {
  const auto removed = run(port.remove_preserving_downloaded());
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, std::filesystem::path("/bewaard/kestrove"));
  // The whole list is compared: removing asks the service for nothing else, not even the list
  // first.
  EXPECT_EQ(service.calls, std::vector<std::string>{"remove 2"});
}

}  // namespace
}  // namespace kestrove::app::shell
