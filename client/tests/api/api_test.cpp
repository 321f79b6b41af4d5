// Contract tests of the transport against the loopback server: what goes over the wire, and what every kind of
// reply or fault becomes.
#include "kestrove/client/api/api.h"

#include <atomic>
#include <memory>
#include <future>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestrove/client/api/blocks.h"
#include "kestrove/client/api/folder_records.h"
#include "kestrove/testserver/certificate.h"
#include "kestrove/testserver/test_server.h"

namespace kestrove::client::api {
namespace {

using namespace std::chrono_literals;
using testserver::Fault;
using testserver::Reply;
using testserver::TestServer;

// Any JSON value reads as this record.
core::JsonResult<nlohmann::json> read_any(const core::JsonDocument&, const nlohmann::json& value) { return value; }

// A short whole-request limit keeps the time-out tests fast; the stalls below outlast it.
constexpr auto kLimit = 400ms;
constexpr auto kStall = 1000ms;

// Each test gets a fresh fixture, so the recorded requests and the connection count start from
// nothing and can be compared with exact numbers.
class ApiContract : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests can use server_ without
  // checking it again.
  void SetUp() override {
    server_ = TestServer::start();
    ASSERT_NE(server_, nullptr);
    server_->route("GET", "/api/v1/ok", [](const auto&, const auto&) { return Reply::json(200, {{"ok", true}}); });
    server_->route("POST", "/api/v1/ok", [](const auto&, const auto&) { return Reply::json(200, {{"ok", true}}); });
    server_->route("DELETE", "/api/v1/ok", [](const auto&, const auto&) { return Reply::empty(204); });
    api_ = make_api(server_->base_url());
  }

  // Gives nullopt when Api::create refuses the URL. Tests that pass a URL of their own assert on
  // the result before they use it.
  static std::optional<Api> make_api(const std::string& url) {
    ApiOptions options;
    options.client.whole_request_limit = kLimit;
    auto api = Api::create(url, options);
    if (!api) return std::nullopt;
    return std::move(*api);
  }

  ApiResult<nlohmann::json> get(std::string_view path = "/api/v1/ok") {
    return api_->call(Method::Get, path, std::nullopt, read_any);
  }

  // Gives the newest recorded request as a copy. ASSERT macros need a function that returns void,
  // so an empty log is reported with EXPECT and answered with a blank record instead of calling
  // back() on an empty vector.
  testserver::RecordedRequest last_request() const {
    const auto requests = server_->requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? testserver::RecordedRequest{} : requests.back();
  }

  std::unique_ptr<TestServer> server_;
  // Declared after server_ and so destroyed before it: the client is gone by the time the server
  // is torn down.
  std::optional<Api> api_;
};

TEST_F(ApiContract, CallWithoutBodySendsNoBodyAndNoContentType) {
  const auto reply = get();
  ASSERT_TRUE(reply.has_value()) << reply.error().describe();
  EXPECT_EQ(*reply, (nlohmann::json{{"ok", true}}));
  const auto request = last_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/api/v1/ok");
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(request.header("content-type"), std::nullopt);
  // Both forms are allowed for a request without a body: no Content-Length at all, or one of 0.
  EXPECT_EQ(request.header("content-length").value_or("0"), "0");
  EXPECT_EQ(request.header("accept"), "*/*");
  EXPECT_EQ(request.header("user-agent"), std::nullopt);
  EXPECT_EQ(request.header("authorization"), std::nullopt);
  EXPECT_EQ(request.header("cookie"), std::nullopt);
  EXPECT_EQ(request.header("expect"), std::nullopt);

  const auto bodiless_post = api_->call(Method::Post, "/api/v1/ok", std::nullopt, read_any);
  ASSERT_TRUE(bodiless_post.has_value());
  EXPECT_EQ(last_request().body, "");
  EXPECT_EQ(last_request().header("content-type"), std::nullopt);
}

TEST_F(ApiContract, CallWithBodySendsCompactSortedJsonAndTheBearer) {
  api_->set_access_token("tok-1");
  // The keys are given out of order on purpose. They are sorted by byte value, so the capital M of
  // "Mid" (0x4D) comes before the a of "alpha" (0x61).
  const nlohmann::json body = {{"zeta", 1}, {"alpha", "a"}, {"Mid", nlohmann::json::array({true, nullptr})}};
  ASSERT_TRUE(api_->call(Method::Post, "/api/v1/ok", body, read_any).has_value());
  const auto request = last_request();
  EXPECT_EQ(request.body, R"({"Mid":[true,null],"alpha":"a","zeta":1})");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("authorization"), "Bearer tok-1");
}

TEST_F(ApiContract, CallEmptyAlwaysSendsJsonAndIgnoresTheReplyBody) {
  // No body is passed here, yet "{}" goes out with the JSON content type. That is the difference
  // from call, which sends nothing for nullopt.
  ASSERT_TRUE(api_->call_empty(Method::Delete, "/api/v1/ok").has_value());
  auto request = last_request();
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.header("content-type"), "application/json");

  ASSERT_TRUE(api_->call_empty(Method::Post, "/api/v1/ok", nlohmann::json{{"b", 2}, {"a", 1}}).has_value());
  EXPECT_EQ(last_request().body, R"({"a":1,"b":2})");

  for (auto body : {"", "not json", R"({"error":"internal"})"}) {
    SCOPED_TRACE(body);
    // A scripted reply answers one request, whatever its path (/api/v1/x has no route), so it is
    // queued again for the call below.
    server_->script_next(Reply{.status = 200, .body = body});
    EXPECT_TRUE(api_->call_empty(Method::Put, "/api/v1/x").has_value());
    server_->script_next(Reply{.status = 200, .body = body});
    // The same body now goes through call, which does have to read it: the empty one and "not
    // json" are unreadable, while the object with an "error" key is a plain value because the
    // status is 200.
    const auto read = get();
    if (std::string_view(body).starts_with("{")) {
      // A 2xx reply is never inspected for an error.
      EXPECT_TRUE(read.has_value());
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), ApiFailure::unreadable());
    }
  }
}

TEST_F(ApiContract, CallEmptyDoesNotReadTheBodyItDrops) {
  // A 2xx body that drips: call_empty is done at the headers, long before the body would end. (With the default
  // limits, reading it to its end would take all 40 pieces.)
  // The server's thread goes on asking for pieces until it finds the connection closed, maybe after this test's
  // body ended: the count is the stream's own.
  auto pieces = std::make_shared<std::atomic<int>>(0);
  server_->script("POST", "/api/v1/auth/logout",
                  Reply{.status = 200, .stream = [pieces]() -> std::optional<std::string> {
                          // Forty pieces are handed out and the 41st request for one ends the
                          // stream, so the whole body takes 40 times 50 ms, or 2 s.
                          if (++*pieces > 40) return std::nullopt;
                          std::this_thread::sleep_for(50ms);
                          return std::string("{");
                        }});
  // The fixture's client would not do: its 400 ms limit ends any read after about 8 pieces, so a
  // count below 20 would prove nothing.
  auto api = Api::create(server_->base_url());
  ASSERT_TRUE(api.has_value());
  const auto dropped = api->call_empty(Method::Post, "/api/v1/auth/logout");
  EXPECT_LT(pieces->load(), 20);
  EXPECT_TRUE(dropped.has_value()) << (dropped ? "" : dropped.error().describe());
  // The connection that still carried the body was closed; the next call opens another and goes through.
  ASSERT_TRUE(api->call(Method::Get, "/api/v1/ok", std::nullopt, read_any).has_value());
  // The fixture's own api_ makes no call in this test, so both connections belong to the local
  // client.
  EXPECT_EQ(server_->connection_count(), 2u);
}

TEST_F(ApiContract, ABasePathIsKeptAndTheRequestPathAppended) {
  auto api = make_api(server_->base_url() + "/prefix//");
  ASSERT_TRUE(api.has_value());
  // Trailing slashes are dropped from the base, both of them here. Request paths start with a
  // slash themselves, so the joined path would otherwise contain "//".
  EXPECT_EQ(api->server_url(), server_->base_url() + "/prefix");
  server_->script_next(Reply::json(200, nlohmann::json::object()));
  ASSERT_TRUE(api->call(Method::Get, "/api/v1/folders", std::nullopt, read_any).has_value());
  EXPECT_EQ(last_request().path, "/prefix/api/v1/folders");
}

TEST_F(ApiContract, NonSuccessRepliesBecomeTheirFailures) {
  // A 32-byte hash takes 43 base64url characters without padding, and 43 times A decodes to zero
  // bytes. That equals the value-initialized hash in the expected ChainConflict. "AAAA" further
  // down decodes to just 3 bytes and is refused as a head.
  const std::string hash(43, 'A');
  const auto head = nlohmann::json{{"seq", 7}, {"hash", hash}};
  struct Case {
    std::string_view name;
    Reply reply;
    ApiFailure expected;
  };
  // The cases show how a failure is chosen. An error body that reads gives its own code and
  // message; without one the status decides. A chain_conflict becomes a ChainConflict if its head
  // is usable, and otherwise stays an ordinary server refusal, so the caller still gets the
  // server's text.
  const Case cases[] = {
      {"401 without body", Reply::empty(401), status_failure(401)},
      {"404 without body", Reply::empty(404), status_failure(404)},
      {"500 without body", Reply::empty(500), status_failure(500)},
      {"502 without body", Reply::empty(502), status_failure(502)},
      {"503 with an HTML page", Reply{.status = 503, .body = "<html>down</html>", .content_type = "text/html"},
       status_failure(503)},
      {"504 without body", Reply::empty(504), status_failure(504)},
      {"418 without body", Reply::empty(418), status_failure(418)},
      {"401 with the server's text", Reply::error(401, "unauthorized", "Weg."),
       ApiFailure::Server{"unauthorized", "Weg.", {}, 401}},
      {"refusal with reason", Reply::error(403, "forbidden", "Nee.", "quota"),
       ApiFailure::Server{"forbidden", "Nee.", "quota", 403}},
      {"chain conflict with a usable head", Reply::error(409, "chain_conflict", "m", std::nullopt, head),
       ApiFailure::ChainConflict{{7, {}}}},
      {"chain conflict without head", Reply::error(409, "chain_conflict", "m"),
       ApiFailure::Server{"chain_conflict", "m", {}, 409}},
      {"chain conflict with a short hash",
       Reply::error(409, "chain_conflict", "m", std::nullopt, nlohmann::json{{"seq", 7}, {"hash", "AAAA"}}),
       ApiFailure::Server{"chain_conflict", "m", {}, 409}},
      {"error body cut off",
       Reply{.status = 400, .body = R"({"error":"bad","message":"m"})", .fault = Fault::TruncateBody},
       status_failure(400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script_next(c.reply);
    const auto reply = get();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.expected) << reply.error().describe();
    server_->script_next(c.reply);
    // call_empty drops the body of a success but has to read that of a refusal, so every case must
    // give the same failure as call.
    const auto empty = api_->call_empty(Method::Post, "/api/v1/ok");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), c.expected);
  }
}

TEST_F(ApiContract, RedirectsAreNotFollowed) {
  for (int status : {301, 302, 307}) {
    SCOPED_TRACE(status);
    // Clearing the log makes the count below cover this status alone.
    server_->clear_requests();
    // The target is a route that answers 200. If the redirect were followed, the call would
    // succeed and the server would see two requests.
    server_->script_next(Reply::redirect(status, server_->base_url() + "/api/v1/ok"));
    const auto reply = get("/api/v1/moved");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), status_failure(static_cast<std::uint16_t>(status)));
    EXPECT_EQ(reply.error().server()->message, "De server antwoordde met status " + std::to_string(status) + ".");
    EXPECT_EQ(server_->requests().size(), 1u);
  }
}

TEST_F(ApiContract, TransportFaultsBecomeConnectionFailures) {
  struct Case {
    std::string_view name;
    Fault fault;
    std::string_view call_text;  // what `call` reports
    bool call_empty_succeeds;    // `call_empty` does not read a 2xx body
  };
  // What matters is whether the headers arrived. Without them both calls time out. With a 200 and
  // a broken body, call has nothing to read, while call_empty already has its answer in the
  // status.
  const Case cases[] = {
      {"no reply headers in time", Fault::StallBeforeHeaders, kTimedOut, false},
      {"time runs out in the body", Fault::StallInBody, kUnreadableReply, true},
      {"connection dropped after the headers", Fault::DropAfterHeaders, kUnreadableReply, true},
      {"body cut short", Fault::TruncateBody, kUnreadableReply, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script_next(Reply::with_fault(c.fault, kStall));
    const auto started = std::chrono::steady_clock::now();
    const auto reply = get();
    // The server stalls for 1000 ms and the client's limit is 400 ms. Returning before the stall
    // is over shows that the client gave up by itself and did not wait for the server to move on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kStall);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), ApiFailure::connection(c.call_text));
    server_->script_next(Reply::with_fault(c.fault, kStall));
    const auto empty = api_->call_empty(Method::Post, "/api/v1/ok");
    EXPECT_EQ(empty.has_value(), c.call_empty_succeeds);
    // Reached for the stall before the headers alone; the other three cases succeed here.
    if (!empty) {
      EXPECT_EQ(empty.error(), ApiFailure::connection(c.call_text));
    }
  }
}

TEST_F(ApiContract, NoServerIsNoConnection) {
  // The server lives just long enough to be given a port. It is destroyed at the end of the block,
  // so the URL then points at a port where it no longer listens.
  std::string url;
  {
    auto gone = TestServer::start();
    ASSERT_NE(gone, nullptr);
    url = gone->base_url();
  }
  auto api = make_api(url);
  ASSERT_TRUE(api.has_value());
  const auto reply = api->call(Method::Get, "/api/v1/ok", std::nullopt, read_any);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ApiFailure::connection(kConnectFailed));
}

TEST_F(ApiContract, RepliesBeyondTheirBoundAreUnreadable) {
  ApiOptions options;
  options.max_json_reply = 1000;
  auto api = Api::create(server_->base_url(), options);
  ASSERT_TRUE(api.has_value());
  // The wrapping {"x":""} adds 8 characters: this body is 1008 bytes against a bound of 1000, and
  // the one below, with 900 letters, is 908 and fits.
  server_->script_next(Reply::json(200, {{"x", std::string(1000, 'a')}}));
  const auto big = api->call(Method::Get, "/api/v1/ok", std::nullopt, read_any);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), ApiFailure::unreadable());
  server_->script_next(Reply::json(200, {{"x", std::string(900, 'a')}}));
  EXPECT_TRUE(api->call(Method::Get, "/api/v1/ok", std::nullopt, read_any).has_value());
  // An error body past its bound counts as none: the status decides.
  server_->script_next(Reply::error(400, "bad", std::string(kMaxErrorBody, 'm')));
  EXPECT_EQ(api->call(Method::Get, "/api/v1/ok", std::nullopt, read_any).error(), status_failure(400));
}

TEST_F(ApiContract, ARecordThatDoesNotReadIsUnreadable) {
  // This is valid JSON with status 200, so the transport has no complaint. It is the record reader
  // that refuses it, and the caller sees the same failure as for a body that is no JSON.
  server_->script_next(Reply::json(200, {{"folder_id", "x"}}));
  const auto info = api_->call(Method::Get, "/api/v1/folders/x", std::nullopt, read_folder_info);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), ApiFailure::unreadable());
}

TEST_F(ApiContract, ATokenWithALineBreakIsNeverSent) {
  // Written out as it stands, the CR LF would end the Authorization line and start a second
  // header. The call must fail before anything leaves, which the empty request log confirms.
  api_->set_access_token("tok\r\nX-Injected: 1");
  const auto reply = get();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ApiFailure::connection(kRequestFailed));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ApiContract, AReplacedTokenAffectsOnlyLaterCalls) {
  // Two promises fix the order of events: the handler reports that the old request has arrived,
  // the test replaces the token, and then the handler may answer.
  std::promise<void> arrived;
  std::promise<void> release;
  // A shared future can be copied, so the handler that captures it can be copied too; a plain
  // future would make it move-only.
  auto released = release.get_future().share();
  server_->route("GET", "/api/v1/slow", [&, released](const auto&, const auto&) {
    // A promise can be set once, so this route must be called no more than once in the test.
    arrived.set_value();
    // The wait is bounded so that a test that stops early does not leave the server's thread
    // waiting for good.
    released.wait_for(5s);
    return Reply::json(200, nlohmann::json::object());
  });
  api_->set_access_token("old");
  auto in_flight = std::async(std::launch::async, [&] { return get("/api/v1/slow"); });
  arrived.get_future().wait();
  // The call is still in flight here. If setting the token waited for it to finish, release would
  // not be set in time, the call would run into its 400 ms limit, and the check on in_flight would
  // fail.
  api_->set_access_token("new");
  release.set_value();
  EXPECT_TRUE(in_flight.get().has_value());
  ASSERT_TRUE(get().has_value());
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer old");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer new");
  // Storing no token clears the current one, and later calls carry no Authorization header at all.
  api_->store_token(std::nullopt);
  ASSERT_TRUE(get().has_value());
  EXPECT_EQ(last_request().header("authorization"), std::nullopt);
}

TEST_F(ApiContract, SequentialCallsShareOneConnectionAndThreadsMayCallAtOnce) {
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(get().has_value());
  EXPECT_EQ(server_->connection_count(), 1u);

  // Bodies sent, empty replies and refusals with error bodies keep the connection too.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(api_->call_empty(Method::Delete, "/api/v1/ok", nlohmann::json{{"i", i}}).has_value());
    // Queued after the DELETE has returned, so it is the GET that gets the refusal.
    server_->script_next(Reply::error(409, "conflict", "Bezet."));
    ASSERT_FALSE(get().has_value());
  }
  EXPECT_EQ(server_->connection_count(), 1u);

  server_->clear_requests();
  std::vector<std::thread> threads;
  // Worker threads count their failures here and the main thread checks the sum after the join. An
  // ASSERT inside the lambda would end that one thread and not the test.
  std::atomic<int> failures = 0;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // Each thread replaces the shared token 10 times in its 30 calls, so token writes and
        // running calls overlap.
        if (i % 3 == 0) api_->set_access_token("tok-" + std::to_string(t));
        if (!get().has_value()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads times 30 calls.
  EXPECT_EQ(server_->requests().size(), 180u);
  // No more than six calls run at once, so six connections are enough, counting the one left over
  // from the calls above. Fewer is fine when the threads happen to take turns.
  EXPECT_LE(server_->connection_count(), 6u);
}

TEST_F(ApiContract, CallsThatDropTheirReplyBodyKeepTheirConnection) {
  // Block uploads and calls whose reply nobody reads, one after another: a short body is read and dropped, so
  // every call goes over the one connection instead of a new one (and a new TLS handshake) per call.
  server_->route("PUT", "/api/v1/folders/{id}/blocks/{block}",
                 [](const auto&, const auto&) { return Reply::json(200, nlohmann::json::object()); });
  server_->route("POST", "/api/v1/done", [](const auto&, const auto&) {
    return Reply::json(200, {{"ok", true}, {"padding", std::string(4000, 'x')}});
  });
  const std::vector<std::uint8_t> content(4096, 7);
  for (int i = 0; i < 50; ++i) {
    core::BlockId block{};
    // Only the first byte differs, which gives 50 distinct block ids, 0 to 49.
    block[0] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(put_block(*api_, core::Id16{}, block, content).has_value());
    ASSERT_TRUE(api_->call_empty(Method::Post, "/api/v1/done").has_value());
  }
  // One upload and one call_empty per round, 50 rounds.
  EXPECT_EQ(server_->requests().size(), 100u);
  EXPECT_EQ(server_->connection_count(), 1u);

  // A long body is not read at all: its connection is closed, and the next call opens another.
  server_->script_next(Reply{.status = 200, .body = std::string(std::size_t{1} << 20, 'x')});
  ASSERT_TRUE(api_->call_empty(Method::Post, "/api/v1/done").has_value());
  ASSERT_TRUE(get().has_value());
  EXPECT_EQ(server_->connection_count(), 2u);
}

// A listening socket on a free loopback port (`port` 0 when none could be had); the caller closes it.
int listen_on_loopback(int& port) {
  // Port 0 marks failure and is replaced in the last step alone. A socket that was opened but
  // could not be bound still comes back as a descriptor, so callers test the port to see if it
  // works and the descriptor to see if it needs closing.
  port = 0;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address has port 0, which lets the system pick a free one; getsockname then reads back
  // which. The order matters, and the first step that fails skips the rest.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fd;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A loopback server that answers one request with a 200 announcing a short body, then sends that body one byte
// every 50 ms until the client goes away. It counts the bytes it got out.
class DripsAShortBody {
 public:
  // At one byte per 50 ms the whole body takes 100 times 50 ms, or 5 s.
  static constexpr int kLength = 100;

  DripsAShortBody() {
    listen_ = listen_on_loopback(port_);
    // Without a port no thread starts, and started() tells the test so. The destructor copes with
    // that through joinable().
    if (port_ != 0) thread_ = std::thread([this] { run(); });
  }
  ~DripsAShortBody() {
    // The order is flag, join, close. Closing the socket first would leave the thread polling a
    // descriptor that is no longer valid or already belongs to something else.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
  }
  // The thread holds a pointer to this object, so the object must stay where it is.
  DripsAShortBody(const DripsAShortBody&) = delete;
  DripsAShortBody& operator=(const DripsAShortBody&) = delete;

  bool started() const { return port_ != 0; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int sent() const { return sent_; }

 private:
  // Waits in slices of 20 ms so that a stop is noticed soon. It also returns true when the peer
  // hangs up or the socket fails; the recv that follows then reports the end.
  bool readable(int fd) const {
    while (!stopping_) {
      pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
      if (poll(&ready, 1, 20) > 0) return true;
    }
    return false;
  }

  void run() {
    if (!readable(listen_)) return;
    const int connection = accept(listen_, nullptr, nullptr);
    if (connection < 0) return;
    std::string in;
    char chunk[4096];
    // The blank line may arrive split over two reads, so the search covers everything received so
    // far. The request's body is not waited for.
    while (in.find("\r\n\r\n") == std::string::npos && readable(connection)) {
      const ssize_t got = recv(connection, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      in.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(kLength) + "\r\n\r\n";
    if (send(connection, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      // MSG_NOSIGNAL turns writing to a closed connection into an error return. Without it SIGPIPE
      // would end the whole test process instead of this loop.
      while (!stopping_ && sent_ < kLength && send(connection, " ", 1, MSG_NOSIGNAL) == 1) {
        ++sent_;
        std::this_thread::sleep_for(50ms);
      }
    }
    close(connection);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> sent_ = 0;
  std::thread thread_;
};

TEST(ApiDroppedBody, AShortBodyThatDripsIsGivenUpOnAndTheCallSucceeds) {
  // Reading a dropped body to its end is worth a kept connection, not a call held up by a slow server: the
  // client stops reading within a few seconds, well before the 5 s the whole body would take.
  DripsAShortBody server;
  ASSERT_TRUE(server.started());
  // Default limits are used, because a 400 ms limit would cut the drip short by itself and hide
  // whether the client gives up on a dropped body.
  auto api = Api::create(server.base_url());
  ASSERT_TRUE(api.has_value());
  const auto done = api->call_empty(Method::Post, "/api/v1/done");
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().describe());
  // Fewer than 80 bytes means the call returned within about 4 s, with the rest of the body still
  // to come.
  EXPECT_LT(server.sent(), DripsAShortBody::kLength - 20);
}

// A loopback HTTP/1.1 server of its own, for a fault the general test server cannot make: its first connection
// answers the first request and then closes at the second without a byte of reply, as a server that closes an
// idle keep-alive connection just as a request arrives. Every later connection answers each request with
// {"ok":true}. It records each request as "METHOD body". Connections are served one after another.
class ClosesReusedConnection {
 public:
  ClosesReusedConnection() {
    listen_ = listen_on_loopback(port_);
    if (port_ != 0) thread_ = std::thread([this] { run(); });
  }
  ~ClosesReusedConnection() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
  }
  ClosesReusedConnection(const ClosesReusedConnection&) = delete;
  ClosesReusedConnection& operator=(const ClosesReusedConnection&) = delete;

  bool started() const { return port_ != 0; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, since the server's thread may be adding a request at the
  // same moment.
  std::vector<std::string> requests() const {
    std::scoped_lock lock(mutex_);
    return requests_;
  }

 private:
  // Waits until `fd` is readable or the server stops.
  bool readable(int fd) const {
    while (!stopping_) {
      pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
      if (poll(&ready, 1, 20) > 0) return true;
    }
    return false;
  }

  void run() {
    bool first = true;
    while (readable(listen_)) {
      const int connection = accept(listen_, nullptr, nullptr);
      if (connection < 0) continue;
      // exchange hands out true once, for the first connection accepted, and false from then on.
      serve(connection, std::exchange(first, false));
      close(connection);
    }
  }

  // Serves requests on one connection until it has to end; each return leads to the close in
  // run(). Bytes that arrive beyond the current request stay in `in` for the next round.
  void serve(int connection, bool first) {
    std::string in;
    for (int served = 0;; ++served) {
      std::size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!receive(connection, in)) return;
      }
      std::string head = in.substr(0, head_end);
      // Header names may come in any case, so a lowered copy is searched: 'A' is 65 and 65 + 32 is
      // 'a'. The method is recorded from the untouched text.
      std::ranges::transform(head, head.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
      std::size_t body_length = 0;
      if (const auto at = head.find("content-length:"); at != std::string::npos) {
        // "content-length:" is 15 characters long. stoul skips the space after it and stops at the
        // line's end, so "content-length: 22" gives 22. Without the header the length stays 0.
        body_length = std::stoul(head.substr(at + 15));
      }
      // The subtraction cannot wrap: the blank line was found at head_end, so at least head_end +
      // 4 bytes are there.
      while (in.size() - head_end - 4 < body_length) {
        if (!receive(connection, in)) return;
      }
      {
        std::scoped_lock lock(mutex_);
        // Recorded before the decision to close, so a request that gets no reply is counted as
        // well. A request without a body leaves a trailing space, as in "GET ".
        requests_.push_back(in.substr(0, in.find(' ')) + " " + in.substr(head_end + 4, body_length));
      }
      // Removes exactly the request just handled, so the next search starts at the following one.
      in.erase(0, head_end + 4 + body_length);
      // served counts from 0, so 1 is the second request on the connection.
      if (first && served == 1) return;  // closed without a reply
      constexpr std::string_view kReply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
      if (send(connection, kReply.data(), kReply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kReply.size())) return;
    }
  }

  // Adds one chunk to `in`. False means the server is stopping, the peer closed or the read
  // failed, and the caller ends the connection in each case.
  bool receive(int connection, std::string& in) const {
    if (!readable(connection)) return false;
    char chunk[4096];
    const ssize_t got = recv(connection, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    in.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  // Started in the constructor's body, when the mutex and the list declared below already exist,
  // and joined in the destructor before they go.
  std::thread thread_;
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
};

// Drops the value and keeps the failure, so results with different value types fit the one
// function type in the cases below.
template <class T>
std::optional<ApiFailure> failure_of(const ApiResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST(ApiAtMostOnce, ARequestOnAConnectionThatClosesIsNotSentAgain) {
  struct Case {
    std::string_view name;
    std::function<std::optional<ApiFailure>(Api&)> call;  // none when it succeeded
    std::string_view recorded;
  };
  const Case cases[] = {
      {"GET", [](Api& api) { return failure_of(api.call(Method::Get, "/api/v1/ok", std::nullopt, read_any)); },
       "GET "},
      {"POST with a body",
       [](Api& api) {
         return failure_of(api.call(Method::Post, "/api/v1/ok", nlohmann::json{{"refresh_token", "r1"}}, read_any));
       },
       R"(POST {"refresh_token":"r1"})"},
      {"POST without a body",
       [](Api& api) { return failure_of(api.send(Method::Post, "/api/v1/ok", std::nullopt, kMaxJsonReply)); },
       "POST "},
      {"call_empty DELETE", [](Api& api) { return failure_of(api.call_empty(Method::Delete, "/api/v1/ok")); },
       "DELETE {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, because only its first connection closes on reuse.
    ClosesReusedConnection server;
    ASSERT_TRUE(server.started());
    auto api = Api::create(server.base_url());
    ASSERT_TRUE(api.has_value());
    // This call opens the connection and is answered, which leaves it open for the call under
    // test.
    ASSERT_TRUE(api->call(Method::Get, "/api/v1/ok", std::nullopt, read_any).has_value());
    // The connection is reused for the call and closes under it: the caller gets the connection failure, and
    // the server saw the request once.
    EXPECT_EQ(c.call(*api), ApiFailure::connection(kRequestFailed));
    const auto requests = server.requests();
    // The opening call and the tested call, once each. A silent second attempt would make three,
    // and for a POST such as the token refresh it could carry out the same action twice.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], c.recorded);
    // A later call goes out on a new connection.
    EXPECT_EQ(c.call(*api), std::nullopt);
    EXPECT_EQ(server.requests().size(), 3u);
  }
}

TEST(StreamClient, HandsTheBodyOverInChunksAndStopsWhenTold) {
  auto server = TestServer::start();
  ASSERT_NE(server, nullptr);
  server->route("GET", "/api/v1/events", [](const auto&, const auto&) {
    return Reply{.status = 200, .body = std::string(200000, 'e'), .content_type = "text/event-stream"};
  });
  auto client = HttpClient::create(stream_client_settings());
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->settings().whole_request_limit, std::nullopt);
  std::size_t received = 0;
  HttpRequest request{.url = server->base_url() + "/api/v1/events"};
  // Returning true asks for more. With a callback set, the body passes through here and reply.body
  // stays empty.
  request.on_chunk = [&](std::span<const std::uint8_t> chunk) {
    received += chunk.size();
    return true;
  };
  auto reply = client->perform(request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body_complete);
  EXPECT_TRUE(reply.body.empty());
  EXPECT_EQ(received, 200000u);

  // Refusing the first chunk ends the transfer. The status is already known and is kept, but the
  // body counts as incomplete.
  request.on_chunk = [](std::span<const std::uint8_t>) { return false; };
  reply = client->perform(request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.body_complete);
}

TEST(StreamClient, EndsAReplyThatFallsSilentForTheReadGap) {
  auto server = TestServer::start();
  ASSERT_NE(server, nullptr);
  auto settings = stream_client_settings();
  // Shortened to 300 ms to keep the test quick. The server stalls for 4 s, so returning within 3 s
  // has to come from the gap limit, with room for a slow machine.
  settings.read_gap_limit = 300ms;
  auto client = HttpClient::create(settings);
  ASSERT_TRUE(client.has_value());
  for (Fault fault : {Fault::StallBeforeHeaders, Fault::StallInBody}) {
    SCOPED_TRACE(static_cast<int>(fault));
    server->script_next(Reply::with_fault(fault, 4s));
    HttpRequest request{.url = server->base_url() + "/api/v1/events"};
    request.on_chunk = [](std::span<const std::uint8_t>) { return true; };
    const auto started = std::chrono::steady_clock::now();
    const auto reply = client->perform(request);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // Status 0 means no headers were received. A stall in the body comes after them, so the 200 is
    // kept beside the time-out.
    EXPECT_EQ(reply.status, fault == Fault::StallInBody ? 200 : 0);
    EXPECT_FALSE(reply.body_complete);
    EXPECT_EQ(reply.error, TransportError::TimedOut);
  }
  // A reply without silence reads whole: the gap, not the total time, is what is limited.
  server->script_next(Reply::json(200, {{"ok", true}}));
  EXPECT_TRUE(client->perform(HttpRequest{.url = server->base_url() + "/api/v1/events"}).body_complete);
}

TEST(ApiLoopback, SpeaksHttpToTheIpv6Loopback) {
  auto server = TestServer::start({.ipv6 = true});
  // Some machines have no IPv6 loopback, so failing to start skips the test instead of failing it.
  if (!server) GTEST_SKIP() << "no IPv6 loopback on this machine";
  server->script_next(Reply::json(200, {{"v6", true}}));
  auto api = Api::create(server->base_url());
  ASSERT_TRUE(api.has_value());
  const auto reply = api->call(Method::Get, "/api/v1/x", std::nullopt, read_any);
  ASSERT_TRUE(reply.has_value()) << reply.error().describe();
  EXPECT_EQ(*reply, (nlohmann::json{{"v6", true}}));
}

TEST(ApiTls, TrustsATestCertificateOnlyWhenToldTo) {
  const auto certificate = testserver::make_loopback_certificate();
  ASSERT_TRUE(certificate.has_value());
  auto server = TestServer::start(
      {.certificate_pem = certificate->certificate_pem, .private_key_pem = certificate->private_key_pem});
  ASSERT_NE(server, nullptr);
  server->route("GET", "/api/v1/ok", [](const auto&, const auto&) { return Reply::json(200, {{"tls", true}}); });

  // Default options know nothing of the test certificate. The handshake fails, so the call reports
  // a failed connection and no request reaches the server.
  auto plain = Api::create(server->base_url());
  ASSERT_TRUE(plain.has_value());
  const auto refused = plain->call(Method::Get, "/api/v1/ok", std::nullopt, read_any);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ApiFailure::connection(kConnectFailed));
  EXPECT_TRUE(server->requests().empty());

  ApiOptions options;
  options.client.test_trust_pem = certificate->certificate_pem;
  auto trusting = Api::create(server->base_url(), options);
  ASSERT_TRUE(trusting.has_value());
  trusting->set_access_token("secret");
  const auto reply = trusting->call(Method::Get, "/api/v1/ok", std::nullopt, read_any);
  ASSERT_TRUE(reply.has_value()) << reply.error().describe();
  EXPECT_EQ(*reply, (nlohmann::json{{"tls", true}}));
  EXPECT_EQ(server->requests().back().header("authorization"), "Bearer secret");

  // Another certificate for the same address is not trusted because the first one was.
  const auto other = testserver::make_loopback_certificate();
  ASSERT_TRUE(other.has_value());
  // The trusted certificate is replaced, not added to. The server still presents the first one, so
  // this client must refuse it although both were made for the same address.
  options.client.test_trust_pem = other->certificate_pem;
  auto wrong = Api::create(server->base_url(), options);
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->call(Method::Get, "/api/v1/ok", std::nullopt, read_any).error(),
            ApiFailure::connection(kConnectFailed));
}

}  // namespace
}  // namespace kestrove::client::api
