/*
 * Pins how core errors, provider failures and ready-made host errors turn into the domain and code
 * pair that the file host receives. One table drives the core cases: a sample error is built per
 * kind, mapped, and compared with its row, with a completeness check after the loop. The remaining
 * tests cover the shared retry-later object, the errors that pass through or get replaced, which
 * codes count as resolvable, and the short text form of an error. Retry-later is compared by
 * pointer, so these tests depend on the mapping handing out one shared instance.
 */
#include "kestrove/fileprovider/errors/provider_errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kestrove::fileprovider::errors {
namespace {

using appshared::provider::ProviderFailure;
using kern::error::CoreError;
using K = CoreError::Kind;

// Kinds that carry a payload get a sample value through their own factory; the rest need only the
// kind. A new kind with a payload would fall into the default branch until it gets a case here.
CoreError make(K kind) {
  switch (kind) {
    case K::RateLimited: return CoreError::rate_limited(900);
    case K::NeedsConfirmation: return CoreError::needs_confirmation("AB12", true);
    case K::Blocked: return CoreError::blocked("needs_owner_confirmation");
    case K::Busy: return CoreError::busy(7);
    case K::Storage: return CoreError::storage("keychain");
    case K::Internal: return CoreError::internal("open");
    default: return CoreError::of(kind);
  }
}

struct Row {
  K kind;
  std::string_view domain;
  std::int64_t code;
};

constexpr std::string_view P = kProviderDomain;
constexpr std::string_view F = kFileDomain;
// File-domain rows are not all retry-later: Corrupt expects 259 and Cancelled 3072.
constexpr std::int64_t kLater = file_code::kRetryLater;

// Every case of the core's error, once.
const std::vector<Row> kTable = {
    {K::Offline, P, -1004},          {K::Unavailable, P, -1004},       {K::NotLoggedIn, P, -1000},
    {K::WrongPassword, F, kLater},   {K::WrongCode, F, kLater},        {K::RateLimited, F, kLater},
    {K::DeviceRevoked, P, -1000},    {K::OtherAccount, F, kLater},     {K::OldPasswordNeeded, F, kLater},
    {K::PasswordTooShort, P, -2005}, {K::InvalidInvitation, F, kLater}, {K::NeedsConfirmation, F, kLater},
    {K::Blocked, F, kLater},         {K::ReadOnly, P, -2005},          {K::QuotaFull, P, -1003},
    {K::Busy, F, kLater},            {K::NotFound, F, kLater},         {K::InvalidName, P, -2005},
    {K::TooLarge, P, -2005},         {K::Corrupt, F, 259},             {K::AnchorExpired, P, -1002},
    {K::Cancelled, F, 3072},         {K::Storage, F, kLater},          {K::Internal, F, kLater},
    {K::EnrollmentSpent, F, kLater}, {K::StepUpRequired, F, kLater},   {K::WrongKek, P, -1000},
    {K::NotShareable, P, -2005},     {K::NotOwner, P, -2005},          {K::NotMember, P, -2005},
    {K::AlreadyMember, P, -2005},    {K::UnknownContact, P, -2005},    {K::ShareWithSelf, P, -2005},
    {K::OwnerCannotLeave, P, -2005}, {K::NotEditor, P, -2005},         {K::AppKeysActive, P, -2005},
    {K::MemberDeleted, P, -2005},    {K::InvalidExpiry, P, -2005},     {K::ThisDevice, P, -2005},
    {K::RepairNeeded, F, kLater},    {K::RecoveryRefused, F, kLater},  {K::WebAccessOff, F, kLater},
    {K::WebUnavailable, F, kLater},
};

TEST(ProviderErrors, EveryCoreErrorMapsAsTheTableSays) {
  std::set<K> seen;
  for (const auto& row : kTable) {
    SCOPED_TRACE(std::string(CoreError::kind_name(row.kind)));
    seen.insert(row.kind);
    auto error = host_error(make(row.kind));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, row.domain);
    EXPECT_EQ(error->code, row.code);
    if (row.code == kLater) {
      // Both sides are shared pointers, so this compares identity: an equal copy of the error
      // would fail.
      EXPECT_EQ(error, retry_later()) << "the one shared object";
    }
    if (row.domain == P) {
      EXPECT_FALSE(error->description) << "the host's own errors carry no text";
    }
  }
  // The set ignores duplicate rows, so repeating one kind cannot hide another that is absent. When
  // kLastTag grows, this fails until the table gets a row for the new kind.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(CoreError::kLastTag)) << "a case missing from the table";
}

TEST(ProviderErrors, RetryLaterIsOneObjectWithTheBusyTextOverEagain) {
  const auto& later = retry_later();
  EXPECT_EQ(later.get(), retry_later().get());
  ASSERT_TRUE(later->description);
  EXPECT_EQ(*later->description, kBusy);
  ASSERT_TRUE(later->underlying);
  EXPECT_EQ(later->underlying->domain, kPosixDomain);
  EXPECT_EQ(later->underlying->code, kPosixAgain);
  EXPECT_FALSE(later->underlying->description);
  // The count of waiting changes never reaches the user's text.
  EXPECT_EQ(host_error(CoreError::busy(0)), later);
  EXPECT_EQ(host_error(CoreError::busy(123456)), later);
}

TEST(ProviderErrors, FailuresAndHostErrors) {
  auto corrupt = host_error(ProviderFailure::CorruptItem);
  ASSERT_TRUE(corrupt->description);
  EXPECT_EQ(*corrupt->description, kCorrupt);
  EXPECT_EQ(host_error(ProviderFailure::NoSuchItem)->code, provider_code::kNoSuchItem);

  auto file_error = std::make_shared<const HostError>(HostError{std::string(kFileDomain), 4, std::nullopt, nullptr});
  auto provider_error = host_error(ProviderFailure::ServerUnreachable);
  auto enoent = std::make_shared<const HostError>(HostError{std::string(kPosixDomain), 2, std::nullopt, nullptr});
  // Errors already in the file or provider domain come back as the same object, while the POSIX
  // one below is replaced by retry-later.
  EXPECT_EQ(host_error(file_error), file_error);
  EXPECT_EQ(host_error(provider_error), provider_error);
  EXPECT_EQ(host_error(enoent), retry_later());
}

TEST(ProviderErrors, OnlyTheFiveStoppingErrorsAreResolvable) {
  std::set<std::int64_t> resolvable_codes;
  for (std::int64_t code : {-1000, -1002, -1003, -1004, -1005, -2003, -2005, -2010}) {
    if (resolvable(HostError{std::string(kProviderDomain), code, std::nullopt, nullptr})) resolvable_codes.insert(code);
    // The same number in the file domain must be refused, so the decision rests on domain and code
    // together.
    EXPECT_FALSE(resolvable(HostError{std::string(kFileDomain), code, std::nullopt, nullptr}));
  }
  // Of the eight codes tried, -1002, -1005 and -2003 must stay out; -1002 is what AnchorExpired
  // maps to in the table.
  EXPECT_EQ(resolvable_codes, (std::set<std::int64_t>{-1000, -1003, -1004, -2005, -2010}));
  EXPECT_FALSE(resolvable(*retry_later()));
}

TEST(ProviderErrors, KindNamesTheCaseWithoutPayload) {
  EXPECT_EQ(kind(CoreError::busy(3)), "Busy");
  EXPECT_EQ(kind(CoreError::internal("open")), "Internal");
  EXPECT_EQ(kind(CoreError::of(K::NotLoggedIn)), "NotLoggedIn");
  // A host error has no kind name, so its domain and code are joined with a slash.
  EXPECT_EQ(kind(*host_error(ProviderFailure::ServerUnreachable)), std::string(kProviderDomain) + "/-1004");
}

}  // namespace
}  // namespace kestrove::fileprovider::errors
