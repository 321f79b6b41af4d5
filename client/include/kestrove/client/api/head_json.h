// A chain head as it travels in JSON: {"seq": u64, "hash": base64url}. Read in error bodies and folder
// records; written with "seq" first and "hash" second. A hash of any length reads; only anchor() insists on
// the 32 bytes of a change hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove/core/json.h"
#include "kestrove/client/client_error.h"
#include "kestrove/core/chain_anchor.h"

namespace kestrove::client::api {

// The integrity text of a head whose hash is not 32 bytes.
inline constexpr std::string_view kInvalidHead = "De server gaf een ongeldige kop.";

struct HeadJson {
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> hash;

  static HeadJson from_anchor(const core::ChainAnchor& anchor);
  // The chain position; ClientError::integrity(kInvalidHead) when the hash is not exactly 32 bytes.
  [[nodiscard]] ClientResult<core::ChainAnchor> anchor() const;
  // {"seq":…,"hash":"…"} in that order.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const HeadJson&, const HeadJson&) = default;
};

[[nodiscard]] core::JsonResult<HeadJson> read_head_json(const core::JsonDocument& document,
                                                        const nlohmann::json& value);

}  // namespace kestrove::client::api
