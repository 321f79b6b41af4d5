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
#include <stdlib.h>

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
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrove::test
