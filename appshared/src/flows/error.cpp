/*
 * Builds the error values of the account flows and renders them for the log. Errors from the
 * shared layer and from the bindings are narrowed to a FlowError, which holds the flow's own
 * error, a core error or a LowerFault with only a description. describe() tests for them in that
 * order.
 */
#include "kestrove/appshared/flows/error.h"

#include <cassert>

namespace kestrove::appshared::flows {

AccountFlowError AccountFlowError::of(Kind kind) {
  // This kind's message names an email address, and of() has none to give.
  assert(kind != Kind::InvitationUsedWithUnfinishedSignUp);
  return AccountFlowError(kind, {});
}

FlowError FlowError::from_shared(const SharedError& error) {
  switch (error.kind()) {
    case SharedError::Kind::Storage: return CoreError::storage(error.storage_kind());
    case SharedError::Kind::NotLoggedIn: return CoreError::of(CoreError::Kind::NotLoggedIn);
  }
  return LowerFault{error.describe()};
}

FlowError FlowError::from_bindings(const kern::error::Error& error) {
  if (const auto* refused = error.core()) return *refused;
  return LowerFault{error.describe()};
}

std::string FlowError::describe() const {
  if (const auto* own = flow()) {
    // Indexed by the numeric value of Kind, so the order must follow its declaration: value 1
    // gives PasswordTooShort.
    static constexpr const char* kNames[] = {
        "InvitationUsedWithUnfinishedSignUp", "PasswordTooShort", "EmptyField",       "NotReady",
        "AlreadySignedIn",                    "UnreadableOptions", "PasskeyCancelled", "PasskeyUnavailable",
        "PasswordsDiffer",                    "ChangedButKeychainFailed"};
    // The address stays out of the log line.
    return std::string("AccountFlowError::") + kNames[static_cast<std::size_t>(own->kind())];
  }
  if (const auto* refused = core()) return refused->describe();
  return "LowerFault(" + fault()->detail + ")";
}

}  // namespace kestrove::appshared::flows
