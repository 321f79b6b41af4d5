// The web hand-over operations under "/api/v1/web/doorgeven": registering a pass, polling for the browser's
// answer, and uploading the sealed bundle. The server only relays; the pass, the MAC check and the bundle are
// the core's cryptography.
//
// Each operation is one POST over the given Api; nothing is retried here. Plain functions; any thread that
// may use the Api.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove/client/api/api.h"

namespace kestrove::client::api {

inline constexpr std::size_t kPassIdSize = 32;
inline constexpr std::size_t kBrowserKeySize = 32;

// The browser's answer to a poll.
struct Peil {
  std::array<std::uint8_t, kBrowserKeySize> browser_sleutel{};
  std::vector<std::uint8_t> mac;  // as many bytes as the text decodes to; the MAC check judges them
  friend bool operator==(const Peil&, const Peil&) = default;
};

// "/api/v1/web/doorgeven" with {"pas_id"}: the reply must be JSON (any value), which is dropped.
[[nodiscard]] ApiResult<void> web_doorgeven_aanmaken(Api& api, std::span<const std::uint8_t, kPassIdSize> pas_id);
// "/api/v1/web/doorgeven/peilen": none while the browser has not answered, else its key and MAC. A key that
// is not 32 bytes, or a key without a MAC, is an unreadable reply.
[[nodiscard]] ApiResult<std::optional<Peil>> web_doorgeven_peilen(Api& api,
                                                                  std::span<const std::uint8_t, kPassIdSize> pas_id);
// "/api/v1/web/doorgeven/bundel" with {"bundel", "pas_id"}; any 2xx succeeds.
[[nodiscard]] ApiResult<void> web_doorgeven_bundel(Api& api, std::span<const std::uint8_t, kPassIdSize> pas_id,
                                                   std::span<const std::uint8_t> bundel);

// Reads a poll reply (see web_doorgeven_peilen).
[[nodiscard]] core::JsonResult<std::optional<Peil>> read_peil(const core::JsonDocument& document,
                                                              const nlohmann::json& value);

}  // namespace kestrove::client::api
