// The share flow and the share-job queue over the real core, through the bindings alone, on the loopback server:
// Yara's folder becomes a unit of its own and is shared with Xander (checked from his side) and with an address
// no account has; a server that hands out another account's keys for an address gets nothing shared.
#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/sharejobs/queue.h"
#include "kestrove/appshared/sharing/bindings_core.h"
#include "kestrove/appshared/sharing/job_file.h"
#include "kestrove/appshared/sharing/submit.h"
#include "kestrove/client/b64.h"
#include "kestrove/client/pins.h"
#include "kestrove/core/random.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/test/temp_dir.h"

#include "engine/shared_unit_world.h"

namespace kestrove::appshared::sharing {
namespace {

using namespace std::chrono_literals;
using kern::error::CoreError;
using kern::records::Role;
using sharejobs::ShareJobQueue;

constexpr std::string_view kNobody = "niemand@example.test";

class ShareJobsCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.serve();
    // Yara's phone has pulled both units and knows her root; the cores below open over the same profile.
    ASSERT_NE(world_.open_device(phone_), nullptr);
    yara_ = open_core(phone_);
    ASSERT_NE(yara_, nullptr);
    xander_ = open_core(xander_phone_);
    ASSERT_NE(xander_, nullptr);
    root_item_ = world_.root_unit().to_uuid_text() + "/" + world_.root_node.to_uuid_text();
    auto made = yara_->create_folder_item(root_item_, "Foto's");
    ASSERT_TRUE(made.has_value()) << made.error().describe();
    folder_item_ = made->item.id;
    auto pushed = yara_->push_now(world_.root_unit().to_uuid_text());
    ASSERT_TRUE(pushed.has_value()) << pushed.error().describe();
  }

  std::shared_ptr<kern::synccore::SyncCore> open_core(const sync::engine::test::Device& device) {
    kern::records::CoreConfig config{device.home->path().string(),
                                     device.db_path().string(),
                                     (device.home->path() / "tmp").string(),
                                     kern::records::Secret::from_bytes(device.kek.view()),
                                     "app",
                                     false,
                                     ""};
    auto opened = kern::synccore::SyncCore::open(config);
    EXPECT_TRUE(opened.has_value()) << opened.error().describe();
    return opened.value_or(nullptr);
  }
  // Whether Xander's core finds the unit among his units (the server lists it to members only).
  bool xander_has(const std::string& unit) {
    auto listed = xander_->folders();
    EXPECT_TRUE(listed.has_value()) << listed.error().describe();
    return std::ranges::any_of(listed.value_or(std::vector<kern::records::CoreFolder>{}),
                               [&](const auto& folder) { return folder.folder_id == unit; });
  }
  template <class T>
  T run(platform::loop::Task<T> task) {
    EXPECT_TRUE(loop_.run_until([&] { return task.done(); }, 60s));
    if constexpr (!std::is_void_v<T>) return std::move(task.result());
  }

  sync::engine::test::SharedUnitWorld world_{71, 72};
  sync::engine::test::Device& phone_ = world_.harness.add_device(world_.yara);
  const sync::engine::test::Account& xander_account_ = world_.harness.adopt(world_.shared.owner());
  sync::engine::test::Device& xander_phone_ =
      world_.harness.add_chain_device(xander_account_, world_.shared.owner_device());
  std::shared_ptr<kern::synccore::SyncCore> yara_;
  std::shared_ptr<kern::synccore::SyncCore> xander_;
  std::string root_item_;
  std::string folder_item_;

  platform::clock::FakeClock clock_;
  platform::loop::FakeLoop loop_{clock_};
  platform::loop::WorkerPool pool_{2};
};

TEST_F(ShareJobsCoreTest, TheFlowSharesWithTheTypedAddressAndNothingWithAnotherAccountsKeys) {
  auto unit = yara_->make_shareable(folder_item_);
  ASSERT_TRUE(unit.has_value()) << unit.error().describe();
  BindingsShareBackend backend(std::make_shared<BindingsSharingCore>(yara_), pool_, loop_);
  ShareFlow flow(backend);

  // The server answers Xander's address with the keys of another account: the share finds his real keys, which
  // the user never saw, and shares nothing.
  const auto& eve = world_.harness.add_account("eve@example.test");
  (void)world_.harness.add_device(eve);
  const auto eve_keys = eve.keys.encode();
  world_.harness.server().http().script(
      "POST", "/api/v1/contacts/lookup",
      testserver::Reply::json(200, {{"user_id", eve.user.to_uuid_text()},
                                    {"account_public_keys", client::b64::encode(eve_keys)},
                                    {"devices", nlohmann::json::array()}}));
  auto looked = run(flow.look(xander_account_.email));
  ASSERT_TRUE(looked.has_value());
  EXPECT_EQ(looked->user_id, eve.user.to_uuid_text());
  // Xander's address was known with his keys: these are a changed key, to acknowledge first.
  auto refused = run(flow.share(*unit, Role::Edit));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ShareFlowFailure{ShareFlowError::MustAcknowledge});
  flow.acknowledge();
  refused = run(flow.share(*unit, Role::Edit));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ShareFlowFailure{ShareFlowError::ChangedMeanwhile});
  EXPECT_FALSE(xander_has(*unit));
  auto members = yara_->members(*unit);
  ASSERT_TRUE(members.has_value()) << members.error().describe();
  EXPECT_EQ(members->size(), 1u);

  // Typed in other case and with spaces: the core looks the address up as typed, trimmed and lower-cased, and
  // the share goes to that address.
  flow.reset();
  looked = run(flow.look("  Xander@Example.TEST "));
  ASSERT_TRUE(looked.has_value());
  EXPECT_EQ(looked->user_id, xander_account_.user.to_uuid_text());
  EXPECT_EQ(looked->fingerprint, client::fingerprint_of(xander_account_.keys));
  auto shared = run(flow.share(*unit, Role::Edit));
  ASSERT_TRUE(shared.has_value());
  EXPECT_TRUE(xander_has(*unit));
}

TEST_F(ShareJobsCoreTest, TheQueueSplitsTheFolderAndSharesWithOnePersonAndNotWithAnUnknownAddress) {
  kestrove::test::TempDir dir("share-jobs");
  const container::PathLayout layout(dir.path() / "group");
  FileShareJobStore file(layout, [this] { return clock_.wall_now(); });
  std::vector<ShareJobEvent> events;
  ShareJobQueue::Callbacks callbacks;
  callbacks.on_event = [&](const ShareJobEvent& event) { events.push_back(event); };
  std::vector<std::string> log;
  callbacks.log = [&](std::string_view line) { log.emplace_back(line); };
  ShareJobQueue queue(file, callbacks, clock_, core::system_random());
  auto backend = std::make_shared<BindingsShareJobBackend>(std::make_shared<BindingsSharingCore>(yara_), pool_, loop_);
  ASSERT_TRUE(queue.attach(backend, world_.yara.email));
  ASSERT_TRUE(queue.add(ShareJobTarget{folder_item_, root_item_, "Foto's", std::nullopt, true},
                        {xander_account_.email, std::string(kNobody)}, ShareJobRole::Edit)
                  .has_value());

  const auto settled = [&] {
    if (queue.jobs().empty()) return true;
    return std::ranges::all_of(queue.jobs().front().recipients, [](const ShareRecipient& r) {
      return std::holds_alternative<ShareRecipientState::Done>(r.state.value) ||
             std::holds_alternative<ShareRecipientState::UnknownContact>(r.state.value);
    });
  };
  // The application's rounds: a sync pass (which carries the split on), then the queue's passes.
  for (int round = 0; round < 40 && !settled(); ++round) {
    auto synced = yara_->sync_all();
    ASSERT_TRUE(synced.has_value()) << synced.error().describe();
    run(queue.run());
    clock_.advance(2s);
  }
  ASSERT_TRUE(settled()) << ::testing::PrintToString(log);

  const auto unit = yara_->split_unit_of(folder_item_);
  ASSERT_TRUE(unit.has_value() && unit->has_value());
  EXPECT_TRUE(xander_has(**unit));
  const auto unknown = std::ranges::count_if(events, [](const ShareJobEvent& event) {
    return std::holds_alternative<ShareJobEvent::UnknownContact>(event.value);
  });
  EXPECT_EQ(unknown, 1);
  if (!queue.jobs().empty()) {
    for (const auto& recipient : queue.jobs().front().recipients) {
      SCOPED_TRACE(recipient.email);
      EXPECT_EQ(std::holds_alternative<ShareRecipientState::UnknownContact>(recipient.state.value),
                recipient.email == kNobody);
    }
  }
}

}  // namespace
}  // namespace kestrove::appshared::sharing
