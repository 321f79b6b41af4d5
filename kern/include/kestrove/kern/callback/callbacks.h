// The two interfaces through which the core calls the application: ChangeListener (the watch loop's news) and
// FetchProgress (a content fetch's progress). The application implements them and hands them to the core as
// std::shared_ptr; the bindings keep each alive while the core holds it.
//
// The core calls them on its own threads (the watch loop's thread; a thread running the fetch; for the first
// operation that finds the device's session refused, statusChanged on that operation's caller's thread), so an
// implementation must be safe on any thread and move user-interface work to the main loop itself. It may call
// back into the core. A failure goes back to the core: a CoreError as that error, anything else (a
// BindingError, a thrown exception) as an unexpected failure with its text; no exception reaches the core.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kestrove/kern/error/error.h"

namespace kestrove::kern::callback {

class ChangeListener {
 public:
  virtual ~ChangeListener() = default;
  // Something changed, in the folder `folder_id` or, when absent, anywhere.
  virtual std::expected<void, error::Error> changed(std::optional<std::string> folder_id) = 0;
  // The account's or a folder's status changed.
  virtual std::expected<void, error::Error> status_changed() = 0;
};

class FetchProgress {
 public:
  virtual ~FetchProgress() = default;
  // `done` of `total` bytes fetched. Cannot fail.
  virtual void progressed(std::uint64_t done, std::uint64_t total) = 0;
};

}  // namespace kestrove::kern::callback
