// The two ceremonies as the account controller and the settings' models call them; WebAuthnController is the
// one implementation in the program, tests put a scripted one in its place. Main thread only.
#pragma once

#include <string>

#include "kestrove/appshared/flows/error.h"
#include "kestrove/platform/loop/task.h"

namespace kestrove::app::webauthn {

class Ceremonies {
 public:
  virtual ~Ceremonies() = default;
  // The attestation answer JSON for creation options, or an AccountFlowError.
  virtual platform::loop::Task<appshared::flows::FlowResult<std::string>> register_credential(std::string creation_json) = 0;
  // The assertion answer JSON for request options, or an AccountFlowError.
  virtual platform::loop::Task<appshared::flows::FlowResult<std::string>> assert_credential(std::string request_json) = 0;
};

}  // namespace kestrove::app::webauthn
