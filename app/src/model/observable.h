// Observable: the published-fields pattern of the app's models. A model owns its fields; each setter assigns
// and then calls every observer, which reads what it needs and redraws. Observers run in the order they were
// added; one may add or remove observers while it runs.
//
// Main thread only: a model belongs to the thread that created it, and every call checks that.
#pragma once

#include <cassert>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace kestrove::app::model {

class Observable {
 public:
  Observable() : owner_(std::this_thread::get_id()) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // The returned number removes the observer again.
  std::uint64_t observe(std::function<void()> observer) {
    check_thread();
    const auto token = next_token_++;
    observers_.emplace_back(token, std::move(observer));
    return token;
  }
  void stop_observing(std::uint64_t token) {
    check_thread();
    std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
  }

 protected:
  ~Observable() = default;

  template <class T>
  const T& read(const T& field) const {
    check_thread();
    return field;
  }
  template <class T, class V>
  void assign(T& field, V&& value) {
    check_thread();
    field = std::forward<V>(value);
    notify();
  }
  void notify() {
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) observer();
  }
  void check_thread() const {
    // The views read without locks: a write from another thread would race with every redraw.
    assert(std::this_thread::get_id() == owner_ && "a model is used on its main thread only");
  }

 private:
  // Constant after construction.
  const std::thread::id owner_;

  std::vector<std::pair<std::uint64_t, std::function<void()>>> observers_;
  std::uint64_t next_token_ = 1;
};

}  // namespace kestrove::app::model
