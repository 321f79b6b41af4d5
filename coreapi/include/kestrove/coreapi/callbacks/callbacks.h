// The two interfaces through which the core calls upward: ChangeListener (the watch tells the application that
// content or statuses changed) and FetchProgress (a content fetch reports how far it is). The application
// implements them behind the C surface's callback tables; the core holds them as std::shared_ptr, and an
// implementation's last holder letting go ends it. Implementations must be callable from any thread, and from
// several at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kestrove/coreapi/error/core_error.h"

namespace kestrove::coreapi::callbacks {

class ChangeListener {
 public:
  virtual ~ChangeListener() = default;
  // `folder_id`: the unit id text of the unit that changed; absent when the change is not tied to one unit. An
  // error is the listener's answer: the caller records it and goes on.
  virtual std::expected<void, CoreError> changed(std::optional<std::string> folder_id) = 0;
  virtual std::expected<void, CoreError> status_changed() = 0;
};

class FetchProgress {
 public:
  virtual ~FetchProgress() = default;
  // `done` plaintext bytes of `total` are written. An error means the report could not be delivered: the fetch
  // stops and ends as an unexpected failure carrying the text (never as a CoreError).
  [[nodiscard]] virtual std::expected<void, std::string> progressed(std::uint64_t done, std::uint64_t total) = 0;
};

}  // namespace kestrove::coreapi::callbacks
