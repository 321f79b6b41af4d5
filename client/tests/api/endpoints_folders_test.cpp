// The folder and chain operations against the loopback server: the requests they send and how they read
// the replies, including the bounded paging of purged versions.
#include <string>

#include <gtest/gtest.h>

#include "kestrove/client/api/folders.h"
#include "kestrove/core/b64.h"

#include "endpoints_fixture.h"

namespace kestrove::client::api::test {
namespace {

using testserver::Reply;

// Gives base64 text for a value of a chosen length, without padding: 32 bytes become 43 characters
// and 31 bytes become 42.
std::string zeros_b64(std::size_t bytes) { return core::b64::encode(std::vector<std::uint8_t>(bytes, 0)); }
// Builds a chain head as the replies carry it. The default of 32 bytes is the hash length that
// post_change and create_folder accept; the tests pass 31 or 33 to get a head that is well-formed
// JSON but of the wrong size.
std::string head_json(std::uint64_t seq, std::size_t hash_bytes = 32) {
  return R"({"seq":)" + std::to_string(seq) + R"(,"hash":")" + zeros_b64(hash_bytes) + R"("})";
}
const std::vector<std::uint8_t> kOneTwoThree = {1, 2, 3};  // "AQID"

// Runs the folder and chain calls on the base fixture. Most tests script one reply for each call;
// paging of purged versions needs a different answer for each request and has its own fixture
// further down.
class FolderEndpoints : public EndpointTest {};

TEST_F(FolderEndpoints, SendExactlyTheRequestsOfTheInterface) {
  const std::string created = R"({"folder_id":")" + std::string(kFolderAText) + R"(","head":)" + head_json(0) + "}";
  const std::string head_reply = R"({"head":)" + head_json(8) + "}";
  // The blobs hold the distinct bytes 1 to 4, so a blob sent under the wrong key changes the body.
  // In the expected text owner_grant, set to 4, comes first as "BA" because the keys are sorted.
  const NewFolder genesis{.signed_change = {1}, .payload = {2}, .ring_blob = {3}, .owner_grant = {4}, .root = true};
  // The two "changes" rows take the limits of the number types: 4294967295 is the largest 32-bit
  // limit and 18446744073709551615 the largest 64-bit position, and both must be written as
  // unsigned decimals. The last row succeeds on a body that is not JSON, as changes_unread leaves
  // the body unparsed.
  const std::vector<WireCase> cases = {
      {"list_folders", [](Api& a) { return list_folders(a).has_value(); }, json_reply(R"({"folders":[]})"), "GET",
       "/api/v1/folders", "", std::nullopt},
      {"folder", [](Api& a) { return folder(a, kFolderA).has_value(); },
       json_reply(R"({"folder_id":")" + std::string(kFolderAText) + R"(","owner_id":")" + std::string(kFolderBText) +
                  R"(","role":"owner","head":)" + head_json(1) +
                  R"(,"generation":1,"rotation_required":false,"members":[]})"),
       "GET", "/api/v1/folders/" + std::string(kFolderAText), "", std::nullopt},
      {"changes", [](Api& a) { return changes(a, kFolderA, 0, 4294967295u).has_value(); },
       json_reply(R"({"changes":[],"head":)" + head_json(0) + "}"), "GET",
       "/api/v1/folders/" + std::string(kFolderAText) + "/changes", "after=0&limit=4294967295", std::nullopt},
      {"changes, largest after", [](Api& a) { return changes(a, kFolderA, UINT64_MAX, 500).has_value(); },
       json_reply(R"({"changes":[],"head":)" + head_json(0) + "}"), "GET",
       "/api/v1/folders/" + std::string(kFolderAText) + "/changes", "after=18446744073709551615&limit=500",
       std::nullopt},
      {"create_folder", [&](Api& a) { return create_folder(a, genesis).has_value(); }, json_reply(created), "POST",
       "/api/v1/folders", "",
       R"({"owner_grant":"BA","payload":"Ag","ring_blob":"Aw","root":true,"signed_change":"AQ"})"},
      {"post_change, change only",
       [&](Api& a) { return post_change(a, kFolderA, kOneTwoThree, std::nullopt, std::nullopt).has_value(); },
       json_reply(head_reply), "POST", "/api/v1/folders/" + std::string(kFolderAText) + "/changes", "",
       R"({"signed_change":"AQID"})"},
      {"post_change, payload and ring",
       [&](Api& a) {
         // An empty span is still a value, so the body must carry "payload":"", whereas nullopt in
         // the row above leaves the key out. The vector is local to the lambda and the span only
         // views it, so it has to live until the call returns.
         const std::vector<std::uint8_t> empty;
         return post_change(a, kFolderA, kOneTwoThree, std::span(empty), std::span(kOneTwoThree)).has_value();
       },
       json_reply(head_reply), "POST", "/api/v1/folders/" + std::string(kFolderAText) + "/changes", "",
       R"({"payload":"","ring_blob":"AQID","signed_change":"AQID"})"},
      {"heads", [](Api& a) { return heads(a, kFolderB).has_value(); }, json_reply(R"({"heads":[]})"), "GET",
       "/api/v1/folders/" + std::string(kFolderBText) + "/heads", "", std::nullopt},
      {"put_head", [&](Api& a) { return put_head(a, kFolderA, kOneTwoThree).has_value(); }, Reply::empty(204), "PUT",
       "/api/v1/folders/" + std::string(kFolderAText) + "/heads", "", R"({"signed_head":"AQID"})"},
      {"purged", [](Api& a) { return purged(a, kFolderA).has_value(); }, json_reply(R"({"versions":[]})"), "GET",
       "/api/v1/folders/" + std::string(kFolderAText) + "/purged", "after=0&limit=500", std::nullopt},
      {"changes, left unread", [](Api& a) { return changes_unread(a, kFolderA, 7, 500).has_value(); },
       json_reply("not read here"), "GET", "/api/v1/folders/" + std::string(kFolderAText) + "/changes",
       "after=7&limit=500", std::nullopt},
  };
  expect_wire(cases);
}

// A changes reply fetched unread and read afterwards is the page (or the failure) the one-step call gives, for
// every kind of reply; a body past the usual first room (16 MiB) arrives whole.
TEST_F(FolderEndpoints, AChangesReplyReadLaterIsWhatReadingAtOnceGives) {
  // This is 23,068,672 characters, more than the 16 MiB of the first room. The length is a
  // multiple of 4, so it is complete base64 without padding.
  const std::string large_payload(std::size_t{22} << 20, 'A');
  // Two pages that can be read, the second one large, then a page without its head, one with null
  // changes, one cut off in the middle, and a plain 404. Both ways of reading must agree on each,
  // whether it succeeds or fails.
  const std::vector<Reply> replies = {
      json_reply(R"({"changes":[{"seq":1,"hash":"AQID","signed_change":"AQ"},)"
                 R"({"seq":2,"hash":"AQ","signed_change":"Ag","payload":"AQID"}],"head":)" +
                 head_json(2) + "}"),
      json_reply(R"({"changes":[{"seq":1,"hash":"AQ","signed_change":"Ag","payload":")" + large_payload +
                 R"("}],"head":)" + head_json(1) + "}"),
      json_reply(R"({"changes":[]})"),
      json_reply(R"({"changes":null,"head":{"seq":1,"hash":""}})"),
      json_reply(R"({"changes":[)"),
      Reply::empty(404),
  };
  // The trace gives the index and not the body, since one of the bodies is over 22 MiB long.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    reply_next(replies[i]);
    const auto at_once = changes(api(), kFolderA, 0, 10);
    // The same reply is queued a second time because the first call used up its copy.
    reply_next(replies[i]);
    auto unread = changes_unread(api(), kFolderA, 0, 10);
    // A failure can come from the fetch or from the later read. Carrying the fetch error into the
    // same result type lets either one be compared with the failure of the one-step call.
    const auto later =
        unread ? read_changes(std::move(*unread)) : ApiResult<ChangesPage>(std::unexpected(unread.error()));
    // This must stop the case on a mismatch, because the branches below read the value or the
    // error of both results on the strength of the first alone.
    ASSERT_EQ(at_once.has_value(), later.has_value());
    if (at_once) {
      EXPECT_EQ(*at_once, *later);
    } else {
      EXPECT_EQ(at_once.error(), later.error());
    }
  }
  // The large page really was read: its payload is the base64 text's bytes.
  reply_next(replies[1]);
  // Not const, because read_changes takes the fetched reply by move and so uses it up.
  auto unread = changes_unread(api(), kFolderA, 0, 10);
  ASSERT_TRUE(unread.has_value());
  const auto page = read_changes(std::move(*unread));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->changes.size(), 1u);
  ASSERT_TRUE(page->changes[0].payload.has_value());
  // Four base64 characters hold three bytes: 23,068,672 / 4 * 3 = 17,301,504. The division leaves
  // no remainder, so nothing is lost by dividing first.
  EXPECT_EQ(page->changes[0].payload->size(), large_payload.size() / 4 * 3);
}

TEST_F(FolderEndpoints, ReadTheRepliesAsTheirRecordsSay) {
  // A change page: unknown keys skipped at every level; payload absent, null and "" told apart.
  reply_json(R"({"x":{"y":[1]},"changes":[)"
             R"({"seq":1,"hash":"AQID","signed_change":"AQ","z":null},)"
             R"({"seq":2,"hash":"","signed_change":"","payload":null},)"
             R"({"seq":3,"hash":"AQ","signed_change":"Ag","payload":""},)"
             R"({"seq":4,"hash":"AQ","signed_change":"Ag","payload":"AQID"}],"head":)" +
             head_json(4, 31) + "}");
  const auto page = changes(api(), kFolderA, 0, 500);
  ASSERT_TRUE(page.has_value()) << page.error().describe();
  // The count is checked before the entries are indexed, so a short list stops the test and is not
  // read past its end.
  ASSERT_EQ(page->changes.size(), 4u);
  EXPECT_EQ(page->changes[0].hash, kOneTwoThree);
  EXPECT_EQ(page->changes[0].payload, std::nullopt);
  // Entry 1 has a null payload and must read like entry 0, which has none. Entry 2 has an empty
  // text and must instead give a value that holds zero bytes.
  EXPECT_EQ(page->changes[1].payload, std::nullopt);
  EXPECT_EQ(page->changes[2].payload, std::vector<std::uint8_t>{});
  EXPECT_EQ(page->changes[3].payload, kOneTwoThree);
  // A page's head is read at any hash length; its caller judges it.
  EXPECT_EQ(page->head.seq, 4u);
  // The 31-byte hash passes here, while post_change and create_folder refuse a head of that size
  // in the next test.
  EXPECT_EQ(page->head.hash.size(), 31u);

  reply_json(R"({"heads":[{"user_id":")" + std::string(kFolderAText) + R"(","writer_id":")" +
             std::string(kFolderBText) + R"(","signed_head":"AQID","extra":1}],"other":[]})");
  const auto entries = heads(api(), kFolderA);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  // The first id is the user's and the second the writer's; two different ids are used so that a
  // swap would show.
  EXPECT_EQ((*entries)[0], (HeadEntry{kFolderA, kFolderB, kOneTwoThree}));

  reply_json(R"({"folder_id":")" + std::string(kFolderAText) + R"(","head":)" + head_json(0) + R"(,"more":true})");
  // An empty folder is enough, since the reply is scripted and does not depend on the request.
  const auto created = create_folder(api(), NewFolder{});
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->folder_id, kFolderA);
  EXPECT_EQ(created->head.seq, 0u);

  reply_json(R"({"folders":[{"folder_id":")" + std::string(kFolderAText) + R"(","role":"owner","is_root":true,)" +
             R"("owner_id":")" + std::string(kFolderBText) + R"(","head":)" + head_json(3) +
             R"(,"generation":2,"rotation_required":false,"used_bytes":null}]})");
  const auto listed = list_folders(api());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].folder_id, kFolderA);
  // A null used_bytes reads as no value, which keeps an unknown size apart from a size of zero.
  EXPECT_EQ((*listed)[0].used_bytes, std::nullopt);
}

TEST_F(FolderEndpoints, RefuseUnreadableRepliesAndHeadsOfTheWrongSize) {
  // One reply with the failure text expected from it. Both operations are reduced to the chain
  // head they return, so that one table and one loop can check them.
  struct Case {
    std::string name;
    std::string body;
    std::function<ApiResult<core::ChainAnchor>(Api&)> call;
    std::optional<std::string_view> text;  // none: success
  };
  const auto post = [](Api& a) { return post_change(a, kFolderA, kOneTwoThree, std::nullopt, std::nullopt); };
  // create_folder returns a record with the folder id as well, so the head is taken out of it to
  // fit the common type. An error is passed on untouched, as the loop compares it.
  const auto create = [](Api& a) -> ApiResult<core::ChainAnchor> {
    auto created = create_folder(a, NewFolder{});
    if (!created) return std::unexpected(created.error());
    return created->head;
  };
  // Ends in a comma so that a "head" key can follow it directly.
  const std::string folder_key = R"("folder_id":")" + std::string(kFolderAText) + R"(",)";
  // Two failures are kept apart. A head that reads well but whose hash is not 32 bytes gives
  // kUnreadableHead; a body that breaks the JSON or the record gives kUnreadableReply. The padded
  // "AQ==" belongs to the second kind, because the text itself is refused before its length
  // matters. A repeated "head" is refused even when both copies are equal.
  const std::vector<Case> cases = {
      {"post, 32-byte hash", R"({"head":)" + head_json(9) + "}", post, std::nullopt},
      {"post, 31-byte hash", R"({"head":)" + head_json(9, 31) + "}", post, kUnreadableHead},
      {"post, 33-byte hash", R"({"head":)" + head_json(9, 33) + "}", post, kUnreadableHead},
      {"post, no head", R"({"seq":9})", post, kUnreadableReply},
      {"post, head null", R"({"head":null})", post, kUnreadableReply},
      {"post, head twice", R"({"head":)" + head_json(9) + R"(,"head":)" + head_json(9) + "}", post, kUnreadableReply},
      {"post, padded hash", R"({"head":{"seq":9,"hash":"AQ=="}})", post, kUnreadableReply},
      {"post, negative seq", R"({"head":{"seq":-1,"hash":")" + zeros_b64(32) + R"("}})", post, kUnreadableReply},
      {"post, empty body", "", post, kUnreadableReply},
      {"post, trailing text", R"({"head":)" + head_json(9) + "} x", post, kUnreadableReply},
      {"create, 32-byte hash", "{" + folder_key + R"("head":)" + head_json(0) + "}", create, std::nullopt},
      {"create, 33-byte hash", "{" + folder_key + R"("head":)" + head_json(0, 33) + "}", create, kUnreadableHead},
      {"create, 31-byte hash", "{" + folder_key + R"("head":)" + head_json(0, 31) + "}", create, kUnreadableHead},
      {"create, no folder id", R"({"head":)" + head_json(0) + "}", create, kUnreadableReply},
      {"create, bad folder id", R"({"folder_id":"abc","head":)" + head_json(0) + "}", create, kUnreadableReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply_json(c.body);
    const auto result = c.call(api());
    // No text means the row expects success. The loop then moves on, because the checks below read
    // an error that a successful result does not have.
    if (!c.text) {
      ASSERT_TRUE(result.has_value()) << result.error().describe();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ApiFailure::connection(*c.text));
  }

  // The bodies lack the page's head, lack signed_change in an entry, or have null for the list.
  // The empty hash in the last two is not what fails them, since a page takes a head of any hash
  // length.
  for (const std::string body :
       {R"({"changes":[]})", R"({"changes":[{"seq":1,"hash":"AQ"}],"head":{"seq":1,"hash":""}})",
        R"({"changes":null,"head":{"seq":1,"hash":""}})"}) {
    SCOPED_TRACE(body);
    reply_json(body);
    const auto page = changes(api(), kFolderA, 0, 10);
    ASSERT_FALSE(page.has_value());
    EXPECT_TRUE(is_unreadable(page.error()));
  }
}

TEST_F(FolderEndpoints, PassRefusalsOnAsTheFailureMappingMakesThem) {
  // The reply has no body, so the code "not_found" checked below has to come from the status.
  reply_next(Reply::empty(404));
  const auto missing = folder(api(), kFolderA);
  ASSERT_FALSE(missing.has_value());
  // server() gives a pointer that is null for other kinds of failure, so it is checked before it
  // is followed.
  ASSERT_NE(missing.error().server(), nullptr);
  EXPECT_EQ(missing.error().server()->code, "not_found");
  EXPECT_EQ(missing.error().server()->status, 404);

  // The error carries the server's current head as extra details. The failure must then be a chain
  // conflict with that head in it, so a caller can learn the position, here 12, without another
  // request.
  reply_next(
      Reply::error(409, "chain_conflict", "x", std::nullopt, nlohmann::json{{"seq", 12}, {"hash", zeros_b64(32)}}));
  const auto conflict = post_change(api(), kFolderA, kOneTwoThree, std::nullopt, std::nullopt);
  ASSERT_FALSE(conflict.has_value());
  ASSERT_NE(conflict.error().chain_conflict(), nullptr);
  EXPECT_EQ(conflict.error().chain_conflict()->head.seq, 12u);

  reply_next(Reply::error(403, "forbidden", "Geen toegang."));
  const auto refused = put_head(api(), kFolderA, kOneTwoThree);
  ASSERT_FALSE(refused.has_value());
  // A refusal that carries its own code and message keeps both, unlike the bare 404 above.
  EXPECT_EQ(refused.error(), (ApiFailure::Server{"forbidden", "Geen toegang.", std::nullopt, 403}));
}

// Serves the purged-versions route from a list of pages and reads back the queries that arrived. A
// test calls serve_pages, then purged, and compares the queries to see which "after" values the
// client followed.
class PurgedPaging : public EndpointTest {
 protected:
  // Answers each page request with the next body of `pages`.
  void serve_pages(std::vector<std::string> pages) {
    // The handler runs after this function has returned, so it shares ownership of the pages and
    // the position. If the handler is copied, its copies still advance one position.
    auto shared = std::make_shared<std::vector<std::string>>(std::move(pages));
    auto index = std::make_shared<std::size_t>(0);
    server_->route("GET", "/api/v1/folders/{id}/purged", [shared, index](const auto&, const auto&) {
      // Once the pages run out, the last one is repeated: with two pages, the requests get page 0,
      // 1, 1 and so on. A client that pages too far therefore gets an answer and is caught by its
      // extra query. The list must hold at least one page, because size() - 1 wraps around on an
      // empty one.
      const auto& body = (*shared)[std::min(*index, shared->size() - 1)];
      ++*index;
      return Reply{.status = 200, .body = body};
    });
  }
  // Lists the queries in the order of arrival, counted from the last clear_requests.
  std::vector<std::string> queries() const {
    std::vector<std::string> out;
    for (const auto& request : server_->requests()) out.push_back(request.query);
    return out;
  }
  // Builds one entry of a page. The node number fills the whole id, just as filled_id does in the
  // expected rows, so the two can be matched.
  static std::string row(std::uint8_t node, std::uint64_t version) {
    return R"({"node_id":")" + filled_id(node).to_uuid_text() + R"(","version":)" + std::to_string(version) + "}";
  }
};

TEST_F(PurgedPaging, FollowsNextWhileItGrowsAndKeepsThePageOrder) {
  // The pages the server gives, the queries that must follow from them, and the rows of all pages
  // joined in order.
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    std::vector<std::string> queries;
    std::vector<PurgedVersion> rows;
  };
  // A page is followed only when its next is greater than the "after" just asked for. In the
  // three-page row "after" goes 0, 7, 40 and ends at a page without next. When "after" is 9, a
  // next of 9 or 3 stops the paging without an error, and the rows of that last page are still
  // kept. A next of 0 on the first page stops for the same reason, as "after" starts at 0.
  const std::vector<Case> cases = {
      {"one page without next", {R"({"versions":[)" + row(1, 5) + "]}"}, {"after=0&limit=500"}, {{filled_id(1), 5}}},
      {"next null", {R"({"versions":[],"next":null})"}, {"after=0&limit=500"}, {}},
      {"three pages",
       {R"({"versions":[)" + row(1, 1) + "," + row(2, 2) + R"(],"next":7})",
        R"({"versions":[)" + row(3, 3) + R"(],"next":40})", R"({"versions":[)" + row(4, 4) + "]}"},
       {"after=0&limit=500", "after=7&limit=500", "after=40&limit=500"},
       {{filled_id(1), 1}, {filled_id(2), 2}, {filled_id(3), 3}, {filled_id(4), 4}}},
      {"next equal to after stops",
       {R"({"versions":[],"next":9})", R"({"versions":[)" + row(5, 1) + R"(],"next":9})"},
       {"after=0&limit=500", "after=9&limit=500"},
       {{filled_id(5), 1}}},
      {"next below after stops",
       {R"({"versions":[],"next":9})", R"({"versions":[],"next":3})"},
       {"after=0&limit=500", "after=9&limit=500"},
       {}},
      {"next zero on the first page stops", {R"({"versions":[],"next":0})"}, {"after=0&limit=500"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server lives through all the rows, so the requests of the previous row must go before
    // the queries are compared.
    server_->clear_requests();
    // Sets the route again with a fresh position, so each row starts at its own first page.
    serve_pages(c.pages);
    const auto rows = purged(api(), kFolderA);
    ASSERT_TRUE(rows.has_value()) << rows.error().describe();
    EXPECT_EQ(*rows, c.rows);
    // Comparing the queries shows where the paging stopped, which the rows cannot show when the
    // pages are empty.
    EXPECT_EQ(queries(), c.queries);
  }
}

TEST_F(PurgedPaging, AFailingPageOrAnEndlessServerFailsTheWhole) {
  // The first page is good and names a next; the second has a node id that is not a UUID. The
  // whole call must fail, so the row already read is not handed out as if it were the full list.
  serve_pages({R"({"versions":[)" + row(1, 1) + R"(],"next":5})", R"({"versions":[{"node_id":"x","version":1}]})"});
  const auto bad_page = purged(api(), kFolderA);
  ASSERT_FALSE(bad_page.has_value());
  EXPECT_TRUE(is_unreadable(bad_page.error()));

  // Every page names a larger next: the client gives up after its page bound instead of paging forever.
  auto next = std::make_shared<std::uint64_t>(0);
  // The counter goes up before it is written, so the pages name 1, 2, 3 and so on, each one above
  // the "after" of its request (0, 1, 2). The rule that next must grow therefore does not end this
  // paging, and only the page bound can.
  server_->route("GET", "/api/v1/folders/{id}/purged", [next](const auto&, const auto&) {
    *next += 1;
    return Reply{.status = 200, .body = R"({"versions":[],"next":)" + std::to_string(*next) + "}"};
  });
  // Removes the requests of the bad-page case, so that the count below covers the endless server
  // alone.
  server_->clear_requests();
  // The last argument bounds the number of pages. Reaching it counts as an unreadable reply and
  // not as a shorter list.
  const auto endless = purged(api(), kFolderA, 25);
  ASSERT_FALSE(endless.has_value());
  EXPECT_TRUE(is_unreadable(endless.error()));
  // Exactly 25 requests: the client uses its whole bound and does not send a 26th.
  EXPECT_EQ(server_->requests().size(), 25u);

  // An error status on a page is passed on as the server's failure, with the code "unavailable"
  // for an empty 503, and is not turned into an unreadable reply like the two cases above.
  server_->route("GET", "/api/v1/folders/{id}/purged", [](const auto&, const auto&) { return Reply::empty(503); });
  const auto unavailable = purged(api(), kFolderA);
  ASSERT_FALSE(unavailable.has_value());
  ASSERT_NE(unavailable.error().server(), nullptr);
  EXPECT_EQ(unavailable.error().server()->code, "unavailable");
}

}  // namespace
}  // namespace kestrove::client::api::test
