// SIGTERM as an event of the main loop. block() must run in main() before any thread starts (before the toolkit,
// the worker pool and the D-Bus connections), so every thread inherits the blocked mask and the signal is never
// delivered to a handler: it waits in the signalfd until the main loop reads it, and no work runs in a signal
// context. The main loop watches fd() and calls take() when it is readable.
#pragma once

#include <expected>

#include "kestrove/core/unique_fd.h"

namespace kestrove::app::shell {

class TermSignal {
 public:
  // Blocks SIGTERM for the calling thread (and the threads it starts later) and opens the signalfd; the error
  // number when either failed.
  static std::expected<TermSignal, int> block();

  TermSignal(TermSignal&&) noexcept = default;
  TermSignal& operator=(TermSignal&&) = delete;

  int fd() const { return fd_.get(); }
  // Reads every waiting SIGTERM; true when at least one was there.
  bool take();

 private:
  explicit TermSignal(int fd) : fd_(fd) {}
  core::UniqueFd fd_;
};

}  // namespace kestrove::app::shell
