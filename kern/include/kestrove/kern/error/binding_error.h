// BindingError: a fault of the bindings themselves, as opposed to a refusal by the core (CoreError). A malformed
// buffer, a call status the bindings do not know, a handle the bindings no longer hold, or a failure inside the
// core that it reported as a panic. Each case has a fixed description; a panic carries the core's message.
// A plain value: copy it freely and send it between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrove::kern::error {

class BindingError {
 public:
  enum class Kind : std::uint8_t {
    BufferOverflow,            // a value would be read past the end of its buffer
    IncompleteData,            // bytes were left after a complete value
    UnexpectedOptionalTag,     // an optional's tag byte was neither 0 nor 1
    UnexpectedEnumCase,        // an enumeration's or error's tag names no case
    UnexpectedCallStatusCode,  // a call status outside 0 to 3
    UnexpectedCallError,       // the error status on a call that declares no error
    UnexpectedStaleHandle,     // a handle no longer (or never) in its handle map
    CorePanic,                 // an unexpected failure inside the core, with its message
  };

  static BindingError of(Kind kind) { return BindingError(kind, {}); }
  static BindingError core_panic(std::string message) { return BindingError(Kind::CorePanic, std::move(message)); }

  Kind kind() const { return kind_; }
  // The core's message of a CorePanic (possibly empty); empty for the other cases.
  const std::string& message() const { return message_; }
  // The fixed text of the case; for CorePanic the core's message itself.
  std::string description() const;
  // For a log line: the qualified case and, for CorePanic, the quoted message.
  std::string describe() const;

  friend bool operator==(const BindingError&, const BindingError&) = default;

 private:
  BindingError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace kestrove::kern::error
