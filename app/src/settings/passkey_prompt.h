// What the settings window's models ask of a passkey or security key: an assertion for the core's request
// options, as the JSON text the core expects. The app's WebAuthn controller answers it; tests pass a fake.
// Its failures are the account flows' (cancelled, unavailable, unreadable options). Main loop only.
#pragma once

#include <string>

#include "kestrove/appshared/flows/error.h"
#include "kestrove/platform/loop/task.h"

namespace kestrove::app::settings {

class PasskeyPrompt {
 public:
  virtual ~PasskeyPrompt() = default;
  virtual platform::loop::Task<appshared::flows::FlowResult<std::string>> assertion(std::string request_json) = 0;
};

}  // namespace kestrove::app::settings
