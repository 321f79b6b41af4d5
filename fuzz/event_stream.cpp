// The server's event stream as the reconnecting reader sees it: the rest of the input is the response body,
// handed over in reads of 2^(first byte % 21) bytes (1 byte to 1 MiB). Every reconnection (after "expired")
// goes on with the bytes not yet read. Time stays bounded and, as long as the server never ends a
// connection, how the body is cut into reads must not change which events come out.
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "kestrove/client/events.h"

#include "fuzz_support.h"

namespace {

using namespace kestrove;
using namespace kestrove::client;
using fuzz::check;

// The bytes of the body not read yet, shared by every connection of one run.
struct Body {
  core::ByteView rest;
  std::size_t read_size = 1;
};

class FakeResponse final : public api::EventResponse {
 public:
  FakeResponse(Body& body, core::CancelFlag& stop) : body_(body), stop_(stop) {}
  Read read(std::vector<std::uint8_t>& out, std::size_t limit, const core::CancelFlag&) override {
    if (body_.rest.empty()) {
      stop_.cancel();
      return Read::Stopped;
    }
    const std::size_t n = std::min({body_.read_size, body_.rest.size(), limit});
    out.insert(out.end(), body_.rest.begin(), body_.rest.begin() + static_cast<std::ptrdiff_t>(n));
    body_.rest = body_.rest.subspan(n);
    return Read::Data;
  }

 private:
  Body& body_;
  core::CancelFlag& stop_;
};

struct Outcome {
  std::vector<events::StreamEvent> events;
  bool ended_with_error = false;
  bool reconnected = false;
};

Outcome run(core::ByteView bytes, std::size_t read_size) {
  Body body{bytes, read_size};
  core::CancelFlag stop;
  Outcome outcome;
  int opened = 0;
  events::EventSource source{[&](const core::CancelFlag&) -> ApiResult<std::unique_ptr<api::EventResponse>> {
                               if (++opened > 1) outcome.reconnected = true;
                               return std::unique_ptr<api::EventResponse>(std::make_unique<FakeResponse>(body, stop));
                             },
                             [](const core::CancelFlag&) -> ClientResult<void> { return {}; }};
  events::EventStream stream(std::move(source), stop, {.sleep = [](std::chrono::seconds) {}});
  // Every event needs at least two bytes of body, every reconnection at least one event.
  const std::size_t limit = 2 * bytes.size() + 4;
  for (std::size_t step = 0;; ++step) {
    check(step <= limit, "the event stream yields more events than its body can hold");
    auto next = stream.next();
    if (!next) {
      outcome.ended_with_error = true;
      break;
    }
    if (!*next) break;
    outcome.events.push_back(std::move(**next));
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  const std::size_t read_size = std::size_t{1} << (in.u8() % 21);
  const core::ByteView body = in.rest();
  const Outcome cut = run(body, read_size);
  check(!cut.ended_with_error, "a stream that always reconnects and renews ended with an error");
  // The same body in reads of 4 KiB, when the body is small enough that a few passes stay cheap.
  if (cut.reconnected || body.size() > 64 * 1024) return 0;
  const Outcome whole = run(body, 4096);
  if (whole.reconnected) return 0;
  check(cut.events == whole.events, "how the body is cut into reads changes the events");
  return 0;
}
