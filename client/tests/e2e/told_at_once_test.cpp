// What the server tells devices of at once, on their event streams: an account added to a folder or taken off
// it, and a device signed off by another device of its account.
#include <chrono>

#include <gtest/gtest.h>

#include "end_to_end_fixture.h"

namespace kestrove::client::api::e2e {
namespace {

using namespace std::chrono_literals;

bool named(const testserver::StreamEvent& event, std::string_view name) { return event.name == name; }

TEST_F(EndToEndShared, AnAccountAddedToAFolderOrTakenOffItIsToldToResync) {
  Device laptop = enrol();
  const auto created = create_folder(*laptop.api, genesis(laptop)).value();
  Person bea = enrol_other("bea@example.test");
  auto bea_events = tap(bea.device);
  auto laptop_events = tap(laptop);
  ASSERT_TRUE(bea_events->wait_for([](const auto& e) { return named(e, "hello"); }, 5s));
  ASSERT_TRUE(laptop_events->wait_for([](const auto& e) { return named(e, "hello"); }, 5s));

  const auto grant =
      core::share::grant_folder_key(*account_, user_, bea.keys, folder_, ring_->current(), created.head, 6000, random_)
          .value();
  const auto head2 = offer(laptop, core::MembershipPayload{core::MembershipPayload::AddMember{
                                       bea.user, core::Role::Viewer, grant, core::state::account_keys_hash(bea.keys)}},
                           created.head)
                         .value();
  EXPECT_TRUE(bea_events->wait_for([](const auto& e) { return named(e, "resync"); }, 5s));
  ASSERT_TRUE(offer(laptop, core::MembershipPayload{core::MembershipPayload::RemoveMember{bea.user}}, head2));
  EXPECT_TRUE(laptop_events->wait_for([&](const auto& e) { return folder_event(e, folder_, 3); }, 5s));
  // Taken off, she hears of it too (she gets no folder event any more); the owner, whose folders did not change,
  // is not told to resync.
  EXPECT_TRUE(bea_events->wait_for(
      [&, seen = 0](const auto& e) mutable { return named(e, "resync") && ++seen == 2; }, 5s));
  for (const auto& event : laptop_events->events()) EXPECT_NE(event.name, "resync");
}

TEST_F(EndToEnd, ADeviceSignedOffEndsItsStreamAndTheOtherDevicesResync) {
  Device laptop = enrol();
  now_ += 60;
  Device desk = log_in_second_device();
  auto laptop_events = tap(laptop);
  auto desk_events = tap(desk);
  ASSERT_TRUE(laptop_events->wait_for([](const auto& e) { return named(e, "hello"); }, 5s));
  ASSERT_TRUE(desk_events->wait_for([](const auto& e) { return named(e, "hello"); }, 5s));
  ASSERT_TRUE(revoke_device(*laptop.api, desk.writer));
  EXPECT_TRUE(desk_events->wait_for([](const auto& e) { return named(e, "expired"); }, 5s));
  EXPECT_TRUE(laptop_events->wait_for([](const auto& e) { return named(e, "resync"); }, 5s));
}

}  // namespace
}  // namespace kestrove::client::api::e2e
