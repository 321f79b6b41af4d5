/*
 * Exercises the loopback test server in-process: path matching alone, then servers that are really
 * started, with and without TLS. The upload test drives the whole path: the helper sends a raw
 * HTTP request over its own socket, the registered route sees the body, and the server's record is
 * read back afterwards. Raw sockets keep the checks independent of any HTTP client. Record and
 * recording mode belong to the server object, so a test that reuses one server must clear the
 * record and set the mode before it posts.
 */
#include "kestrove/testserver/test_server.h"

#include <atomic>
#include <cstdint>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestrove/testserver/certificate.h"

namespace kestrove::testserver {
namespace {

// Sends one POST with `body` on a fresh connection and returns the answer's status line ("" when none came).
std::string post(int port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "POST /api/v1/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/octet-stream\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t sent = 0;
    // A body of several record limits may not fit in one send, so the loop continues from the
    // bytes already taken. MSG_NOSIGNAL turns a connection closed by the peer into an error
    // return; SIGPIPE would end the whole test program.
    while (sent < request.size()) {
      const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[256];
    ssize_t got = 0;
    while (answer.find("\r\n") == std::string::npos && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

TEST(MatchPath, MatchesLiteralAndNamedSegmentsOnly) {
  auto params = match_path("/api/v1/folders/{id}/changes", "/api/v1/folders/abc/changes");
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->at("id"), "abc");
  EXPECT_TRUE(match_path("/api/v1/folders", "/api/v1/folders").has_value());
  // A trailing slash counts as one more, empty segment, and a named segment needs at least one
  // character.
  EXPECT_FALSE(match_path("/api/v1/folders", "/api/v1/folders/").has_value());
  EXPECT_FALSE(match_path("/api/v1/folders/{id}", "/api/v1/folders/").has_value());
  EXPECT_FALSE(match_path("/api/v1/folders/{id}", "/api/v1/folders/a/b").has_value());
  EXPECT_FALSE(match_path("/api/v1/folders/{id}/changes", "/api/v1/folders/a/heads").has_value());
}

TEST(TestServer, StartsOnEphemeralLoopbackPortsAndStopsAtOnce) {
  for (bool ipv6 : {false, true}) {
    auto server = TestServer::start({.ipv6 = ipv6});
    // Only the IPv6 pass may skip; IPv4 runs first, so its checks are done by then and a null
    // server there still fails.
    if (!server && ipv6) GTEST_SKIP() << "no IPv6 loopback on this machine";
    ASSERT_NE(server, nullptr);
    EXPECT_GT(server->port(), 0);
    EXPECT_EQ(server->base_url(),
              std::string(ipv6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(server->port()));
  }
}

TEST(TestServer, ServesTlsWithAFreshCertificate) {
  const auto certificate = make_loopback_certificate();
  ASSERT_TRUE(certificate.has_value());
  EXPECT_NE(certificate->certificate_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  auto server = TestServer::start(
      {.certificate_pem = certificate->certificate_pem, .private_key_pem = certificate->private_key_pem});
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->base_url().rfind("https://127.0.0.1:", 0), 0u);
}

// Large uploads do not pile up in the record: it keeps the start of each body and its size, whole bodies only
// when the test asks; the route always gets the whole body.
TEST(TestServer, TheRecordKeepsTheStartOfALargeBodyUnlessAskedForAllOfIt) {
  auto server = TestServer::start();
  ASSERT_NE(server, nullptr);
  // Atomic because the route runs on another thread while this one waits in post for the answer.
  std::atomic<std::size_t> handled{0};
  server->route("POST", "/api/v1/upload", [&handled](const RecordedRequest& request, const PathParams&) {
    handled = request.body.size();
    return Reply::empty(200);
  });
  std::string large(3 * kRecordedBodyBytes + 5, 'x');
  // Every seventh byte varies (a, h, o, v, then c at index 28), so a kept piece taken from the
  // wrong offset would not compare equal.
  for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('a' + i % 26);
  const std::string small = "{\"a\":1}";

  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole bodies" : "bounded");
    server->clear_requests();
    server->record_whole_bodies(whole);
    ASSERT_EQ(post(server->port(), large), "HTTP/1.1 200 OK");
    // Checked before the small post, which overwrites the value.
    EXPECT_EQ(handled, large.size());
    ASSERT_EQ(post(server->port(), small), "HTTP/1.1 200 OK");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body_size, large.size());
    // Bounded mode keeps exactly the first kRecordedBodyBytes bytes, while body_size still reports
    // all 3 * kRecordedBodyBytes + 5.
    EXPECT_EQ(requests[0].body, whole ? large : large.substr(0, kRecordedBodyBytes));
    EXPECT_EQ(requests[1].body, small);
    EXPECT_EQ(requests[1].body_size, small.size());
  }
}

}  // namespace
}  // namespace kestrove::testserver
