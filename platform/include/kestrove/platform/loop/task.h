// Task<T>: a coroutine of a program's main loop. It starts running when it is called, runs on the loop
// thread, and suspends only at a co_await; `co_await on_worker(pool, loop, work)` runs blocking work on a
// worker and resumes on the loop with its result; `co_await after(loop, delay)` waits on a loop timer;
// `co_await task` waits for another Task.
//
// Whoever holds the Task owns the coroutine: destroying a Task that has not finished destroys the coroutine
// where it waits, and it never resumes. Work it handed to a worker is not cancelled by that: it runs to its
// end and its result is dropped, as nobody waits for it any more. detach() gives the coroutine to itself;
// it then ends on its own.
//
// Requires: a Task is started, awaited, destroyed and detached on the loop thread only.
// GCC 12 mishandles the temporaries of a co_await expression when the coroutine is destroyed while it
// waits (they are destroyed wrongly: AddressSanitizer sees a use after free, and `co_return co_await x;`
// crashed). So make the awaiter a named local before awaiting it, and keep the result in a variable:
//   auto waiting = on_worker(pool, loop, work);
//   auto result = co_await waiting;
//   co_return result;
#pragma once

#include <cassert>
#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "kestrove/platform/loop/main_loop.h"
#include "kestrove/platform/loop/worker_pool.h"

namespace kestrove::platform::loop {

template <class T>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  bool detached = false;

  std::suspend_never initial_suspend() noexcept { return {}; }
  // Exceptions are not part of our error model; one escaping a coroutine is a bug.
  void unhandled_exception() noexcept { std::terminate(); }

  template <class Promise>
  struct Final {
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      auto& promise = self.promise();
      if (promise.detached) {
        self.destroy();
        return std::noop_coroutine();
      }
      if (promise.continuation) return promise.continuation;
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  Final<Promise> final_suspend() noexcept { return {}; }
  template <class U>
  void return_value(U&& result) {
    value.emplace(std::forward<U>(result));
  }
};

template <>
struct Promise<void> : PromiseBase {
  bool returned = false;
  Task<void> get_return_object();
  Final<Promise> final_suspend() noexcept { return {}; }
  void return_void() { returned = true; }
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool done() const { return handle_ && handle_.done(); }

  // The result of a finished task. Requires: done().
  template <class U = T>
    requires(!std::is_void_v<U>)
  U& result() {
    assert(done());
    return *handle_.promise().value;
  }

  // Lets the coroutine run on to its end by itself.
  void detach() {
    if (!handle_) return;
    if (handle_.done()) {
      handle_.destroy();
    } else {
      handle_.promise().detached = true;
    }
    handle_ = nullptr;
  }

  // Awaiting a Task resumes the awaiting coroutine when it finishes (at once if it already has).
  auto operator co_await() && noexcept {
    struct Awaiter {
      std::coroutine_handle<promise_type> handle;
      bool await_ready() noexcept { return handle.done(); }
      void await_suspend(std::coroutine_handle<> waiting) noexcept { handle.promise().continuation = waiting; }
      T await_resume() {
        if constexpr (!std::is_void_v<T>) return std::move(*handle.promise().value);
      }
    };
    return Awaiter{handle_};
  }
  auto operator co_await() & noexcept { return std::move(*this).operator co_await(); }

 private:
  friend struct detail::Promise<T>;
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  void reset() {
    if (handle_) handle_.destroy();
    handle_ = nullptr;
  }

  std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// What a worker hands back to the loop. `abandoned` is read and written on the loop thread only: set when the
// awaiting coroutine was destroyed, so the posted resumption does nothing.
template <class R>
struct Handover {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  std::coroutine_handle<> waiter;
  bool abandoned = false;
};
}  // namespace detail

// Runs `work` on a worker of `pool` and resumes the awaiting coroutine on `loop` with its result. The work
// is not cancelled when the awaiting coroutine is destroyed; its result is then dropped.
// Requires: `loop` outlives the work.
template <class Work>
auto on_worker(WorkerPool& pool, MainLoop& loop, Work work) {
  using R = std::invoke_result_t<Work&>;
  struct Awaiter {
    WorkerPool& pool;
    MainLoop& loop;
    Work work;
    std::shared_ptr<detail::Handover<R>> state = std::make_shared<detail::Handover<R>>();

    Awaiter(WorkerPool& p, MainLoop& l, Work w) : pool(p), loop(l), work(std::move(w)) {}
    Awaiter(Awaiter&&) = default;
    ~Awaiter() {
      if (state) state->abandoned = true;
    }

    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
      state->waiter = waiting;
      pool.submit([state = state, &loop = loop, work = std::move(work)]() mutable {
        if constexpr (std::is_void_v<R>) {
          work();
          state->result.emplace(true);
        } else {
          state->result.emplace(work());
        }
        loop.post([state] {
          if (!state->abandoned) state->waiter.resume();
        });
      });
    }
    R await_resume() {
      if constexpr (!std::is_void_v<R>) return std::move(*state->result);
    }
  };
  return Awaiter(pool, loop, std::move(work));
}

// Resumes the awaiting coroutine on `loop` once `delay` has passed on the continuous clock. A coroutine
// destroyed while it waits takes its timer with it.
inline auto after(MainLoop& loop, std::chrono::milliseconds delay) {
  struct Awaiter {
    MainLoop& loop;
    std::chrono::milliseconds delay;
    TimerId timer = 0;
    bool fired = false;

    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
      timer = loop.post_after(delay, [this, waiting] {
        fired = true;
        waiting.resume();
      });
    }
    void await_resume() noexcept {}
    ~Awaiter() {
      if (timer != 0 && !fired) loop.cancel_timer(timer);
    }
  };
  return Awaiter{loop, delay};
}

}  // namespace kestrove::platform::loop
