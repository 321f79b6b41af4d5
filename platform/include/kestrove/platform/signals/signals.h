// Signals: hints from one program of a user to the other ("a request file is waiting", "local work is
// waiting"). A signal has a name and carries nothing else; several posts may reach an observer as one
// call; a post that nobody observes is lost without a trace, and posting never blocks. A signal is only ever
// a hint: the observer looks at the shared files for what to do, and must be fine with a call for nothing.
//
// SocketSignals is the backend between processes: one UNIX datagram socket per observed name in the user's
// runtime directory ($XDG_RUNTIME_DIR/kestrove, made 0700). Whoever can reach that path can send to it, so
// every datagram's sender credentials are checked and datagrams of another user are dropped. Handlers run
// on the main loop. MemorySignals is the in-process fake for tests.
//
// post() is safe from any thread; observe() and cancel() belong on the main loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/core/unique_fd.h"
#include "kestrove/core/worker.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/loop/main_loop.h"

namespace kestrove::platform::signals {

using ObserverId = std::uint64_t;
using Handler = std::function<void()>;

class Signals {
 public:
  virtual ~Signals() = default;
  virtual void post(std::string_view name) = 0;
  // Registers `handler` for `name`; nothing when the registration failed (the name cannot be observed, or
  // another process observes it already). Names are letters, digits, '.' and '-'.
  [[nodiscard]] virtual std::optional<ObserverId> observe(std::string_view name, Handler handler) = 0;
  // From now on the handler is not called, not even for a signal that arrived before. An unknown id changes
  // nothing.
  virtual void cancel(ObserverId id) = 0;
};

bool is_signal_name(std::string_view name);

class SocketSignals : public Signals {
 public:
  // `dir` is where the sockets live; made owner-only on the first observe().
  // Requires: destroyed on the loop thread (the deliveries it posted check it is still there).
  SocketSignals(loop::MainLoop& loop, std::filesystem::path dir);
  ~SocketSignals() override;
  SocketSignals(const SocketSignals&) = delete;
  SocketSignals& operator=(const SocketSignals&) = delete;

  void post(std::string_view name) override;
  std::optional<ObserverId> observe(std::string_view name, Handler handler) override;
  void cancel(ObserverId id) override;

  // How many datagrams were dropped because another user sent them. For tests and logs.
  std::uint64_t foreign_dropped() const { return foreign_dropped_.load(); }

 private:
  struct Socket;
  void read_loop();
  void receive_locked(Socket& socket);
  void deliver(const std::string& name);
  void wake_reader();

  loop::MainLoop& loop_;
  const std::filesystem::path dir_;
  core::UniqueFd wake_read_;
  core::UniqueFd wake_write_;
  std::atomic<std::uint64_t> foreign_dropped_{0};

  // Guarded by mutex_.
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Socket>, std::less<>> sockets_;
  std::vector<std::unique_ptr<Socket>> retiring_;  // replaced while the reader may poll them; it closes them
  std::map<ObserverId, std::pair<std::string, Handler>> handlers_;
  std::set<std::string, std::less<>> queued_;  // names whose delivery is posted to the loop and not run yet
  ObserverId next_id_ = 1;
  bool stopping_ = false;
  // Shared with the jobs this instance posts to the loop: false once it is destroyed.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

  core::Worker reader_;
};

// SocketSignals in files::runtime_directory(); when that is not set, a Signals whose observe() always fails
// and whose post() does nothing (logged once).
std::unique_ptr<Signals> make_socket_signals(loop::MainLoop& loop);

// Delivers within this process: each post queues the name's handlers on the loop.
class MemorySignals : public Signals {
 public:
  explicit MemorySignals(loop::MainLoop& loop) : loop_(loop) {}
  void post(std::string_view name) override;
  std::optional<ObserverId> observe(std::string_view name, Handler handler) override;
  void cancel(ObserverId id) override;

 private:
  loop::MainLoop& loop_;
  // Shared with the posted jobs, which may outlive a cancel.
  struct State {
    std::mutex mutex;
    std::map<ObserverId, std::pair<std::string, Handler>> handlers;
    ObserverId next_id = 1;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestrove::platform::signals
