#include "kestrove/appshared/container/presence.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kestrove::appshared::container {

void PresenceHold::release() {
  if (descriptor_ < 0) return;
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
  descriptor_ = -1;
}

namespace presence {

std::filesystem::path lock_file(const PathLayout& layout) { return layout.group() / kFileName; }

std::shared_ptr<PresenceHold> hold_at(const std::filesystem::path& file, int attempts, std::chrono::microseconds pause) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  for (int attempt = 1;; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::make_shared<PresenceHold>(fd);
    if (errno != EWOULDBLOCK || attempt >= attempts) break;
    ::usleep(static_cast<useconds_t>(pause.count()));
  }
  ::close(fd);
  return nullptr;
}

std::shared_ptr<PresenceHold> hold() {
  auto layout = paths::layout();
  if (!layout) return nullptr;
  return hold_at(lock_file(*layout), kAttempts, kPause);
}

bool is_app_running_at(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool running = false;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else {
    running = errno == EWOULDBLOCK;
  }
  ::close(fd);
  return running;
}

bool is_app_running() {
  auto layout = paths::layout();
  if (!layout) return false;
  return is_app_running_at(lock_file(*layout));
}

}  // namespace presence

}  // namespace kestrove::appshared::container
