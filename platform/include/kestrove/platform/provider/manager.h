// What the extension and the app ask of the host about its domain: the calls the file-provider framework's
// manager answers elsewhere. `Host` implements it; the app reaches it through the extension process's control
// socket (domain_client.h). Every call blocks its caller until answered; safe on every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "kestrove/platform/provider/contract.h"

namespace kestrove::platform::provider {

// What removing the domain keeps of the user's data: nothing, every item with local changes, or every item
// with local content (changed ones included). What is kept is moved into a new folder under the container's
// "Bewaard", at its path in the synced folder.
enum class RemoveMode : std::uint8_t { Discard = 0, PreserveDirty = 1, PreserveDownloaded = 2 };

inline constexpr std::string_view kPreservedFolder = "Bewaard";
// Listings of the materialized and pending sets come in pages of at most this many items.
inline constexpr std::size_t kSetPageSize = 500;

class Manager {
 public:
  virtual ~Manager() = default;
  // Where the extension writes fetched content and private copies; the host takes files over from there.
  [[nodiscard]] virtual std::expected<std::filesystem::path, Error> temporary_directory() = 0;
  // Asks the host to enumerate a container (or kWorkingSet) again soon.
  virtual std::optional<Error> signal_enumerator(std::string_view container) = 0;
  // Every item and container parked on an equal error (domain and code) is asked about again.
  virtual std::optional<Error> signal_error_resolved(const Error& error) = 0;
  // The items with content on this computer, and those with changes still to hand over, as listings in
  // pages of kSetPageSize (items carry id, parent, name and kind; items not yet created have no id and are
  // left out).
  [[nodiscard]] virtual std::unique_ptr<Enumerator> materialized_items() = 0;
  [[nodiscard]] virtual std::unique_ptr<Enumerator> pending_items() = 0;
  // Fetches the content of an item now / drops its local content (refused while it has local changes).
  virtual std::optional<Error> download(std::string_view id) = 0;
  virtual std::optional<Error> evict(std::string_view id) = 0;
  // Blocks until no change waits to be handed over and no enumeration is due, or `limit` passed; true when
  // stable. Parked changes count as waiting.
  [[nodiscard]] virtual bool wait_for_stabilization(std::chrono::milliseconds limit) = 0;
  // Where the user sees the item.
  [[nodiscard]] virtual std::expected<std::filesystem::path, Error> visible_path(std::string_view id) = 0;
  // Removes the domain and its replica; the folder the kept data went to, none when nothing was kept.
  [[nodiscard]] virtual std::expected<std::optional<std::filesystem::path>, Error> remove_domain(
      RemoveMode mode) = 0;
};

}  // namespace kestrove::platform::provider
