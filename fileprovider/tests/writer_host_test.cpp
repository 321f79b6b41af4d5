// The writer behind our host: the scripted front makes changes in the synced folder, the host hands them to
// the change requests, the writer queues them in a fake core, and the bridge tells the host when a refusal
// is resolved.

#include <gtest/gtest.h>

#include "fakes/changes_extension.h"
#include "kestrove/fileprovider/changes/change_requests.h"
#include "kestrove/fileprovider/hosting/host_seam.h"
#include "kestrove/platform/provider/host.h"
#include "kestrove/platform/provider/scripted_front.h"
#include "writer_fixture.h"

namespace kestrove::fileprovider::changes {
namespace {

namespace host = platform::provider;
using bridge::CoreResult;
using writer::fakes::FakeWriterCore;

struct HostedWriterTest : writer::testing::WriterTest {
  std::shared_ptr<fakes::ChangesOnlyExtension> extension = std::make_shared<fakes::ChangesOnlyExtension>();
  std::unique_ptr<host::Host> folder;
  std::unique_ptr<ChangeRequests> requests;

  void SetUp() override {
    WriterTest::SetUp();
    auto opened = host::Host::open({.replica_dir = dir.path() / "replica", .container = dir.path(),
                                    .visible_root = "/home/u/Kestrove", .clock = &clock,
                                    .answer_wait = std::chrono::milliseconds(10'000)},
                                   extension);
    ASSERT_TRUE(opened) << opened.error().description;
    folder = std::move(*opened);
    // A bridge whose manager is the host, over the host's temporary directory.
    tmp = *folder->temporary_directory();
    rebuild(std::make_shared<hosting::HostManager>(*folder), tmp);
    requests = std::make_unique<ChangeRequests>(ChangeEnv{
        .writer = *writer,
        .bridge = *bridge,
        .temp_dir = [this]() -> std::optional<std::filesystem::path> { return tmp; },
        .manager = [this]() -> host::Manager* { return folder.get(); },
    });
    extension->requests = requests.get();
  }
  void TearDown() override {
    folder.reset();
    requests.reset();
    WriterTest::TearDown();
  }
  std::vector<host::PendingChange> waiting() { return folder->pending().value(); }
};

TEST_F(HostedWriterTest, ANewFileIsQueuedAndExcludedNamesStayLocal) {
  host::ScriptedFront front(*folder);
  ASSERT_TRUE(front.run("maak brief.txt hallo wereld\nmaak .DS_Store rommel\nstap\n"));
  folder->run_until_idle();
  EXPECT_EQ(core->changes(), (std::vector<std::string>{"create_file home/root brief.txt [hallo wereld]"}));
  EXPECT_GE(werk(), 1);
  EXPECT_EQ(clones_left(), 0);
  // The excluded file is parked on its error and kept here.
  auto left = waiting();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].path, ".DS_Store");
  ASSERT_TRUE(left[0].parked);
  EXPECT_EQ(left[0].parked->code, host::code::kExcludedFromSync);
  EXPECT_EQ(*folder->read_file(".DS_Store"), "rommel");
}

TEST_F(HostedWriterTest, ARefusedChangeLandsOnceTheUnitIsWritableAgain) {
  {
    std::scoped_lock lock(core->mutex);
    core->read_only["home"] = true;
  }
  {
    std::scoped_lock lock(bridge_core->mutex);
    bridge_core->read_only["home"] = true;
  }
  ASSERT_TRUE(folder->create_file("plan.txt", "plan"));
  folder->run_until_idle();
  auto left = waiting();
  ASSERT_EQ(left.size(), 1U);
  ASSERT_TRUE(left[0].parked);
  EXPECT_EQ(left[0].parked->code, host::code::kCannotSynchronize);
  EXPECT_EQ(notices(), std::vector{writer::testing::ExtensionNotice::ReadOnlyRefused});
  EXPECT_TRUE(remembered(bridge::kRefusedUnitsFile).contains("home"));

  // The owner grants edit rights; the bridge notices at its next look at the units.
  {
    std::scoped_lock lock(core->mutex);
    core->read_only["home"] = false;
  }
  {
    std::scoped_lock lock(bridge_core->mutex);
    bridge_core->read_only["home"] = false;
  }
  ASSERT_TRUE(bridge->core());
  (void)bridge->start_all_pulls_if_due();
  folder->run_until_idle();
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(core->changes(), (std::vector<std::string>{"create_file home/root plan.txt dedupe [plan]"}));
  EXPECT_FALSE(remembered(bridge::kRefusedUnitsFile).contains("home"));
}

TEST_F(HostedWriterTest, TheHostUsesTheAnsweredItemsForLaterChanges) {
  host::ScriptedFront front(*folder);
  ASSERT_TRUE(front.run("map Werk\nmaak Werk/notitie.txt eerste\nstap\n"));
  folder->run_until_idle();
  ASSERT_EQ(core->changes().size(), 2U);
  EXPECT_EQ(core->changes()[0], "create_folder home/root Werk");
  // The file went into the folder by the id the folder's answer gave it.
  EXPECT_EQ(core->changes()[1], "create_file home/n1 notitie.txt [eerste]");

  ASSERT_TRUE(front.run("schrijf Werk/notitie.txt tweede\nhernoem Werk/notitie.txt Werk/brief.txt\nstap\n"));
  folder->run_until_idle();
  ASSERT_TRUE(front.run("verwijder Werk\nstap\n"));
  folder->run_until_idle();
  // The creations below are not sent yet: the deletion waits for the push.
  EXPECT_EQ(core->changes().size(), 4U);
  ASSERT_EQ(waiting().size(), 1U);
  {
    std::scoped_lock lock(core->mutex);
    for (auto& [id, item] : core->items) item.pending = false;  // the push has sent them
    core->items.at("home/n2").version = 1;
  }
  clock.advance(std::chrono::seconds(2));
  folder->run_until_idle();
  const auto calls = core->changes();
  ASSERT_EQ(calls.size(), 5U);
  // New content and the new name on the version the host was given; then the folder with what is in it.
  EXPECT_EQ(calls[2], "modify home/n2 base=0 [tweede]");
  EXPECT_EQ(calls[3], "rename home/n2 base=0 parent=- name=brief.txt");
  EXPECT_EQ(calls.back(), "delete_tree home/n1 base=2");
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(clones_left(), 0);
}

}  // namespace
}  // namespace kestrove::fileprovider::changes
