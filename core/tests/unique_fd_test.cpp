/*
 * Checks an owning file descriptor against real descriptors on /dev/null, asking the kernel
 * through fcntl whether a number is still open instead of taking the wrapper's word for it.
 */
#include "kestrove/core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

namespace kestrove::core {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int new_fd() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnEveryWayOutAndHandsOverOnRelease) {
  int closed_by_scope = -1;
  {
    UniqueFd fd(new_fd());
    closed_by_scope = fd.get();
    ASSERT_TRUE(is_open(closed_by_scope));
  }
  // Asked before the next open, since the kernel hands out the lowest free number and could give
  // this one to `moved_from`.
  EXPECT_FALSE(is_open(closed_by_scope));

  UniqueFd moved_from(new_fd());
  const int raw = moved_from.get();
  UniqueFd moved_to(std::move(moved_from));
  EXPECT_FALSE(moved_from.valid());
  EXPECT_EQ(moved_to.get(), raw);
  moved_to = UniqueFd(new_fd());  // the one it held is closed by the assignment
  // The new descriptor was opened while `raw` was still held, so the numbers must differ.
  EXPECT_NE(moved_to.get(), raw);
  EXPECT_FALSE(is_open(raw));

  UniqueFd released(new_fd());
  const int kept = released.release();
  EXPECT_FALSE(released.valid());
  EXPECT_TRUE(is_open(kept));
  EXPECT_EQ(::close(kept), 0);
}

TEST(UniqueFd, CloseSaysHowItWentAndAnEmptyOneIsBadf) {
  UniqueFd fd(new_fd());
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(fd.close(), EBADF);
  EXPECT_EQ(UniqueFd().close(), EBADF);
}

}  // namespace
}  // namespace kestrove::core
