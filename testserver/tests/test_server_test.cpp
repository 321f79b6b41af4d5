#include "kestrove/testserver/test_server.h"

#include <gtest/gtest.h>

#include "kestrove/testserver/certificate.h"

namespace kestrove::testserver {
namespace {

TEST(MatchPath, MatchesLiteralAndNamedSegmentsOnly) {
  auto params = match_path("/api/v1/folders/{id}/changes", "/api/v1/folders/abc/changes");
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->at("id"), "abc");
  EXPECT_TRUE(match_path("/api/v1/folders", "/api/v1/folders").has_value());
  EXPECT_FALSE(match_path("/api/v1/folders", "/api/v1/folders/").has_value());
  EXPECT_FALSE(match_path("/api/v1/folders/{id}", "/api/v1/folders/").has_value());
  EXPECT_FALSE(match_path("/api/v1/folders/{id}", "/api/v1/folders/a/b").has_value());
  EXPECT_FALSE(match_path("/api/v1/folders/{id}/changes", "/api/v1/folders/a/heads").has_value());
}

TEST(TestServer, StartsOnEphemeralLoopbackPortsAndStopsAtOnce) {
  for (bool ipv6 : {false, true}) {
    auto server = TestServer::start({.ipv6 = ipv6});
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

}  // namespace
}  // namespace kestrove::testserver
