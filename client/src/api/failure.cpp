/*
 * Builds failures from an HTTP status or a transport error, and renders a failure as one line of
 * text.
 */
#include "kestrove/client/api/failure.h"

#include <string>

#include "kestrove/client/io.h"

namespace kestrove::client::api {

std::string ApiFailure::describe() const {
  if (const auto* conflict = chain_conflict()) return "chain_conflict (seq " + std::to_string(conflict->head.seq) + ")";
  if (const auto* refusal = server()) {
    // The server's own texts: control and direction characters in them would garble or reorder a log line.
    std::string text =
        std::to_string(refusal->status) + " " + io::sanitize(refusal->code) + ": " + io::sanitize(refusal->message);
    if (refusal->reason) text += " (reden: " + io::sanitize(*refusal->reason) + ")";
    return text;
  }
  // The last of the three kinds: the pointer is used unchecked because both others have been ruled
  // out above. A new kind needs its own branch before this line.
  return connection_failure()->text;
}

// Serves for a reply without a readable error body: 503 gives the code "unavailable", 418 falls to
// "http". `reason` stays empty, so describe() adds no "reden" part.
ApiFailure status_failure(std::uint16_t status) {
  ApiFailure::Server failure{.code = {}, .message = {}, .reason = std::nullopt, .status = status};
  switch (status) {
    case 401:
      failure.code = "unauthorized";
      failure.message = "De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in.";
      break;
    case 404:
      failure.code = "not_found";
      failure.message = "De server antwoordde met status " + std::to_string(status) + ".";
      break;
    case 500:
      failure.code = "internal";
      failure.message =
          "De server gaf een interne fout (status " + std::to_string(status) + "); probeer het zo opnieuw.";
      break;
    case 502:
    case 503:
    case 504:
      failure.code = "unavailable";
      failure.message =
          "De server is tijdelijk niet bereikbaar (status " + std::to_string(status) + "); probeer het zo opnieuw.";
      break;
    default:
      failure.code = "http";
      failure.message = "De server antwoordde met status " + std::to_string(status) + ".";
      break;
  }
  return failure;
}

// Covers the codes status_failure gives for 500 and for 502 to 504. "too_many_attempts" is not
// among its codes and has to come from elsewhere, such as the server's own error body.
bool is_transient_code(std::string_view code) {
  return code == "internal" || code == "unavailable" || code == "too_many_attempts";
}

ApiFailure connection(TransportError error) {
  switch (error) {
    case TransportError::TimedOut:
      return ApiFailure::connection(kTimedOut);
    case TransportError::NotConnected:
      return ApiFailure::connection(kConnectFailed);
    case TransportError::Other:
      break;
  }
  // Reached for Other, and for a value outside the enumerators.
  return ApiFailure::connection(kRequestFailed);
}

}  // namespace kestrove::client::api
