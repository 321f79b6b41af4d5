// The extension process's control socket: a UNIX stream socket in the runtime directory on which the app's
// domain service (platform/provider/domain_service.h) asks one request per connection. Only a peer of the
// allowed uid (the process's own) is answered; any other is counted and closed unanswered. A request line
// longer than kMaxControlLine, or one that does not come within 5 s, is dropped.
//
// Binding: a socket file that nobody answers on is stale and replaced; one that answers belongs to a running
// process, and starting fails with EADDRINUSE. The socket file is 0600, its directory 0700; stop() (and the
// destructor) closes it and removes the file.
//
// Threads: one accepting thread and one thread per connection (at most 32 at once, and at most 4 of one peer
// process, so that connections a peer holds open never take the slots of another, the app's); the handler runs on the
// connection's thread, several at once; a reply's `after` runs once the connection no longer counts, so it may
// ask for the server's stop (it must not destroy the server itself). Safe on every thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "kestrove/core/unique_fd.h"
#include "kestrove/core/worker.h"
#include "kestrove/platform/provider/contract.h"

namespace kestrove::fileprovider::control {

// A handler's answer, and what runs once it was written (the process's stop after a removal).
struct Reply {
  nlohmann::json answer;
  std::function<void()> after;
};
using Handler = std::function<Reply(const nlohmann::json& request)>;

class ControlServer {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<ControlServer>, platform::provider::Error> start(
      std::filesystem::path socket, Handler handler, uid_t allowed_uid);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  void stop();
  // How many peers of another uid were refused.
  std::size_t refused() const { return refused_.load(); }

 private:
  ControlServer(std::filesystem::path socket, Handler handler, uid_t allowed, core::UniqueFd listen_fd,
                core::UniqueFd wake_read, core::UniqueFd wake_write);
  void accept_loop();
  void serve(core::UniqueFd fd, pid_t peer);

  // Constant after construction.
  std::filesystem::path socket_;
  Handler handler_;
  uid_t allowed_;
  core::UniqueFd listen_fd_;
  core::UniqueFd wake_read_;
  core::UniqueFd wake_write_;

  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> refused_{0};
  core::Worker acceptor_;
  std::atomic<std::thread::id> acceptor_id_{};  // Set by the acceptor as it starts: stop() never joins it from itself.
  // Connections being served (their threads are detached; stop() waits until none is left).
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t active_ = 0;  // Guarded by mutex_.
  std::unordered_map<pid_t, std::size_t> per_peer_;  // Connections of each peer process; guarded by mutex_.
};

}  // namespace kestrove::fileprovider::control
