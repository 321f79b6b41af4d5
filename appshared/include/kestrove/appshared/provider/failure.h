// ProviderFailure: the kinds of failure the extension reports to the file system, and how a core error or the
// core's state of an item maps onto them. Only the item state `unknown` means the item does not exist; no
// core error does, not even NotFound (a passing condition the system should ask again about).
// Pure; safe on every thread.
#pragma once

#include <cstdint>
#include <optional>

#include "kestrove/kern/error/core_error.h"
#include "kestrove/kern/records/enums.h"

namespace kestrove::appshared::provider {

enum class ProviderFailure : std::uint8_t {
  ServerUnreachable = 0,
  NotAuthenticated = 1,
  InsufficientQuota = 2,
  CannotSynchronize = 3,  // a rule, a right or a limit refuses the request
  NoSuchItem = 4,
  SyncAnchorExpired = 5,  // enumeration must start again
  CorruptItem = 6,
  RetryLater = 7,
};

ProviderFailure provider_failure(const kern::error::CoreError& error);
// Known: none (the item is there); landing: retry later; unknown: no such item; no answer: unreachable.
std::optional<ProviderFailure> provider_failure(std::optional<kern::records::CoreItemState> state);

}  // namespace kestrove::appshared::provider
