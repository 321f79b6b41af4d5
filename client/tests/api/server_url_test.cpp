/*
 * Checks which server addresses the client accepts and in what form it keeps them. Accepted
 * addresses come back without trailing slashes; refused ones give one of two user messages, for
 * text that is no usable URL or for a scheme that is not allowed.
 */
#include <gtest/gtest.h>

#include "kestrove/client/api/api.h"

namespace kestrove::client::api {
namespace {

TEST(CheckServerUrl, AcceptsHttpsAnywhereAndHttpOnlyToThisMachine) {
  struct Case {
    std::string_view input;
    std::string_view result;
  };
  const Case cases[] = {
      {"https://example.com", "https://example.com"},
      {"https://example.com/", "https://example.com"},
      {"https://example.com///", "https://example.com"},
      {"https://example.com:8443/base/", "https://example.com:8443/base"},
      {"HTTPS://Example.COM", "HTTPS://Example.COM"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://LOCALHOST/", "http://LOCALHOST"},
      {"http://127.0.0.1:1/", "http://127.0.0.1:1"},
      {"http://[::1]:9000//", "http://[::1]:9000"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[0:0:0:0:0:0:0:1]"},
      {"https://[2001:db8::1]", "https://[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto checked = check_server_url(c.input);
    ASSERT_TRUE(checked.has_value()) << checked.error().message();
    EXPECT_EQ(*checked, c.result);
  }
}

TEST(CheckServerUrl, RefusesWithTheUsersTexts) {
  const std::string_view invalid = "Het serveradres is geen geldige URL.";
  const std::string_view https = "Het serveradres moet met https:// beginnen (http:// alleen naar de eigen machine).";
  struct Case {
    std::string_view input;
    std::string_view text;
  };
  const Case cases[] = {
      {"", invalid},
      {"example.com", invalid},
      {"/api", invalid},
      {"https://", invalid},
      {"https://exa mple.com", invalid},
      {"https://example.com?x=1", invalid},
      {"https://example.com/?", invalid},
      {"https://example.com#frag", invalid},
      {"https://example.com/#", invalid},
      {"https://user@example.com", invalid},
      {"https://user:pw@example.com", invalid},
      {"http://localhost@example.com", invalid},
      {"http://example.com", https},
      {"http://127.0.0.2", https},
      {"http://[::2]", https},
      {"http://localhost.example.com", https},
      {"ftp://example.com", https},
      {"file:///etc/passwd", https},
      {"localhost:8080", https},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto checked = check_server_url(c.input);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), ClientError::user(std::string(c.text)));
  }
}

}  // namespace
}  // namespace kestrove::client::api
