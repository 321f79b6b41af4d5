// UniqueFd: the one owner of a file descriptor in every layer. It closes the descriptor it holds on every path
// out (destruction, assignment); release() hands it over, close() closes it now and says how that went (a late
// write error shows at close). Move-only; -1 is "holds none". One thread at a time.
#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace kestrove::core {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The descriptor, which the caller now owns; this one holds none.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the one held (if any) and holds `fd`.
  void reset(int fd = -1) {
    if (const int old = std::exchange(fd_, fd); old >= 0) ::close(old);
  }
  // Closes now: 0 when the close succeeded, else its errno (EBADF when none was held).
  [[nodiscard]] int close() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return EBADF;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace kestrove::core
