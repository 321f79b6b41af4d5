// Waiting for the extension's one completion. A Waiter hands out callbacks that keep its state alive; the
// first value counts, later ones and any that come after the waiter gave up are dropped (and counted).
// Collectors are the observers of a listing or a change batch. Safe on every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kestrove/platform/provider/contract.h"

namespace kestrove::platform::provider::waiting {

template <class T>
class Waiter {
 public:
  Waiter() : state_(std::make_shared<State>()) {}

  std::function<void(T)> callback() const {
    return [state = state_](T value) {
      std::scoped_lock lock(state->mutex);
      if (state->value || state->abandoned) {
        ++state->dropped;
        return;
      }
      state->value = std::move(value);
      state->changed.notify_all();
    };
  }
  // The value, or none when `limit` passed first (the waiter then drops whatever comes later).
  std::optional<T> wait(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return state_->value.has_value(); });
    if (!state_->value) state_->abandoned = true;
    return std::move(state_->value);
  }
  // As wait(), but gives up early once `stop` says so (asked every 50 ms).
  std::optional<T> wait_unless(std::chrono::milliseconds limit, const std::function<bool()>& stop) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(state_->mutex);
    while (!state_->value) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until || (stop && stop())) break;
      state_->changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
    if (!state_->value) state_->abandoned = true;
    return std::move(state_->value);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool abandoned = false;
    std::size_t dropped = 0;
  };
  std::shared_ptr<State> state_;
};

struct ListPage {
  std::vector<Item> items;
  std::optional<std::string> next_page;
};

// What both collectors share: the parts gather until the first finish, which hands the whole result (or
// the error) to the waiter outside the lock; whatever comes after it is ignored.
template <class Result>
class Collecting {
 public:
  Waiter<std::expected<Result, Error>>& waiter() { return waiter_; }

 protected:
  template <class Add>
  void gather(Add add) {
    std::scoped_lock lock(mutex_);
    if (finished_) return;
    add(result_);
  }
  template <class Last>
  void complete(Last last) {
    std::unique_lock lock(mutex_);
    if (finished_) return;
    finished_ = true;
    last(result_);
    auto result = std::move(result_);
    lock.unlock();
    done_(std::expected<Result, Error>(std::move(result)));
  }
  void fail(Error error) {
    std::unique_lock lock(mutex_);
    if (finished_) return;
    finished_ = true;
    lock.unlock();
    done_(std::unexpected(std::move(error)));
  }

 private:
  Waiter<std::expected<Result, Error>> waiter_;
  std::function<void(std::expected<Result, Error>)> done_ = waiter_.callback();
  std::mutex mutex_;
  bool finished_ = false;  // Guarded by mutex_.
  Result result_;          // Guarded by mutex_.
};

class ListCollector final : public ListObserver, public Collecting<ListPage> {
 public:
  void did_enumerate(std::vector<Item> items) override {
    gather([&](ListPage& page) {
      for (auto& item : items) page.items.push_back(std::move(item));
    });
  }
  void finish(std::optional<std::string> next_page) override {
    complete([&](ListPage& page) { page.next_page = std::move(next_page); });
  }
  void finish_with_error(Error error) override { fail(std::move(error)); }
};

struct ChangeBatch {
  std::vector<Item> updated;
  std::vector<std::string> deleted;
  std::string anchor;
  bool more = false;
};

class ChangeCollector final : public ChangeObserver, public Collecting<ChangeBatch> {
 public:
  void did_update(std::vector<Item> items) override {
    gather([&](ChangeBatch& batch) {
      for (auto& item : items) batch.updated.push_back(std::move(item));
    });
  }
  void did_delete(std::vector<std::string> ids) override {
    gather([&](ChangeBatch& batch) {
      for (auto& id : ids) batch.deleted.push_back(std::move(id));
    });
  }
  void finish_changes(std::string anchor, bool more_coming) override {
    complete([&](ChangeBatch& batch) {
      batch.anchor = std::move(anchor);
      batch.more = more_coming;
    });
  }
  void finish_with_error(Error error) override { fail(std::move(error)); }
};

}  // namespace kestrove::platform::provider::waiting
