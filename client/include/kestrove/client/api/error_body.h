// The JSON body a server sends with a refusal, and `check`: how a reply that is not 2xx becomes an
// ApiFailure. A server that sends a readable error body decides the code and the Dutch message itself; the
// fixed texts of status_failure apply only when it sends none. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/client/api/failure.h"
#include "kestrove/client/api/head_json.h"
#include "kestrove/core/json.h"

namespace kestrove::client::api {

// {"error": string (required), "message": string (absent: empty), "reason": string or null,
//  "head": HeadJson or null}. Other keys are skipped.
struct ErrorBody {
  std::string error;
  std::string message;
  std::optional<std::string> reason;
  std::optional<HeadJson> head;
};

[[nodiscard]] core::JsonResult<ErrorBody> read_error_body(const core::JsonDocument& document,
                                                          const nlohmann::json& value);

// The failure for a reply with a non-2xx `status` and the body bytes read from it (empty when reading
// failed): the error body's code and texts, ChainConflict for "chain_conflict" with a usable head, and
// status_failure when the body is not a readable error body.
// Requires: status is not 2xx.
ApiFailure failure_from_reply(std::uint16_t status, std::string_view body);

}  // namespace kestrove::client::api
