// What a reply's parse may build: hostile shapes are refused as unreadable replies, the densest replies the
// server really sends still read. (How much memory a refused parse did build is measured in the standalone
// freed-memory test program, which counts every allocation.)
#include <string>

#include <gtest/gtest.h>

#include "kestrove/client/api/auth.h"
#include "kestrove/client/api/folders.h"

#include "endpoints_fixture.h"

namespace kestrove::client::api::test {
namespace {

std::string repeated(std::string_view open, std::string_view item, std::string_view last, std::size_t size) {
  std::string text(open);
  while (text.size() < size) text += item;
  text += last;
  return text;
}

class ReplyBudget : public EndpointTest {};

TEST_F(ReplyBudget, HostileShapesAreUnreadableRepliesAndDenseRealOnesRead) {
  constexpr std::size_t kSize = std::size_t{1} << 20;
  struct Case {
    std::string name;
    std::string body;
  };
  const Case hostile[] = {
      {"empty strings", repeated("[", R"("",)", R"(""])", kSize)},
      {"zeros", repeated("[", "0,", "0]", kSize)},
      {"empty arrays", repeated("[", "[],", "[]]", kSize)},
      {"empty objects", repeated("[", "{},", "{}]", kSize)},
      {"one key repeated", repeated("{", R"("a":null,)", R"("a":null})", kSize)},
  };
  for (const auto& c : hostile) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(core::parse_json(c.body).has_value());
    reply_json(c.body);
    const auto read =
        api().call(Method::Get, "/api/v1/x", std::nullopt,
                   [](const core::JsonDocument&, const nlohmann::json&) { return core::JsonResult<int>(1); });
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(is_unreadable(read.error()));
  }

  // A page of purged versions, the densest list the server sends (an id and a number per row), many times
  // longer than a real page: it still reads.
  const std::string row = R"({"node_id":")" + std::string(kFolderAText) + R"(","version":1234567},)";
  std::string page = repeated(R"({"versions":[)", row, "", kSize);
  page.back() = ']';
  page += R"(,"next":null})";
  EXPECT_TRUE(core::parse_json(page).has_value());
}

TEST_F(ReplyBudget, AOneRecordReplyHasASmallBudgetWhateverItsLength) {
  const std::string account = R"({"user_id":")" + std::string(kFolderAText) +
                              R"(","account_public_keys":"AQ","wrapped_account_secret":"Ag","kdf_params":"Aw"})";
  const std::string session = R"({"access_token":"at","refresh_token":"rt","account":)" + account;
  reply_json(session + "}");
  EXPECT_TRUE(register_device(api(), "dt", NewDevice{}).has_value());

  // The same record with a long list of unknown values: far within the bound of a reply, far over that of a
  // session.
  reply_json(session + R"(,"extra":)" + repeated("[", "0,", "0]", std::size_t{1} << 20) + "}");
  const auto padded = register_device(api(), "dt", NewDevice{});
  ASSERT_FALSE(padded.has_value());
  EXPECT_TRUE(is_unreadable(padded.error()));
}

}  // namespace
}  // namespace kestrove::client::api::test
