// CoreFuture: an asynchronous call, driven from the other side of the C surface by poll, complete and free.
//
// The export decodes the arguments and builds the operation; the first poll starts it. An operation may settle at
// once on the polling thread (prepare: a decode failure, an argument the operation refuses), otherwise its body
// runs as one job on the core's worker pool. The worker that finishes the body encodes the result, releases the
// operation (its arguments, the object reference it consumed) at once, stores the result and wakes the future;
// the next poll finds it ready. A body that has started always runs to its end: freeing the future, or completing
// it before it is ready, only means that its result is released when it arrives. A body that has not started
// never runs.
//
// Locks: the operation lock guards the operation, its phase and the result; the scheduler lock guards the
// scheduler state and the stored continuation. The scheduler lock may be taken while the operation lock is held,
// never the other way round, and a continuation is never called under either lock.
//
// Every continuation handed to poll is called exactly once, provided the future is freed in the end: with Ready
// by the poll itself (ready, or closed), with MaybeReady by a wake or by a later poll that replaces it, with Ready
// by free when it is still stored.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "buffer/buffer.h"
#include "handles/contract.h"
#include "frame/failure.h"
#include "future/pool.h"
#include "handles/handles.h"
#include "kestrove_ffi.h"

namespace kestrove::ffi::future {

// A result of kind u64 that is an object handle carries a reference; `release` gives it back when nobody
// takes the result. Null for a plain number.
struct OwnedHandle {
  std::uint64_t handle = 0;
  void (*release)(std::uint64_t) = nullptr;
};

// The four result kinds: what complete returns, and what the result slot holds until then.
struct KindI8 {
  using CType = std::int8_t;
  using Stored = std::int8_t;
  static constexpr handles::Tag kTag = handles::Tag::FutureI8;
  static CType zero() { return 0; }
  static CType hand_over(Stored value) { return value; }
  static void release(Stored&) {}
};
struct KindU64 {
  using CType = std::uint64_t;
  using Stored = OwnedHandle;
  static constexpr handles::Tag kTag = handles::Tag::FutureU64;
  static CType zero() { return 0; }
  static CType hand_over(Stored value) { return value.handle; }
  static void release(Stored& value) {
    if (value.release != nullptr) value.release(std::exchange(value.handle, 0));
  }
};
struct KindBuffer {
  using CType = CoreBuffer;
  using Stored = CoreBuffer;
  static constexpr handles::Tag kTag = handles::Tag::FutureBuffer;
  static CType zero() { return CoreBuffer{0, 0, nullptr}; }
  static CType hand_over(Stored value) { return value; }
  static void release(Stored& value) { buffer::release(std::exchange(value, CoreBuffer{0, 0, nullptr})); }
};
struct KindVoid {
  using CType = void;
  using Stored = std::monostate;
  static constexpr handles::Tag kTag = handles::Tag::FutureVoid;
  static void release(Stored&) {}
};

// How an operation ended: a value of its kind, or a failure status with code 1 (encoded CoreError) or 2 (message).
template <class K>
struct Settled {
  std::variant<typename K::Stored, CoreCallStatus> outcome;

  static Settled value(typename K::Stored stored) { return Settled{std::move(stored)}; }
  static Settled failure(frame::Failure failure) {
    CoreCallStatus status{0, CoreBuffer{0, 0, nullptr}};
    frame::report(status, std::move(failure));
    return Settled{status};
  }
  // A fault inside the operation: its text, or "Unknown panic!".
  static Settled fault(std::string_view text) {
    CoreCallStatus status{0, CoreBuffer{0, 0, nullptr}};
    frame::report_message(status, text);
    return Settled{status};
  }
  // Gives back whatever the result holds (a buffer is overwritten and freed, a reference dropped).
  void release() {
    if (auto* stored = std::get_if<typename K::Stored>(&outcome)) {
      K::release(*stored);
    } else {
      auto& status = std::get<CoreCallStatus>(outcome);
      if (buffer::is_valid(status.error_buf)) buffer::release(std::exchange(status.error_buf, CoreBuffer{0, 0, nullptr}));
    }
  }
};

// The type-erased operation of a future: the call's whole state, allocated once by the export.
template <class K>
class Operation {
 public:
  virtual ~Operation() = default;
  // Runs on the first poll, on the polling thread. An outcome settles the operation there and its body never runs.
  virtual std::optional<Settled<K>> prepare() { return std::nullopt; }
  // The body, on a pool worker. A throw settles it with code 2.
  virtual Settled<K> run() = 0;
};

enum class PollCode : std::int8_t { Ready = 0, MaybeReady = 1 };

template <class K>
class Future {
 public:
  explicit Future(std::unique_ptr<Operation<K>> operation) : operation_(std::move(operation)) {}
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;
  ~Future() {
    // Free normally empties the slot; this covers a future whose last reference goes another way.
    if (result_) result_->release();
  }

  // A new future around `operation`, as the handle the export returns.
  static std::uint64_t start(std::unique_ptr<Operation<K>> operation) {
    return handles::Ref<Future>::make(std::move(operation)).into_handle();
  }

  static void poll(std::uint64_t handle, CoreFutureContinuation continuation, std::uint64_t data,
                   std::string_view site) {
    if (continuation == nullptr) frame::contract_violation(site, "no continuation");
    auto self = handles::Ref<Future>::borrow(handle, site);  // held for the duration of the call
    if (self->closed()) {
      continuation(data, static_cast<std::int8_t>(PollCode::Ready));
      return;
    }
    if (self->step(self)) {
      continuation(data, static_cast<std::int8_t>(PollCode::Ready));
    } else {
      self->store(continuation, data);
    }
  }

  static typename K::CType complete(std::uint64_t handle, CoreCallStatus* status, std::string_view site) {
    if (status == nullptr) frame::contract_violation(site, "no status pointer");
    auto self = handles::Ref<Future>::borrow(handle, site);
    std::optional<Settled<K>> taken;
    std::unique_ptr<Operation<K>> abandoned;
    {
      std::scoped_lock lock(self->operation_mutex_);
      taken = std::exchange(self->result_, std::nullopt);
      // A complete before ready abandons an operation not yet started; a running body's result is released
      // when it arrives.
      abandoned = std::move(self->operation_);
      self->phase_ = Phase::Done;
    }
    abandoned.reset();
    if (!taken) {
      *status = CoreCallStatus{3, CoreBuffer{0, 0, nullptr}};
      if constexpr (!std::is_void_v<typename K::CType>) return K::zero();
      else return;
    }
    if (auto* stored = std::get_if<typename K::Stored>(&taken->outcome)) {
      if constexpr (!std::is_void_v<typename K::CType>) return K::hand_over(std::move(*stored));
      else return;
    }
    *status = std::get<CoreCallStatus>(taken->outcome);
    if constexpr (!std::is_void_v<typename K::CType>) return K::zero();
  }

  static void free(std::uint64_t handle, std::string_view site) {
    auto self = handles::Ref<Future>::adopt(handle, site);  // the handle's reference, given up at the end
    self->close();
    std::optional<Settled<K>> result;
    std::unique_ptr<Operation<K>> dropped;
    {
      std::scoped_lock lock(self->operation_mutex_);
      result = std::exchange(self->result_, std::nullopt);
      dropped = std::move(self->operation_);
      self->phase_ = Phase::Done;
    }
    dropped.reset();
    // A result nobody took is released, never left to the future's memory.
    if (result) result->release();
  }

 private:
  enum class Phase : std::uint8_t { Created, Running, Ready, Done };
  enum class Scheduler : std::uint8_t { Idle, Woken, Waiting, Closed };

  bool closed() {
    std::scoped_lock lock(scheduler_mutex_);
    return scheduler_ == Scheduler::Closed;
  }

  // Advances the operation; true when the future is ready. The body is handed to the pool after the operation
  // lock is released, so that the worker finishing it never waits for this poll.
  bool step(const handles::Ref<Future>& self) {
    std::unique_ptr<Operation<K>> body;
    {
      std::scoped_lock lock(operation_mutex_);
      if (!take_body(body)) return true;
      if (!body) return false;
    }
    try {
      pool().submit([waker = self.clone(), operation = std::move(body)]() mutable {
        Future::run_body(std::move(waker), std::move(operation));
      });
    } catch (...) {
      // Nothing was queued: the operation went with the failed job.
      std::scoped_lock lock(operation_mutex_);
      if (phase_ == Phase::Running) {
        result_ = Settled<K>::fault("the worker pool could not take the operation");
        phase_ = Phase::Ready;
      }
      return true;
    }
    return false;
  }

  // Under the operation lock: false when the future is ready (settled now, or before). Otherwise true, with the
  // operation moved to `body` when this poll starts it (empty when it is running already).
  bool take_body(std::unique_ptr<Operation<K>>& body) {
    switch (phase_) {
      case Phase::Created:
        break;
      case Phase::Running:
        return true;
      case Phase::Ready:
      case Phase::Done:
        return false;
    }
    std::optional<Settled<K>> early;
    try {
      early = operation_->prepare();
    } catch (const std::exception& e) {
      early = Settled<K>::fault(e.what());
    } catch (...) {
      early = Settled<K>::fault(frame::kUnknownPanic);
    }
    if (early) {
      result_ = std::move(early);
      operation_.reset();
      phase_ = Phase::Ready;
      return false;
    }
    phase_ = Phase::Running;
    body = std::move(operation_);
    return true;
  }

  // On a pool worker: runs the body, releases the operation at once, stores the result, wakes the future.
  static void run_body(handles::Ref<Future> waker, std::unique_ptr<Operation<K>> operation) {
    std::optional<Settled<K>> settled;
    try {
      settled = operation->run();
    } catch (const std::exception& e) {
      settled = Settled<K>::fault(e.what());
    } catch (...) {
      settled = Settled<K>::fault(frame::kUnknownPanic);
    }
    operation.reset();
    {
      std::scoped_lock lock(waker->operation_mutex_);
      if (waker->phase_ == Phase::Running) {
        waker->result_ = std::move(settled);
        waker->phase_ = Phase::Ready;
        settled.reset();
      }
    }
    // Completed or freed meanwhile: nobody will take the result.
    if (settled) settled->release();
    waker->wake();
  }

  void store(CoreFutureContinuation continuation, std::uint64_t data) {
    CoreFutureContinuation call = nullptr;
    std::uint64_t call_data = 0;
    PollCode code = PollCode::MaybeReady;
    {
      std::scoped_lock lock(scheduler_mutex_);
      switch (scheduler_) {
        case Scheduler::Idle:
          scheduler_ = Scheduler::Waiting;
          continuation_ = continuation;
          data_ = data;
          return;
        case Scheduler::Woken:
          scheduler_ = Scheduler::Idle;
          call = continuation;
          call_data = data;
          break;
        case Scheduler::Closed:
          call = continuation;
          call_data = data;
          code = PollCode::Ready;
          break;
        case Scheduler::Waiting:
          call = std::exchange(continuation_, continuation);
          call_data = std::exchange(data_, data);
          break;
      }
    }
    call(call_data, static_cast<std::int8_t>(code));
  }

  void wake() {
    CoreFutureContinuation call = nullptr;
    std::uint64_t call_data = 0;
    {
      std::scoped_lock lock(scheduler_mutex_);
      if (scheduler_ == Scheduler::Waiting) {
        scheduler_ = Scheduler::Idle;
        call = std::exchange(continuation_, nullptr);
        call_data = data_;
      } else if (scheduler_ == Scheduler::Idle) {
        scheduler_ = Scheduler::Woken;
      }
    }
    if (call != nullptr) call(call_data, static_cast<std::int8_t>(PollCode::MaybeReady));
  }

  void close() {
    CoreFutureContinuation call = nullptr;
    std::uint64_t call_data = 0;
    {
      std::scoped_lock lock(scheduler_mutex_);
      if (scheduler_ == Scheduler::Waiting) {
        call = std::exchange(continuation_, nullptr);
        call_data = data_;
      }
      scheduler_ = Scheduler::Closed;
    }
    if (call != nullptr) call(call_data, static_cast<std::int8_t>(PollCode::Ready));
  }

  // Guarded by operation_mutex_.
  std::mutex operation_mutex_;
  std::unique_ptr<Operation<K>> operation_;  // present until started, abandoned or dropped
  Phase phase_ = Phase::Created;
  std::optional<Settled<K>> result_;

  // Guarded by scheduler_mutex_.
  std::mutex scheduler_mutex_;
  Scheduler scheduler_ = Scheduler::Idle;
  CoreFutureContinuation continuation_ = nullptr;
  std::uint64_t data_ = 0;
};

}  // namespace kestrove::ffi::future

namespace kestrove::ffi::handles {
template <class K>
struct Traits<future::Future<K>> {
  static constexpr Tag kTag = K::kTag;
  static constexpr std::uint32_t kSig = static_cast<std::uint32_t>(K::kTag);
  static constexpr const char* kWrongHandle = "the handle names no live future of this result kind";
};
}  // namespace kestrove::ffi::handles
