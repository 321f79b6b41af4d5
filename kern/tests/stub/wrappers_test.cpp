// Every account object's wrapper against the stub core: the reference it owns is given back exactly once, when the
// last holder lets go; each call passes a reference of its own; a wrapper without a core object calls nothing.
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/stub_core.h"
#include "kestrove/kern/account/enrollment.h"
#include "kestrove/kern/account/login.h"
#include "kestrove/kern/account/password_change.h"
#include "kestrove/kern/account/recovery.h"
#include "kestrove/kern/account/recovery_code_reset.h"

namespace kestrove::kern {
namespace {

template <class Wrapper>
void expect_given_back_once(const char* kind) {
  SCOPED_TRACE(kind);
  stub::reset();
  auto wrapper = std::make_shared<Wrapper>(typename Wrapper::UnsafeFromHandle{}, stub::make_object(kind));
  const std::uint64_t extra = wrapper->clone_handle();
  EXPECT_EQ(stub::live_objects(kind), 1u);
  auto second = wrapper;
  wrapper.reset();
  EXPECT_EQ(stub::object_frees(kind), 0) << "a holder is left";
  second.reset();
  EXPECT_EQ(stub::object_frees(kind), 1);
  EXPECT_EQ(stub::live_objects(kind), 1u) << "the clone still counts";
  // The clone, wrapped, is given back on its own.
  { Wrapper clone(typename Wrapper::UnsafeFromHandle{}, extra); }
  EXPECT_EQ(stub::object_frees(kind), 2);
  EXPECT_EQ(stub::live_objects(kind), 0u);
  { Wrapper placeholder{typename Wrapper::NoHandle{}}; }
  EXPECT_EQ(stub::object_frees(kind), 2) << "a wrapper without a core object gives nothing back";
}

TEST(AccountWrappersStub, EachGivesItsReferenceBackOnce) {
  expect_given_back_once<account::Login>("login");
  expect_given_back_once<account::Enrollment>("enrollment");
  expect_given_back_once<account::Recovery>("recovery");
  expect_given_back_once<account::PasswordChange>("passwordchange");
  expect_given_back_once<account::RecoveryCodeReset>("recoverycodereset");
}

TEST(AccountWrappersStub, AnyNonZeroByteIsTrueAndEveryCallConsumesItsOwnReference) {
  stub::reset();
  const auto login = std::make_shared<account::Login>(account::Login::UnsafeFromHandle{}, stub::make_object("login"));
  for (const std::int8_t byte : {std::int8_t{1}, std::int8_t{2}, std::int8_t{-1}}) {
    stub::script_next_byte(byte);
    EXPECT_TRUE(login->needs_old_password()) << int{byte};
  }
  stub::script_next_byte(0);
  EXPECT_FALSE(login->needs_old_password());
  EXPECT_EQ(stub::live_objects("login"), 1u);
  EXPECT_EQ(stub::object_frees("login"), 0);
}

}  // namespace
}  // namespace kestrove::kern
