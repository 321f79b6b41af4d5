// Error: what a fallible call of the bindings ends with: the core's refusal (CoreError) or a fault of the bindings
// (BindingError). Code branches on is_core() and the CoreError's kind; BindingErrors are faults to log.
// A plain value: copy it freely and send it between threads.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "kestrove/kern/error/binding_error.h"
#include "kestrove/kern/error/core_error.h"

namespace kestrove::kern::error {

class Error {
 public:
  // Implicit on purpose: either error is an Error where one is expected.
  Error(CoreError error) : value_(std::move(error)) {}
  Error(BindingError error) : value_(std::move(error)) {}

  bool is_core() const { return std::holds_alternative<CoreError>(value_); }
  bool is_binding() const { return std::holds_alternative<BindingError>(value_); }
  // The CoreError, or nullptr for a BindingError.
  const CoreError* core() const { return std::get_if<CoreError>(&value_); }
  // The BindingError, or nullptr for a CoreError.
  const BindingError* binding() const { return std::get_if<BindingError>(&value_); }
  // True when this is the CoreError case `kind`.
  bool is(CoreError::Kind kind) const { return is_core() && core()->kind() == kind; }

  // For a log line, never a user text.
  std::string describe() const { return is_core() ? core()->describe() : binding()->describe(); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::variant<CoreError, BindingError> value_;
};

}  // namespace kestrove::kern::error
