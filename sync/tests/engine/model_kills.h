// Kill points by engine phase for the model run's crash children. A crash child is killed with SIGKILL at one
// phase of the engine's work, picked by the run's seed:
//   - intake: while create_file or modify_file copies the source into the spool (half a copy is on disk);
//   - intake-commit: after that copy, before the operation's row is committed;
//   - upload: when the k-th block upload reaches the server, before it is stored;
//   - offer: when the link request reaches the server, before it is applied;
//   - settle: after the server applied the link request, before the child hears the answer (nothing settled);
//   - pull-load: when the k-th chain page request reaches the server;
//   - pull-write: a moment after the k-th chain page was answered, while the child writes what it loaded;
//   - move: when a move across units has recorded its create, before the rest of it runs;
//   - split: when a split starts moving its children.
// Intake, move and split kills come from the child itself (a file system wrapper or the engine's events raise
// SIGKILL); the others from the loopback server in the parent, which sees the requests (its hooks kill the child
// by its pid, or arm a deadline the parent's wait honours). A phase the child never reaches kills nothing: the
// child finishes, and the run counts no kill for it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrove/sync/fs/local_fs.h"
#include "kestrove/testserver/behaving_server.h"

#include "engine/harness.h"
#include "fs/forwarding_fs.h"

namespace kestrove::sync::engine::test {

enum class KillPhase { Intake, IntakeCommit, Upload, Offer, Settle, PullLoad, PullWrite, Move, Split };

inline constexpr std::array kKillPhases = {KillPhase::Intake,    KillPhase::IntakeCommit, KillPhase::Upload,
                                           KillPhase::Offer,     KillPhase::Settle,       KillPhase::PullLoad,
                                           KillPhase::PullWrite, KillPhase::Move,         KillPhase::Split};

inline std::string_view phase_name(KillPhase phase) {
  switch (phase) {
    case KillPhase::Intake:
      return "intake";
    case KillPhase::IntakeCommit:
      return "intake-commit";
    case KillPhase::Upload:
      return "upload";
    case KillPhase::Offer:
      return "offer";
    case KillPhase::Settle:
      return "settle";
    case KillPhase::PullLoad:
      return "pull-load";
    case KillPhase::PullWrite:
      return "pull-write";
    case KillPhase::Move:
      return "move";
    case KillPhase::Split:
      return "split";
  }
  return "?";
}

// Where a crash child dies: the phase, at its n-th occurrence (from 1), and for pull-write the delay after the
// page's answer.
struct KillPoint {
  KillPhase phase = KillPhase::Intake;
  int nth = 1;
  std::chrono::microseconds delay{0};

  std::string describe() const {
    std::string out = std::string(phase_name(phase)) + " #" + std::to_string(nth);
    if (phase == KillPhase::PullWrite) out += " +" + std::to_string(delay.count()) + " us";
    return out;
  }
};

// A kill point from the run's generator: `pick(n)` draws from [0, n).
template <class Pick>
KillPoint pick_kill_point(Pick&& pick) {
  KillPoint point;
  point.phase = kKillPhases[pick(kKillPhases.size())];
  point.nth = 1 + static_cast<int>(pick(point.phase == KillPhase::Upload || point.phase == KillPhase::PullLoad ||
                                                point.phase == KillPhase::PullWrite
                                            ? 3
                                            : 2));
  point.delay = std::chrono::microseconds(pick(3'000));
  return point;
}

// Kills per phase over a run.
using KillCounts = std::map<KillPhase, std::size_t>;

inline std::string describe_kills(const KillCounts& counts) {
  std::string out;
  for (const auto phase : kKillPhases) {
    const auto it = counts.find(phase);
    out += (out.empty() ? "" : " ") + std::string(phase_name(phase)) + "=" +
           std::to_string(it == counts.end() ? 0 : it->second);
  }
  return out;
}

// The child's own end: no handler, no cleanup, nothing flushed.
[[noreturn]] inline void die_here() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// The standard file system, except that the child dies at the n-th copy into the spool: halfway through it
// (intake) or once it is done and flushed (intake-commit).
class KillFs final : public kestrove::sync::test::ForwardingFs {
 public:
  KillFs(std::shared_ptr<sync::fs::LocalFs> inner, KillPoint point, std::shared_ptr<std::atomic<int>> count)
      : ForwardingFs(std::move(inner)), point_(point), count_(std::move(count)) {}

  Result<void> clone_file(const fs::path& source, const fs::path& target,
                          std::optional<std::int64_t> modified_ms) override {
    const bool here = copying();
    if (here && point_.phase == KillPhase::Intake) half_copy_and_die(source, target, modified_ms);
    auto cloned = inner().clone_file(source, target, modified_ms);
    if (here && cloned) die_here();
    return cloned;
  }
  Result<sync::fs::Measured> copy_measured(const fs::path& source, const fs::path& target,
                                           std::optional<std::int64_t> modified_ms, std::uint64_t max_bytes) override {
    const bool here = copying();
    if (here && point_.phase == KillPhase::Intake) half_copy_and_die(source, target, modified_ms);
    auto copied = inner().copy_measured(source, target, modified_ms, max_bytes);
    if (here && copied) die_here();
    return copied;
  }
  Result<void> rename_and_sync_dir(const fs::path& directory, std::string_view from_name,
                                   std::string_view to_name) override {
    return inner().rename_and_sync_dir(directory, from_name, to_name);
  }

 private:
  bool copying() {
    if (point_.phase != KillPhase::Intake && point_.phase != KillPhase::IntakeCommit) return false;
    return ++*count_ == point_.nth;
  }
  // Leaves the first half of the source at the target, as a copy cut short leaves it, and dies. The half copy
  // has the time of its making, as on the engine's clock (the test's clock is not the file system's).
  [[noreturn]] static void half_copy_and_die(const fs::path& source, const fs::path& target,
                                             std::optional<std::int64_t> modified_ms) {
    std::error_code ignored;
    const auto size = fs::file_size(source, ignored);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (in >= 0 && out >= 0) {
      std::vector<char> half(static_cast<std::size_t>(size / 2));
      const auto got = ::read(in, half.data(), half.size());
      if (got > 0) {
        [[maybe_unused]] const auto put = ::write(out, half.data(), static_cast<std::size_t>(got));
      }
      if (modified_ms) {
        const struct timespec times[2] = {
            {0, UTIME_OMIT},
            {static_cast<time_t>(*modified_ms / 1000), static_cast<long>((*modified_ms % 1000) * 1'000'000)}};
        ::futimens(out, times);
      }
    }
    die_here();
  }

  KillPoint point_;
  std::shared_ptr<std::atomic<int>> count_;
};

// What a crash child opens an engine with so that it dies at the point itself, where the point is its own to
// see (intake, move, split). One `count` is shared by every engine of the child.
inline Harness::OpenOptions child_open_options(const KillPoint& point, std::string holder,
                                               std::shared_ptr<std::atomic<int>> count) {
  Harness::OpenOptions options;
  options.holder = std::move(holder);
  if (point.phase == KillPhase::Intake || point.phase == KillPhase::IntakeCommit) {
    options.wrap_fs = [point, count](std::shared_ptr<sync::fs::LocalFs> inner) -> std::shared_ptr<sync::fs::LocalFs> {
      return std::make_shared<KillFs>(std::move(inner), point, count);
    };
  }
  if (point.phase == KillPhase::Move || point.phase == KillPhase::Split) {
    const std::string_view wanted =
        point.phase == KillPhase::Move ? "aanmaak van een verplaatsing vastgelegd" : "afsplitsing: kinderen verhuizen";
    options.events = [point, count, wanted](Level, std::string_view message, std::span<const Field>) {
      if (message == wanted && ++*count == point.nth) die_here();
    };
  }
  return options;
}

// The parent's side of a kill point: the server's hooks for the phases it sees, and a deadline for a delayed
// kill. Arm before the fork, set the child's pid once it runs, poll while waiting, disarm once it is gone.
class ServerKill {
 public:
  ServerKill(testserver::BehavingServer& server, const KillPoint& point) : server_(server), point_(point) {}
  ~ServerKill() { disarm(); }
  ServerKill(const ServerKill&) = delete;
  ServerKill& operator=(const ServerKill&) = delete;

  void arm() {
    auto state = state_;
    const auto point = point_;
    switch (point.phase) {
      case KillPhase::Upload:
        server_.on_request([state, point](const testserver::RecordedRequest& r) {
          if (r.method == "PUT" && r.path.find("/blocks/") != std::string::npos) state->count_and_kill(point.nth);
        });
        break;
      case KillPhase::Offer:
        server_.on_request([state, point](const testserver::RecordedRequest& r) {
          if (r.method == "POST" && is_changes(r.path)) state->count_and_kill(point.nth);
        });
        break;
      case KillPhase::Settle:
        server_.on_reply([state, point](const testserver::RecordedRequest& r, int status) {
          if (r.method == "POST" && is_changes(r.path) && status / 100 == 2) state->count_and_kill(point.nth);
        });
        break;
      case KillPhase::PullLoad:
        server_.on_request([state, point](const testserver::RecordedRequest& r) {
          if (r.method == "GET" && is_changes(r.path)) state->count_and_kill(point.nth);
        });
        break;
      case KillPhase::PullWrite:
        server_.on_reply([state, point](const testserver::RecordedRequest& r, int status) {
          if (r.method != "GET" || !is_changes(r.path) || status / 100 != 2) return;
          if (++state->count != point.nth) return;
          const auto at = std::chrono::steady_clock::now() + point.delay;
          state->deadline_ns = at.time_since_epoch().count();
        });
        break;
      default:
        break;
    }
  }
  void set_child(pid_t pid) {
    state_->child = pid;
    // A kill that came before the pid was known.
    if (state_->pending) state_->kill();
  }
  // Kills the child once a delayed kill is due.
  void poll() {
    const auto due = state_->deadline_ns.load();
    if (due != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= due) state_->kill();
  }
  void disarm() {
    server_.on_request({});
    server_.on_reply({});
  }

 private:
  struct State {
    std::atomic<pid_t> child{0};
    std::atomic<int> count{0};
    std::atomic<std::int64_t> deadline_ns{0};
    std::atomic<bool> pending{false};
    void count_and_kill(int nth) {
      if (++count == nth) kill();
    }
    void kill() {
      pending = true;
      pid_t pid = child.load();
      while (pid > 0 && !child.compare_exchange_weak(pid, -1)) {
      }
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  };
  static bool is_changes(const std::string& path) { return path.ends_with("/changes"); }

  testserver::BehavingServer& server_;
  KillPoint point_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestrove::sync::engine::test
