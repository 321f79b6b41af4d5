// The kestrove-testserver program: it keeps serving with its standard input closed (as in the background or
// under a service manager) and stops cleanly on SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kestrove::testserver {
namespace {

// One request on a fresh connection; the status line of the answer, or "" when none came.
std::string status_line(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /api/v1/folders HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[256];
      ssize_t got = 0;
      while (answer.find("\r\n") == std::string::npos && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

TEST(Program, ServesWithStdinClosedUntilSigterm) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char program[] = KESTROVE_TESTSERVER_PROGRAM;
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // "adres: http://127.0.0.1:PORT", then the invitation and how to stop it.
  FILE* output = ::fdopen(out[0], "r");
  ASSERT_NE(output, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, output), nullptr);
  const std::string address(line);
  const auto colon = address.rfind(':');
  ASSERT_NE(colon, std::string::npos) << address;
  const int port = std::stoi(address.substr(colon + 1));

  // Its standard input ended long ago (it was empty): still serving.
  EXPECT_EQ(status_line(port), "HTTP/1.1 401 Unauthorized");
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the program stopped on its own";

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::fclose(output);
}

}  // namespace
}  // namespace kestrove::testserver
