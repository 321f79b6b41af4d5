// The change requests through the extension object: they reach the writer over the bridge's open core, run
// on the extension's tasks (so letting go of the core waits for a write in flight), and after the core was
// let go they are "try again later".
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/extension_world.h"

namespace kestrove::fileprovider::test {
namespace {

using namespace std::chrono_literals;

TEST(ExtensionChangesTest, AWriteInFlightHoldsTheCoreUntilItEndsAndLaterChangesWait) {
  World w;
  w.small_tree();
  w.start();
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool once = false;
  w.engine->on_create = [&] {
    if (!once) {
      once = true;
      entered.set_value();
    }
    released.wait();
  };
  const auto source = w.dir.path() / "nieuw.txt";
  std::ofstream(source) << "inhoud";
  auto create = [&](Answer<std::expected<provider::ChangeAnswer, provider::Error>>& answer) {
    provider::Item tmpl;
    tmpl.id = "nieuw";
    tmpl.parent = std::string(provider::kRootContainer);
    tmpl.name = "nieuw.txt";
    tmpl.kind = provider::ItemKind::File;
    (void)w.ext->create_item(tmpl, provider::field::kContents, source, 0, answer.callback());
  };

  Answer<std::expected<provider::ChangeAnswer, provider::Error>> first;
  create(first);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready) << "the write never reached the core";
  // Letting go of the core waits for the write: still running at the limit.
  auto dropping = std::async(std::launch::async, [&] { return w.ext->drop_core(300ms); });
  const bool kept_to_its_limit = dropping.wait_for(5s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(kept_to_its_limit) << "letting go of the core waited past its limit for a write";
  EXPECT_FALSE(dropping.get()) << "the write in flight was not counted";
  auto answered = first.wait();
  ASSERT_TRUE(answered);
  ASSERT_FALSE(answered->has_value());  // the fake core refuses the creation

  // Without a core a change waits in the host's replica.
  Answer<std::expected<provider::ChangeAnswer, provider::Error>> later;
  create(later);
  auto waited = later.wait();
  ASSERT_TRUE(waited);
  ASSERT_FALSE(waited->has_value());
  EXPECT_EQ(waited->error().code, provider::file_code::kRetryLater);
}

TEST(ExtensionChangesTest, LettingGoOfTheCoreWaitsForAHostCallThatHoldsTheBridge) {
  // The host calls in on threads of its own, not on the extension's tasks: one that took the bridge just before
  // the core was let go still holds it, and the core (with its state database) goes only when that call ends.
  World w;
  w.small_tree();
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  w.manager.on_materialized_items = [&] {
    entered.set_value();
    released.wait();
  };
  w.start();
  std::weak_ptr<bridge::CoreBridge> held = w.bridge;
  w.bridge.reset();
  auto call = std::async(std::launch::async, [&] { w.ext->materialized_items_changed([] {}); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready) << "the host's call never came in";
  auto dropping = std::async(std::launch::async, [&] { return w.ext->drop_core(10s); });
  for (int i = 0; i < 500 && w.ext->bridge(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(w.ext->bridge(), nullptr) << "the core was not being let go";
  EXPECT_EQ(dropping.wait_for(100ms), std::future_status::timeout) << "let go while a call still held the bridge";
  release.set_value();
  call.get();
  ASSERT_EQ(dropping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(dropping.get());
  EXPECT_TRUE(held.expired());
  // A call after it finds no bridge and keeps none.
  w.manager.on_materialized_items = nullptr;
  w.ext->materialized_items_changed([] {});
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace kestrove::fileprovider::test
