// A fresh directory under the test's temporary path, removed with everything in it when the test ends.
// For tests only; one per test (or per fixture), not shared between threads that outlive it.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrove::test {

class TempDir {
 public:
  // `tag` names the directory ("kestrove-<tag>-XXXXXX"), so a directory left behind says whose it was.
  // A directory that cannot be made fails the test before it runs anything in a path that is not there.
  explicit TempDir(std::string_view tag = "test") {
    std::string pattern = ::testing::TempDir() + "kestrove-" + std::string(tag) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("no temporary directory at " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;  // a test that failed half-way may leave anything; removal is best effort
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    unguard(path_);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // A folder the folder process left guarded while it is not mounted (immutable where the test may set that,
  // read-only): made removable again, at any depth. Links are not followed; nothing but folders is opened.
  static void unguard(const std::filesystem::path& root) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      int flags = 0;
      if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      (void)::fchmod(fd, 0700);
      ::close(fd);
    }
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrove::test
