// The watch end to end on the loopback server: Yara's laptop commits a file into her root unit; the phone's
// engine object, watching through the server's event stream, pulls the unit and tells its listener.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kestrove/coreapi/engine/watch_handle.h"

#include "engine/remote_fixture.h"

namespace kestrove::coreapi::engine::test {
namespace {

using namespace std::chrono_literals;

class Heard final : public callbacks::ChangeListener {
 public:
  std::expected<void, CoreError> changed(std::optional<std::string> folder_id) override {
    std::scoped_lock lock(mutex_);
    units_.push_back(folder_id.value_or("nil"));
    told_.notify_all();
    return {};
  }
  std::expected<void, CoreError> status_changed() override { return {}; }
  // Waits for a change of the unit beyond the first `seen` heard of it; answers how many have been heard then
  // (still `seen` when none came within 20 s).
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

class WatchEndToEndTest : public RemoteCoreTest {};

TEST_F(WatchEndToEndTest, ACommitOnTheLaptopReachesThePhonesListener) {
  auto& laptop_device = world_.harness.add_device(world_.yara);
  auto laptop = world_.open_device(laptop_device, true, "app-2");
  ASSERT_NE(laptop, nullptr);
  auto heard = std::make_shared<Heard>();
  const std::weak_ptr<Heard> alive = heard;
  auto handle = core_->watch(heard);

  auto op = sync::engine::create_file(*laptop, root(), "van-de-laptop.txt", source(laptop_device, "l.txt", 100));
  ASSERT_TRUE(op.has_value()) << op.error().message();
  auto pushed = sync::engine::push_with(*laptop, world_.root_unit(), true);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  // A change of the root unit may also come from a pull that began before the laptop's commit (the watch's
  // first look at its units): the phone must have the file after some change it is told of, soon.
  const auto phone_has_it = [&] {
    auto children = core_->children(text(root()));
    EXPECT_TRUE(children.has_value());
    return children && std::ranges::any_of(*children, [](const CoreItem& item) { return item.name == "van-de-laptop.txt"; });
  };
  std::size_t seen = 0;
  bool arrived = false;
  for (int i = 0; i < 10 && !arrived; ++i) {
    const auto now_seen = heard->wait_past(text(world_.root_unit()), seen);
    if (now_seen == seen) break;
    seen = now_seen;
    arrived = phone_has_it();
  }
  EXPECT_GT(seen, 0u) << "the listener was never told of the root unit";
  EXPECT_TRUE(arrived) << "no change the listener was told of brought the laptop's file";

  handle.reset();
  heard.reset();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!alive.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
