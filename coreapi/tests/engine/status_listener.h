// A change listener that counts the status changes it is told of; it can run a hook on each and answer with a
// failure, as a listener of the application might.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "kestrove/coreapi/callbacks/callbacks.h"
#include "kestrove/coreapi/error/core_error.h"

namespace kestrove::coreapi::engine::test {

class StatusListener : public callbacks::ChangeListener {
 public:
  std::expected<void, CoreError> changed(std::optional<std::string>) override { return {}; }
  std::expected<void, CoreError> status_changed() override {
    ++told;
    if (on_status) on_status();
    if (fail) return std::unexpected(CoreError::internal("callback"));
    return {};
  }
  std::atomic<int> told{0};
  bool fail = false;
  std::function<void()> on_status;
};

}  // namespace kestrove::coreapi::engine::test
