// The domain service between the app and the extension process `kestrove-fileprovider`, which hosts the
// synced folder and keeps running while the app is away.
//
// The registry file "bestandsdienst.json" in the container records the domain and whether the user switched
// it on; the app writes it when it adds the domain and starts the process, which reads it at start.
//
// The control socket "bestandsdienst.sock" in the runtime directory ($XDG_RUNTIME_DIR/kestrove, 0700)
// answers the app: one request per connection, one JSON object on one line each way, at most
// kMaxControlLine bytes. The process answers only peers of its own uid. A request carries the asking app's
// version; a process older than the app answers every request but "versie" with the host's "older extension
// running" (-2003), so the app waits for the new one.
//
// DomainClient is the app's side; it keeps no state beyond its paths and is safe on every thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove/platform/provider/contract.h"
#include "kestrove/platform/provider/manager.h"

namespace kestrove::platform::provider {

inline constexpr std::string_view kDomainId = "kestrove";
inline constexpr std::string_view kDomainDisplayName = "Kestrove";
inline constexpr std::string_view kRegistryFile = "bestandsdienst.json";
inline constexpr std::string_view kControlSocket = "bestandsdienst.sock";
inline constexpr std::string_view kProcessName = "kestrove-fileprovider";
// In the runtime directory: the process's instance lock (an exclusive flock for its whole life: a second
// process leaves at once) and the mark it leaves when it stopped because it was asked to (SIGTERM, the
// domain's removal), removed at its next start. A process gone without the mark ended unexpectedly.
inline constexpr std::string_view kInstanceLock = "bestandsdienst.slot";
inline constexpr std::string_view kStopMark = "bestandsdienst.gestopt";
inline constexpr std::size_t kMaxControlLine = 256 * 1024;
inline constexpr std::size_t kMaxRegistryBytes = 64 * 1024;
// The most JSON values a control request and the registry may hold: both are a few small records (a request's
// arguments, a handful of domains); a text past this is refused as unreadable, whatever its length.
inline constexpr std::size_t kMaxControlValues = 4096;

// A request line or the registry's text parsed under the client's JSON budgets and kMaxControlValues; a
// discarded value when it does not parse or is over budget.
[[nodiscard]] nlohmann::json parse_bounded(std::string_view text);
// Errors of the socket itself: the errno, in this domain.
inline constexpr std::string_view kPosixDomain = "posix";

struct DomainRecord {
  std::string id;
  std::string display_name;
  bool enabled = true;
  bool operator==(const DomainRecord&) const = default;
};

// The registry: the recorded domains. A missing file is an empty registry; a damaged one is an error (the
// caller decides; nothing is overwritten on a read).
[[nodiscard]] std::expected<std::vector<DomainRecord>, Error> load_registry(const std::filesystem::path& container);
[[nodiscard]] std::expected<void, Error> save_registry(const std::filesystem::path& container,
                                                       const std::vector<DomainRecord>& domains);

// "1.4.10" > "1.4.9"; parts that are no number count as 0, missing parts as 0.
int compare_versions(std::string_view a, std::string_view b);

// A page of the pending set as the socket carries it.
struct PendingPage {
  std::vector<Item> items;
  std::optional<std::string> next_page;
};

class DomainClient {
 public:
  DomainClient(std::filesystem::path socket, std::string own_version)
      : socket_(std::move(socket)), version_(std::move(own_version)) {}

  [[nodiscard]] std::expected<std::vector<DomainRecord>, Error> list() const;
  [[nodiscard]] std::expected<void, Error> add(const DomainRecord& domain) const;
  // The domain is removed (with its data kept as `mode` says); the folder the kept data went to.
  [[nodiscard]] std::expected<std::optional<std::filesystem::path>, Error> remove(RemoveMode mode) const;
  [[nodiscard]] std::expected<void, Error> set_enabled(bool enabled) const;
  [[nodiscard]] std::expected<std::string, Error> running_version() const;
  [[nodiscard]] std::expected<void, Error> signal_working_set() const;
  [[nodiscard]] std::expected<PendingPage, Error> pending(std::string page) const;
  [[nodiscard]] std::expected<bool, Error> wait_for_stabilization(std::chrono::milliseconds limit) const;
  [[nodiscard]] std::expected<std::filesystem::path, Error> visible_path(std::string_view id) const;
  // Drops the item's local content (refused while it has local changes).
  [[nodiscard]] std::expected<void, Error> evict(std::string_view id) const;

  // Makes sure the extension process answers: when nobody answers on the socket, starts `program` detached
  // and waits (up to `limit`) until it answers. The running version; the start's or the wait's error.
  [[nodiscard]] std::expected<std::string, Error> ensure_running(const std::filesystem::path& program,
                                                                 std::chrono::milliseconds limit) const;

  // One request: `op` and its arguments; the answer's object (without "ok"), or the error it carried.
  [[nodiscard]] std::expected<nlohmann::json, Error> call(std::string_view op, nlohmann::json args,
                                                          std::chrono::milliseconds limit) const;

 private:
  std::filesystem::path socket_;
  std::string version_;
};

// The process, started detached (its own session, standard streams on /dev/null): it outlives the app.
// `program` is the executable, `args` its arguments, `environment` variables ("NAME=value") it gets beside
// (or instead of) this process's own. The process id, or the errno of the failed start.
[[nodiscard]] std::expected<int, Error> launch_detached(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        const std::vector<std::string>& environment = {});

// Items as the socket carries them (id, parent, name, kind).
nlohmann::json item_to_json(const Item& item);
[[nodiscard]] std::optional<Item> item_from_json(const nlohmann::json& value);

}  // namespace kestrove::platform::provider
