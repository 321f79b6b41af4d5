// Removing the spool copies of settled operations while the offer goes on with its next link.
//
// Once a link's settlement has committed, nothing names the copies of its operations any more: removing them is
// cleanup that never fails the push (remove_spool). Unlinking thousands of small files one after the other on the
// offer's thread made up a large part of a push of many small files, so a SpoolSweep hands them to up to
// `threads` threads of its own (the queue holds names only, the ones of the links settled so far) and the offer
// signs and offers the next link meanwhile. finish() (and the destructor) waits until every
// name given is removed, so when the offer returns the spool is exactly as before: a crash before that leaves
// copies no row names, which the spool's cleaning at opening removes, as after a crash between a settlement and
// its removals. A push owns one sweep for all its rounds (Tally::sweep), so the copies of its last link go while
// it pulls once more, and the push returns only once they are gone.
//
// With no threads (or none to be had) the names are removed on the caller's thread at once.
// Blocking; one owner thread calls remove() and finish().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/core/worker.h"

namespace kestrove::sync::engine {

class Engine;

// The threads a sweep gets: one more than the engine's transfers; none with one transfer at a time.
std::size_t sweep_threads(const Engine& engine);

class SpoolSweep {
 public:
  SpoolSweep(Engine& engine, std::size_t threads);
  ~SpoolSweep() { finish(); }
  SpoolSweep(const SpoolSweep&) = delete;
  SpoolSweep& operator=(const SpoolSweep&) = delete;

  // Removes the copy (later, or now when no thread runs); no name does nothing.
  void remove(const std::optional<std::string>& name);
  // Waits until every copy given is removed and the threads are gone. Later remove() calls remove at once.
  void finish();

 private:
  void run();

  Engine& engine_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::deque<std::string> queue_;
  bool closed_ = false;
  std::vector<core::Worker> workers_;  // last: the threads start once the members above exist
};

}  // namespace kestrove::sync::engine
