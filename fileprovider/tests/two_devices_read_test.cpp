// Two devices against the loopback server, the app running on neither: what A commits, B's extension lists
// (its pull started by the host's enumeration, at most once per 10 s per unit) and fetches byte-equal.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/extension_world.h"
#include "fakes/two_device_world.h"
#include "kestrove/platform/provider/scripted_front.h"

namespace kestrove::fileprovider::test {
namespace {

using namespace std::chrono_literals;

bool lists(provider::Host& host, const std::string& name) {
  auto names = host.list("");
  return names && std::ranges::find(*names, name) != names->end();
}

TEST(TwoDevicesTest, WhatACommitsBsExtensionListsAndFetchesByteEqual) {
  TwoDeviceWorld devices;
  kestrove::test::TempDir dir;
  platform::clock::FakeClock bridge_clock;
  platform::clock::FakeClock host_clock;
  auto bridge = std::make_shared<bridge::CoreBridge>(bridge::BridgeEnv{
      .clock = bridge_clock, .open = devices.b_opener(), .app_running = [] { return false; },
      .signals = nullptr, .container = dir.path()});
  auto ext = std::make_shared<extension::FileProviderExtension>(bridge);
  auto host = provider::Host::open({.replica_dir = dir.path() / "replica", .container = dir.path(),
                                    .visible_root = dir.path() / "Kestrove", .clock = &host_clock,
                                    .answer_wait = 60s},
                                   ext);
  ASSERT_TRUE(host) << host.error().description;
  ext->start(**host);
  bridge.reset();

  // Steps the host (its retries due at once) until `done` holds, at most 20 s of real time.
  auto until = [&](auto done) {
    for (int i = 0; i < 400; ++i) {
      (*host)->run_until_idle();
      if (done()) return true;
      host_clock.advance(61s);
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  ASSERT_TRUE(until([&] { return (*host)->anchor().has_value(); }));
  // That first listing pulled already; the next pull of the unit is due 10 s later.
  bridge_clock.advance(11s);
  const auto first = devices.commit("een.txt", 300 * 1024);
  // The host's enumeration starts B's pull of the unit; its news makes the host ask again.
  ASSERT_FALSE((*host)->signal_enumerator(provider::kWorkingSet));
  ASSERT_TRUE(until([&] { return lists(**host, "een.txt"); }));

  // Within 10 s no second pull: what A commits now stays away however often the host looks.
  const auto second = devices.commit("twee.txt", 1000);
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE((*host)->signal_enumerator(provider::kWorkingSet));
    (*host)->run_until_idle();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(lists(**host, "twee.txt"));
  bridge_clock.advance(11s);
  ASSERT_FALSE((*host)->signal_enumerator(provider::kWorkingSet));
  ASSERT_TRUE(until([&] { return lists(**host, "twee.txt"); }));

  provider::ScriptedFront front(**host);
  ASSERT_TRUE(front.run("open een.txt\nopen twee.txt\n"));
  ASSERT_EQ(front.opened().size(), 2U);
  EXPECT_TRUE(front.opened()[0] == first) << "een.txt differs";
  EXPECT_TRUE(front.opened()[1] == second) << "twee.txt differs";
  EXPECT_TRUE(ext->drop_core(10s));
  host->reset();
}

}  // namespace
}  // namespace kestrove::fileprovider::test
