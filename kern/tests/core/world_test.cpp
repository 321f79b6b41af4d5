// The bindings alone against a unit the loopback server holds (ffi's test world): a watch whose C++ listener hears
// another device's commit, stopped, and once released without a stop, the listener let go either way; the content
// fetch delivering the file with its progress, and stopped midway by a token cancelled from another thread;
// sharing that first asks for the fingerprint, then succeeds, and the member list.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/kern/cancel/cancel_token.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/kern/synccore/watch_handle.h"
#include "open_core_fixture.h"
#include "kestrove_ffi_world_fixture.h"

namespace kestrove::kern {
namespace {

using namespace std::chrono_literals;
using error::CoreError;
using error::Error;

class Heard final : public callback::ChangeListener {
 public:
  std::expected<void, Error> changed(std::optional<std::string> folder_id) override {
    std::scoped_lock lock(mutex_);
    units_.push_back(folder_id.value_or(""));
    told_.notify_all();
    return {};
  }
  std::expected<void, Error> status_changed() override { return {}; }
  // Waits for a change of the unit beyond the first `seen` heard of it; how many have been heard then (still
  // `seen` when none came within 20 s).
  std::size_t wait_past(const std::string& unit, std::size_t seen) {
    std::unique_lock lock(mutex_);
    told_.wait_for(lock, 20s, [&] { return heard_of(unit) > seen; });
    return heard_of(unit);
  }

 private:
  std::size_t heard_of(const std::string& unit) const {
    return static_cast<std::size_t>(std::ranges::count(units_, unit));
  }

  std::mutex mutex_;
  std::condition_variable told_;
  std::vector<std::string> units_;
};

// Waits (bounded) until only the test holds the object.
template <class T>
bool let_go(const std::shared_ptr<T>& object) {
  for (int i = 0; i < 1000 && object.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  return object.use_count() == 1;
}

class WorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = kestrove_test_world_new();
    ASSERT_NE(world_, nullptr);
    core_ = test::open_over(kestrove_test_world_home(world_), kestrove_test_world_db_path(world_),
                            kestrove_test_world_temp_dir(world_), kestrove_test_world_kek(world_));
    ASSERT_NE(core_, nullptr);
  }
  void TearDown() override {
    core_.reset();
    if (world_ != nullptr) kestrove_test_world_free(world_);
  }

  KestroveTestWorld* world_ = nullptr;
  std::shared_ptr<synccore::SyncCore> core_;
};

TEST_F(WorldTest, AWatchHearsAnotherDevicesCommitAndLetsItsListenerGoWhenStoppedOrReleased) {
  const std::string unit = kestrove_test_world_unit_id(world_);
  auto heard = std::make_shared<Heard>();
  auto watch = core_->watch(heard);
  ASSERT_EQ(kestrove_test_world_commit_elsewhere(world_, "van-de-laptop.txt"), 1);
  // A change of the unit may also come from the watch's first look, begun before the commit: the laptop's file
  // must be here after some change the listener is told of.
  std::size_t seen = 0;
  bool arrived = false;
  for (int i = 0; i < 10 && !arrived; ++i) {
    const std::size_t now_seen = heard->wait_past(unit, seen);
    if (now_seen == seen) break;
    seen = now_seen;
    auto children = core_->children(kestrove_test_world_root_id(world_));
    ASSERT_TRUE(children.has_value());
    arrived = std::ranges::any_of(*children, [](const records::CoreItem& item) { return item.name == "van-de-laptop.txt"; });
  }
  EXPECT_GT(seen, 0u);
  EXPECT_TRUE(arrived) << "no change the listener was told of brought the laptop's file";
  EXPECT_GT(heard.use_count(), 1) << "held while the watch runs";
  watch->stop();
  EXPECT_TRUE(let_go(heard)) << "the listener is let go of after the stop";
  watch->stop();  // harmless
  watch.reset();

  // Released without a stop: the watch ends all the same.
  auto other = std::make_shared<Heard>();
  auto second = core_->watch(other);
  std::this_thread::sleep_for(100ms);
  EXPECT_GT(other.use_count(), 1);
  second.reset();
  EXPECT_TRUE(let_go(other));
}

class Reports final : public callback::FetchProgress {
 public:
  void progressed(std::uint64_t done, std::uint64_t total) override {
    if (done < last.load() || (first_total != 0 && total != first_total)) went_down = true;
    if (first_total == 0) first_total = total;
    last = done;
    ++count;
    if (on_report) on_report();
  }
  std::atomic<std::uint64_t> last{0};
  std::uint64_t first_total = 0;
  std::atomic<int> count{0};
  bool went_down = false;
  std::function<void()> on_report;
};

TEST_F(WorldTest, AFetchDeliversTheFileAndATokenCancelledFromAnotherThreadStopsIt) {
  const std::string file = kestrove_test_world_file_id(world_);
  const std::uint64_t size = kestrove_test_world_file_size(world_);
  const std::string dest = std::string(kestrove_test_world_temp_dir(world_)) + "/opgehaald.bin";

  const auto token = cancel::CancelToken::create();
  auto progress = std::make_shared<Reports>();
  auto fetched = core_->fetch_content(file, std::nullopt, dest, *token, progress);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().describe();
  EXPECT_EQ(fetched->id, file);
  EXPECT_GE(progress->count.load(), 3);
  EXPECT_FALSE(progress->went_down);
  EXPECT_EQ(progress->last.load(), size);
  EXPECT_EQ(progress->first_total, size);
  EXPECT_TRUE(let_go(progress));
  {
    std::ifstream in(dest, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(bytes.size(), size);
    bool same = true;
    for (std::uint64_t i = 0; i < size && same; ++i) same = static_cast<std::uint8_t>(bytes[i]) == kestrove_test_world_file_byte(i);
    EXPECT_TRUE(same);
  }
  std::filesystem::remove(dest);

  // Midway: at the first report another thread cancels the token; the fetch goes on only once it has.
  const auto stopper = cancel::CancelToken::create();
  auto midway = std::make_shared<Reports>();
  std::atomic<bool> asked{false};
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    while (!asked.load()) std::this_thread::sleep_for(1ms);
    stopper->cancel();
    cancelled = true;
  });
  midway->on_report = [&] {
    asked = true;
    while (!cancelled.load()) std::this_thread::sleep_for(1ms);
  };
  auto stopped = core_->fetch_content(file, std::nullopt, dest, *stopper, midway);
  canceller.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), Error(CoreError::of(CoreError::Kind::Cancelled)));
  EXPECT_LT(midway->last.load(), size);
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_TRUE(stopper->is_cancelled());
  midway->on_report = nullptr;
  EXPECT_TRUE(let_go(midway));
}

TEST_F(WorldTest, SharingAsksForTheFingerprintThenAddsTheMember) {
  const std::string unit = kestrove_test_world_unit_id(world_);
  const std::string email = kestrove_test_world_member_email(world_);
  const std::string fingerprint = kestrove_test_world_member_fingerprint(world_);
  EXPECT_EQ(core_->share(unit, email, records::Role::Edit, "").error(),
            Error(CoreError::needs_confirmation(fingerprint, false)));
  ASSERT_TRUE(core_->share(unit, email, records::Role::Edit, fingerprint).has_value());
  auto members = core_->members(unit);
  ASSERT_TRUE(members.has_value()) << members.error().describe();
  ASSERT_EQ(members->size(), 2u);
  const auto bo = std::ranges::find(*members, std::string(kestrove_test_world_member_id(world_)),
                                    &records::CoreMember::user_id);
  ASSERT_NE(bo, members->end());
  EXPECT_EQ(bo->role, records::Role::Edit);
  EXPECT_EQ(bo->fingerprint, fingerprint);
  EXPECT_TRUE(bo->verified);
  EXPECT_FALSE(bo->owner);
}

// A share link made, listed and revoked through the bindings: the folder link of the unit, with a password and
// an expiry a week ahead; its address names the link; listed with its password flag; revoked, it is gone from
// the list, and a second revocation still succeeds.
TEST_F(WorldTest, ALinkIsMadeListedAndRevoked) {
  const std::string unit = kestrove_test_world_unit_id(world_);
  const auto week = std::chrono::duration_cast<std::chrono::milliseconds>(
                        (std::chrono::system_clock::now() + std::chrono::hours(24 * 7)).time_since_epoch())
                        .count();
  const auto made = core_->link_create(unit, std::nullopt, records::SecretText::from_text("een lang wachtwoord"), week);
  ASSERT_TRUE(made.has_value()) << made.error().describe();
  EXPECT_FALSE(made->link_id.empty());
  EXPECT_NE(made->url.text().find(made->link_id), std::string_view::npos);
  auto listed = core_->link_list(unit);
  ASSERT_TRUE(listed.has_value()) << listed.error().describe();
  const auto found = std::ranges::find(*listed, made->link_id, &records::CoreLinkInfo::link_id);
  ASSERT_NE(found, listed->end());
  EXPECT_EQ(found->kind, records::CoreLinkKind::Folder);
  EXPECT_TRUE(found->has_password);
  EXPECT_EQ(found->expires_at_ms, week);
  ASSERT_TRUE(core_->link_revoke(made->link_id).has_value());
  listed = core_->link_list(unit);
  ASSERT_TRUE(listed.has_value()) << listed.error().describe();
  EXPECT_TRUE(std::ranges::none_of(*listed, [&made](const records::CoreLinkInfo& link) {
    return link.link_id == made->link_id && !link.revoked;
  }));
  EXPECT_TRUE(core_->link_revoke(made->link_id).has_value());
}

}  // namespace
}  // namespace kestrove::kern
