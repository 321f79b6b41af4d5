// The fixture of the endpoint contract tests: a loopback server that records every request, an Api with a
// bearer token pointed at it, and a table row type for "this call sends exactly this request".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/api/api.h"
#include "kestrove/core/b64.h"
#include "kestrove/core/id16.h"
#include "kestrove/test/ids.h"
#include "kestrove/testserver/test_server.h"

namespace kestrove::client::api::test {

inline constexpr std::string_view kToken = "tok-7";

// What one operation must put on the wire. `body` none: no body and no content type.
struct WireCase {
  std::string name;
  std::function<bool(Api&)> call;  // true when the call succeeded
  testserver::Reply reply;         // what the server answers
  std::string method;
  std::string path;
  std::string query;
  std::optional<std::string> body;
  std::string content_type = "application/json";
};

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testserver::TestServer::start();
    ASSERT_NE(server_, nullptr);
    auto api = Api::create(server_->base_url());
    ASSERT_TRUE(api.has_value());
    api_.emplace(std::move(*api));
    api_->set_access_token(kToken);
  }

  Api& api() { return *api_; }
  void reply_next(testserver::Reply reply) { server_->script_next(std::move(reply)); }
  void reply_json(std::string body, int status = 200) {
    server_->script_next(testserver::Reply{.status = status, .body = std::move(body)});
  }

  testserver::RecordedRequest last_request() const {
    const auto requests = server_->requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? testserver::RecordedRequest{} : requests.back();
  }

  // Runs every row against the server and compares the recorded request field by field.
  void expect_wire(const std::vector<WireCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      server_->clear_requests();
      reply_next(c.reply);
      EXPECT_TRUE(c.call(api()));
      const auto requests = server_->requests();
      ASSERT_EQ(requests.size(), 1u);
      const auto& request = requests.front();
      EXPECT_EQ(request.method, c.method);
      EXPECT_EQ(request.path, c.path);
      EXPECT_EQ(request.query, c.query);
      EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(kToken));
      EXPECT_EQ(request.header("accept"), "*/*");
      if (c.body) {
        EXPECT_EQ(request.body, *c.body);
        EXPECT_EQ(request.header("content-type"), c.content_type);
      } else {
        EXPECT_EQ(request.body, "");
        EXPECT_EQ(request.header("content-type"), std::nullopt);
      }
    }
  }

  std::unique_ptr<testserver::TestServer> server_;
  std::optional<Api> api_;
};

// Ids whose text holds hexadecimal letters, so a path shows that they are written in lower case.
using kestrove::test::filled_id;
inline const core::Id16 kFolderA = filled_id(0xab);
inline const core::Id16 kFolderB = filled_id(0x12);
inline constexpr std::string_view kFolderAText = "abababab-abab-abab-abab-abababababab";
inline constexpr std::string_view kFolderBText = "12121212-1212-1212-1212-121212121212";

// The two folders' ids as the text the paths and bodies carry.
inline const std::string kA(kFolderAText);
inline const std::string kB(kFolderBText);
// A key of 32 bytes and its base64 text (43 characters).
inline const std::vector<std::uint8_t> kKey(32, 0x11);
inline const std::string kKeyText = core::b64::encode(kKey);

inline testserver::Reply json_reply(std::string body, int status = 200) {
  return testserver::Reply{.status = status, .body = std::move(body)};
}

inline bool is_unreadable(const ApiFailure& failure) { return failure == ApiFailure::unreadable(); }

}  // namespace kestrove::client::api::test
