// The host keeps here, without waiting to be opened, the content of files whose content policy says so: their
// own, else their nearest folder's. Those a listing brings later and those changed elsewhere come too; a fetch
// that fails is tried again after its pause; the policy outlives a reopen of the host.
#include "kestrove/platform/provider/host.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/test/temp_dir.h"
#include "provider/fake_extension.h"

namespace kestrove::platform::provider {
namespace {

using namespace std::chrono_literals;
using testing::FakeExtension;

class KeepLocalTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    host.reset();
    ext->set_manager(nullptr);  // the new host's threads may fetch before it is the manager
    auto opened = Host::open({.replica_dir = dir.path() / "replica", .container = dir.path(),
                              .visible_root = "/home/u/Kestrove", .clock = &clock, .answer_wait = 2000ms},
                             ext);
    ASSERT_TRUE(opened) << opened.error().description;
    host = std::move(*opened);
    ext->set_manager(host.get());
  }
  // Lists the changes, then waits until the files here are exactly `paths` (sorted), or 10 s passed.
  bool here_are(std::vector<std::string> paths) {
    std::ranges::sort(paths);
    host->signal_enumerator(kWorkingSet);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      host->run_until_idle();
      auto here = host->materialized().value_or(std::vector<std::string>{});
      std::ranges::sort(here);
      if (here == paths) return true;
      std::this_thread::sleep_for(20ms);
    }
    auto here = host->materialized().value_or(std::vector<std::string>{});
    for (const auto& p : here) ADD_FAILURE() << "here: " << p;
    return false;
  }

  test::TempDir dir;
  clock::FakeClock clock;
  std::shared_ptr<FakeExtension> ext = std::make_shared<FakeExtension>();
  std::unique_ptr<Host> host;
};

TEST_F(KeepLocalTest, AKeptFolderHoldsItsFilesAsTheyComeAndAfterAReopen) {
  const auto werk = ext->server_add("root", "Werk", ItemKind::Folder);
  const auto a = ext->server_add(werk, "a.txt", ItemKind::File, "a");
  const auto sub = ext->server_add(werk, "Sub", ItemKind::Folder);
  (void)ext->server_add(sub, "diep.txt", ItemKind::File, "diep");
  const auto online = ext->server_add(werk, "online.txt", ItemKind::File, "online");
  (void)ext->server_add("root", "los.txt", ItemKind::File, "los");
  ASSERT_TRUE(here_are({}));

  ext->server_policy(werk, ContentPolicy::Eagerly);
  ext->server_policy(online, ContentPolicy::Lazily);  // its own policy wins over its folder's
  EXPECT_TRUE(here_are({"Werk/a.txt", "Werk/Sub/diep.txt"}));
  EXPECT_EQ(ext->calls(FakeExtension::kFetch), 2);

  // A file that arrives later comes too; its first fetch fails and is tried again once its pause is over.
  ext->fail_next(FakeExtension::kFetch, Error::retry_later());
  (void)ext->server_add(sub, "later.txt", ItemKind::File, "later");
  host->signal_enumerator(kWorkingSet);
  host->run_until_idle();
  std::this_thread::sleep_for(100ms);
  clock.advance(kFirstRetry);
  EXPECT_TRUE(here_are({"Werk/a.txt", "Werk/Sub/diep.txt", "Werk/Sub/later.txt"}));

  // Reopened, the host still keeps the folder: a new version of a kept file comes without being opened.
  reopen();
  const int fetches = ext->calls(FakeExtension::kFetch);
  ext->server_change(a, "a, nieuw");
  EXPECT_TRUE(here_are({"Werk/a.txt", "Werk/Sub/diep.txt", "Werk/Sub/later.txt"}));
  EXPECT_EQ(ext->calls(FakeExtension::kFetch), fetches + 1);
  EXPECT_EQ(host->read_file("Werk/a.txt").value(), "a, nieuw");

  // No longer kept: nothing more is fetched.
  ext->server_policy(werk, ContentPolicy::Inherited);
  ext->server_change(a, "a, nog nieuwer");
  EXPECT_TRUE(here_are({"Werk/Sub/diep.txt", "Werk/Sub/later.txt"}));
}

}  // namespace
}  // namespace kestrove::platform::provider
