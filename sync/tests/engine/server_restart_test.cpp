// The loopback server stopped and started again on its data folder and port, with the devices' engines open:
// what was pushed before is still there, and the devices go on with the sessions they had.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/sync/cancel.h"

#include "engine/fetch/fetch.h"
#include "engine/harness.h"
#include "engine/intake/intake.h"
#include "engine/pull/pull.h"
#include "engine/push/push.h"
#include "engine/two_devices.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine::test {
namespace {

struct ServerData {
  kestrove::test::TempDir server_data_{"server-data"};
};

class ServerRestartTest : public ::testing::Test, protected ServerData, protected TwoDevices {
 protected:
  ServerRestartTest() : TwoDevices(43, server_data_.path()) {}

  void SetUp() override {
    chain_.add_folder_node(chain_.owner_device(), root_, "gedeeld");
    harness_.serve(chain_);
    auto a = harness_.open(a_device_, {.events = a_log_.sink()});
    ASSERT_TRUE(a.has_value()) << a.error().message();
    a_ = *a;
    for (const auto& pulled : pull_all(*a_)) ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  }

  model::ItemId root() const { return model::ItemId{chain_.folder(), root_}; }

  void create_and_push(const std::string& name, const std::string& bytes) {
    const auto dir = a_device_.home->path() / "bron";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
    auto op = create_file(*a_, root(), name, dir / name);
    ASSERT_TRUE(op.has_value()) << op.error().message();
    auto report = push_with(*a_, chain_.folder(), false);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->status, model::FolderStatus::ok());
    ASSERT_EQ(report->outcomes.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<model::OpResult::Done>(report->outcomes[0].result.value));
  }

  // Every file of the unit's live tree by name, with its content as `engine` fetches it from the server.
  std::map<std::string, std::string> files(Engine& engine, const Device& device) {
    auto pulled = pull_with(engine, chain_.folder(), PullOptions{.ignore_retry_wait = true});
    EXPECT_TRUE(pulled.has_value()) << pulled.error().message();
    auto rows = engine.with_read(
        [&](store::Connection& c) { return store::tables::live_nodes_in_folder(c, chain_.folder()); });
    EXPECT_TRUE(rows.has_value());
    std::map<std::string, std::string> out;
    const auto dir = device.home->path() / "uit";
    std::filesystem::create_directories(dir);
    for (const auto& row : rows.value_or(std::vector<store::tables::NodeRow>{})) {
      if (row.kind != 1) continue;
      const auto path = dir / row.node_id.to_uuid_text();
      core::CancelFlag never;
      auto fetched = fetch_content_with(engine, chain_.folder(), row.node_id, std::nullopt, path, never);
      EXPECT_TRUE(fetched.has_value()) << fetched.error().message();
      std::ifstream in(path, std::ios::binary);
      out[std::string(row.name.begin(), row.name.end())] = {std::istreambuf_iterator<char>(in), {}};
    }
    return out;
  }
};

TEST_F(ServerRestartTest, DevicesSyncOnWithTheirSessionsAfterTheServerComesBackOnItsDataAndPort) {
  create_and_push("voor.txt", std::string(20'000, 'v'));
  const std::string address = harness_.server().base_url();

  harness_.restart_server();
  EXPECT_EQ(harness_.server().base_url(), address);

  // The same engine, with the access token it had: no login in between.
  create_and_push("na.txt", "na de herstart");
  const std::map<std::string, std::string> expected{{"voor.txt", std::string(20'000, 'v')},
                                                    {"na.txt", "na de herstart"}};
  EXPECT_TRUE(files(*a_, a_device_) == expected) << "A reads back other files than it pushed";

  // The account's other device, whose session was opened before the restart, pulls both, blocks and all.
  auto b = harness_.open(b_device_, {.events = b_log_.sink()});
  ASSERT_TRUE(b.has_value()) << b.error().message();
  b_ = *b;
  for (const auto& pulled : pull_all(*b_)) ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  const auto on_b = files(*b_, b_device_);
  EXPECT_EQ(on_b.size(), 2u);
  EXPECT_TRUE(on_b == expected) << "B holds other files than A pushed";
}

}  // namespace
}  // namespace kestrove::sync::engine::test
