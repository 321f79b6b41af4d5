// CoreBridge: the extension's one open core and the little process-wide state its background work needs.
// Every request handler first asks core(); the bridge opens the core lazily ("extensie" as its label), lets all
// waiting requests share one opening, bounds every wait to 20 s, and then hands the core out; callers use it
// outside the bridge, concurrently. The core stays open for the life of the bridge.
//
// Opening: not configured (no temporary directory) -> configured -> opening attempt n -> open (final), or
// failed n. A request within 5 s of a failure gets that failure without a new attempt (a signed-out user
// would otherwise make every request read the keychain and open the profile again); the first request after
// that starts attempt n+1.
//
// The bridge also remembers the errors it reported that stop the host from asking (resolving them after a
// growing pause per container, 5 s doubling to 300 s, after a pull or push that reached the server, and when
// a refused unit becomes writable), keeps the remembered-id files of the container, and runs the background
// sync of the extension while the app does not run: one first full sync, pulls at most once per 10 s per unit,
// the push loop and the refresh of the unit list. Beside it, its RequestMemory holds what the request handlers
// keep between requests.
//
// Threads: all state lives on the bridge's own serial executor; the core calls of the background work, the
// opening and the pauses run on threads of their own, which the destructor stops (their sleeps end early)
// and joins. Every public call blocks until its step on the executor has run; safe on every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/fileprovider/bridge/bridge_env.h"
#include "kestrove/fileprovider/bridge/request_memory.h"

namespace kestrove::fileprovider::bridge {

// The unit of an item id: the text before the first "/", or the whole id.
std::string unit_of(std::string_view id);

// The bridge's state and steps (src/bridge/bridge_impl.h).
class BridgeState;

class CoreBridge {
 public:
  explicit CoreBridge(BridgeEnv env);
  ~CoreBridge();
  CoreBridge(const CoreBridge&) = delete;
  CoreBridge& operator=(const CoreBridge&) = delete;

  // Records the domain's manager and the temporary directory, each only the first time it is given; the
  // directory, when first recorded, is cleaned of entries last changed more than an hour ago.
  void configure(std::shared_ptr<DomainManager> manager, std::optional<std::filesystem::path> temp_dir);
  // The open core, opening it if needed; the opening's failure, or Busy(0) after 20 s without an answer.
  [[nodiscard]] CoreResult<std::shared_ptr<BridgeCore>> core();

  // What it was built with: its clock and the container's root (none when it could not be named).
  const platform::clock::Clock& clock() const;
  std::optional<std::filesystem::path> container() const;

  // -- Error resolution and remembered ids.
  // Remembers an error reported for `container` when it is resolvable; pauses the container in any case.
  void note_failure(const errors::HostError& error, const std::string& container);
  // A success for `container`: its next pause starts again at 5 s.
  void note_success(const std::string& container);
  // Tells the host that remembered errors are resolved: of one container or all, of one code or all.
  void resolve_reported(std::optional<std::string> container, std::optional<std::int64_t> only_code);
  void signal_container(const std::string& container);
  void hide_trash(const std::vector<std::string>& ids);
  // Hides `id` and every trashed item below it.
  void hide_trash_tree(const std::string& id);
  void unhide_trash(const std::vector<std::string>& ids);
  // The full set of materialized items; the core hears the differences from the last set.
  void materialized_changed(std::set<std::string> ids);

  // -- Background sync.
  void kick_initial_sync();
  void refresh_units_if_due(bool force);
  void note_mounts(const std::vector<kern::records::CoreItem>& items);
  // True when a pull of `unit` was started.
  bool start_pull_if_due(const std::string& unit);
  // Starts the due pulls of every known unit; how many were started.
  std::size_t start_all_pulls_if_due();
  void kick_push();
  void check_pending_ops();
  void notify_app(appshared::requests::ExtensionNotice notice);
  std::vector<std::string> units();

  // What the request handlers keep here between requests.
  RequestMemory& memory() { return memory_; }

 private:
  RequestMemory memory_;
  std::unique_ptr<BridgeState> impl_;
};

}  // namespace kestrove::fileprovider::bridge
