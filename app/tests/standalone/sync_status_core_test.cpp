// What the panel's status says while the server is slow, hangs or refuses, end to end: the app's sync controller
// and model over the real core, through the bindings, on the loopback server, with the server's own switches
// holding, refusing or limiting what the device sends. Every wait is bounded; nothing reads the wall clock to
// decide.
#include <QApplication>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "engine/shared_unit_world.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/test/temp_dir.h"
#include "model/app_model.h"
#include "sync/sync_controller.h"
#include "core_sync_steps.h"
#include "sync_stand_ins.h"
#include "ui/qt_main_loop.h"

namespace kestrove::app::sync {
namespace {

using namespace std::chrono_literals;
using testing::NoOpener;
using testing::NoShare;
using testing::NoWake;
using testing::open_core;
using testing::ReadyDomain;
using testing::until;
namespace engine = kestrove::sync::engine;
namespace status = model::sync_status;

// The server's hold: while closed, every request that `holds` picks waits before it is handled, as at a server
// that was frozen; opening lets them all through. The waits end when the hold goes.
class Hold {
 public:
  ~Hold() { open(); }
  void close(std::function<bool(const testserver::RecordedRequest&)> holds) {
    std::lock_guard lock(mutex_);
    holds_ = std::move(holds);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    changed_.notify_all();
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void at(const testserver::RecordedRequest& request) {
    std::unique_lock lock(mutex_);
    if (!closed_ || !holds_ || !holds_(request)) return;
    ++waiting_;
    changed_.wait_for(lock, 90s, [this] { return !closed_; });
    --waiting_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::function<bool(const testserver::RecordedRequest&)> holds_;
  bool closed_ = false;
  std::size_t waiting_ = 0;
};

// No notification service: nothing is shown, and the controller goes on without.
struct QuietNotifier : Notifier {
  platform::loop::Task<bool> available() override { co_return false; }
  platform::loop::Task<bool> post(Notice) override { co_return false; }
  void remove(const std::string&) override {}
};

bool is_block_upload(const testserver::RecordedRequest& request) {
  return request.method == "PUT" && request.path.find("/blocks/") != std::string::npos;
}

class SyncStatusCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.serve();
    testing::prepare_app_device(world_, device_, "app");
    if (HasFatalFailure()) return;
    core_ = open_core(device_);
    ASSERT_NE(core_, nullptr);
    world_.harness.server().on_request([this](const testserver::RecordedRequest& request) { hold_.at(request); });
    controller_ = std::make_unique<SyncController>(testing::parts_in(
        {model_, domain_, share_, notifications_, settings_, signals_, wake_, loop_, pool_}, container_.path()));
    auto starting = controller_->start(core_);
    ASSERT_TRUE(until([&] { return starting.done() && model_.last_checked().has_value(); }));
    ASSERT_TRUE(std::holds_alternative<status::UpToDate>(model_.status())) << model_.panel_headline();
  }
  void TearDown() override {
    hold_.open();
    if (controller_) {
      auto stopping = controller_->stop(10s, true);
      until([&] { return stopping.done(); });
    }
    controller_.reset();
    world_.harness.server().on_request({});
  }

  // A file of `size` bytes made in the root folder through the core, as the extension makes one; a round is
  // asked for, as the extension's signal does.
  void make_file(const std::string& name, std::size_t size) {
    const auto root_item = world_.root_unit().to_uuid_text() + "/" + world_.root_node.to_uuid_text();
    const auto source = device_.home->path() / ("bron-" + name);
    {
      std::ofstream out(source, std::ios::binary);
      std::string block(1 << 16, '\0');
      for (std::size_t written = 0; written < size; written += block.size()) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((written + i) * 2654435761u >> 13);
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
      }
    }
    auto made = core_->create_file_item(root_item, name, source.string(), false);
    ASSERT_TRUE(made.has_value()) << made.error().describe();
    controller_->request_round();
  }
  // Asks for rounds until `check` holds, within `limit`.
  template <class Check>
  bool rounds_until(Check check, std::chrono::milliseconds limit = 60s) {
    return until([&] {
      if (check()) return true;
      controller_->request_round();
      return false;
    }, limit);
  }
  std::string shown() const {
    return model_.panel_headline() + " / " + model::subline(model_.status(), model_.last_checked(), model_.unsent());
  }

  engine::test::SharedUnitWorld world_{93, 94};
  engine::test::Device& device_ = world_.harness.add_device(world_.yara);
  std::shared_ptr<kern::synccore::SyncCore> core_;
  Hold hold_;

  test::TempDir container_{"status-container"};
  QObject context_;
  ui::QtMainLoop loop_{context_, platform::clock::system_clock()};
  platform::loop::WorkerPool pool_{4};
  ReadyDomain domain_service_;
  NoOpener opener_;
  DomainController domain_{domain_service_, opener_, loop_, pool_, platform::clock::system_clock()};
  NoShare share_;
  NoWake wake_;
  platform::signals::MemorySignals signals_{loop_};
  platform::settings::SettingsFile settings_{container_ / "instellingen.json"};
  QuietNotifier notifier_;
  NotificationController notifications_{notifier_, settings_};
  model::AppModel model_;
  std::unique_ptr<SyncController> controller_;
};

TEST_F(SyncStatusCoreTest, ASlowUploadShowsWhatIsSentWhileTheRoundRuns) {
  // The server takes the first block and then is slow to take the next: the round is busy sending.
  std::size_t uploads = 0;
  hold_.close([&uploads](const testserver::RecordedRequest& request) { return is_block_upload(request) && ++uploads > 1; });
  make_file("groot.bin", 3 * std::size_t{4'194'304});
  ASSERT_TRUE(until([&] { return hold_.waiting() > 0; }, 30s)) << "no second block was sent";
  const auto checked = model_.last_checked();
  // The first block's upload is recorded after its reply: the next read of the queue shows it.
  EXPECT_TRUE(until([&] {
    return std::holds_alternative<status::Syncing>(model_.status()) && model_.progress() &&
           model_.progress()->fraction > 0.0;
  }, 10s)) << shown();
  EXPECT_EQ(model_.last_checked(), checked) << "the round ended; what was seen is not from during it";
  EXPECT_EQ(model_.panel_headline(), "1 bestand wordt verstuurd");
  ASSERT_TRUE(model_.progress().has_value());
  EXPECT_EQ(model_.progress()->remaining, 1);
  EXPECT_GT(model_.progress()->fraction, 0.0) << "the first block went";
  EXPECT_LT(model_.progress()->fraction, 1.0);
  EXPECT_EQ(model_.current_name(), std::optional<std::string>("groot.bin"));
  EXPECT_EQ(model_.unsent(), 1u);

  hold_.open();
  EXPECT_TRUE(rounds_until([&] { return std::holds_alternative<status::UpToDate>(model_.status()); })) << shown();
  EXPECT_EQ(model_.unsent(), 0u);
}

TEST_F(SyncStatusCoreTest, AFrozenServerIsOfflineWithinThirtySecondsWithAndWithoutWaitingChangesAndClearsOnItsReturn) {
  // Frozen: every request waits; nothing answers.
  hold_.close([](const testserver::RecordedRequest&) { return true; });
  controller_->request_round();
  ASSERT_TRUE(until([&] { return hold_.waiting() > 0; }, 10s));
  const auto frozen = std::chrono::steady_clock::now();
  EXPECT_TRUE(rounds_until([&] { return std::holds_alternative<status::Offline>(model_.status()); }, 30s)) << shown();
  const auto seen = std::chrono::steady_clock::now() - frozen;
  EXPECT_EQ(model_.unsent(), 0u);
  EXPECT_EQ(model_.panel_headline(), "Geen verbinding");

  // A change made while it stays frozen waits, and the panel says so.
  make_file("notitie.txt", 200);
  EXPECT_TRUE(until([&] { return model_.unsent() == 1; }, 30s)) << "unsent " << model_.unsent();
  EXPECT_TRUE(std::holds_alternative<status::Offline>(model_.status())) << shown();
  EXPECT_EQ(model::subline(model_.status(), model_.last_checked(), model_.unsent()),
            "Je wijzigingen staan veilig op dit systeem en gaan mee zodra er weer verbinding is");

  // Back: the next round sends the change and the status clears.
  hold_.open();
  EXPECT_TRUE(rounds_until([&] { return std::holds_alternative<status::UpToDate>(model_.status()); }, 40s)) << shown();
  EXPECT_EQ(model_.unsent(), 0u);
  std::printf("offline shown %.1f s after the freeze\n", std::chrono::duration<double>(seen).count());
}

TEST_F(SyncStatusCoreTest, AFullAccountShowsThatItsSpaceIsFullAndClearsOnceThereIsRoomAgain) {
  // The account holds less than the new file: the server refuses its blocks as over the quota.
  world_.harness.server().set_quota(world_.yara.user, 1024);
  make_file("groot.bin", 64 * std::size_t{1024});
  EXPECT_TRUE(rounds_until([&] { return std::holds_alternative<status::QuotaFull>(model_.status()); }, 30s))
      << shown();
  EXPECT_EQ(model_.panel_headline(), "Je ruimte is vol");
  EXPECT_EQ(model_.unsent(), 1u);

  // Room again: the waiting file goes and the status clears.
  world_.harness.server().set_quota(world_.yara.user, std::nullopt);
  EXPECT_TRUE(rounds_until([&] { return std::holds_alternative<status::UpToDate>(model_.status()); }, 40s)) << shown();
  EXPECT_EQ(model_.unsent(), 0u);
}

}  // namespace
}  // namespace kestrove::app::sync

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
