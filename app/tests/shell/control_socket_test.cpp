// The control socket in this process: the request lines, one instance per socket, a stale socket replaced, and
// the refusals (another uid, a silent peer, an overlong or unknown line) that never reach the handler.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

// Runs the server's accept on a thread of its own while the client asks on this one.
std::optional<std::string> ask(ControlServer& server, std::string_view line, std::vector<Request>& handled) {
  auto serving = std::async(std::launch::async, [&] {
    for (int i = 0; i < 500; ++i) {
      if (server.accept([&](const Request& r) {
            handled.push_back(r);
            return true;
          })) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto answer = send_request(server.path(), line);
  serving.get();
  return answer;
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
    // Connects and says nothing: dropped within its second, the handler never called.
    const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    bool called = false;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(server->accept([&](const Request&) { return called = true; }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(called);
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

}  // namespace
}  // namespace kestrove::app::shell
