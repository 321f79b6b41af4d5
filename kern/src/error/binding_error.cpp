/*
 * Renders a binding error as text in two forms: a plain sentence, which the callback slots send to
 * the core, and a qualified name for logs. CorePanic is the kind that brings its own message; the
 * others have fixed texts.
 */
#include "kestrove/kern/error/binding_error.h"

#include "error/quote.h"

namespace kestrove::kern::error {

std::string BindingError::description() const {
  switch (kind_) {
    case Kind::BufferOverflow:
      return "Reading the requested value would read past the end of the buffer";
    case Kind::IncompleteData:
      return "The buffer still has data after lifting its containing value";
    case Kind::UnexpectedOptionalTag:
      return "Unexpected optional tag; should be 0 or 1";
    case Kind::UnexpectedEnumCase:
      return "Raw enum value doesn't match any cases";
    case Kind::UnexpectedCallStatusCode:
      return "Unexpected call status code from the core";
    case Kind::UnexpectedCallError:
      return "CALL_ERROR but no errorClass specified";
    case Kind::UnexpectedStaleHandle:
      return "The object in the handle map has been dropped already";
    case Kind::CorePanic:
      return message_;
  }
  return "Unknown binding error";
}

std::string BindingError::describe() const {
  // Indexed by the kind's numeric value, so the names must keep the enumeration's order and a new
  // kind needs an entry here.
  static constexpr std::string_view kNames[] = {
      "BufferOverflow",           "IncompleteData",      "UnexpectedOptionalTag", "UnexpectedEnumCase",
      "UnexpectedCallStatusCode", "UnexpectedCallError", "UnexpectedStaleHandle", "CorePanic",
  };
  std::string out = "kestrove::kern::error::BindingError::";
  out += kNames[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::CorePanic) {
    out += "(message: ";
    // The message is outside text: a newline in it becomes \x0A, which keeps the result on one
    // line.
    append_quoted(out, message_);
    out += ")";
  }
  return out;
}

}  // namespace kestrove::kern::error
