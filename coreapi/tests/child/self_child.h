// This test program run again as a child process, to stand for the other program on one profile: it runs only the
// tests its filter names, with our environment plus a few entries of its own, and its standard input and output
// are pipes to us. The child's side learns what to do from those entries (a key as hex: kestrove/test/hex.h) and
// ends when its input closes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kestrove::coreapi::test {

class SelfChild {
 public:
  // `filter` is the gtest filter of the child's side; `variables` are "NAME=value" entries added to our environment
  // (ours is never changed here: the server's threads may read it).
  SelfChild(const std::string& filter, const std::vector<std::string>& variables) {
    int to_child[2];
    int from_child[2];
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    entries.insert(entries.end(), variables.begin(), variables.end());
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char program[] = "/proc/self/exe";
    std::string filter_flag = "--gtest_filter=" + filter;
    char* argv[] = {program, filter_flag.data(), nullptr};
    started_ = ::posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data()) == 0;
    EXPECT_TRUE(started_);
    if (!started_) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
  }
  ~SelfChild() { wait(); }
  SelfChild(const SelfChild&) = delete;
  SelfChild& operator=(const SelfChild&) = delete;

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }

  bool send(char command) { return input_ >= 0 && ::write(input_, &command, 1) == 1; }
  // The next whole line the child prints (the test runner prints lines of its own too); none once its output ends.
  std::optional<std::string> next_line() {
    std::string text;
    char byte = 0;
    while (output_ >= 0 && ::read(output_, &byte, 1) == 1) {
      if (byte == '\n') return text;
      text.push_back(byte);
    }
    return std::nullopt;
  }
  // Closes its input (which ends its side) and waits for it; its wait status, or nothing if it was waited for.
  std::optional<int> wait() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    std::optional<int> result;
    if (pid_ > 0) {
      int status = 0;
      EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
      result = status;
    }
    pid_ = -1;
    if (output_ >= 0) ::close(output_);
    output_ = -1;
    return result;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool started_ = false;
};

}  // namespace kestrove::coreapi::test
