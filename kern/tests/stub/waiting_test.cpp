// The watch and the waiting calls of every family against the stub core: each handle, future and callback object
// is given back exactly once whatever the outcome, a wrapper without a core object calls nothing, and the optional
// arguments are lowered in the form the core reads (absent: one 0 byte).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call/core_buffer.h"
#include "callback/tables.h"
#include "core/stub_core.h"
#include "kestrove/kern/cancel/cancel_token.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/kern/synccore/watch_handle.h"
#include "vectors.h"

namespace kestrove::kern {
namespace {

using error::BindingError;
using error::CoreError;
using error::Error;
using records::CoreConfig;
using records::Secret;
using synccore::SyncCore;
using synccore::WatchHandle;
using Bytes = std::vector<std::uint8_t>;

// Accepts each notification and reports success. The tests look only at its use count, which shows
// whether the bindings still hold it.
class Quiet final : public callback::ChangeListener {
 public:
  std::expected<void, Error> changed(std::optional<std::string>) override { return {}; }
  std::expected<void, Error> status_changed() override { return {}; }
};

// Ignores the progress it is told; what matters is that it is an application object, lowered to a
// handle and later let go.
class Counting final : public callback::FetchProgress {
 public:
  void progressed(std::uint64_t, std::uint64_t) override {}
};

// Gives each test an opened core on a freshly reset stub.
class WaitingStub : public ::testing::Test {
 protected:
  void SetUp() override {
    stub::reset();
    auto opened = SyncCore::open(CoreConfig{"h", "d", "t", Secret::from_bytes(Bytes(32, 0x11)), "p", false, "x"});
    ASSERT_TRUE(opened.has_value());
    core_ = *opened;
    // The opening has already given back a future of its own, so tests count theirs from this
    // value.
    futures_before_ = stub::futures_freed();
  }
  std::shared_ptr<SyncCore> core_;
  int futures_before_ = 0;
};

TEST_F(WaitingStub, AWatchGivesItsHandleBackOnceAndTheCoreLetsItsListenerGoOnce) {
  const std::size_t cores = stub::live_sync_cores();
  // The test holds the single reference, so a use count of 1 below means that the bindings have
  // let go, and 2 that they still hold the listener.
  auto listener = std::make_shared<Quiet>();
  ::testing::internal::CaptureStdout();

  // Stopped twice, then released: each stop passes a reference of its own; the listener goes at the first stop.
  auto watch = core_->watch(listener);
  EXPECT_EQ(stub::live_objects("watchhandle"), 1u);
  EXPECT_EQ(listener.use_count(), 2) << "the bindings hold it for the core";
  watch->stop();
  EXPECT_EQ(listener.use_count(), 1);
  watch->stop();
  EXPECT_EQ(stub::watch_stops(), 2);
  // The two frees are the references that the two stops passed. The wrapper's own reference is
  // still out, which is why one object stays live.
  EXPECT_EQ(stub::object_frees("watchhandle"), 2);
  EXPECT_EQ(stub::live_objects("watchhandle"), 1u);
  watch.reset();
  // Two references from the stops plus the wrapper's own make three.
  EXPECT_EQ(stub::object_frees("watchhandle"), 3);
  EXPECT_EQ(stub::live_objects("watchhandle"), 0u);

  // Never stopped: the last release gives the reference back, and the core lets the listener go then.
  auto second = core_->watch(listener);
  // A second holder shares the same wrapper, so resetting the first gives nothing back and the
  // listener's count stays at 2.
  auto holder = second;
  second.reset();
  EXPECT_EQ(listener.use_count(), 2);
  holder.reset();
  // Only one more than before, 3 + 1: without a stop, no extra reference was passed.
  EXPECT_EQ(stub::object_frees("watchhandle"), 4);
  EXPECT_EQ(listener.use_count(), 1);

  { WatchHandle placeholder{WatchHandle::NoHandle{}}; }
  EXPECT_EQ(stub::object_frees("watchhandle"), 4) << "a wrapper without a core object gives nothing back";
  EXPECT_EQ(stub::live_sync_cores(), cores) << "every call's reference of the core consumed";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no listener handle was freed twice";
}

TEST(CancelTokenStub, ATokenGivesItsReferenceBackOnceAndAPlaceholderCallsNothing) {
  stub::reset();
  const std::size_t before = stub::live_tokens();
  auto token = cancel::CancelToken::create();
  EXPECT_EQ(stub::live_tokens(), before + 1);
  token->cancel();  // each call consumes a reference of its own
  EXPECT_TRUE(token->is_cancelled());
  auto holder = token;
  token.reset();
  // Still 0 after cancel() and is_cancelled(): this count leaves out the references that those
  // calls consumed, unlike object_frees() for the watch's stops above.
  EXPECT_EQ(stub::token_frees(), 0);
  holder.reset();
  EXPECT_EQ(stub::token_frees(), 1);
  EXPECT_EQ(stub::live_tokens(), before);
  { cancel::CancelToken placeholder{cancel::CancelToken::NoHandle{}}; }
  EXPECT_EQ(stub::token_frees(), 1);
}

// The core's own listener and progress objects (even handles): a wrapper gives its reference back once, a lowered
// one is a fresh clone.
TEST_F(WaitingStub, CoreSideCallbackObjectsGiveTheirReferenceBackOnce) {
  // One row for each callback interface. Holding the object as shared_ptr<void> lets one loop run
  // both kinds; the lower function casts it back to its real interface, so a row's two functions
  // must belong to the same type.
  struct CallbackKind {
    const char* name;
    std::function<std::shared_ptr<void>(std::uint64_t)> lift;
    std::function<std::uint64_t(const std::shared_ptr<void>&)> lower;
    void (*free)(std::uint64_t, CoreCallStatus*) noexcept;
  };
  const std::vector<CallbackKind> kinds = {
      {"changelistener", [](std::uint64_t h) -> std::shared_ptr<void> { return callback::lift_change_listener(h).value(); },
       [](const std::shared_ptr<void>& o) {
         return callback::lower_change_listener(std::static_pointer_cast<callback::ChangeListener>(o));
       },
       &kestrove_ffi_fn_free_changelistener},
      {"fetchprogress", [](std::uint64_t h) -> std::shared_ptr<void> { return callback::lift_fetch_progress(h).value(); },
       [](const std::shared_ptr<void>& o) {
         return callback::lower_fetch_progress(std::static_pointer_cast<callback::FetchProgress>(o));
       },
       &kestrove_ffi_fn_free_fetchprogress},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // The new object starts with one reference, which the lifted wrapper takes over.
    const std::uint64_t handle = stub::make_object(kind.name);
    auto object = kind.lift(handle);
    auto copy = object;
    // Lowering a core object returns its own handle number with a reference added, so the number
    // alone does not show that there are now two references to give back.
    const std::uint64_t lowered = kind.lower(object);
    EXPECT_EQ(lowered, handle);
    EXPECT_EQ(stub::object_frees(kind.name), 0);
    object.reset();
    copy.reset();
    // The two holders share one wrapper and so give back one reference. The lowered one is still
    // outstanding.
    EXPECT_EQ(stub::object_frees(kind.name), 1);
    CoreCallStatus status{};
    // Here the test plays the core's part and gives back the lowered reference; only then is no
    // object left.
    kind.free(lowered, &status);
    EXPECT_EQ(stub::live_objects(kind.name), 0u);
  }
}

// Runs a call of each result shape (a byte, a buffer, nothing) through success, refusal and panic.
// The counts are checked after every row, so a leak shows under the name of its family.
TEST_F(WaitingStub, EachFamilyGivesItsFutureBackOnceOnSuccessRefusalAndPanic) {
  // Turning each success into a text lets one loop compare results of different types.
  // script_success runs just before the first call and prepares the answer that call reads.
  struct Family {
    const char* name;
    std::function<void()> script_success;
    std::function<Result<std::string>()> call;  // a success as a text, to compare
    std::string success;
  };
  const std::vector<Family> families = {
      {"i8: retry_mount, byte 2", [] { stub::script_next_byte(2); },
       [&]() -> Result<std::string> {
         auto got = core_->retry_mount("u");
         if (!got) return std::unexpected(got.error());
         return *got ? "true" : "false";
       },
       "true"},
      {"buffer: sync_all",
       [] { stub::script_next_result(call::lower(records::CoreSyncReport{{}, {}, {"m"}, {}, {}, {}})); },
       [&]() -> Result<std::string> {
         auto got = core_->sync_all();
         if (!got) return std::unexpected(got.error());
         return got->mounted.empty() ? "" : got->mounted.front();
       },
       "m"},
      {"void: unblock", [] {},
       [&]() -> Result<std::string> {
         auto got = core_->unblock("u", true);
         if (!got) return std::unexpected(got.error());
         return "done";
       },
       "done"},
  };
  const std::size_t cores = stub::live_sync_cores();
  int expected_frees = futures_before_;
  for (const auto& family : families) {
    SCOPED_TRACE(family.name);
    family.script_success();
    EXPECT_EQ(family.call(), Result<std::string>(family.success));
    // Despite its name, this also fails the future of a call on an opened core. Code 1 is lifted
    // as the core's own error, read from the buffer; code 2 as a panic whose message is the
    // buffer's text.
    stub::script_open_failure(1, stub::make_buffer(testing::golden("core_error.offline")));
    EXPECT_EQ(family.call().error(), Error(CoreError::of(CoreError::Kind::Offline)));
    stub::script_open_failure(2, stub::make_text_buffer("boem"));
    EXPECT_EQ(family.call().error(), Error(BindingError::core_panic("boem")));
    // Three calls for each family, and each call's future is freed whether it succeeded or not.
    // The stub is not reset between rows, so the total runs on: after three families it is
    // futures_before_ + 9.
    expected_frees += 3;
    EXPECT_EQ(stub::futures_freed(), expected_frees);
    EXPECT_EQ(stub::open_futures(), 0u);
    EXPECT_EQ(stub::live_buffers(), 0u);
    EXPECT_EQ(stub::live_sync_cores(), cores);
  }
  // The Boolean argument crosses as its byte.
  EXPECT_EQ(stub::last_args().back(), Bytes{1});
}

// The arguments are recorded in order: args[0] is the "u", and the three optionals follow.
// Bytes{0} is a vector of one zero byte, not an empty one, so an optional that sent nothing would
// fail here.
TEST_F(WaitingStub, ALinkWithItsThreeOptionalsAbsentSendsThreeZeroBytes) {
  stub::script_next_result(call::lower(records::CoreLink{"l", records::SecretText::from_text("https://x")}));
  ASSERT_TRUE(core_->link_create("u", std::nullopt, std::nullopt, std::nullopt).has_value());
  const auto args = stub::last_args();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[1], Bytes{0});
  EXPECT_EQ(args[2], Bytes{0});
  EXPECT_EQ(args[3], Bytes{0});
  EXPECT_EQ(stub::futures_freed(), futures_before_ + 1);
  EXPECT_EQ(stub::live_buffers(), 0u);
}

// Calls fetch_content twice, first with both optionals absent and then with both present, and
// compares the recorded argument bytes.
TEST_F(WaitingStub, AFetchLowersItsOptionalsAsTheCoreReadsThem) {
  const auto token = cancel::CancelToken::create();
  stub::script_next_result(stub::make_buffer(testing::golden("item.no_policy")));
  ASSERT_TRUE(core_->fetch_content("i", std::nullopt, "d", *token, nullptr).has_value());
  auto args = stub::last_args();
  // Four buffers for five parameters: the token is not among the recorded ones.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], (Bytes{'i'}));
  EXPECT_EQ(args[1], Bytes{0}) << "no version: the absent optional";
  EXPECT_EQ(args[2], (Bytes{'d'}));
  EXPECT_EQ(args[3], Bytes{0}) << "no progress object: one 0 byte";

  // A version and a progress object: the tag, then the value; the core lets the progress go when it is done.
  auto progress = std::make_shared<Counting>();
  stub::script_next_result(stub::make_buffer(testing::golden("item.no_policy")));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(core_->fetch_content("i", 7, "d", *token, progress).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  args = stub::last_args();
  // The record keeps growing across calls: the first fetch fills indices 0 to 3 and this one 4 to
  // 7. The version is therefore at 5 and the progress object at 7.
  ASSERT_EQ(args.size(), 8u);
  // The tag 1, then the version 7 as eight bytes with the highest first.
  EXPECT_EQ(args[5], (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 7}));
  // One tag byte and an eight-byte handle. The highest byte comes first, so the handle's lowest
  // bit, which tells odd from even, is in byte 8.
  ASSERT_EQ(args[7].size(), 9u);
  EXPECT_EQ(args[7][0], 1);
  EXPECT_EQ(args[7][8] % 2, 1) << "an application object's handle is odd";
  EXPECT_EQ(progress.use_count(), 1) << "given back once, when the core let go";
  EXPECT_EQ(stub::futures_freed(), futures_before_ + 2);
  EXPECT_EQ(stub::live_buffers(), 0u);
}

}  // namespace
}  // namespace kestrove::kern
