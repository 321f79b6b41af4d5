// What the two libcurl users of the client (the request client and the event stream) share: the one-time
// global set-up, how a libcurl result becomes a TransportError, and the check that keeps a token with a
// control character out of a header line.
#pragma once

#include <string_view>

#include <curl/curl.h>

#include "kestrove/client/api/http_client.h"

namespace kestrove::client::api {

// libcurl's global set-up is not thread-safe and must run before any handle exists; this runs it once.
void init_curl_once();
TransportError classify(CURLcode code);
// A CR or LF in a header value would start another header.
bool has_control_characters(std::string_view text);

}  // namespace kestrove::client::api
