/*
 * Turns SIGTERM into a readable descriptor: block() masks the signal and opens the signalfd, which
 * take() later drains.
 */
#include "shell/term_signal.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kestrove::app::shell {

std::expected<TermSignal, int> TermSignal::block() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // Returns its error number directly, whereas signalfd below sets errno.
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) return std::unexpected(error);
  // SFD_NONBLOCK makes take()'s last read fail once the queue is empty, instead of hanging the
  // main loop.
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return TermSignal(fd);
}

bool TermSignal::take() {
  bool any = false;
  signalfd_siginfo info{};
  while (::read(fd_.get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) any = true;
  return any;
}

}  // namespace kestrove::app::shell
