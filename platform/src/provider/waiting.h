// Waiting for the extension's one completion. A Waiter hands out callbacks that keep its state alive; the
// first value counts, later ones and any that come after the waiter gave up are dropped (and counted).
// Collectors are the observers of a listing or a change batch. Safe on every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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

class ListCollector final : public ListObserver {
 public:
  void did_enumerate(std::vector<Item> items) override {
    std::scoped_lock lock(mutex_);
    if (finished_) return;
    for (auto& item : items) page_.items.push_back(std::move(item));
  }
  void finish(std::optional<std::string> next_page) override {
    std::unique_lock lock(mutex_);
    if (finished_) return;
    finished_ = true;
    page_.next_page = std::move(next_page);
    auto page = std::move(page_);
    lock.unlock();
    done_(std::expected<ListPage, Error>(std::move(page)));
  }
  void finish_with_error(Error error) override {
    std::unique_lock lock(mutex_);
    if (finished_) return;
    finished_ = true;
    lock.unlock();
    done_(std::unexpected(std::move(error)));
  }
  Waiter<std::expected<ListPage, Error>>& waiter() { return waiter_; }

 private:
  Waiter<std::expected<ListPage, Error>> waiter_;
  std::function<void(std::expected<ListPage, Error>)> done_ = waiter_.callback();
  std::mutex mutex_;
  bool finished_ = false;  // Guarded by mutex_.
  ListPage page_;          // Guarded by mutex_.
};

struct ChangeBatch {
  std::vector<Item> updated;
  std::vector<std::string> deleted;
  std::string anchor;
  bool more = false;
};

class ChangeCollector final : public ChangeObserver {
 public:
  void did_update(std::vector<Item> items) override {
    std::scoped_lock lock(mutex_);
    if (finished_) return;
    for (auto& item : items) batch_.updated.push_back(std::move(item));
  }
  void did_delete(std::vector<std::string> ids) override {
    std::scoped_lock lock(mutex_);
    if (finished_) return;
    for (auto& id : ids) batch_.deleted.push_back(std::move(id));
  }
  void finish_changes(std::string anchor, bool more_coming) override {
    std::unique_lock lock(mutex_);
    if (finished_) return;
    finished_ = true;
    batch_.anchor = std::move(anchor);
    batch_.more = more_coming;
    auto batch = std::move(batch_);
    lock.unlock();
    done_(std::expected<ChangeBatch, Error>(std::move(batch)));
  }
  void finish_with_error(Error error) override {
    std::unique_lock lock(mutex_);
    if (finished_) return;
    finished_ = true;
    lock.unlock();
    done_(std::unexpected(std::move(error)));
  }
  Waiter<std::expected<ChangeBatch, Error>>& waiter() { return waiter_; }

 private:
  Waiter<std::expected<ChangeBatch, Error>> waiter_;
  std::function<void(std::expected<ChangeBatch, Error>)> done_ = waiter_.callback();
  std::mutex mutex_;
  bool finished_ = false;  // Guarded by mutex_.
  ChangeBatch batch_;      // Guarded by mutex_.
};

}  // namespace kestrove::platform::provider::waiting
