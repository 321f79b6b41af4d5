// The domain controller over a scripted domain service.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/test/temp_dir.h"
#include "sync/domain_controller.h"

namespace kestrove::app::sync {
namespace {

using model::DomainState;
namespace provider = platform::provider;

// Checks how the domain controller turns the answers of a domain service and an opener into
// states, ids and fallbacks. The service hands out answers a test has prepared and logs calls such
// as start, list and add, so both the outcome and the order of the steps behind it can be
// compared. The fixture joins these fakes to a controller with a fake loop, a fake clock and a
// pool of one thread, and `run` drives a task to its end before the test goes on. The log is
// written under a mutex, but tests read it without one, after the task has finished.
struct ScriptedService : DomainService {
  std::mutex mutex;
  std::vector<std::string> calls;
  // One answer for each `list` call, taken from the front; once it runs out, `list` succeeds with
  // no domains.
  std::deque<ServiceResult<std::vector<DomainRecord>>> lists;
  ServiceResult<void> add_answer;
  std::vector<provider::PendingPage> pages;
  std::optional<ServiceError> pending_error;
  platform::clock::FakeClock* clock = nullptr;
  // How far a `pending` call moves the fake clock; it has no effect while `clock` is null.
  std::chrono::seconds per_page{0};
  ServiceResult<std::filesystem::path> path = std::filesystem::path("/home/ada/Kestrove/a.txt");
  std::optional<ServiceError> start_error;  // the extension could not be started
  bool down = false;                         // the folder has not been mounted for a while

  void note(std::string call) {
    std::scoped_lock lock(mutex);
    calls.push_back(std::move(call));
  }
  ServiceResult<std::vector<DomainRecord>> list() override {
    // `note` takes the same mutex, which is not recursive, so it must return before the lock below
    // is taken; the other order would deadlock.
    note("list");
    std::scoped_lock lock(mutex);
    if (lists.empty()) return std::vector<DomainRecord>{};
    auto next = lists.front();
    lists.pop_front();
    return next;
  }
  ServiceResult<void> add(const DomainRecord& domain) override {
    note("add " + domain.id);
    return add_answer;
  }
  ServiceResult<std::optional<std::filesystem::path>> remove(RemoveMode mode) override {
    note("remove " + std::to_string(static_cast<int>(mode)));
    return std::optional<std::filesystem::path>("/bewaard");
  }
  ServiceResult<void> set_enabled(bool) override { return {}; }
  std::atomic<int> signals{0};
  std::counting_semaphore<2>* hold = nullptr;  // when set, each signal waits here
  ServiceResult<void> signal_working_set() override {
    // Counted before the wait, so a test can see that a signal has started while it is still held.
    ++signals;
    if (hold != nullptr) hold->acquire();
    return {};
  }
  ServiceResult<provider::PendingPage> pending(std::string page) override {
    note("pending " + page);
    // The time passes before the answer is chosen, so a refused page costs as much as a delivered
    // one.
    if (clock != nullptr) clock->advance(per_page);
    if (pending_error) return std::unexpected(*pending_error);
    // The page token doubles as an index: "" is page 0 and "1" is page 1. A token past the end
    // makes `at` throw.
    const auto index = page.empty() ? 0u : static_cast<std::size_t>(std::stoi(page));
    return pages.at(index);
  }
  ServiceResult<bool> wait_for_stabilization(std::chrono::milliseconds) override { return true; }
  ServiceResult<std::filesystem::path> visible_path(std::string_view) override { return path; }
  bool folder_down() override { return down; }
  ServiceResult<void> ensure_running() override {
    note("start");
    if (start_error) return std::unexpected(*start_error);
    return {};
  }
};

// Logs an attempt before answering it, so refused attempts show up in `calls` too.
struct RecordingOpener : Opener {
  bool opens = true;
  bool file_manager = true;
  std::vector<std::string> calls;
  bool open(const std::filesystem::path& path) override {
    calls.push_back("open " + path.string());
    return opens;
  }
  bool show_items(const std::vector<std::filesystem::path>& paths) override {
    // Logs only the first path, so the list must not be empty.
    calls.push_back("show " + paths.front().string());
    return file_manager;
  }
};

struct DomainFixture : ::testing::Test {
  platform::clock::FakeClock clock;
  platform::loop::FakeLoop loop{clock};
  platform::loop::WorkerPool pool{1};
  ScriptedService service;
  RecordingOpener opener;
  // Built from the members above, so it has to stay below them; it is also destroyed before them.
  DomainController controller{service, opener, loop, pool, clock};

  // Runs the fake loop until the task is done, then moves the result out, so a task can be read
  // only once.
  template <class T>
  T run(platform::loop::Task<T> task) {
    EXPECT_TRUE(loop.run_until([&task] { return task.done(); }));
    return std::move(task.result());
  }
  DomainRecord record(bool enabled) { return {"kestrove", "Kestrove", enabled}; }
  ServiceError older() { return ServiceError::provider(provider::code::kOlderExtensionRunning); }
};

// Each step scripts as many lists as the controller should ask for: one to look for the domain
// and, after a successful add, a second to read its switch.
TEST_F(DomainFixture, EnsureDomainOnce) {
  // First start: one add, then ready or off by the user's switch.
  service.lists = {std::vector<DomainRecord>{}, std::vector<DomainRecord>{record(false)}};
  EXPECT_EQ(run(controller.ensure_domain_once()), DomainState::ExtensionOff);
  EXPECT_EQ(service.calls, (std::vector<std::string>{"start", "list", "add kestrove", "list"}));

  // Registered already: nothing added.
  service.calls.clear();
  // Another domain stands first, so taking the first record instead of matching the id would go
  // unnoticed only if this entry were removed.
  service.lists = {std::vector<DomainRecord>{{"ander", "Ander", true}, record(true)}};
  EXPECT_EQ(run(controller.ensure_domain_once()), DomainState::Ready);
  EXPECT_EQ(service.calls, (std::vector<std::string>{"start", "list"}));

  // -2003 of the host's domain is the older extension; the same number of another domain is not.
  service.lists = {std::vector<DomainRecord>{}};
  service.add_answer = std::unexpected(older());
  EXPECT_EQ(run(controller.ensure_domain_once()), DomainState::OlderExtension);
  service.lists = {std::vector<DomainRecord>{}};
  service.add_answer = std::unexpected(ServiceError{"posix", provider::code::kOlderExtensionRunning, {}});
  EXPECT_EQ(run(controller.ensure_domain_once()), DomainState::Unknown);
  // Added, but not found right after.
  service.lists = {std::vector<DomainRecord>{}, std::vector<DomainRecord>{}};
  // Clears the refusal of the step before; otherwise the add would fail and the second list would
  // not be reached.
  service.add_answer = {};
  EXPECT_EQ(run(controller.ensure_domain_once()), DomainState::Unknown);

  // No extension answers and none could be started (it ends itself after the domain's removal): nothing more
  // is asked of the socket.
  service.calls.clear();
  service.start_error = ServiceError{std::string(provider::kPosixDomain), 2, "starten"};
  EXPECT_EQ(run(controller.ensure_domain_once()), DomainState::Unknown);
  EXPECT_EQ(service.calls, (std::vector<std::string>{"start"}));

  // Registered and switched on, but the folder is not mounted (the process crashed and is not back): the
  // domain is not usable; once it is mounted again, it is.
  service.start_error.reset();
  service.down = true;
  service.lists = {std::vector<DomainRecord>{record(true)}};
  EXPECT_EQ(run(controller.ensure_domain_once()), DomainState::ExtensionOff);
  service.down = false;
  service.lists = {std::vector<DomainRecord>{record(true)}};
  EXPECT_EQ(run(controller.ensure_domain_once()), DomainState::Ready);
}

// The app sits at bin/kestrove under the root, so the two accepted places are its own folder and
// the fileprovider folder next to bin.
TEST(ExtensionProgram, FoundBesideTheAppOrInTheBuildTreeOnlyWhenExecutable) {
  struct Case {
    const char* name;
    const char* extension;  // relative to the root; none: no extension anywhere
    unsigned mode;
    bool found;
  };
  const Case cases[] = {
      {"installed beside the app", "bin/kestrove-fileprovider", 0755, true},
      {"the build tree's folder", "fileprovider/kestrove-fileprovider", 0755, true},
      {"not executable", "bin/kestrove-fileprovider", 0644, false},
      {"elsewhere", "lib/kestrove-fileprovider", 0755, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root("extension-beside");
    const auto app = root.path() / "bin" / "kestrove";
    const auto extension = root.path() / c.extension;
    std::filesystem::create_directories(app.parent_path());
    std::filesystem::create_directories(extension.parent_path());
    std::ofstream(app) << "app";
    std::ofstream(extension) << "extension";
    // Set explicitly because a file made through a stream has no execute bit.
    std::filesystem::permissions(extension, static_cast<std::filesystem::perms>(c.mode));
    const auto found = extension_beside(app);
    EXPECT_EQ(found.has_value(), c.found);
    // The second condition keeps a failed lookup from being dereferenced after the check above has
    // reported it.
    if (c.found && found) {
      EXPECT_EQ(*found, extension);
    }
  }
}

// Page "" names "1" as the next and the second page names none, which ends the walk with a, b and
// c.
TEST_F(DomainFixture, PendingItemsPageByPageWithinTheLimit) {
  provider::PendingPage first;
  first.items.push_back({.id = "a"});
  first.items.push_back({.id = "b"});
  first.next_page = "1";
  provider::PendingPage second;
  second.items.push_back({.id = "c"});
  service.pages = {first, second};
  EXPECT_EQ(run(controller.pending_items(std::chrono::seconds(10))), (std::vector<std::string>{"a", "b", "c"}));

  service.clock = &clock;
  // Two pages of 6 s come to 12 s, over the limit of 10 s; the answer is then none, not the ids
  // gathered so far.
  service.per_page = std::chrono::seconds(6);
  EXPECT_EQ(run(controller.pending_items(std::chrono::seconds(10))), std::nullopt);
  // Time stands still again, so the error alone has to cause the missing answer.
  service.per_page = std::chrono::seconds(0);
  service.pending_error = ServiceError::retry_later();
  EXPECT_EQ(run(controller.pending_items(std::chrono::seconds(10))), std::nullopt);
}

TEST_F(DomainFixture, OpeningFallsBackToShowingAndShowingToTheParent) {
  EXPECT_TRUE(run(controller.open_item("root")));
  opener.opens = false;
  EXPECT_TRUE(run(controller.open_item("root")));
  opener.file_manager = false;
  EXPECT_TRUE(run(controller.reveal_item("x")));
  // Nothing opens a folder and no file manager answers: the caller hears it, to tell the user.
  EXPECT_FALSE(run(controller.open_item("root")));
  // In order of the four requests: one open; an open, then a show; a show, then an open of the
  // parent folder; an open, then a show. The last one does not go on to the parent.
  EXPECT_EQ(opener.calls, (std::vector<std::string>{"open /home/ada/Kestrove/a.txt", "open /home/ada/Kestrove/a.txt",
                                                    "show /home/ada/Kestrove/a.txt", "show /home/ada/Kestrove/a.txt",
                                                    "open /home/ada/Kestrove", "open /home/ada/Kestrove/a.txt",
                                                    "show /home/ada/Kestrove/a.txt"}));
  // Without a path there is nothing to hand over, so the opener must not be called at all.
  service.path = std::unexpected(ServiceError::provider(provider::code::kNoSuchItem));
  opener.calls.clear();
  EXPECT_FALSE(run(controller.open_item("weg")));
  EXPECT_TRUE(opener.calls.empty());
}

TEST_F(DomainFixture, ASignalStillQueuedWhenTheControllerGoesDoesNotRunAndARunningOneIsWaitedFor) {
  std::counting_semaphore<2> release{0};
  service.hold = &release;
  auto owned = std::make_unique<DomainController>(service, opener, loop, pool, clock);
  owned->signal_working_set();  // runs, and waits on `release`
  owned->signal_working_set();  // queued behind it: the pool has one thread
  while (service.signals.load() == 0) std::this_thread::yield();
  std::atomic<bool> gone{false};
  // Destruction gets its own thread because it blocks until the running signal returns; on the
  // test's thread `release` would never be reached.
  std::thread ending([&] {
    owned.reset();
    gone = true;
  });
  // Gives the destructor time to finish too early. A controller that waits passes however long
  // this pause is.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(gone.load()) << "the controller went while its signal was still calling the service";
  // One permit frees the running signal. The second lets a queued signal that ran by mistake
  // finish and be counted, instead of hanging the test.
  release.release(2);
  ending.join();
  EXPECT_EQ(service.signals.load(), 1) << "a queued signal ran after the controller was gone";
}

TEST_F(DomainFixture, SignOutRemovesKeepingChangedData) {
  service.lists = {std::vector<DomainRecord>{record(true)}};
  EXPECT_EQ(run(controller.registered()), true);
  auto removed = run(controller.remove_keeping_changes());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::filesystem::path("/bewaard"));
  // The mode is logged as its enumerator's number, so this expects the one with value 1.
  EXPECT_EQ(service.calls.back(), "remove 1");
}

}  // namespace
}  // namespace kestrove::app::sync
