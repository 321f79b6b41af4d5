// How the sync controller's files hold a call of the bindings: the core's refusal as it is, a fault of the
// bindings as the core's Internal error with a kind of the caller's (logged with its description).
#pragma once

#include <expected>
#include <string_view>

#include "kestrove/kern/kern.h"
#include "kestrove/platform/log/log.h"

namespace kestrove::app::sync::calls {

using kern::error::CoreError;

inline const platform::log::Log& log() {
  static const platform::log::Log instance("app");
  return instance;
}

inline CoreError as_core(const kern::Error& error, std::string_view kind) {
  if (const auto* core = error.core()) return *core;
  log().error("bindingen: " + error.describe());
  return CoreError::internal(std::string(kind));
}

template <class T>
std::expected<T, CoreError> held(kern::Result<T> result, std::string_view kind) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(as_core(result.error(), kind));
}

}  // namespace kestrove::app::sync::calls
