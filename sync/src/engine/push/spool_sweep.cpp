#include "engine/push/spool_sweep.h"

#include <system_error>
#include <utility>

#include "engine/core/engine.h"
#include "engine/push/upload_spool.h"

namespace kestrove::sync::engine {

std::size_t sweep_threads(const Engine& engine) {
  // A removal mostly waits (the journal, the freed blocks handed back to the disk), so one thread more than
  // the transfers keeps the wait for the last link's copies short without taking CPU from the uploads.
  return engine.transfers() > 1 ? engine.transfers() + 1 : 0;
}

SpoolSweep::SpoolSweep(Engine& engine, std::size_t threads) : engine_(engine) {
  if (threads == 0) return;
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      workers_.emplace_back("spool-sweep", [this] { run(); });
    } catch (const std::system_error&) {
      break;  // the threads that did start do the work; none: the caller removes at once
    }
  }
}

void SpoolSweep::remove(const std::optional<std::string>& name) {
  if (!name) return;
  {
    std::scoped_lock lock(mutex_);
    if (!workers_.empty() && !closed_) {
      queue_.push_back(*name);
      changed_.notify_one();
      return;
    }
  }
  remove_spool(engine_, name);
}

void SpoolSweep::finish() {
  {
    std::scoped_lock lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  workers_.clear();  // joins them once the queue is empty
}

void SpoolSweep::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closed and nothing left
    std::optional<std::string> name = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    remove_spool(engine_, name);
    lock.lock();
  }
}

}  // namespace kestrove::sync::engine
