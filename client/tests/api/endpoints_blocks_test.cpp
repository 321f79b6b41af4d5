// The block operations against the loopback server: raw bodies both ways, the status-only answer of
// has_block, and the replies that break off or run past their bound.
#include <string>

#include <gtest/gtest.h>

#include "kestrove/client/api/blocks.h"
#include "kestrove/client/api/direct_api.h"

#include "endpoints_fixture.h"

namespace kestrove::client::api::test {
namespace {

using testserver::Fault;
using testserver::Reply;

// The braces zero all 32 bytes before the first is set, so ids made here differ in that byte alone
// and their hex text is easy to write out: block_of(0x01) is "01" and 62 zeros.
core::BlockId block_of(std::uint8_t first) {
  core::BlockId id{};
  id[0] = first;
  return id;
}
// 62 digits are the 31 bytes that block_of leaves at zero. The parentheses matter: with braces
// this would be a string of two characters, the one with code 62 and '0'.
const std::string kZeros62(62, '0');
const std::string kBlockAText = "ab" + kZeros62;  // block_of(0xab)

// Holds each byte value once, among them NUL, line breaks and bytes that are not valid UTF-8, so a
// body cut at a NUL or converted as text does not compare equal. The counter is an int because an
// unsigned char could not reach 256 to end the loop.
std::string binary_text() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

Reply octets(std::string body, int status = 200) {
  return Reply{.status = status, .body = std::move(body), .content_type = "application/octet-stream"};
}

class BlockEndpoints : public EndpointTest {};

TEST_F(BlockEndpoints, BlockPathWritesTheIdAsLowerCaseHexInByteOrder) {
  EXPECT_EQ(block_path(kFolderA, core::BlockId{}),
            "/api/v1/folders/" + std::string(kFolderAText) + "/blocks/" + std::string(64, '0'));
  EXPECT_EQ(block_path(kFolderA, block_of(0xab)),
            "/api/v1/folders/" + std::string(kFolderAText) + "/blocks/ab" + kZeros62);
  // Setting the last byte checks two things at once: it comes out at the end of the path, and a
  // value below 0x10 keeps its leading zero, "0f" and not "f".
  core::BlockId last{};
  last[31] = 0x0f;
  EXPECT_TRUE(block_path(kFolderB, last).ends_with(std::string(62, '0') + "0f"));
}

TEST_F(BlockEndpoints, SendExactlyTheRequestsOfTheInterface) {
  const std::string content = binary_text();
  // The same content as unsigned bytes for the call, while the string is what the request body is
  // compared with.
  const std::vector<std::uint8_t> content_bytes(content.begin(), content.end());
  const std::string path = "/api/v1/folders/" + std::string(kFolderAText) + "/blocks/" + kBlockAText;
  // The ids are not in sorted order, and the expected "chunks" list keeps them as given: ab first,
  // then 01.
  const std::vector<core::BlockId> two = {block_of(0xab), block_of(0x01)};
  // HEAD and GET expect nullopt as their body, but an empty block expects an empty string together
  // with its content type, so storing zero bytes is still a full PUT. For has_block,
  // value_or(false) makes a failure count the same as a missing block, so the case passes only on
  // a true answer.
  const std::vector<WireCase> cases = {
      {"has_block", [](Api& a) { return has_block(a, kFolderA, block_of(0xab)).value_or(false); }, Reply::empty(200),
       "HEAD", path, "", std::nullopt},
      {"put_block", [&](Api& a) { return put_block(a, kFolderA, block_of(0xab), content_bytes).has_value(); },
       Reply::empty(201), "PUT", path, "", content, "application/octet-stream"},
      {"put_block, empty content",
       [](Api& a) { return put_block(a, kFolderA, block_of(0xab), std::span<const std::uint8_t>{}).has_value(); },
       Reply::empty(204), "PUT", path, "", std::string(), "application/octet-stream"},
      {"get_block", [](Api& a) { return get_block(a, kFolderA, block_of(0xab)).has_value(); }, octets("x"), "GET", path,
       "", std::nullopt},
      {"adopt_blocks: (source, target, ids), the path names the target",
       [&](Api& a) { return adopt_blocks(a, kFolderB, kFolderA, two).has_value(); }, Reply::empty(204), "POST",
       "/api/v1/folders/" + std::string(kFolderAText) + "/blocks/adopt", "",
       R"({"chunks":[")" + kBlockAText + R"(","01)" + kZeros62 + R"("],"from":")" + std::string(kFolderBText) +
           R"("})"},
      {"adopt_blocks through the FolderApi keeps (source, target, ids)",
       [&](Api& a) {
         DirectApi direct(a);
         // Calling through the interface covers the forwarding in DirectApi. Source and target are
         // both folder ids, so swapping them would still compile; it would show here as kFolderA
         // in "from" and kFolderB in the path.
         FolderApi& folders = direct;
         return folders.adopt_blocks(kFolderB, kFolderA, two).has_value();
       },
       Reply::empty(204), "POST", "/api/v1/folders/" + std::string(kFolderAText) + "/blocks/adopt", "",
       R"({"chunks":[")" + kBlockAText + R"(","01)" + kZeros62 + R"("],"from":")" + std::string(kFolderBText) +
           R"("})"},
      {"adopt_blocks, no ids", [](Api& a) { return adopt_blocks(a, kFolderB, kFolderA, {}).has_value(); },
       Reply::empty(200), "POST", "/api/v1/folders/" + std::string(kFolderAText) + "/blocks/adopt", "",
       R"({"chunks":[],"from":")" + std::string(kFolderBText) + R"("})"},
  };
  expect_wire(cases);
}

// Three outcomes are kept apart: present for 200 and 204, absent for 404, and a failure for the
// rest of the table. A refused or failing server must not read as "absent".
TEST_F(BlockEndpoints, HasBlockAnswersFromTheStatusAlone) {
  struct Case {
    int status;
    std::optional<bool> answer;  // none: a failure with `code`
    std::string_view code;
  };
  // The scripted error code is "forbidden" throughout, yet even 403 expects "http". The expected
  // codes therefore come from the status: 401, 500 and 503 have names of their own, while 403 and
  // 410 share the general one.
  const Case cases[] = {{200, true, ""},
                        {204, true, ""},
                        {404, false, ""},
                        {401, std::nullopt, "unauthorized"},
                        {403, std::nullopt, "http"},
                        {410, std::nullopt, "http"},
                        {500, std::nullopt, "internal"},
                        {503, std::nullopt, "unavailable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The error body a server might attach is never read: a HEAD reply carries none.
    reply_next(Reply::error(c.status, "forbidden", "Geen toegang."));
    const auto answer = has_block(api(), kFolderA, block_of(1));
    // Tests whether an answer is expected, not what it is: the 404 case holds false and still
    // belongs in this branch.
    if (c.answer) {
      ASSERT_TRUE(answer.has_value()) << answer.error().describe();
      EXPECT_EQ(*answer, *c.answer);
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    // server() gives a pointer, so a failure of another kind has to end the test here before the
    // code and status are read through it.
    ASSERT_NE(answer.error().server(), nullptr);
    EXPECT_EQ(answer.error().server()->code, c.code);
    EXPECT_EQ(answer.error().server()->status, c.status);
  }
}

TEST_F(BlockEndpoints, GetBlockReturnsEveryByteOrRefusesWhatDidNotArriveWhole) {
  reply_next(octets(binary_text()));
  const auto whole = get_block(api(), kFolderA, block_of(1));
  ASSERT_TRUE(whole.has_value()) << whole.error().describe();
  const auto expected = binary_text();
  EXPECT_EQ(std::string(whole->begin(), whole->end()), expected);

  // A 200 without content is a block of zero bytes, not a failure, even with no content type.
  reply_next(Reply{.status = 200, .body = "", .content_type = ""});
  const auto empty = get_block(api(), kFolderA, block_of(1));
  ASSERT_TRUE(empty.has_value()) << empty.error().describe();
  EXPECT_TRUE(empty->empty());

  struct Case {
    std::string name;
    Reply reply;
    // The most bytes get_block may accept. Most cases use kMaxBlockReply so that the bound plays
    // no part in them; one lowers it to 100 to run over it with 101 bytes.
    std::size_t max_size;
    ApiFailure failure;
  };
  // Not const, because the fault is set afterwards; the table below then takes a copy, so the
  // fault must be set before it.
  auto cut = octets(std::string(64 * 1024, 'b'));
  cut.fault = Fault::TruncateBody;
  auto dropped = octets(std::string(1024, 'b'));
  dropped.fault = Fault::DropAfterHeaders;
  // A body that breaks off is a connection failure, and the part that did arrive is not handed
  // out. A body past the bound is unreadable instead. For refusals, an error body supplies the
  // code and message, and without one the status alone decides.
  const Case cases[] = {
      {"body cut in half", cut, kMaxBlockReply, ApiFailure::connection(kBlockIncomplete)},
      {"connection dropped after the headers", dropped, kMaxBlockReply, ApiFailure::connection(kBlockIncomplete)},
      {"one byte over the bound", octets(std::string(101, 'b')), 100, ApiFailure::unreadable()},
      {"refused with an error body", Reply::error(403, "forbidden", "Geen toegang."), kMaxBlockReply,
       ApiFailure::Server{"forbidden", "Geen toegang.", std::nullopt, 403}},
      {"missing without an error body", Reply::empty(404), kMaxBlockReply, status_failure(404)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply_next(c.reply);
    const auto block = get_block(api(), kFolderA, block_of(1), c.max_size);
    ASSERT_FALSE(block.has_value());
    EXPECT_EQ(block.error(), c.failure);
  }

  // The bound is inclusive: 100 bytes pass with a limit of 100, where 101 were refused above.
  reply_next(octets(std::string(100, 'b')));
  const auto at_bound = get_block(api(), kFolderA, block_of(1), 100);
  ASSERT_TRUE(at_bound.has_value());
  EXPECT_EQ(at_bound->size(), 100u);
}

TEST_F(BlockEndpoints, PutAndAdoptMapTheirRefusals) {
  // For adopt_blocks a 405 means the server does not offer the operation, which gets its own
  // failure, unsupported(). The empty id list still leads to a request, or the scripted reply
  // would not be seen.
  reply_next(Reply::empty(405));
  const auto no_adoption = adopt_blocks(api(), kFolderB, kFolderA, {});
  ASSERT_FALSE(no_adoption.has_value());
  EXPECT_EQ(no_adoption.error(), ApiFailure::unsupported());

  // The status decides before the body does: a readable error body with a code of its own does not
  // turn the 405 into a Server failure.
  reply_next(Reply::error(405, "method", "Niet toegestaan."));
  const auto no_adoption_with_body = adopt_blocks(api(), kFolderB, kFolderA, {});
  ASSERT_FALSE(no_adoption_with_body.has_value());
  EXPECT_EQ(no_adoption_with_body.error(), ApiFailure::unsupported());

  // A 404 must stay an ordinary refusal and not be taken for a missing operation.
  reply_next(Reply::empty(404));
  const auto missing = adopt_blocks(api(), kFolderB, kFolderA, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), status_failure(404));

  reply_next(Reply::error(403, "forbidden", "Geen toegang."));
  const auto forbidden = adopt_blocks(api(), kFolderB, kFolderA, {});
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_EQ(forbidden.error(), (ApiFailure::Server{"forbidden", "Geen toegang.", std::nullopt, 403}));

  reply_next(Reply::error(413, "too_large", "Het blok is te groot."));
  const auto too_large = put_block(api(), kFolderA, block_of(1), std::vector<std::uint8_t>(10, 1));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), (ApiFailure::Server{"too_large", "Het blok is te groot.", std::nullopt, 413}));

  // A put_block success reply is not read, whatever it holds.
  reply_next(Reply{.status = 200, .body = "not json"});
  EXPECT_TRUE(put_block(api(), kFolderA, block_of(1), std::vector<std::uint8_t>(3, 7)).has_value());
}

}  // namespace
}  // namespace kestrove::client::api::test
