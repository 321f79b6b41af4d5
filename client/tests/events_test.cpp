/*
 * Exercises the client's event stream layer by layer: cutting raw bytes into blocks, reading the
 * JSON records, the reconnecting stream, and the background watch. The stream tests run against a
 * scripted source whose opens, renewals and sleeps are recorded, so back-off is checked without
 * waiting for it. Each next() pulls bytes through the open response into the parser and yields a
 * folder, hello, resync or expired event, or an error that ends the stream. The later tests
 * replace the script with a local HTTP server, where timing, headers, read limits and stopping are
 * real. There, flags and buffers are declared before the streams that refer to them, so that they
 * outlive them.
 */
#include "kestrove/client/events.h"

#include <chrono>
#include <deque>

#include <gtest/gtest.h>

#include "kestrove/testserver/event_server.h"
#include "kestrove/testserver/test_server.h"

namespace kestrove::client::events {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

constexpr std::string_view kFolderId = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";

// Each row gives the first event the parser finds and the bytes it must leave behind. Where no
// event is expected, the leftover tells two outcomes apart: an empty one means a complete block
// was consumed without yielding anything, and an unchanged input means the parser is still waiting
// for the closing blank line.
TEST(EventParser, CutsBlocksAsTheStreamFormatSays) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::optional<RawEvent> expected;
    std::string_view left;
  };
  const Case cases[] = {
      {"named block with JSON", "event: folder\ndata:  {\"seq\": 1}\n\nrest", RawEvent{"folder", "{\"seq\": 1}"},
       "rest"},
      {"data lines joined without separator", "event:x\ndata: ab\ndata:cd\n\n", RawEvent{"x", "abcd"}, ""},
      {"spaces and CR around the name", "event:  hello \r\n\n", RawEvent{"hello", ""}, ""},
      {"a later event line replaces", "event:a\nevent:b\n\n", RawEvent{"b", ""}, ""},
      {"comment-only block skipped", ": keep-alive\n\nevent:x\n\n", RawEvent{"x", ""}, ""},
      {"data-only block consumed", "data: 1\n\n", std::nullopt, ""},
      {"id, retry and other fields ignored", "id: 5\nretry: 10\nevent:x\nfoo: bar\n\n", RawEvent{"x", ""}, ""},
      {"no closing blank line", "event:x\ndata:1\n", std::nullopt, "event:x\ndata:1\n"},
      {"CRLF CRLF is not an end", "event:x\r\n\r\n", std::nullopt, "event:x\r\n\r\n"},
      {"one byte", "\n", std::nullopt, "\n"},
      {"invalid UTF-8 does not stop it", "event:x\ndata:a\xff\x80z\n\n", RawEvent{"x", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
       ""},
      {"a cut-off sequence is one replacement", "event:x\ndata:a\xE2\x82z\n\n", RawEvent{"x", "a\xEF\xBF\xBDz"}, ""},
      {"a byte-order mark before the first event", "\xEF\xBB\xBF" "event: hello\n\n", RawEvent{"hello", ""}, ""},
      {"only a part of a mark so far", "\xEF\xBB", std::nullopt, "\xEF\xBB"},
      {"a mark only counts at the start", "\n\n\xEF\xBB\xBF" "event:x\n\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte per append: where the reads split the bytes makes no difference.
    for (bool bytewise : {false, true}) {
      EventParser parser;
      std::optional<RawEvent> event;
      if (bytewise) {
        for (char byte : c.input) {
          parser.append(bytes_of(std::string_view(&byte, 1)));
          // Once an event is found, next() is not called again, which matches the single call of
          // the whole-input pass. Bytes after the event therefore stay unconsumed in both passes:
          // in the first row "rest" arrives after the block is cut and must still be there at the
          // end.
          if (!event) event = parser.next();
        }
      } else {
        parser.append(bytes_of(c.input));
        event = parser.next();
      }
      EXPECT_EQ(event, c.expected);
      const auto left = parser.unconsumed();
      EXPECT_EQ(std::string(left.begin(), left.end()), c.left);
    }
  }
}

// The buffer is filled with as many whole 9-byte blocks as fit, so the number of events is the
// block count exactly. With a bound of 1 MiB that is 116508 blocks and 4 bytes to spare.
TEST(EventParser, KeepsItsBoundAndChecksTheStopBetweenBlocks) {
  EventParser parser;
  EXPECT_EQ(parser.room(), kMaxBuffer);
  // Consumed blocks free their room; an incomplete block keeps it taken.
  std::string blocks;
  while (blocks.size() + 9 <= kMaxBuffer) blocks += "event:x\n\n";
  parser.append(bytes_of(blocks));
  core::CancelFlag stop;
  ASSERT_TRUE(parser.next(&stop).has_value());
  stop.cancel();
  // A raised stop ends the walk over the blocks at the next one; nothing is lost.
  const auto before = parser.unconsumed().size();
  EXPECT_EQ(parser.next(&stop), std::nullopt);
  EXPECT_EQ(parser.unconsumed().size(), before);
  // Starts at one because the event taken before the stop was raised has already left the buffer.
  // The loop passes no flag, so the raised stop does not end it and it drains the rest.
  std::size_t events = 1;
  while (parser.next()) ++events;
  EXPECT_EQ(events, blocks.size() / 9);
  EXPECT_EQ(parser.room(), kMaxBuffer);
  // One byte short of the bound and without a blank line: nothing can be consumed, so exactly one
  // byte of room must remain.
  parser.append(bytes_of(std::string(kMaxBuffer - 1, 'x')));
  EXPECT_EQ(parser.next(), std::nullopt);
  EXPECT_EQ(parser.room(), 1u);
}

// Unknown fields such as "extra" and "other" are passed over and a missing folder list reads as an
// empty one, while a folder record itself is read strictly.
TEST(EventRecords, ReadHelloAndFolder) {
  auto empty = core::read_json("{}", read_hello_data);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->folders.empty());
  auto hello = core::read_json(
      std::string(R"({"folders":[{"folder_id":")") + std::string(kFolderId) + R"(","seq":7,"extra":1}],"other":true})",
      read_hello_data);
  ASSERT_TRUE(hello.has_value());
  ASSERT_EQ(hello->folders.size(), 1u);
  EXPECT_EQ(hello->folders[0].seq, 7u);
  // In order: the seq is missing, the seq appears twice, the id is not a UUID, and the seq is
  // negative. Each must fail the whole record instead of yielding a default or a partly filled
  // value.
  const std::string_view bad[] = {
      R"({"folder_id":"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"})",
      R"({"folder_id":"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3","seq":1,"seq":2})",
      R"({"folder_id":"nee","seq":1})",
      R"({"folder_id":"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3","seq":-1})",
  };
  for (const auto text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(core::read_json(text, read_folder_data).has_value());
  }
}

// An open response whose body is a script of pieces; then it ends, fails, or stalls until stopped.
class ScriptedResponse final : public api::EventResponse {
 public:
  enum class Then { End, Fail, Stall };
  ScriptedResponse(std::deque<std::string> pieces, Then then) : pieces_(std::move(pieces)), then_(then) {}
  // Hands out at most `limit` bytes of the front piece and keeps the remainder for the next call,
  // so a piece larger than the limit spans several reads, while two pieces are not merged into
  // one. The chosen ending comes only after the last piece is used up.
  Read read(std::vector<std::uint8_t>& out, std::size_t limit, const core::CancelFlag& stop) override {
    if (!pieces_.empty()) {
      auto& piece = pieces_.front();
      const std::size_t count = std::min(limit, piece.size());
      out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(count));
      piece.erase(0, count);
      if (piece.empty()) pieces_.pop_front();
      return Read::Data;
    }
    if (then_ == Then::End) return Read::Ended;
    if (then_ == Then::Fail) return Read::Failed;
    // wait_for returns true once the flag is raised, so this returns within about 10 ms of a stop.
    // Without a stop it blocks for good, which means a test must not ask for more events than a
    // stalling response can supply.
    while (!stop.wait_for(10ms)) {
    }
    return Read::Stopped;
  }

 private:
  std::deque<std::string> pieces_;
  Then then_;
};

// A source whose opens and refreshes follow a script; each step is counted.
struct FakeSource {
  using Open = std::function<ApiResult<std::unique_ptr<api::EventResponse>>()>;
  std::deque<Open> opens;
  std::deque<ClientResult<void>> refreshes;
  int open_calls = 0;
  int refresh_calls = 0;
  std::vector<std::chrono::seconds> sleeps;

  // Both callbacks capture `this`, so the FakeSource has to stay in place and outlive any stream
  // built from its source. The tests do this by declaring it first.
  EventSource source() {
    return EventSource{.open = [this](const core::CancelFlag&) -> ApiResult<std::unique_ptr<api::EventResponse>> {
                         ++open_calls;
                         // An open beyond the end of the script counts as an unreachable server,
                         // which the stream retries after a back-off. The call is counted before
                         // this check, so open_calls includes such attempts.
                         if (opens.empty()) return std::unexpected(ApiFailure::connection("kon geen verbinding maken"));
                         auto next = std::move(opens.front());
                         opens.pop_front();
                         return next();
                       },
                       .refresh = [this](const core::CancelFlag&) -> ClientResult<void> {
                         ++refresh_calls;
                         // An unscripted renewal succeeds, so a test only lists the results up to
                         // the last one that matters.
                         if (refreshes.empty()) return {};
                         auto next = std::move(refreshes.front());
                         refreshes.pop_front();
                         return next;
                       }};
  }
  // Records the requested delay and returns at once, which lets the back-off tests check delays of
  // up to 30 seconds without spending that time.
  EventStream::Options options() {
    return {.sleep = [this](std::chrono::seconds delay) { sleeps.push_back(delay); }};
  }
};

// The response is built when the open is called, not when it is scripted: Open is a std::function,
// which needs a copyable callable, and a captured unique_ptr would not be one.
FakeSource::Open serve(std::deque<std::string> pieces, ScriptedResponse::Then then) {
  return [pieces, then]() -> ApiResult<std::unique_ptr<api::EventResponse>> {
    return std::make_unique<ScriptedResponse>(pieces, then);
  };
}
FakeSource::Open refuse(ApiFailure failure) {
  return [failure]() -> ApiResult<std::unique_ptr<api::EventResponse>> { return std::unexpected(failure); };
}
// The status is fixed at 400, so failures made here differ only in code and message, and the cases
// that use them show how the stream reacts to those two.
ApiFailure server_failure(std::string code, std::string message = "m") {
  return ApiFailure::Server{std::move(code), std::move(message), std::nullopt, 400};
}

std::string folder_event(std::uint64_t seq) {
  return "event: folder\ndata: {\"folder_id\":\"" + std::string(kFolderId) + "\",\"seq\":" + std::to_string(seq) +
         "}\n\n";
}

// Seven refused opens come before the first connection. The delays double from 1 s, and the sixth
// would be 32 s but is capped at 30 s, as is the seventh.
TEST(EventStream, BacksOffUpToThirtySecondsAndResetsOnConnection) {
  FakeSource fake;
  for (int i = 0; i < 7; ++i) fake.opens.push_back(refuse(ApiFailure::connection("kon geen verbinding maken")));
  fake.opens.push_back(serve({folder_event(1)}, ScriptedResponse::Then::End));
  fake.opens.push_back(serve({folder_event(2)}, ScriptedResponse::Then::Stall));
  core::CancelFlag stop;
  EventStream stream(fake.source(), stop, fake.options());

  auto first = stream.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  // The first connection delivers its events directly.
  EXPECT_EQ(std::get<FolderData>(**first).seq, 1u);
  // Connecting puts the delay back to its start. Without that, the loss of the first connection
  // below would wait 30 s and not the 1 s checked after it.
  EXPECT_EQ(stream.delay(), 1s);
  const std::vector<std::chrono::seconds> expected{1s, 2s, 4s, 8s, 16s, 30s, 30s};
  EXPECT_EQ(fake.sleeps, expected);

  // The body ends: lost, one back-off of 1 s, reconnect announced by Resync, then the event.
  auto second = stream.next();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_TRUE(std::holds_alternative<Resync>(**second));
  EXPECT_EQ(fake.sleeps.back(), 1s);
  auto third = stream.next();
  ASSERT_TRUE(third.has_value() && third->has_value());
  EXPECT_EQ(std::get<FolderData>(**third).seq, 2u);
}

// Three blocks must be passed over without an error: a folder without its seq, an event of unknown
// name, and a hello whose data is a number. The first event out is then the server's own resync,
// which needs no data line.
TEST(EventStream, SkipsWhatDoesNotReadAndDropsAnOverlongBuffer) {
  FakeSource fake;
  fake.opens.push_back(serve({"event: folder\ndata: {\"folder_id\":\"" + std::string(kFolderId) + "\"}\n\n",
                              "event: unknown\ndata: 1\n\nevent: hello\ndata: 5\n\n", "event: resync\n\n",
                              "event: hello\ndata: {}\n\n", std::string(kMaxBuffer + 1, 'x')},
                             ScriptedResponse::Then::Stall));
  // This connection sends nothing and stalls, so Resync has to be produced by the reconnect
  // itself. If it depended on received bytes, next() would hang here.
  fake.opens.push_back(serve({}, ScriptedResponse::Then::Stall));
  core::CancelFlag stop;
  EventStream stream(fake.source(), stop, fake.options());
  auto resync = stream.next();
  ASSERT_TRUE(resync.has_value() && resync->has_value());
  EXPECT_TRUE(std::holds_alternative<Resync>(**resync));
  auto hello = stream.next();
  ASSERT_TRUE(hello.has_value() && hello->has_value());
  EXPECT_TRUE(std::get<HelloData>(**hello).folders.empty());
  // Over 1 MiB without an event: the connection is dropped and the next one starts with Resync.
  auto after = stream.next();
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_TRUE(std::holds_alternative<Resync>(**after));
  EXPECT_EQ(fake.open_calls, 2);
}

// Unlike the overlong buffer without any blank line, this input does contain a complete block end,
// just past the bound. Getting Resync and not the hello shows that the full buffer ended the
// connection.
TEST(EventStream, ABlockRunningPastTheBoundDropsTheConnectionBeforeItIsParsed) {
  FakeSource fake;
  // One piece: more than 1 MiB before its first blank line, then an event. The reads take no more than the
  // bound, so the event is never reached on this connection.
  fake.opens.push_back(
      serve({std::string(kMaxBuffer, 'x') + "\n\nevent: hello\ndata: {}\n\n"}, ScriptedResponse::Then::Stall));
  fake.opens.push_back(serve({}, ScriptedResponse::Then::Stall));
  core::CancelFlag stop;
  EventStream stream(fake.source(), stop, fake.options());
  auto after = stream.next();
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_TRUE(std::holds_alternative<Resync>(**after));
  EXPECT_EQ(fake.open_calls, 2);
}

// The scripted renewal fails once as offline and the next one succeeds by default. Both calls are
// made before Expired is handed out, so a caller that sees Expired already has a renewed session.
// Resync then follows from the reconnect, ahead of the folder event.
TEST(EventStream, ExpiredRenewsTheSessionAndReconnects) {
  FakeSource fake;
  fake.opens.push_back(serve({"event: expired\ndata: {}\n\n"}, ScriptedResponse::Then::Stall));
  fake.opens.push_back(serve({folder_event(3)}, ScriptedResponse::Then::Stall));
  fake.refreshes.push_back(std::unexpected(ClientError::offline("kon geen verbinding maken")));
  core::CancelFlag stop;
  EventStream stream(fake.source(), stop, fake.options());
  auto expired = stream.next();
  ASSERT_TRUE(expired.has_value() && expired->has_value());
  EXPECT_TRUE(std::holds_alternative<Expired>(**expired));
  EXPECT_EQ(fake.refresh_calls, 2);  // an unreachable server is tried again after a back-off
  auto resync = stream.next();
  ASSERT_TRUE(resync.has_value() && resync->has_value());
  EXPECT_TRUE(std::holds_alternative<Resync>(**resync));
  auto folder = stream.next();
  ASSERT_TRUE(folder.has_value() && folder->has_value());
  EXPECT_EQ(std::get<FolderData>(**folder).seq, 3u);
}

// The refusals are served in order, followed by a connection that works. A case with an error must
// end before reaching that connection; the others must arrive at its folder event with seq 4.
TEST(EventStream, OpenFailuresBackOffRenewOrEndTheStream) {
  struct Case {
    std::string_view name;
    std::vector<ApiFailure> refusals;
    std::optional<std::string> error;  // the error's text; none when the stream connects in the end
    int refreshes;
  };
  // The code "too_many_attempts" has two meanings that only the message separates: the one about
  // requests backs off, the one about open connections ends the stream with kTooManyStreams. These
  // texts are therefore part of what is tested and cannot be reworded freely. For "unauthorized",
  // the first refusal leads to a renewal, and a second right after it ends the stream without
  // another renewal, hence one refresh in both cases.
  const Case cases[] = {
      {"transient codes back off",
       {server_failure("unavailable"), server_failure("internal"),
        server_failure("too_many_attempts", "Te veel verzoeken in korte tijd.")},
       std::nullopt,
       0},
      {"too many streams",
       {server_failure("too_many_attempts", "Te veel open verbindingen.")},
       std::string(kTooManyStreams),
       0},
      {"one unauthorized renews", {server_failure("unauthorized")}, std::nullopt, 1},
      {"a second unauthorized ends it",
       {server_failure("unauthorized"), server_failure("unauthorized")},
       std::string(kSessionEnded),
       1},
      {"other codes end it", {server_failure("forbidden", "Nee.")}, std::string("Nee."), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource fake;
    for (const auto& refusal : c.refusals) fake.opens.push_back(refuse(refusal));
    fake.opens.push_back(serve({folder_event(4)}, ScriptedResponse::Then::Stall));
    core::CancelFlag stop;
    EventStream stream(fake.source(), stop, fake.options());
    auto event = stream.next();
    EXPECT_EQ(fake.refresh_calls, c.refreshes);
    if (c.error) {
      ASSERT_FALSE(event.has_value());
      EXPECT_EQ(event.error().message(), *c.error);
    } else {
      ASSERT_TRUE(event.has_value() && event->has_value());
      EXPECT_EQ(std::get<FolderData>(**event).seq, 4u);
    }
  }
}

// A user error from the renewal is final and its message reaches the caller unchanged, in contrast
// to an offline error, which is retried after a back-off.
TEST(EventStream, AFailedRenewalEndsTheStream) {
  FakeSource fake;
  fake.opens.push_back(refuse(server_failure("unauthorized")));
  fake.refreshes.push_back(std::unexpected(ClientError::user("Opnieuw inloggen.")));
  core::CancelFlag stop;
  EventStream stream(fake.source(), stop, fake.options());
  auto event = stream.next();
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error().message(), "Opnieuw inloggen.");
}

class EventStreamOverHttp : public ::testing::Test {
 protected:
  std::unique_ptr<testserver::EventServer> server_ = testserver::EventServer::start();
  core::SecretBuffer token_ = core::SecretBuffer::from_text("access-1");

  // The open uses the caller's flag, captured by reference, and ignores the one the stream passes
  // in. The flag must outlive the returned source, so the tests create it before the stream.
  EventSource source(const core::CancelFlag& stop) {
    return {.open =
                [this, &stop](const core::CancelFlag&) {
                  return api::open_event_stream(api::stream_client_settings(), server_->base_url(), &token_, &stop);
                },
            .refresh = [](const core::CancelFlag&) -> ClientResult<void> { return {}; }};
  }
};

// The pieces split the event name and the JSON, with pauses between them, so the event has to be
// assembled across arrivals. Because the server then holds the connection open, next() must return
// on the blank line and cannot rely on the end of the body.
TEST_F(EventStreamOverHttp, ReadsEventsAsTheyArriveWithTheStreamHeaders) {
  testserver::StreamReply reply;
  reply.pieces = {{0ms, "event: fol"},
                  {50ms, "der\ndata: {\"folder_id\":\"" + std::string(kFolderId) + "\","},
                  {50ms, "\"seq\":9}\n\n"}};
  reply.hold = true;
  server_->script(reply);
  core::CancelFlag stop;
  EventStream stream(source(stop), stop);
  auto event = stream.next();
  ASSERT_TRUE(event.has_value() && event->has_value());
  EXPECT_EQ(std::get<FolderData>(**event).seq, 9u);
  const auto requests = server_->requests();
  // A single request shows that the pauses between the pieces did not cause a reconnect.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/v1/events");
  EXPECT_EQ(requests[0].header("accept"), "text/event-stream");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer access-1");
}

// Raises `stop` after ten seconds unless the test is over: a stream that should have ended by itself long before
// is cut off, so a failing test ends too.
struct Watchdog {
  core::CancelFlag stop;
  core::CancelFlag done;
  // Declared last so that both flags exist before the thread starts using them.
  std::thread thread{[this] {
    if (!done.wait_for(10s)) stop.cancel();
  }};
  ~Watchdog() {
    // Wakes the thread early so that a passing test does not sit out the ten seconds. The join
    // must come before the flags are destroyed, and a std::thread destroyed while still joinable
    // would terminate the program.
    done.cancel();
    thread.join();
  }
};

api::ClientSettings short_read_gap() {
  auto settings = api::stream_client_settings();
  settings.read_gap_limit = 400ms;
  return settings;
}

// Reads until the body ends, fails or is stopped; the bytes go to `body`.
api::EventResponse::Read read_to_end(api::EventResponse& stream, const core::CancelFlag& stop, std::string& body) {
  std::vector<std::uint8_t> out;
  for (;;) {
    out.clear();
    const auto read = stream.read(out, kMaxBuffer, stop);
    body.append(out.begin(), out.end());
    if (read != api::EventResponse::Read::Data) return read;
  }
}

// The three parts use a gap limit of 400 ms, far below the watchdog's ten seconds, so a silent
// stream that ends in time ended through the limit and not through the stop.
TEST_F(EventStreamOverHttp, SilenceLongerThanTheReadGapEndsTheStreamAndDataKeepsItOpen) {
  {
    SCOPED_TRACE("no reply headers");
    auto silent = testserver::TestServer::start();
    ASSERT_NE(silent, nullptr);
    silent->script_next(testserver::Reply::with_fault(testserver::Fault::StallBeforeHeaders, 60s));
    Watchdog watchdog;
    auto opened = api::open_event_stream(short_read_gap(), silent->base_url(), &token_, &watchdog.stop);
    ASSERT_FALSE(opened.has_value());
    // The limit also covers the wait for the reply headers, and running out shows up as a failed
    // open with the timeout text, not as an open stream that fails later.
    EXPECT_EQ(opened.error(), ApiFailure::connection(api::kTimedOut));
  }
  {
    SCOPED_TRACE("headers, then nothing");
    testserver::StreamReply reply;
    reply.pieces = {{0ms, ": welkom\n\n"}};
    reply.hold = true;
    server_->script(reply);
    Watchdog watchdog;
    auto opened = api::open_event_stream(short_read_gap(), server_->base_url(), &token_, &watchdog.stop);
    ASSERT_TRUE(opened.has_value());
    std::string body;
    // Failed, not Stopped, shows that the silence ended the read; the bytes that came before it
    // are still delivered.
    EXPECT_EQ(read_to_end(**opened, watchdog.stop, body), api::EventResponse::Read::Failed);
    EXPECT_EQ(body, ": welkom\n\n");
  }
  {
    SCOPED_TRACE("a chunk more often than the limit");
    testserver::StreamReply reply;
    // Twelve chunks 100 ms apart take about 1.2 s, three times the limit, yet the body must end
    // normally: the limit applies to the silence between arrivals, not to the whole duration. Each
    // chunk is 7 bytes, 84 in total.
    for (int i = 0; i < 12; ++i) reply.pieces.emplace_back(100ms, ": tik\n\n");
    server_->script(reply);
    Watchdog watchdog;
    auto opened = api::open_event_stream(short_read_gap(), server_->base_url(), &token_, &watchdog.stop);
    ASSERT_TRUE(opened.has_value());
    std::string body;
    EXPECT_EQ(read_to_end(**opened, watchdog.stop, body), api::EventResponse::Read::Ended);
    EXPECT_EQ(body.size(), 12u * 7u);
  }
}

// The body is 3145729 bytes, so with at most 1000 per read it takes at least 3146 reads. The
// closing "z" differs from the rest, so a lost or misplaced tail shows in the final comparison.
TEST_F(EventStreamOverHttp, AReadTakesNoMoreThanItsLimit) {
  testserver::StreamReply reply;
  const std::string sent = std::string(3 << 20, 'a') + "z";
  reply.pieces = {{0ms, sent}};
  server_->script(reply);
  Watchdog watchdog;
  auto opened = api::open_event_stream(api::stream_client_settings(), server_->base_url(), &token_, &watchdog.stop);
  ASSERT_TRUE(opened.has_value());
  std::string body;
  std::vector<std::uint8_t> out;
  for (;;) {
    out.clear();
    const auto read = (*opened)->read(out, 1000, watchdog.stop);
    if (read != api::EventResponse::Read::Data) {
      EXPECT_EQ(read, api::EventResponse::Read::Ended);
      break;
    }
    ASSERT_LE(out.size(), 1000u);
    body.append(out.begin(), out.end());
  }
  EXPECT_EQ(body, sent);
}

// The code comes from the JSON body and the status from the HTTP reply, and both must survive the
// mapping. The open is given no stop flag here, which is allowed.
TEST_F(EventStreamOverHttp, AnErrorStatusIsMappedWithItsBody) {
  server_->script(testserver::StreamReply::error(429, R"({"error":"too_many_attempts","message":"Te veel."})"));
  auto opened = api::open_event_stream(api::stream_client_settings(), server_->base_url(), &token_, nullptr);
  ASSERT_FALSE(opened.has_value());
  ASSERT_NE(opened.error().server(), nullptr);
  EXPECT_EQ(opened.error().server()->code, "too_many_attempts");
  EXPECT_EQ(opened.error().server()->status, 429);
}

TEST_F(EventStreamOverHttp, AStopDuringAStalledReadEndsTheWatchWithinASecond) {
  testserver::StreamReply reply;
  reply.pieces = {{0ms, folder_event(1)}};
  reply.hold = true;  // then nothing more, with the connection open
  server_->script(reply);
  // The callback captures these by reference and runs on another thread than the test, hence the
  // lock. They are declared before the watch so that they are still alive when it is destroyed,
  // also when an assertion leaves the test early.
  std::mutex mutex;
  std::condition_variable arrived;
  int events = 0;
  // The open ignores the flag it is handed and passes nullptr on, so the stop has to take effect
  // through the read.
  auto watch = std::make_unique<EventWatch>(EventSource{.open =
                                                            [this](const core::CancelFlag&) {
                                                              return api::open_event_stream(
                                                                  api::stream_client_settings(), server_->base_url(),
                                                                  &token_, nullptr);
                                                            },
                                                        .refresh = [](const core::CancelFlag&) -> ClientResult<void> {
                                                          return {};
                                                        }},
                                            [&](const ClientResult<StreamEvent>& event) {
                                              // This also covers the shutdown: a stop reported to
                                              // the callback as an error would fail the test.
                                              EXPECT_TRUE(event.has_value());
                                              std::scoped_lock lock(mutex);
                                              ++events;
                                              arrived.notify_all();
                                            });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return events == 1; }));
  }
  std::this_thread::sleep_for(200ms);  // the stream is now waiting for bytes that never come
  const auto stopped_from = std::chrono::steady_clock::now();
  // Destroying the watch is what stops it, so the time measured covers the whole shutdown while
  // the read is stalled.
  watch.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_from, 1s);
}

}  // namespace
}  // namespace kestrove::client::events
