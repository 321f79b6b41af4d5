// Named kill points for the model run's crash children: the child dies the k-th time its program passes one named
// point, so a seed that picks the point and k replays the same kill. The points:
//   - fs-<call>-before / fs-<call>-after: around each call of the engine's file layer that changes the disk
//     (create-temp, clone, copy, copy-deferred, sync-file, rename, rename-sync-dir, rename-sync-file-and-dir,
//     rename-no-clobber, remove-file, remove-dir, create-dir, set-modified, sync-dir). A file system wrapper in
//     the child raises SIGKILL there; "after" comes once the call returned, whatever it returned.
//   - store-commit-before / store-commit-after: around the commit of each write transaction of the child's
//     stores (SQLite's commit hook, which runs before the commit is durable, and its WAL hook, which runs once
//     the commit is in the log). The hooks go on the bare connection a test reaches through the test accessors;
//     nothing of the engine changes. Taking the WAL hook replaces SQLite's automatic checkpoint, so the hook
//     checkpoints as that one does (at 1000 pages).
//   - server-<family>-request: when a request of the family (blocks, changes, others) reaches the loopback server,
//     before it is handled (the server still handles it: the child died once the request was on its way);
//   - server-<family>-reply: after the server handled such a request and before its answer goes out: what it
//     changed stays changed, and the child never hears of it.
// Server points are killed from the parent (the server's hooks kill the child by its pid). A point the child
// never passes k times kills nothing: the child finishes, and the run counts no kill for it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include "kestrove/sync/fs/local_fs.h"
#include "kestrove/testserver/behaving_server.h"

#include "engine/core/test_access.h"
#include "engine/harness.h"
#include "engine/model_kills.h"
#include "fs/forwarding_fs.h"
#include "store/test_access.h"

namespace kestrove::sync::engine::test {

// One named point, how many passes a seed may pick from (1 to `most`: points passed often get a wider range), and
// how often a seed picks it against the others (the calls a crash child makes in most runs weigh more than those
// only some children reach).
struct NamedPoint {
  std::string_view name;
  int most;
  int weight;
};

inline constexpr std::array kNamedPoints = {
    NamedPoint{"fs-create-temp-before", 3, 1},
    NamedPoint{"fs-create-temp-after", 3, 1},
    NamedPoint{"fs-clone-before", 3, 1},
    NamedPoint{"fs-clone-after", 3, 1},
    NamedPoint{"fs-copy-before", 3, 1},
    NamedPoint{"fs-copy-after", 3, 1},
    NamedPoint{"fs-copy-deferred-before", 3, 4},
    NamedPoint{"fs-copy-deferred-after", 3, 4},
    NamedPoint{"fs-sync-file-before", 4, 4},
    NamedPoint{"fs-sync-file-after", 4, 4},
    NamedPoint{"fs-rename-before", 4, 4},
    NamedPoint{"fs-rename-after", 4, 4},
    NamedPoint{"fs-rename-sync-dir-before", 4, 1},
    NamedPoint{"fs-rename-sync-dir-after", 4, 1},
    NamedPoint{"fs-rename-sync-file-and-dir-before", 4, 4},
    NamedPoint{"fs-rename-sync-file-and-dir-after", 4, 4},
    NamedPoint{"fs-rename-no-clobber-before", 3, 1},
    NamedPoint{"fs-rename-no-clobber-after", 3, 1},
    NamedPoint{"fs-remove-file-before", 4, 4},
    NamedPoint{"fs-remove-file-after", 4, 4},
    NamedPoint{"fs-remove-dir-before", 3, 1},
    NamedPoint{"fs-remove-dir-after", 3, 1},
    NamedPoint{"fs-create-dir-before", 4, 1},
    NamedPoint{"fs-create-dir-after", 4, 1},
    NamedPoint{"fs-set-modified-before", 3, 1},
    NamedPoint{"fs-set-modified-after", 3, 1},
    NamedPoint{"fs-sync-dir-before", 6, 1},
    NamedPoint{"fs-sync-dir-after", 6, 1},
    NamedPoint{"store-commit-before", 20, 4},
    NamedPoint{"store-commit-after", 20, 4},
    NamedPoint{"server-blocks-request", 6, 4},
    NamedPoint{"server-blocks-reply", 6, 4},
    NamedPoint{"server-changes-request", 4, 4},
    NamedPoint{"server-changes-reply", 4, 4},
    NamedPoint{"server-others-request", 6, 4},
    NamedPoint{"server-others-reply", 6, 4},
};

inline std::optional<std::size_t> named_point_index(std::string_view name) {
  for (std::size_t i = 0; i < kNamedPoints.size(); ++i) {
    if (kNamedPoints[i].name == name) return i;
  }
  return std::nullopt;
}

// Where a crash child dies: the point, at the n-th pass (from 1).
struct PointKill {
  std::size_t index = 0;
  int nth = 1;

  std::string_view name() const { return kNamedPoints[index].name; }
  bool on_server() const { return name().starts_with("server-"); }
  bool in_fs() const { return name().starts_with("fs-"); }
  bool in_store() const { return name().starts_with("store-"); }
  std::string describe() const { return std::string(name()) + " #" + std::to_string(nth); }
};

// A point kill from the run's generator (`pick(n)` draws from [0, n)); `fixed` replaces the point drawn (a fixed
// case proving one point) and always takes the same draws, so a seed picks the same n with or without it.
template <class Pick>
PointKill pick_point_kill(Pick&& pick, std::optional<std::size_t> fixed) {
  PointKill point;
  int total = 0;
  for (const auto& each : kNamedPoints) total += each.weight;
  auto drawn = static_cast<int>(pick(static_cast<std::uint64_t>(total)));
  while (drawn >= kNamedPoints[point.index].weight) drawn -= kNamedPoints[point.index++].weight;
  if (fixed) point.index = *fixed;
  point.nth = 1 + static_cast<int>(pick(static_cast<std::uint64_t>(kNamedPoints[point.index].most)));
  return point;
}

// The child's count of passes of its point; shared by every engine of the child (its file systems and stores).
class PointCounter {
 public:
  explicit PointCounter(PointKill point) : point_(point) {}
  void pass(std::string_view name) {
    if (name == point_.name() && ++count_ == point_.nth) die_here();
  }
  const PointKill& point() const { return point_; }

 private:
  PointKill point_;
  std::atomic<int> count_{0};
};

// The standard file system, with a pass of the named point before and after each call that changes the disk.
// Every call goes to the wrapped one's own form, so that one call is one pass (no default forwards to another).
class PointFs final : public kestrove::sync::test::ForwardingFs {
 public:
  PointFs(std::shared_ptr<sync::fs::LocalFs> inner, std::shared_ptr<PointCounter> counter)
      : ForwardingFs(std::move(inner)), counter_(std::move(counter)) {}

  Result<std::pair<Path, sync::fs::WriteStream>> create_temp(const Path& directory,
                                                             std::string_view target_name) override {
    return around("create-temp", [&] { return inner().create_temp(directory, target_name); });
  }
  Result<void> clone_file(const Path& source, const Path& target, std::optional<std::int64_t> modified_ms) override {
    return around("clone", [&] { return inner().clone_file(source, target, modified_ms); });
  }
  Result<sync::fs::Measured> copy_measured(const Path& source, const Path& target,
                                           std::optional<std::int64_t> modified_ms, std::uint64_t max_bytes) override {
    return around("copy", [&] { return inner().copy_measured(source, target, modified_ms, max_bytes); });
  }
  Result<sync::fs::MeasuredCopy> copy_measured_deferred(const Path& source, const Path& target,
                                                        std::optional<std::int64_t> modified_ms,
                                                        std::uint64_t max_bytes,
                                                        std::uint64_t unflushed_up_to) override {
    return around("copy-deferred", [&] {
      return inner().copy_measured_deferred(source, target, modified_ms, max_bytes, unflushed_up_to);
    });
  }
  Result<void> sync_file(const Path& path) override {
    return around("sync-file", [&] { return inner().sync_file(path); });
  }
  Result<void> rename(const Path& source, const Path& target) override {
    return around("rename", [&] { return inner().rename(source, target); });
  }
  Result<void> rename_and_sync_dir(const Path& directory, std::string_view from_name,
                                   std::string_view to_name) override {
    return around("rename-sync-dir", [&] { return inner().rename_and_sync_dir(directory, from_name, to_name); });
  }
  Result<void> rename_sync_file_and_dir(const Path& directory, std::string_view from_name,
                                        std::string_view to_name) override {
    return around("rename-sync-file-and-dir",
                  [&] { return inner().rename_sync_file_and_dir(directory, from_name, to_name); });
  }
  Result<void> rename_no_clobber(const Path& source, const Path& target) override {
    return around("rename-no-clobber", [&] { return inner().rename_no_clobber(source, target); });
  }
  Result<void> remove_file(const Path& path) override {
    return around("remove-file", [&] { return inner().remove_file(path); });
  }
  Result<void> remove_dir(const Path& path) override {
    return around("remove-dir", [&] { return inner().remove_dir(path); });
  }
  Result<void> create_dir_all(const Path& path) override {
    return around("create-dir", [&] { return inner().create_dir_all(path); });
  }
  Result<void> set_modified(const Path& path, std::int64_t modified_ms) override {
    return around("set-modified", [&] { return inner().set_modified(path, modified_ms); });
  }
  Result<void> sync_dir(const Path& directory) override {
    return around("sync-dir", [&] { return inner().sync_dir(directory); });
  }

 private:
  template <class Call>
  std::invoke_result_t<Call&> around(std::string_view call, Call&& body) {
    const std::string stem = "fs-" + std::string(call);
    counter_->pass(stem + "-before");
    auto result = body();
    counter_->pass(stem + "-after");
    return result;
  }

  std::shared_ptr<PointCounter> counter_;
};

// What a crash child opens an engine with for a point of its file layer (nothing else changes).
inline Harness::OpenOptions point_open_options(std::string holder, const std::shared_ptr<PointCounter>& counter) {
  Harness::OpenOptions options;
  options.holder = std::move(holder);
  if (counter->point().in_fs()) {
    options.wrap_fs = [counter](std::shared_ptr<sync::fs::LocalFs> inner) -> std::shared_ptr<sync::fs::LocalFs> {
      return std::make_shared<PointFs>(std::move(inner), counter);
    };
  }
  return options;
}

// For a point of the store: the commit and WAL hooks on the engine's connection (the counter outlives the
// engine: the child ends with _exit).
inline void arm_store_point(Engine& engine, const std::shared_ptr<PointCounter>& counter) {
  if (!counter->point().in_store()) return;
  auto guard = store::StoreTestAccess::lock(EngineTestAccess::store(engine));
  sqlite3* db = guard.connection().raw();
  sqlite3_commit_hook(
      db,
      [](void* passes) {
        static_cast<PointCounter*>(passes)->pass("store-commit-before");
        return 0;
      },
      counter.get());
  sqlite3_wal_hook(
      db,
      [](void* passes, sqlite3* connection, const char* name, int pages) {
        static_cast<PointCounter*>(passes)->pass("store-commit-after");
        if (pages >= 1000) sqlite3_wal_checkpoint(connection, name);
        return SQLITE_OK;
      },
      counter.get());
}

// The parent's side of a server point: the loopback server's hooks, counting the family's requests or replies
// and killing the child at the n-th. Arm before the fork, set the child's pid once it runs, disarm once it is gone.
class ServerPointKill {
 public:
  ServerPointKill(testserver::BehavingServer& server, const PointKill& point) : server_(server), point_(point) {}
  ~ServerPointKill() { disarm(); }
  ServerPointKill(const ServerPointKill&) = delete;
  ServerPointKill& operator=(const ServerPointKill&) = delete;

  // The family of a request's route.
  static std::string_view family(const std::string& path) {
    if (path.find("/blocks") != std::string::npos) return "blocks";
    if (path.find("/changes") != std::string::npos) return "changes";
    return "others";
  }

  void arm() {
    if (!point_.on_server()) return;
    const std::string name(point_.name());
    const bool reply = name.ends_with("-reply");
    const std::string wanted =
        name.substr(std::string_view("server-").size(), name.rfind('-') - std::string_view("server-").size());
    auto state = state_;
    const int nth = point_.nth;
    if (reply) {
      server_.on_reply([state, wanted, nth](const testserver::RecordedRequest& r, int) {
        if (family(r.path) == wanted) state->count_and_kill(nth);
      });
    } else {
      server_.on_request([state, wanted, nth](const testserver::RecordedRequest& r) {
        if (family(r.path) == wanted) state->count_and_kill(nth);
      });
    }
  }
  void set_child(pid_t pid) {
    state_->child = pid;
    if (state_->pending) state_->kill();
  }
  void disarm() {
    server_.on_request({});
    server_.on_reply({});
  }

 private:
  struct State {
    std::atomic<pid_t> child{0};
    std::atomic<int> count{0};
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

  testserver::BehavingServer& server_;
  PointKill point_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Kills per named point over a run (only the points met).
using PointKillCounts = std::map<std::string, std::size_t>;

inline std::string describe_point_kills(const PointKillCounts& counts) {
  std::string out;
  for (const auto& [name, count] : counts) out += (out.empty() ? "" : " ") + name + "=" + std::to_string(count);
  return out.empty() ? "none" : out;
}

}  // namespace kestrove::sync::engine::test
