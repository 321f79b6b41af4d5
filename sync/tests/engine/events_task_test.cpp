// The event-stream task: hints in the stream's order through a queue that never drops one, the error that ends
// the task, back-off pauses that a stop cuts short, hostile bytes; and against the loopback server: a "folder"
// hint after another device's commit, Resync after a reconnect and after a renewal on "expired", and a stop
// while the read waits on a silent stream.
#include "kestrove/sync/watch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kestrove/client/api/blocks.h"
#include "kestrove/client/api/folders.h"
#include "kestrove/client/key_store.h"
#include "engine/core/test_access.h"
#include "store/refresh_lock.h"
#include "kestrove/test/ids.h"

#include "engine/harness.h"
#include "served_chain.h"
#include "test_chains.h"

namespace kestrove::sync::engine::test {
namespace {

using namespace std::chrono_literals;
using client::ApiFailure;
using client::ClientError;
using client::ClientResult;
using client::events::FolderData;
using client::events::HelloData;
using client::events::Resync;
using core::CancelFlag;
using kestrove::test::id;

// Stops the source when the test has not finished in time, so that a hint that never comes fails the test
// instead of hanging it (next() then gives the stopped error).
class Watchdog {
 public:
  explicit Watchdog(StreamSource& source)
      : thread_([this, &source] {
          if (!done_.wait_for(60s)) source.stop();
        }) {}
  ~Watchdog() {
    done_.cancel();
    thread_.join();
  }

 private:
  core::CancelFlag done_;
  std::thread thread_;
};

// An open response whose body is a script of pieces; then it ends or stalls until stopped. Counts the pieces
// handed out.
class ScriptedResponse final : public client::api::EventResponse {
 public:
  enum class Then { End, Stall };
  ScriptedResponse(std::deque<std::string> pieces, Then then, std::shared_ptr<std::atomic<int>> reads)
      : pieces_(std::move(pieces)), then_(then), reads_(std::move(reads)) {}
  Read read(std::vector<std::uint8_t>& out, std::size_t limit, const core::CancelFlag& stop) override {
    if (!pieces_.empty()) {
      auto& piece = pieces_.front();
      const std::size_t count = std::min(limit, piece.size());
      out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(count));
      piece.erase(0, count);
      if (piece.empty()) pieces_.pop_front();
      ++*reads_;
      return Read::Data;
    }
    if (then_ == Then::End) return Read::Ended;
    stop.wait();
    return Read::Stopped;
  }

 private:
  std::deque<std::string> pieces_;
  Then then_;
  std::shared_ptr<std::atomic<int>> reads_;
};

using Opened = client::ApiResult<std::unique_ptr<client::api::EventResponse>>;

// A source whose openings and renewals follow a script; an opening past the script is a connection failure.
struct FakeSource {
  std::mutex mutex;
  std::deque<std::function<Opened()>> opens;
  std::deque<ClientResult<void>> refreshes;
  int refresh_calls = 0;
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);

  void serve(std::deque<std::string> pieces, ScriptedResponse::Then then) {
    opens.push_back([pieces, then, reads = reads]() -> Opened {
      return std::make_unique<ScriptedResponse>(pieces, then, reads);
    });
  }
  void refuse(ApiFailure failure) {
    opens.push_back([failure]() -> Opened { return std::unexpected(failure); });
  }
  client::events::EventSource source() {
    return {.open = [this](const core::CancelFlag&) -> Opened {
              std::scoped_lock lock(mutex);
              if (opens.empty()) return std::unexpected(ApiFailure::connection("kon geen verbinding maken"));
              auto next = std::move(opens.front());
              opens.pop_front();
              return next();
            },
            .refresh = [this](const core::CancelFlag&) -> ClientResult<void> {
              std::scoped_lock lock(mutex);
              ++refresh_calls;
              if (refreshes.empty()) return {};
              auto next = std::move(refreshes.front());
              refreshes.pop_front();
              return next;
            }};
  }
};

// Back-off pauses are recorded, not waited.
StreamSource::Options no_pauses() {
  return {.sleep = [](std::chrono::seconds, const core::CancelFlag&) {}};
}

std::string folder_event(const core::Id16& unit, std::uint64_t seq) {
  return "event: folder\ndata: {\"folder_id\":\"" + unit.to_uuid_text() + "\",\"seq\":" + std::to_string(seq) +
         "}\n\n";
}

ApiFailure server_failure(std::string code, std::string message) {
  return ApiFailure::Server{std::move(code), std::move(message), std::nullopt, 400};
}

std::string describe(const Result<EventHint>& item) {
  if (!item) return "error " + item.error().code() + ": " + item.error().text();
  if (const auto* folder = std::get_if<FolderData>(&*item)) {
    return "folder " + folder->folder_id.to_uuid_text() + " " + std::to_string(folder->seq);
  }
  if (const auto* hello = std::get_if<HelloData>(&*item)) {
    std::string text = "hello";
    for (const auto& unit : hello->folders) text += " " + unit.folder_id.to_uuid_text() + "=" + std::to_string(unit.seq);
    return text;
  }
  return "resync";
}

// Takes `count` items and describes them.
std::vector<std::string> take(StreamSource& source, std::size_t count) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < count; ++i) items.push_back(describe(source.next()));
  return items;
}

const std::string kStopped = "error events: " + std::string(kEventsStopped);

TEST(EventTaskError, KeepsTheSessionEndAndTheConnectionApartFromEverythingElse) {
  struct Case {
    std::string_view name;
    ClientError error;
    SyncError::Kind kind;
    std::string code;
    std::string text;
  };
  const std::string ended(client::events::kSessionEnded);
  const std::string too_many(client::events::kTooManyStreams);
  const Case cases[] = {
      {"the session ended", ClientError::user(ended), SyncError::Kind::Api, "unauthorized", ended},
      {"no connection", ClientError::offline("kon geen verbinding maken"), SyncError::Kind::Offline, "",
       "kon geen verbinding maken"},
      {"too many streams", ClientError::user(too_many), SyncError::Kind::Api, "events", too_many},
      {"another refusal", ClientError::server("forbidden", "Nee."), SyncError::Kind::Api, "events", "Nee."},
      // A renewal the server refuses: the session is gone, as after a second refused opening.
      {"a refused renewal", ClientError::server("unauthorized", "Opnieuw inloggen."), SyncError::Kind::Api,
       "unauthorized", "Opnieuw inloggen."},
      {"a local failure with the session text", ClientError::local_io(ended, IoKind::Other), SyncError::Kind::Api,
       "events", ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = event_task_error(c.error);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.text(), c.text);
  }
}

TEST(StaleHeads, PicksUnitsAheadOfTheirKnownSeqInAnnouncedOrder) {
  const std::map<core::Id16, std::uint64_t> known{{id(1), 5}, {id(2), 5}, {id(3), 5}};
  const std::vector<FolderData> announced{{id(3), 6}, {id(1), 5}, {id(2), 4}, {id(9), 0}, {id(3), 7}};
  EXPECT_EQ(stale_heads(announced, known), (std::vector<core::Id16>{id(3), id(9), id(3)}));
  EXPECT_TRUE(stale_heads({}, known).empty());
}

TEST(StreamSourceTask, DeliversHintsInOrderAndSkipsWhatDoesNotRead) {
  FakeSource fake;
  fake.serve({"event: hello\ndata: {\"folders\":[{\"folder_id\":\"" + id(1).to_uuid_text() + "\",\"seq\":3}]}\n\n",
              "event: hello\ndata: {not json\n\n", "event: Hello\ndata: {}\n\n", "event: gossip\ndata: 1\n\n",
              folder_event(id(2), 4), "event: resync\n\n", "event: expired\ndata: {}\n\n"},
             ScriptedResponse::Then::Stall);
  fake.serve({folder_event(id(2), 5)}, ScriptedResponse::Then::End);
  fake.serve({}, ScriptedResponse::Then::Stall);
  auto source = StreamSource::start(fake.source(), no_pauses());
  Watchdog watchdog(*source);

  const std::vector<std::string> expected{
      "hello " + id(1).to_uuid_text() + "=3",
      "folder " + id(2).to_uuid_text() + " 4",
      "resync",
      // "expired": the renewal itself sends nothing; the new connection says Resync before its events.
      "resync",
      "folder " + id(2).to_uuid_text() + " 5",
      // The body ended: the next connection says Resync again.
      "resync",
  };
  EXPECT_EQ(take(*source, expected.size()), expected);
  EXPECT_EQ(fake.refresh_calls, 1);
  source->stop();
  EXPECT_EQ(describe(source->next()), kStopped);
}

TEST(StreamSourceTask, AnErrorIsTheLastItemAndThenTheTaskSaysItStopped) {
  struct Case {
    std::string_view name;
    std::vector<ApiFailure> refusals;
    std::string error;
  };
  const Case cases[] = {
      {"a refusal", {server_failure("forbidden", "Nee.")}, "error events: Nee."},
      {"unauthorized after a renewal",
       {server_failure("unauthorized", "m"), server_failure("unauthorized", "m")},
       "error unauthorized: " + std::string(client::events::kSessionEnded)},
      {"too many streams",
       {server_failure("too_many_attempts", "Te veel open verbindingen.")},
       "error events: " + std::string(client::events::kTooManyStreams)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource fake;
    fake.serve({folder_event(id(1), 1)}, ScriptedResponse::Then::End);
    for (const auto& refusal : c.refusals) fake.refuse(refusal);
    auto source = StreamSource::start(fake.source(), no_pauses());
    Watchdog watchdog(*source);
    EXPECT_EQ(take(*source, 4),
              (std::vector<std::string>{"folder " + id(1).to_uuid_text() + " 1", c.error, kStopped, kStopped}));
  }
}

TEST(StreamSourceTask, AFullQueueHoldsTheReadingBackAndLosesNothing) {
  constexpr std::uint64_t kEvents = 300;
  FakeSource fake;
  std::deque<std::string> pieces;
  for (std::uint64_t seq = 1; seq <= kEvents; ++seq) pieces.push_back(folder_event(id(7), seq));
  fake.serve(std::move(pieces), ScriptedResponse::Then::Stall);
  auto source = StreamSource::start(fake.source(), no_pauses());
  Watchdog watchdog(*source);

  // Nobody reads: the queue fills up to its bound and the task stops reading the body.
  while (source->queued() < kHintQueueCapacity) std::this_thread::sleep_for(1ms);
  const int reads_when_full = fake.reads->load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(source->queued(), kHintQueueCapacity);
  EXPECT_EQ(fake.reads->load(), reads_when_full);
  EXPECT_LT(reads_when_full, static_cast<int>(kEvents));

  for (std::uint64_t seq = 1; seq <= kEvents; ++seq) {
    const auto item = source->next();
    ASSERT_TRUE(item.has_value()) << describe(item);
    ASSERT_EQ(std::get<FolderData>(*item).seq, seq);
    EXPECT_LE(source->queued(), kHintQueueCapacity);
  }
}

TEST(StreamSourceTask, BackOffGrowsToThirtySecondsAndAStopCutsThePauseShort) {
  FakeSource fake;  // every opening fails for want of a connection
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::chrono::seconds> pauses;
  StreamSource::Options options{.sleep = [&](std::chrono::seconds delay, const core::CancelFlag& stop) {
    {
      std::scoped_lock lock(mutex);
      pauses.push_back(delay);
      changed.notify_all();
      if (pauses.size() < 8) return;
    }
    stop.wait();  // a pause that only the stop ends
  }};
  auto source = StreamSource::start(fake.source(), options);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return pauses.size() == 8; }));
  }
  EXPECT_EQ(source->queued(), 0u);  // an unreachable server is no error
  source->stop();                   // returns although the pause would never end by itself
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  EXPECT_EQ(describe(source->next()), kStopped);
}

TEST(StreamSourceTask, HostileBytesStayBoundedAndTheStreamGoesOn) {
  FakeSource fake;
  std::string not_utf8 = "event: fo\xff\xfe" "lder\ndata: {\"folder_id\":\"\xc3\x28\",\"seq\":1}\n\n";
  std::string huge_data = "event: folder\ndata: " + std::string(900'000, '9') + "\n\n";
  std::string huge_seq =
      "event: folder\ndata: {\"folder_id\":\"" + id(3).to_uuid_text() + "\",\"seq\":1" + std::string(40, '0') + "}\n\n";
  // More than 1 MiB without the end of a block: the connection is given up, whatever follows on it.
  std::string endless = "event: hello\ndata: " + std::string(client::events::kMaxBuffer, 'x');
  fake.serve({not_utf8, huge_data, huge_seq, std::string("\0\0\0\n\n", 5) + folder_event(id(3), 2), endless,
              folder_event(id(3), 99)},
             ScriptedResponse::Then::Stall);
  fake.serve({folder_event(id(3), 3)}, ScriptedResponse::Then::Stall);
  auto source = StreamSource::start(fake.source(), no_pauses());
  Watchdog watchdog(*source);
  EXPECT_EQ(take(*source, 3), (std::vector<std::string>{"folder " + id(3).to_uuid_text() + " 2", "resync",
                                                        "folder " + id(3).to_uuid_text() + " 3"}));
  EXPECT_EQ(source->queued(), 0u);
}

// Against the loopback server: the owner's phone (device A) commits, the owner's laptop (device B) listens.
class StreamSourceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.serve(chain_);
    const Account& owner = harness_.adopt(chain_.owner());
    laptop_ = &harness_.add_device(owner);
  }
  std::shared_ptr<Engine> open_engine() {
    auto opened = harness_.open(*laptop_);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return opened ? *opened : nullptr;
  }
  // Device A builds a link and posts it through the server's own route.
  void commit_from_phone() {
    chain_.add_folder_node(chain_.owner_device(), chain_.new_node(), "Foto's");
    auto api = kestrove::test::api_for(harness_.server(), chain_.owner_device());
    ASSERT_TRUE(api.has_value());
    for (const auto& [block, bytes] : chain_.blocks()) {
      ASSERT_TRUE(client::api::put_block(*api, chain_.folder(), block, bytes).has_value());
    }
    const auto& link = chain_.head();
    std::optional<std::span<const std::uint8_t>> payload;
    if (link.payload) payload = std::span<const std::uint8_t>(*link.payload);
    const auto posted = client::api::post_change(*api, chain_.folder(), link.signed_change, payload, std::nullopt);
    ASSERT_TRUE(posted.has_value()) << client::ClientError::from(posted.error()).message();
  }
  std::string hello_at(std::uint64_t seq) const { return "hello " + chain_.folder().to_uuid_text() + "=" + std::to_string(seq); }

  Harness harness_;
  kestrove::test::TestChain chain_{21};
  Device* laptop_ = nullptr;
};

TEST_F(StreamSourceServerTest, AReconnectSaysResyncAndAnotherDevicesCommitGivesAFolderHint) {
  auto engine = open_engine();
  ASSERT_NE(engine, nullptr);
  // The first connection ends after its greeting, as a dropped connection does.
  testserver::Reply short_lived{.status = 200, .content_type = "text/event-stream"};
  auto sent = std::make_shared<bool>(false);
  short_lived.stream = [sent]() -> std::optional<std::string> {
    if (std::exchange(*sent, true)) return std::nullopt;
    return std::string("event: hello\ndata: {\"folders\":[]}\n\n");
  };
  harness_.server().http().script("GET", std::string(client::api::kEventsPath), std::move(short_lived));

  auto source = StreamSource::start(*engine, no_pauses());
  Watchdog watchdog(*source);
  EXPECT_EQ(take(*source, 3), (std::vector<std::string>{"hello", "resync", hello_at(1)}));

  // What the greeting lists is behind the laptop's state: the unit was never pulled.
  const auto known = engine->known_seqs();
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(stale_heads({{chain_.folder(), 1}}, *known), std::vector<core::Id16>{chain_.folder()});

  commit_from_phone();
  EXPECT_EQ(describe(source->next()), "folder " + chain_.folder().to_uuid_text() + " 2");
  // The stream now waits for bytes that do not come: the stop ends the read and the thread.
  source->stop();
  EXPECT_EQ(describe(source->next()), kStopped);
}

TEST_F(StreamSourceServerTest, ExpiredRenewsTheSessionAndTheNewStreamSaysResync) {
  auto engine = open_engine();
  ASSERT_NE(engine, nullptr);
  auto source = StreamSource::start(*engine, no_pauses());
  Watchdog watchdog(*source);
  EXPECT_EQ(describe(source->next()), hello_at(1));

  // The other program holds the refresh lease and stores a new token meanwhile: the renewal after "expired"
  // waits for the lease and takes that token over.
  store::StoreRefreshLock lease(engine::EngineTestAccess::handle(*engine));
  const auto held = lease.acquire("ander-programma", store::kRefreshLeaseMs);
  ASSERT_TRUE(held.has_value() && *held);
  harness_.server().expire_access_tokens();
  const auto token = harness_.server().open_session(laptop_->account->user, laptop_->writer);
  ASSERT_TRUE(token.has_value());
  ASSERT_TRUE(harness_.key_store(*laptop_)->put(
      client::key_store::kAccessToken,
      std::span(reinterpret_cast<const std::uint8_t*>(token->data()), token->size())));

  EXPECT_EQ(take(*source, 2), (std::vector<std::string>{"resync", hello_at(1)}));
  ASSERT_TRUE(lease.release("ander-programma").has_value());
  commit_from_phone();
  EXPECT_EQ(describe(source->next()), "folder " + chain_.folder().to_uuid_text() + " 2");
}

TEST_F(StreamSourceServerTest, ExpiredWithoutARefreshTokenEndsTheTaskWithTheSessionError) {
  auto engine = open_engine();
  ASSERT_NE(engine, nullptr);
  auto source = StreamSource::start(*engine, no_pauses());
  Watchdog watchdog(*source);
  EXPECT_EQ(describe(source->next()), hello_at(1));
  harness_.server().expire_access_tokens();
  const auto ended = source->next();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code(), "unauthorized");
  EXPECT_EQ(describe(source->next()), kStopped);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
