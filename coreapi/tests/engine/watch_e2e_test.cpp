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
  bool wait_for(const std::string& unit) {
    std::unique_lock lock(mutex_);
    return told_.wait_for(lock, 20s, [&] { return std::ranges::find(units_, unit) != units_.end(); });
  }

 private:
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
  EXPECT_TRUE(heard->wait_for(text(world_.root_unit())));

  // The phone has the laptop's file now.
  auto children = core_->children(text(root()));
  ASSERT_TRUE(children.has_value());
  EXPECT_TRUE(std::ranges::any_of(*children, [](const CoreItem& item) { return item.name == "van-de-laptop.txt"; }));

  handle.reset();
  heard.reset();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!alive.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
