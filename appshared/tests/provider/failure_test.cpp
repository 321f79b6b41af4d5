#include "kestrove/appshared/provider/failure.h"

#include <map>

#include <gtest/gtest.h>

namespace kestrove::appshared::provider {
namespace {

using kern::error::CoreError;
using K = CoreError::Kind;
using F = ProviderFailure;

CoreError sample(K kind) {
  switch (kind) {
    case K::RateLimited: return CoreError::rate_limited(900);
    case K::NeedsConfirmation: return CoreError::needs_confirmation("ab", true);
    case K::Blocked: return CoreError::blocked("needs_owner_confirmation");
    case K::Busy: return CoreError::busy(3);
    case K::Storage: return CoreError::storage("io");
    case K::Internal: return CoreError::internal("x");
    default: return CoreError::of(kind);
  }
}

TEST(ProviderFailureTest, EveryCoreErrorHasItsFailure) {
  const std::map<K, F> expected = {
      {K::Offline, F::ServerUnreachable},        {K::Unavailable, F::ServerUnreachable},
      {K::NotLoggedIn, F::NotAuthenticated},     {K::DeviceRevoked, F::NotAuthenticated},
      {K::WrongKek, F::NotAuthenticated},        {K::QuotaFull, F::InsufficientQuota},
      {K::PasswordTooShort, F::CannotSynchronize}, {K::ReadOnly, F::CannotSynchronize},
      {K::InvalidName, F::CannotSynchronize},    {K::TooLarge, F::CannotSynchronize},
      {K::NotShareable, F::CannotSynchronize},   {K::NotOwner, F::CannotSynchronize},
      {K::NotMember, F::CannotSynchronize},      {K::AlreadyMember, F::CannotSynchronize},
      {K::UnknownContact, F::CannotSynchronize}, {K::ShareWithSelf, F::CannotSynchronize},
      {K::OwnerCannotLeave, F::CannotSynchronize}, {K::NotEditor, F::CannotSynchronize},
      {K::AppKeysActive, F::CannotSynchronize},  {K::MemberDeleted, F::CannotSynchronize},
      {K::InvalidExpiry, F::CannotSynchronize},  {K::ThisDevice, F::CannotSynchronize},
      {K::Corrupt, F::CorruptItem},              {K::AnchorExpired, F::SyncAnchorExpired},
      {K::RateLimited, F::RetryLater},           {K::NeedsConfirmation, F::RetryLater},
      {K::Blocked, F::RetryLater},               {K::Busy, F::RetryLater},
      {K::Storage, F::RetryLater},               {K::Internal, F::RetryLater},
      {K::WrongPassword, F::RetryLater},         {K::WrongCode, F::RetryLater},
      {K::OtherAccount, F::RetryLater},          {K::OldPasswordNeeded, F::RetryLater},
      {K::InvalidInvitation, F::RetryLater},     {K::NotFound, F::RetryLater},
      {K::Cancelled, F::RetryLater},             {K::EnrollmentSpent, F::RetryLater},
      {K::StepUpRequired, F::RetryLater},        {K::RepairNeeded, F::RetryLater},
      {K::RecoveryRefused, F::RetryLater},       {K::WebAccessOff, F::RetryLater},
      {K::WebUnavailable, F::RetryLater},
  };
  ASSERT_EQ(expected.size(), 43u) << "every case of the core's error, once";
  for (std::int32_t tag = CoreError::kFirstTag; tag <= CoreError::kLastTag; ++tag) {
    const auto kind = static_cast<K>(tag);
    SCOPED_TRACE(CoreError::kind_name(kind));
    ASSERT_TRUE(expected.contains(kind));
    EXPECT_EQ(provider_failure(sample(kind)), expected.at(kind));
  }
  EXPECT_EQ(provider_failure(CoreError::busy(0)), F::RetryLater);
  EXPECT_EQ(provider_failure(CoreError::busy(1u << 31)), F::RetryLater);
}

TEST(ProviderFailureTest, ItemStates) {
  using S = kern::records::CoreItemState;
  EXPECT_EQ(provider_failure(std::optional<S>{}), F::ServerUnreachable);
  EXPECT_EQ(provider_failure(std::optional<S>{S::Known}), std::nullopt);
  EXPECT_EQ(provider_failure(std::optional<S>{S::Landing}), F::RetryLater);
  EXPECT_EQ(provider_failure(std::optional<S>{S::Unknown}), F::NoSuchItem);
}

}  // namespace
}  // namespace kestrove::appshared::provider
