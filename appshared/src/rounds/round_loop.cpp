#include "kestrove/appshared/rounds/round_loop.h"

#include <utility>

#include "kestrove/platform/clock/clock.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::appshared::rounds {

using platform::loop::Task;
using platform::loop::TimerId;

// The loop's state, shared with the jobs and timers it posts (weakly) and with a stop() in progress.
//
// The run of the current generation is always in exactly one phase:
//   Scheduled  a step job is posted (after launch, a request that cut a sleep short) or running;
//   Sleeping   a timer until the planned start; request() cancels it and schedules a step;
//   Polling    a 0.5 s timer while a round of an older generation still runs (not cut short by request());
//   InRound    the round body runs; its end records the end and plans the next round.
// Invariant: `timer` is set exactly in Sleeping and Polling; `loop_present` is false in Idle only.
struct LoopState : std::enable_shared_from_this<LoopState> {
  enum class Phase : std::uint8_t { Idle, Scheduled, Sleeping, Polling, InRound };

  LoopState(platform::loop::MainLoop& main_loop, const platform::clock::Clock& the_clock, RoundLoop::Unsent count,
            RoundLoop::Round body)
      : loop(main_loop), clock(the_clock), unsent(std::move(count)), round(std::move(body)) {}

  // Constant after construction.
  platform::loop::MainLoop& loop;
  const platform::clock::Clock& clock;
  const RoundLoop::Unsent unsent;
  const RoundLoop::Round round;

  // Used on the main loop's thread only.
  RoundPlanner planner;
  std::int64_t generation = 0;
  bool loop_present = false;
  // The generation of a start that waits for an older round to return before it launches.
  std::optional<std::int64_t> waiting;
  bool round_in_flight = false;
  int loops_running = 0;
  Phase phase = Phase::Idle;
  std::optional<TimerId> timer;

  void cancel_timer() {
    if (timer) loop.cancel_timer(*timer);
    timer.reset();
  }

  bool is_current(std::int64_t g) const { return loop_present && generation == g; }

  void post_step(std::int64_t g) {
    phase = Phase::Scheduled;
    loop.post([weak = weak_from_this(), g] {
      auto self = weak.lock();
      if (self && self->is_current(g) && self->phase == Phase::Scheduled) self->step(g);
    });
  }

  void sleep(std::int64_t g, std::chrono::nanoseconds duration, Phase kind) {
    phase = kind;
    // Rounded up, so the loop never wakes before the planned start.
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(duration);
    timer = loop.post_after(delay, [weak = weak_from_this(), g, kind] {
      auto self = weak.lock();
      if (!self || !self->is_current(g) || self->phase != kind) return;
      self->timer.reset();
      self->phase = Phase::Scheduled;
      self->step(g);
    });
  }

  // One look at the schedule for generation g: sleep until the planned start, or begin the round.
  void step(std::int64_t g) {
    const Instant now = clock.continuous_now();
    const std::uint64_t count = unsent ? unsent() : 0;
    // The owner's function may have restarted or stopped the loop; generation g is then over.
    if (!is_current(g)) return;
    const Instant next = planner.next_start(now, count);
    if (next > now) {
      sleep(g, next - now, Phase::Sleeping);
      return;
    }
    if (round_in_flight || planner.running) {
      sleep(g, RoundLoop::kOlderRoundPoll, Phase::Polling);
      return;
    }
    begin_round(g);
  }

  void begin_round(std::int64_t g) {
    planner.begin();
    round_in_flight = true;
    phase = Phase::InRound;
    auto body = round(RoundToken(weak_from_this(), g));
    auto carrier = carry(std::move(body), weak_from_this(), g);
    // The round runs to its end on its own, whatever happens to this loop in the meantime.
    carrier.detach();
  }

  static Task<void> carry(Task<void> body, std::weak_ptr<LoopState> weak, std::int64_t g) {
    co_await body;
    if (auto self = weak.lock()) self->round_ended(g);
  }

  void round_ended(std::int64_t g) {
    round_in_flight = false;
    if (is_current(g)) {
      // Only a round of the current generation records its end: a stopped or replaced one plans nothing.
      planner.end(clock.continuous_now());
      phase = Phase::Scheduled;
      step(g);
      return;
    }
    // The run of generation g was halted while it waited for this round; it ends with it.
    --loops_running;
    if (waiting && *waiting == generation) {
      waiting.reset();
      launch();
    }
  }

  void launch() {
    ++generation;
    cancel_timer();
    planner = RoundPlanner{};
    loop_present = true;
    ++loops_running;
    post_step(generation);
  }

  void halt() {
    ++generation;
    cancel_timer();
    if (loop_present) {
      loop_present = false;
      // A run that waits for its round ends when the round returns (round_ended); any other ends here.
      if (phase != Phase::InRound) --loops_running;
    }
    phase = Phase::Idle;
    waiting.reset();
  }
};

bool RoundToken::is_current() const {
  const auto owner = owner_.lock();
  return owner && owner->is_current(generation_);
}

RoundLoop::RoundLoop(platform::loop::MainLoop& loop, const platform::clock::Clock& clock, Unsent unsent, Round round)
    : state_(std::make_shared<LoopState>(loop, clock, std::move(unsent), std::move(round))) {}

RoundLoop::~RoundLoop() { state_->halt(); }

void RoundLoop::request() {
  state_->planner.request();
  if (state_->loop_present && state_->phase == LoopState::Phase::Sleeping) {
    state_->cancel_timer();
    state_->post_step(state_->generation);
  }
}

void RoundLoop::start() {
  auto& state = *state_;
  if (state.loop_present || state.waiting) state.halt();
  if (!state.round_in_flight) {
    state.launch();
    return;
  }
  state.waiting = state.generation;
}

Task<bool> RoundLoop::stop(std::optional<std::chrono::milliseconds> timeout) {
  // Held by this task, so the wait stays valid should the RoundLoop be destroyed meanwhile.
  const auto state = state_;
  state->halt();
  const std::int64_t stopped = state->generation;
  std::optional<Instant> deadline;
  if (timeout) deadline = state->clock.continuous_now() + *timeout;
  while (state->round_in_flight && (!deadline || state->clock.continuous_now() < *deadline)) {
    auto pause = platform::loop::after(state->loop, kStopPoll);
    co_await pause;
  }
  // A start made while we waited has its own fresh planner; leave it alone.
  if (state->generation == stopped) state->planner = RoundPlanner{};
  co_return !state->round_in_flight;
}

bool RoundLoop::is_started() const { return state_->loop_present || state_->waiting.has_value(); }
bool RoundLoop::is_waiting_to_start() const { return state_->waiting.has_value(); }
bool RoundLoop::round_in_flight() const { return state_->round_in_flight; }
int RoundLoop::loops_running() const { return state_->loops_running; }
bool RoundLoop::planner_running() const { return state_->planner.running; }

}  // namespace kestrove::appshared::rounds

#pragma GCC diagnostic pop
