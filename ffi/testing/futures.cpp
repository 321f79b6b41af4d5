// Test-only operations for the future protocol and the callback tables: they let the whole protocol be driven
// from C before any real operation exists.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "callback/callback.h"
#include "frame/call.h"
#include "future/start.h"
#include "kestrove_ffi_testing.h"
#include "ops/objects.h"

namespace kestrove::ffi::testing {

// A gate bodies wait in until the test opens it.
struct Gate {
  // Guards open and entered, which are read and written only with it held.
  std::mutex mutex;
  // Serves two kinds of waiter: bodies waiting for open, and tests waiting for entered to reach a
  // count. Signals therefore use notify_all, as notify_one could wake the wrong kind.
  std::condition_variable changed;
  // Never set back to false, so a body that arrives after the opening passes straight through.
  bool open = false;
  // Counts arrivals over the gate's whole life and is not lowered when a body leaves.
  std::uint64_t entered = 0;

  void pass() {
    std::unique_lock lock(mutex);
    // Counted before the wait, so a test can see that the body has arrived while it is still
    // blocked.
    ++entered;
    changed.notify_all();
    // The wait releases the mutex, which lets a test read the count or open the gate. The
    // predicate covers spurious wake-ups and a gate that is already open.
    changed.wait(lock, [&] { return open; });
  }
};

// Core code holding a ChangeListener.
struct Holder {
  std::shared_ptr<ChangeListener> listener;
};

// A ChangeListener that lives in the core.
struct CountingListener final : ChangeListener {
  // Both callbacks add to this one count. It is atomic so that a call on one thread and a read on
  // another need no lock.
  std::atomic<std::uint64_t> calls{0};
  std::expected<void, coreapi::CoreError> changed(std::optional<std::string>) override {
    ++calls;
    return {};
  }
  std::expected<void, coreapi::CoreError> status_changed() override {
    ++calls;
    return {};
  }
};

}  // namespace kestrove::ffi::testing

namespace kestrove::ffi::handles {
// These specialisations must stand before the first use of handles::Ref with the type, which is
// why the namespace is left and entered again here. The tag and signature tell a gate's handle
// from a holder's.
template <>
struct Traits<testing::Gate> {
  static constexpr Tag kTag = Tag::TestGate;
  static constexpr std::uint32_t kSig = values::sig("Gate");
  static constexpr const char* kWrongHandle = "the handle names no live test gate";
};
template <>
struct Traits<testing::Holder> {
  static constexpr Tag kTag = Tag::TestHolder;
  static constexpr std::uint32_t kSig = values::sig("Holder");
  static constexpr const char* kWrongHandle = "the handle names no live test holder";
};
}  // namespace kestrove::ffi::handles

namespace kestrove::ffi::testing {
namespace {

using frame::Callback;
using frame::Encoded;
using frame::Fallible;
using frame::Held;
using frame::Object;
using frame::String;
using frame::U64;
using frame::Void;

// Settles in prepare(), so the future has its value without a body being run. run() throws to make
// it plain if it is reached all the same.
class ReadyOperation final : public future::Operation<future::KindU64> {
 public:
  explicit ReadyOperation(std::uint64_t value) : value_(value) {}
  std::optional<future::Settled<future::KindU64>> prepare() override {
    return future::Settled<future::KindU64>::value(future::OwnedHandle{value_, nullptr});
  }
  future::Settled<future::KindU64> run() override { throw std::logic_error("a ready operation has no body"); }

 private:
  std::uint64_t value_;
};

}  // namespace

extern "C" std::uint64_t kestrove_ffi_test_future_ready(std::uint64_t value) noexcept {
  return future::Future<future::KindU64>::start(std::make_unique<ReadyOperation>(value));
}

extern "C" std::uint64_t kestrove_ffi_test_future_echo(CoreBuffer text) noexcept {
  return future::start<String>("kestrove_ffi_test_future_echo", Fallible::No, [](std::string value) { return value; },
                               Held<String>(text, "text"));
}

extern "C" std::uint64_t kestrove_ffi_test_future_gated_token(std::uint64_t gate) noexcept {
  // Borrowed before the future starts and then moved into the body. The gate so stays alive while
  // the body waits, even if the test frees its handle meanwhile.
  auto held = handles::Ref<Gate>::borrow(gate, "kestrove_ffi_test_future_gated_token");
  return future::start<Object<CancelToken>>(
      "kestrove_ffi_test_future_gated_token", Fallible::No,
      [gate = std::move(held)]() mutable {
        gate->pass();
        return handles::Ref<CancelToken>::make();
      });
}

extern "C" std::uint64_t kestrove_ffi_test_future_fail(CoreBuffer error) noexcept {
  return future::start<Void>(
      "kestrove_ffi_test_future_fail", Fallible::Yes,
      [](coreapi::CoreError e) -> std::expected<void, coreapi::CoreError> { return std::unexpected(std::move(e)); },
      Held<Encoded<coreapi::CoreError>>(error, "error"));
}

extern "C" std::uint64_t kestrove_ffi_test_future_throw(CoreBuffer message) noexcept {
  return future::start<String>(
      "kestrove_ffi_test_future_throw", Fallible::No,
      [](std::string text) -> std::string { throw std::runtime_error(text); }, Held<String>(message, "message"));
}

extern "C" std::uint64_t kestrove_ffi_test_future_progress(std::uint64_t progress, std::uint64_t n) noexcept {
  return future::start<Void>(
      "kestrove_ffi_test_future_progress", Fallible::No,
      [](std::shared_ptr<FetchProgress> reporter, std::uint64_t count) -> frame::Outcome<std::monostate> {
        // Counts from 1 so that the last report is (n, n): for n = 3 the reports are (1, 3), (2,
        // 3) and (3, 3). For n = 0 there are none and the future succeeds.
        for (std::uint64_t i = 1; i <= count; ++i) {
          // A report that fails stops the work here, as a fetch stops.
          if (auto sent = reporter->progressed(i, count); !sent) {
            return std::unexpected(frame::Failure::message(std::move(sent.error())));
          }
        }
        return std::monostate{};
      },
      Held<Callback<FetchProgress>>(progress, "progress"), Held<U64>(n, "n"));
}

// The returned handle carries a reference, which the test gives back with
// kestrove_ffi_test_gate_free.
extern "C" std::uint64_t kestrove_ffi_test_gate_new(void) noexcept { return handles::Ref<Gate>::make().into_handle(); }

extern "C" void kestrove_ffi_test_gate_open(std::uint64_t gate) noexcept {
  auto held = handles::Ref<Gate>::borrow(gate, "kestrove_ffi_test_gate_open");
  // The flag changes under the mutex; otherwise a body that had just found the gate shut, but was
  // not yet asleep, could miss the signal and wait forever.
  std::scoped_lock lock(held->mutex);
  held->open = true;
  held->changed.notify_all();
}

extern "C" void kestrove_ffi_test_gate_wait_entered(std::uint64_t gate, std::uint64_t n) noexcept {
  auto held = handles::Ref<Gate>::borrow(gate, "kestrove_ffi_test_gate_wait_entered");
  std::unique_lock lock(held->mutex);
  // There is no time limit, so n bodies must really arrive. Bodies that have already left still
  // count: after two have passed, n = 2 returns at once, as does n = 0.
  held->changed.wait(lock, [&] { return held->entered >= n; });
}

extern "C" std::uint64_t kestrove_ffi_test_gate_entered(std::uint64_t gate) noexcept {
  auto held = handles::Ref<Gate>::borrow(gate, "kestrove_ffi_test_gate_entered");
  std::scoped_lock lock(held->mutex);
  return held->entered;
}

extern "C" void kestrove_ffi_test_gate_free(std::uint64_t gate) noexcept {
  // adopt takes over the handle's reference, where borrow leaves it with the caller, and reset
  // drops it. Freeing does not open the gate: a body inside keeps waiting on its own reference.
  handles::Ref<Gate>::adopt(gate, "kestrove_ffi_test_gate_free").reset();
}

extern "C" std::uint64_t kestrove_ffi_test_listener_hold(std::uint64_t listener, CoreCallStatus* status) noexcept {
  constexpr std::string_view site = "kestrove_ffi_test_listener_hold";
  // run reports the outcome through status, while invoke decodes the arguments and calls the body.
  // The blocking exports below are built the same way.
  return frame::run<U64>(status, site, [&] {
    return frame::invoke(
        site, Fallible::No,
        [](std::shared_ptr<ChangeListener> held) {
          return handles::Ref<Holder>::make(Holder{std::move(held)}).into_handle();
        },
        Held<Callback<ChangeListener>>(listener, "listener"));
  });
}

extern "C" void kestrove_ffi_test_holder_changed(std::uint64_t holder, CoreBuffer folder_id,
                                                 CoreCallStatus* status) noexcept {
  constexpr std::string_view site = "kestrove_ffi_test_holder_changed";
  // The reference is held across the callback, so the holder stays alive even if the listener
  // frees the handle while it runs.
  auto held = handles::Ref<Holder>::borrow(holder, site);
  return frame::run<Void>(status, site, [&] {
    return frame::invoke(
        site, Fallible::Yes,
        [&](std::optional<std::string> folder) { return held->listener->changed(std::move(folder)); },
        Held<Encoded<std::optional<std::string>>>(folder_id, "folder_id"));
  });
}

extern "C" void kestrove_ffi_test_holder_status_changed(std::uint64_t holder, CoreCallStatus* status) noexcept {
  constexpr std::string_view site = "kestrove_ffi_test_holder_status_changed";
  auto held = handles::Ref<Holder>::borrow(holder, site);
  return frame::run<Void>(status, site, [&] {
    return frame::invoke(site, Fallible::Yes, [&] { return held->listener->status_changed(); });
  });
}

extern "C" std::uint64_t kestrove_ffi_test_holder_clone(std::uint64_t holder) noexcept {
  // The new handle names the same holder, and so the same listener. Each handle needs its own
  // free.
  return handles::Ref<Holder>::clone_handle(holder, "kestrove_ffi_test_holder_clone");
}

extern "C" void kestrove_ffi_test_holder_free(std::uint64_t holder) noexcept {
  handles::Ref<Holder>::adopt(holder, "kestrove_ffi_test_holder_free").reset();
}

extern "C" std::uint64_t kestrove_ffi_test_core_listener_new(void) noexcept {
  // The object behind the handle is a shared_ptr to the listener, so this listener can be passed
  // wherever a ChangeListener handle is taken.
  return handles::Ref<ChangeListenerObject>::make(std::make_shared<CountingListener>()).into_handle();
}

extern "C" std::uint64_t kestrove_ffi_test_core_listener_calls(std::uint64_t listener) noexcept {
  auto held = handles::Ref<ChangeListenerObject>::borrow(listener, "kestrove_ffi_test_core_listener_calls");
  // The first star reaches the shared_ptr, the second the listener. The cast is unchecked, so the
  // handle must come from kestrove_ffi_test_core_listener_new; another kind of listener here would
  // be undefined behaviour.
  return static_cast<CountingListener&>(**held).calls.load();
}

}  // namespace kestrove::ffi::testing

namespace kestrove::ffi::testing {

extern "C" void kestrove_ffi_test_nothing_body(void) noexcept {
  // Kept from being optimised away, as a real body's work would be.
  static std::atomic<std::uint64_t> runs{0};
  // Relaxed order is enough, since no other data is published through this counter.
  runs.fetch_add(1, std::memory_order_relaxed);
}

extern "C" std::uint64_t kestrove_ffi_test_future_nothing(void) noexcept {
  return future::start<frame::Void>("kestrove_ffi_test_future_nothing", frame::Fallible::No,
                                    [] { kestrove_ffi_test_nothing_body(); });
}

}  // namespace kestrove::ffi::testing
