// The one way a layer starts a thread of its own. A Worker is
//   named    the body runs on a thread named `name` (at most 15 bytes kept: what a debugger, top and /proc show);
//   joined   join() or the destructor waits for it; a Worker is never detached;
//   guarded  an exception that leaves the body is caught at the thread's edge and stops the program with the
//            thread's name (core::fatal), where a bare std::thread would end in std::terminate without a word.
// Starting throws std::system_error when the system gives no thread, as std::thread does; the callers that can
// do the work inline catch it. Move-only, like std::thread; one owner joins it.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kestrove::core {

namespace detail {
// Names the calling thread (the first 15 bytes of `name`).
void name_this_thread(const std::string& name) noexcept;
// Stops the program: the worker `name` let an exception (`what`) out of its body.
[[noreturn]] void worker_escaped(const std::string& name, std::string_view what) noexcept;
}  // namespace detail

class Worker {
 public:
  Worker() = default;
  template <class Body>
  Worker(std::string_view name, Body body)
      : thread_([name = std::string(name), body = std::move(body)]() mutable {
          detail::name_this_thread(name);
          try {
            body();
          } catch (const std::exception& escaped) {  // the thread's edge: nothing may leave it
            detail::worker_escaped(name, escaped.what());
          } catch (...) {
            detail::worker_escaped(name, "an exception of unknown type");
          }
        }) {}

  Worker(Worker&&) noexcept = default;
  // Takes over `other`'s thread; this Worker joins its own first.
  Worker& operator=(Worker&& other) noexcept {
    if (this != &other) {
      join();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { join(); }

  bool joinable() const noexcept { return thread_.joinable(); }
  // Waits for the body to end; nothing when there is no thread (never started, or joined before). Not from the
  // worker's own thread.
  void join() noexcept {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace kestrove::core
