/*
 * Pins which provider failure stands for each core error and each item state. A table gives the
 * expected failure per error kind; a loop over the core's tag range builds one error of each kind
 * with sample and compares the answer with the table. Item states go through the same function
 * name with an optional argument, and there the answer can also be that nothing failed.
 */
#include "kestrove/appshared/provider/failure.h"

#include <map>

#include <gtest/gtest.h>

namespace kestrove::appshared::provider {
namespace {

using kern::error::CoreError;
using ErrorKind = CoreError::Kind;
using F = ProviderFailure;

// Kinds that carry data are built by their own factory, the others by of. The data is filler,
// since the table expects an answer by kind alone; a new kind whose factory needs arguments gets
// its own case here.
CoreError sample(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::RateLimited: return CoreError::rate_limited(900);
    case ErrorKind::NeedsConfirmation: return CoreError::needs_confirmation("ab", true);
    case ErrorKind::Blocked: return CoreError::blocked("needs_owner_confirmation");
    case ErrorKind::Busy: return CoreError::busy(3);
    case ErrorKind::Storage: return CoreError::storage("io");
    case ErrorKind::Internal: return CoreError::internal("x");
    default: return CoreError::of(kind);
  }
}

TEST(ProviderFailureTest, EveryCoreErrorHasItsFailure) {
  // Many kinds share one failure, so each row is written out: a kind that moves to another group
  // then fails under its own name instead of passing unnoticed.
  const std::map<ErrorKind, F> expected = {
      {ErrorKind::Offline, F::ServerUnreachable},        {ErrorKind::Unavailable, F::ServerUnreachable},
      {ErrorKind::NotLoggedIn, F::NotAuthenticated},     {ErrorKind::DeviceRevoked, F::NotAuthenticated},
      {ErrorKind::WrongKek, F::NotAuthenticated},        {ErrorKind::QuotaFull, F::InsufficientQuota},
      {ErrorKind::PasswordTooShort, F::CannotSynchronize}, {ErrorKind::ReadOnly, F::CannotSynchronize},
      {ErrorKind::InvalidName, F::CannotSynchronize},    {ErrorKind::TooLarge, F::CannotSynchronize},
      {ErrorKind::NotShareable, F::CannotSynchronize},   {ErrorKind::NotOwner, F::CannotSynchronize},
      {ErrorKind::NotMember, F::CannotSynchronize},      {ErrorKind::AlreadyMember, F::CannotSynchronize},
      {ErrorKind::UnknownContact, F::CannotSynchronize}, {ErrorKind::ShareWithSelf, F::CannotSynchronize},
      {ErrorKind::OwnerCannotLeave, F::CannotSynchronize}, {ErrorKind::NotEditor, F::CannotSynchronize},
      {ErrorKind::AppKeysActive, F::CannotSynchronize},  {ErrorKind::MemberDeleted, F::CannotSynchronize},
      {ErrorKind::InvalidExpiry, F::CannotSynchronize},  {ErrorKind::ThisDevice, F::CannotSynchronize},
      {ErrorKind::Corrupt, F::CorruptItem},              {ErrorKind::AnchorExpired, F::SyncAnchorExpired},
      {ErrorKind::RateLimited, F::RetryLater},           {ErrorKind::NeedsConfirmation, F::RetryLater},
      {ErrorKind::Blocked, F::RetryLater},               {ErrorKind::Busy, F::RetryLater},
      {ErrorKind::Storage, F::RetryLater},               {ErrorKind::Internal, F::RetryLater},
      {ErrorKind::WrongPassword, F::RetryLater},         {ErrorKind::WrongCode, F::RetryLater},
      {ErrorKind::OtherAccount, F::RetryLater},          {ErrorKind::OldPasswordNeeded, F::RetryLater},
      {ErrorKind::InvalidInvitation, F::RetryLater},     {ErrorKind::NotFound, F::RetryLater},
      {ErrorKind::Cancelled, F::RetryLater},             {ErrorKind::EnrollmentSpent, F::RetryLater},
      {ErrorKind::StepUpRequired, F::RetryLater},        {ErrorKind::RepairNeeded, F::RetryLater},
      {ErrorKind::RecoveryRefused, F::RetryLater},       {ErrorKind::WebAccessOff, F::RetryLater},
      {ErrorKind::WebUnavailable, F::RetryLater},
  };
  // A map keeps a repeated key once, so a kind listed twice leaves the size short. A new core
  // error needs a row above and a higher count here.
  ASSERT_EQ(expected.size(), 43u) << "every case of the core's error, once";
  // Relies on the tags running without gaps: every integer from kFirstTag up to and including
  // kLastTag is cast to a kind and must have a row.
  for (std::int32_t tag = CoreError::kFirstTag; tag <= CoreError::kLastTag; ++tag) {
    const auto kind = static_cast<ErrorKind>(tag);
    SCOPED_TRACE(CoreError::kind_name(kind));
    // Stops the test with the kind's name in the trace; going on would make at() throw for the
    // missing key.
    ASSERT_TRUE(expected.contains(kind));
    EXPECT_EQ(provider_failure(sample(kind)), expected.at(kind));
  }
  // The number inside a busy error must not change the answer. Zero is the lowest value, and 2^31
  // is the first that would turn negative if it were read as a signed 32-bit number.
  EXPECT_EQ(provider_failure(CoreError::busy(0)), F::RetryLater);
  EXPECT_EQ(provider_failure(CoreError::busy(1u << 31)), F::RetryLater);
}

TEST(ProviderFailureTest, ItemStates) {
  using S = kern::records::CoreItemState;
  // The two empty optionals differ in meaning: an empty argument, no state at all, is reported as
  // an unreachable server, while an empty result, given for Known, means there is no failure to
  // report.
  EXPECT_EQ(provider_failure(std::optional<S>{}), F::ServerUnreachable);
  EXPECT_EQ(provider_failure(std::optional<S>{S::Known}), std::nullopt);
  EXPECT_EQ(provider_failure(std::optional<S>{S::Landing}), F::RetryLater);
  EXPECT_EQ(provider_failure(std::optional<S>{S::Unknown}), F::NoSuchItem);
}

}  // namespace
}  // namespace kestrove::appshared::provider
