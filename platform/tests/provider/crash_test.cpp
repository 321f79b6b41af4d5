// A host process killed (SIGKILL) in the middle of each kind of change, then opened again: what was not
// recorded as done is still pending, and nothing is handed over or applied twice. The extension's "server"
// lives in a journal file, so it outlives the killed child as a real server would.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/provider/host.h"
#include "kestrove/test/temp_dir.h"
#include "provider/fake_extension.h"

namespace kestrove::platform::provider {
namespace {

using testing::FakeExtension;

// Hosts opened here share one replica directory and one server journal, so a later open finds what
// an earlier process left behind. The tests fork while the parent has no host open, which leaves
// the child as the one process working on those files.
class HostCrashTest : public ::testing::Test {
 protected:
  std::string journal() const { return (dir.path() / "server.journal").string(); }

  // A host over the journal's server; the server stays reachable through `ext`.
  std::unique_ptr<Host> open(std::shared_ptr<FakeExtension>& ext) {
    // Each call makes a new extension that reads the journal again, so its call counts start at 0
    // while the server's items carry over.
    ext = std::make_shared<FakeExtension>(journal());
    auto host = Host::open({.replica_dir = dir.path() / "replica", .container = dir.path(),
                            .visible_root = "/v", .clock = &clock, .answer_wait = std::chrono::milliseconds(2000)},
                           ext);
    if (!host) return nullptr;
    // The host needs the extension to open and the extension needs the host as its manager, so
    // this link is made afterwards.
    ext->set_manager(host->get());
    return std::move(*host);
  }

  // Runs `body` in a child process and expects it to die of SIGKILL.
  void in_killed_child(const std::function<void()>& body, std::optional<std::chrono::milliseconds> kill_after = {}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      body();
      ::_exit(3);  // the body was meant to die
    }
    // With a delay the parent kills the child from outside; without one the body has to kill
    // itself.
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code tells what went wrong in the child: 3 the body returned, 4 the host did not
    // open, 5 an edit was refused, 6 the work ended without reaching the cut.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
  }

  // How often the server applied each kind of change to an item named `name`.
  std::map<char, int> applied(const std::string& name) {
    // Replaying the journal counts what was applied across all processes, the killed child
    // included.
    FakeExtension replayed(journal());
    std::map<std::string, std::string> names;  // id -> name, as far as the journal says
    for (const auto& [id, s] : replayed.items()) names[id] = s.item.name;
    std::map<char, int> out;
    for (const auto& line : replayed.applied_) {
      const auto id = line.substr(2);
      // A line holds the kind in its first character and the id from the third on. A deleted item
      // is no longer among the items, so its name is unknown; its lines are counted under whatever
      // name is asked for, or deletions would never show.
      if (!names.contains(id) || names[id] == name) ++out[line[0]];
    }
    return out;
  }

  test::TempDir dir;
  clock::FakeClock clock;
};

// SIGKILL cannot be caught, so no destructor runs and no buffer is flushed, as in a real crash.
// The abort keeps the promise not to return.
[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

TEST_F(HostCrashTest, AChangeCutOffAtAnyPointIsHandedOverExactlyOnceAfterARestart) {
  enum class Edit { Create, Modify, Delete };
  enum class Cut { BeforeTheExtensionApplied, AfterItAppliedBeforeItAnswered, AfterTheAnswerWasRecorded };
  struct Case {
    Edit edit;
    Cut cut;
    FakeExtension::Request request;
  };
  // Each kind of edit with each of the three cuts; request is the extension call that the edit
  // leads to.
  const Case cases[] = {
      {Edit::Create, Cut::BeforeTheExtensionApplied, FakeExtension::kCreate},
      {Edit::Create, Cut::AfterItAppliedBeforeItAnswered, FakeExtension::kCreate},
      {Edit::Create, Cut::AfterTheAnswerWasRecorded, FakeExtension::kCreate},
      {Edit::Modify, Cut::BeforeTheExtensionApplied, FakeExtension::kModify},
      {Edit::Modify, Cut::AfterItAppliedBeforeItAnswered, FakeExtension::kModify},
      {Edit::Modify, Cut::AfterTheAnswerWasRecorded, FakeExtension::kModify},
      {Edit::Delete, Cut::BeforeTheExtensionApplied, FakeExtension::kDelete},
      {Edit::Delete, Cut::AfterItAppliedBeforeItAnswered, FakeExtension::kDelete},
      {Edit::Delete, Cut::AfterTheAnswerWasRecorded, FakeExtension::kDelete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("edit " + std::to_string(static_cast<int>(c.edit)) + " cut " + std::to_string(static_cast<int>(c.cut)));
    (void)files::remove_entry(dir.path() / "replica");
    (void)files::remove_entry(journal());
    std::shared_ptr<FakeExtension> ext;
    // Modify and Delete need a file the server already knows. It is synced completely here, so
    // that the cut edit is the one change that can be pending later.
    if (c.edit != Edit::Create) {
      auto host = open(ext);
      ASSERT_TRUE(host);
      ASSERT_TRUE(host->create_file("a.txt", "een"));
      host->run_until_idle();
      ASSERT_TRUE(host->pending().value().empty());
    }

    in_killed_child([&] {
      std::shared_ptr<FakeExtension> child_ext;
      auto host = open(child_ext);
      if (!host) ::_exit(4);
      // These hooks die inside the extension call: the first before the server has the change, the
      // second when it has it but the host has not heard so. For the third cut the host finishes
      // and dies afterwards, without being closed.
      if (c.cut == Cut::BeforeTheExtensionApplied) child_ext->before_next(c.request, die);
      if (c.cut == Cut::AfterItAppliedBeforeItAnswered) child_ext->after_apply_next(c.request, die);
      bool edited = false;
      switch (c.edit) {
        case Edit::Create: edited = host->create_file("a.txt", "een").has_value(); break;
        case Edit::Modify: edited = host->write_file("a.txt", "twee").has_value(); break;
        case Edit::Delete: edited = host->remove("a.txt").has_value(); break;
      }
      if (!edited) ::_exit(5);
      host->run_until_idle();
      if (c.cut == Cut::AfterTheAnswerWasRecorded) die();
      ::_exit(6);
    });

    auto host = open(ext);
    ASSERT_TRUE(host);
    const auto waiting = host->pending().value();
    if (c.cut == Cut::AfterTheAnswerWasRecorded) {
      EXPECT_TRUE(waiting.empty());
    } else {
      ASSERT_EQ(waiting.size(), 1U);
      // Compared as numbers, so Edit has to keep the same order as the host's kinds.
      EXPECT_EQ(static_cast<int>(waiting[0].kind), static_cast<int>(c.edit));
      // The change was recorded as sent before the extension got it, so after a restart the host
      // can tell that the server may already have it.
      EXPECT_TRUE(waiting[0].sent);
    }
    host->run_until_idle();
    EXPECT_TRUE(host->pending().value().empty());
    const int sent_again = ext->calls(c.request);
    EXPECT_EQ(sent_again, c.cut == Cut::AfterTheAnswerWasRecorded ? 0 : 1);
    // The host cannot know which of the two cuts happened, so the repeated creation says in both
    // cases that the item may already exist. That lets the extension answer with the existing item
    // instead of making a second one.
    if (c.edit == Edit::Create && sent_again == 1) {
      EXPECT_EQ(ext->create_options(), std::vector<std::uint32_t>{create_option::kMayAlreadyExist});
    }

    // Counted over the whole journal, with the creation from the preparation, so there is one
    // creation in all nine cases.
    auto counts = applied("a.txt");
    EXPECT_EQ(counts['C'], 1);
    EXPECT_EQ(counts['D'], c.edit == Edit::Delete ? 1 : 0);
    const auto stored = ext->find("root", "a.txt");
    if (c.edit == Edit::Delete) {
      EXPECT_FALSE(stored);
      EXPECT_TRUE(host->list("").value().empty());
    } else {
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->content, c.edit == Edit::Modify ? "twee" : "een");
      EXPECT_EQ(host->list("").value(), std::vector<std::string>{"a.txt"});
      // A creation applied twice would leave two items here.
      EXPECT_EQ(ext->items().size(), 1U);
    }
    // Opened once more: nothing is handed over again.
    host.reset();
    auto last = open(ext);
    ASSERT_TRUE(last);
    last->run_until_idle();
    EXPECT_EQ(ext->calls(FakeExtension::kCreate) + ext->calls(FakeExtension::kModify) +
                  ext->calls(FakeExtension::kDelete), 0);
  }
}

TEST_F(HostCrashTest, KilledAtARandomMomentOfManyEditsNothingIsLostOrDoubled) {
  const auto seed = static_cast<std::uint32_t>(std::random_device{}());
  // Printed before anything can fail. The seed fixes the delay before the kill, not the exact edit
  // that is cut off, which also depends on the machine's speed.
  std::printf("seed %u (replay: KESTROVE_SEED=%u)\n", seed, seed);
  const char* forced = std::getenv("KESTROVE_SEED");
  std::mt19937 random(forced != nullptr ? static_cast<std::uint32_t>(std::strtoul(forced, nullptr, 10)) : seed);
  // Between 100 and 999 ms.
  const auto kill_after = std::chrono::milliseconds(100 + random() % 900);
  constexpr int kEdits = 60;

  // The child pauses after its last edit, so it is still there to be killed when the edits end
  // before the delay does.
  in_killed_child(
      [&] {
        std::shared_ptr<FakeExtension> child_ext;
        auto host = open(child_ext);
        if (!host) ::_exit(4);
        for (int i = 0; i < kEdits; ++i) {
          const auto name = "f" + std::to_string(i);
          if (!host->create_file(name, "inhoud " + name)) ::_exit(5);
          // At i = 2, 5, 8 the file before is rewritten (f1, f4, f7); at i = 4, 9, 14 the one two
          // back is removed (f2, f7, f12). So f7 is created, rewritten and removed in three
          // successive turns.
          if (i % 3 == 2) (void)host->write_file("f" + std::to_string(i - 1), "nieuw");
          if (i % 5 == 4) (void)host->remove("f" + std::to_string(i - 2));
          // Takes a step instead of running until idle, so new edits can arrive while earlier ones
          // still wait.
          host->step();
        }
        ::pause();
      },
      kill_after);

  std::shared_ptr<FakeExtension> ext;
  auto host = open(ext);
  ASSERT_TRUE(host);
  host->run_until_idle();
  EXPECT_TRUE(host->pending().value().empty());
  // The replica and the server agree, and every name was created on the server once at most (once, unless
  // it was removed before its creation was handed over).
  auto local = host->list("").value();
  std::vector<std::string> remote;
  for (const auto& [id, s] : ext->items()) remote.push_back(s.item.name);
  // The two lists come in their own orders, so both are sorted. Duplicates stay in, so a file
  // created twice under different ids would make them differ.
  std::sort(remote.begin(), remote.end());
  std::sort(local.begin(), local.end());
  EXPECT_EQ(local, remote);
  FakeExtension replayed(journal());
  std::map<std::string, int> creations;
  for (const auto& line : replayed.applied_) {
    if (line[0] == 'C') ++creations[line.substr(2)];
  }
  // Counts per id: the same item must not have been created twice in the journal, not even if it
  // was removed later.
  for (const auto& [id, n] : creations) EXPECT_EQ(n, 1) << id;
  for (const auto& name : local) {
    const auto content = host->read_file(name).value();
    // Equal names are not enough: a lost rewrite would show as the old text on one side.
    EXPECT_EQ(ext->find("root", name)->content, content) << name;
  }
}

}  // namespace
}  // namespace kestrove::platform::provider
