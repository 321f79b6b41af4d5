// The keep-local actions: the user asks for items to stay on this device or to live online only. apply()
// records the wish in the core as the items' policy, then makes the local copies follow it through the
// file-provider manager: it downloads each file that must stay, and evicts the items that must be online
// only. An eviction that the core or the system does not allow yet is remembered in "nog-ontruimen.json"
// at the container's root; the app's sync rounds try those again with retry_deferred(), for at most 7 days
// after the user last asked.
//
// No failure leaves either function: failed policy calls are counted, the manager's signal and download
// errors are ignored, a refused eviction is logged and kept for later, and a file that cannot be read or
// written loses at most its own content. The file is changed under its lock (RememberedIds::update), which
// is never held across a core or manager call. Blocking calls on the caller's thread, one item after another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/core/cancel.h"
#include "kestrove/kern/error/core_error.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/platform/clock/clock.h"

namespace kestrove::appshared::policy {

// The error of a manager request: the system's error domain and code, for the log.
struct ManagerError {
  std::string domain;
  std::int64_t code = 0;
};

// The domain's file-provider manager: each request blocks until the system has answered.
class ProviderManager {
 public:
  virtual ~ProviderManager() = default;
  // Asks the system to enumerate the working set again.
  virtual std::optional<ManagerError> signal_working_set() = 0;
  // Asks for the whole content of an item.
  virtual std::optional<ManagerError> download(std::string_view item_id) = 0;
  // Drops the local copy of an item.
  virtual std::optional<ManagerError> evict(std::string_view item_id) = 0;
};

// What the actions ask of the core.
class PolicyCore {
 public:
  virtual ~PolicyCore() = default;
  [[nodiscard]] virtual std::expected<void, kern::error::CoreError> set_policy(std::string_view id,
                                                                           std::optional<kern::records::Policy> policy) = 0;
  [[nodiscard]] virtual std::expected<std::optional<kern::records::CoreItem>, kern::error::CoreError> item(
      std::string_view id) = 0;
  // Whether the core allows the local content to be dropped now.
  [[nodiscard]] virtual std::expected<bool, kern::error::CoreError> evictable(std::string_view id) = 0;
  // The policy in force: the item's own, else its nearest ancestor's; none when no policy applies.
  [[nodiscard]] virtual std::expected<std::optional<kern::records::Policy>, kern::error::CoreError> effective_policy(
      std::string_view id) = 0;
};

inline constexpr std::string_view kDeferredFile = "nog-ontruimen.json";
inline constexpr std::chrono::seconds kEvictionPause{1};
inline constexpr std::chrono::seconds kDeferredLifetime{7 * 24 * 3600};

// Where the actions run: the clock (the pause before evicting, and the times in the file), the file of
// waiting evictions (none when the container could not be named: then nothing is remembered or retried),
// and the flag that cuts the pause short.
struct PolicyEnv {
  const platform::clock::Clock& clock;
  std::optional<std::filesystem::path> deferred_file;
  const core::CancelFlag* cancel = nullptr;
};

// "nog-ontruimen.json" in this user's container; none when the container cannot be named.
std::optional<std::filesystem::path> deferred_file_of_this_user();

struct Outcome {
  std::ptrdiff_t applied = 0;   // ids whose policy the core accepted
  std::ptrdiff_t failed = 0;    // ids whose policy the core refused
  std::ptrdiff_t deferred = 0;  // ids whose eviction has to wait, remembered in the file
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Sets `policy` on every id, then, with a manager and at least one id applied: signals the working set;
// for AlwaysLocal downloads every applied file (folders follow their policy through the system); for
// OnlineOnly pauses a second (the system must see the new policy first), evicts every applied item and
// remembers those whose eviction has to wait.
Outcome apply(kern::records::Policy policy, const std::vector<std::string>& ids, PolicyCore& core,
              ProviderManager* manager, const PolicyEnv& env);

// Tries the waiting evictions again. Entries older than 7 days are dropped without asking anyone; an item
// that is gone, trashed, no longer online-only, a file no longer on this device, or evicted now is
// forgotten; an item whose eviction still has to wait stays with its old time. Writes nothing when the file
// holds no entry; with no manager does nothing.
void retry_deferred(PolicyCore& core, ProviderManager* manager, const PolicyEnv& env);

}  // namespace kestrove::appshared::policy
