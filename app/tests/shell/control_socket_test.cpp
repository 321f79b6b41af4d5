// The control socket in this process: the request lines, one instance per socket, a stale socket replaced, and
// the refusals (another uid, a silent peer, an overlong or unknown line) that never reach the handler.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "kestrove/test/temp_dir.h"
#include "shell/control_socket.h"

namespace kestrove::app::shell {
namespace {

using namespace std::chrono_literals;

TEST(ControlSocket, RequestLines) {
  struct Case {
    std::string line;
    std::optional<Request::Kind> kind;
    std::string link;
  };
  const std::vector<Case> cases = {
      {"open kestrove://uitnodiging#abc", Request::Kind::Open, "kestrove://uitnodiging#abc"},
      {"open https://kestrove.nl/uitnodiging#abc\r", Request::Kind::Open, "https://kestrove.nl/uitnodiging#abc"},
      {"show", Request::Kind::Show, ""},
      {"quit", Request::Kind::Quit, ""},
      {"open ", std::nullopt, ""},
      {"QUIT", std::nullopt, ""},
      {"quit now", std::nullopt, ""},
      {"open a\x1b[2Jb", std::nullopt, ""},  // control characters
      {"open " + std::string(kMaxRequest, 'a'), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto request = parse_request(c.line);
    ASSERT_EQ(request.has_value(), c.kind.has_value()) << c.line;
    if (!request) continue;
    EXPECT_EQ(request->kind, *c.kind);
    EXPECT_EQ(request->link, c.link);
  }
}

// Asks on a thread of its own while this one serves, as the main loop does: accept() whenever fd() is readable.
std::optional<std::string> ask(ControlServer& server, std::string_view line, std::vector<Request>& handled) {
  auto answer = std::async(std::launch::async, [&server, text = std::string(line)] { return send_request(server.path(), text); });
  while (answer.wait_for(0ms) != std::future_status::ready) {
    pollfd readable{server.fd(), POLLIN, 0};
    (void)::poll(&readable, 1, 10);
    server.accept([&](const Request& r) {
      handled.push_back(r);
      return true;
    });
  }
  return answer.get();
}

int connect_silently(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

TEST(ControlSocket, OneInstanceAndItsRequests) {
  test::TempDir temp("control");
  auto first = ControlServer::bind(temp / "kestrove");
  ASSERT_TRUE(first);
  EXPECT_EQ((std::filesystem::status(temp / "kestrove").permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
  auto second = ControlServer::bind(temp / "kestrove");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ControlServer::BindError::Taken);
  // The second bind's probe connected and left without a line: refused, the handler not called.
  bool probed = false;
  EXPECT_TRUE(first->accept([&](const Request&) { return probed = true; }));
  EXPECT_FALSE(probed);

  std::vector<Request> handled;
  EXPECT_EQ(ask(*first, "open kestrove://uitnodiging#t", handled), "ok");
  EXPECT_EQ(ask(*first, "iets anders", handled), "geweigerd");
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].link, "kestrove://uitnodiging#t");
  EXPECT_EQ(handled[0].pid, ::getpid());
  EXPECT_EQ(process_name(handled[0].pid).empty(), false);
  EXPECT_EQ(process_name(0), "onbekend");

  // A peer of another uid is refused before its line is read.
  first->set_allowed_uid(::geteuid() + 1);
  EXPECT_EQ(ask(*first, "quit", handled), "geweigerd");
  EXPECT_EQ(handled.size(), 1u);
}

TEST(ControlSocket, SilentPeerIsDroppedAndAStaleSocketReplaced) {
  test::TempDir temp("control");
  std::filesystem::path path;
  {
    auto server = ControlServer::bind(temp / "kestrove");
    ASSERT_TRUE(server);
    path = server->path();
    // Connects and says nothing: taken at once, dropped with a refusal when its second is over (the socket
    // becomes readable for that), the handler never called.
    const int silent = connect_silently(path);
    bool called = false;
    EXPECT_TRUE(server->accept([&](const Request&) { return called = true; }));
    pollfd readable{server->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 5000), 1);
    EXPECT_TRUE(server->accept([&](const Request&) { return called = true; }));
    EXPECT_FALSE(called);
    char answer[16] = {};
    EXPECT_EQ(::recv(silent, answer, sizeof(answer) - 1, 0), 10);
    EXPECT_STREQ(answer, "geweigerd\n");
    ::close(silent);
  }
  // A socket file left behind with nobody answering: the next app takes its place.
  const int left = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(left, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(left);
  ASSERT_TRUE(std::filesystem::exists(path));
  auto next = ControlServer::bind(temp / "kestrove");
  EXPECT_TRUE(next);
  EXPECT_FALSE(send_request(temp / "nirgends.sock", "show"));
}

// Thirty silent connections (more than the slots): the app's own request still gets its answer, long before any
// of theirs would have run out, and no accept() waits on a peer.
TEST(ControlSocket, SilentPeersHoldNeitherTheLoopNorTheOwnRequest) {
  test::TempDir temp("control");
  auto server = ControlServer::bind(temp / "kestrove");
  ASSERT_TRUE(server);
  std::vector<Request> handled;
  std::vector<int> silent;
  for (int i = 0; i < 30; ++i) {
    silent.push_back(connect_silently(server->path()));
    server->accept([&](const Request& r) {
      handled.push_back(r);
      return true;
    });
  }
  std::chrono::steady_clock::duration longest{};
  auto answer = std::async(std::launch::async, [&] { return send_request(server->path(), "show", 1s); });
  while (answer.wait_for(0ms) != std::future_status::ready) {
    pollfd readable{server->fd(), POLLIN, 0};
    (void)::poll(&readable, 1, 10);
    const auto started = std::chrono::steady_clock::now();
    server->accept([&](const Request& r) {
      handled.push_back(r);
      return true;
    });
    longest = std::max(longest, std::chrono::steady_clock::now() - started);
  }
  EXPECT_EQ(answer.get(), "ok");
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].kind, Request::Kind::Show);
  EXPECT_LT(longest, 500ms);  // the old reader waited up to a second per silent peer
  for (const int fd : silent) ::close(fd);
}

}  // namespace
}  // namespace kestrove::app::shell
