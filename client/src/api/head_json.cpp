/*
 * Converts a chain anchor to and from its JSON record; a hash read from JSON may have any length
 * until anchor() checks it.
 */
#include "kestrove/client/api/head_json.h"

#include <algorithm>
#include <array>

#include "kestrove/core/b64.h"

namespace kestrove::client::api {
namespace {
constexpr std::array<std::string_view, 2> kHeadKeys = {"seq", "hash"};
}  // namespace

HeadJson HeadJson::from_anchor(const core::ChainAnchor& anchor) {
  return HeadJson{anchor.seq, std::vector<std::uint8_t>(anchor.hash.begin(), anchor.hash.end())};
}

ClientResult<core::ChainAnchor> HeadJson::anchor() const {
  core::ChainAnchor result;
  // The fixed-size array cannot grow, so the length must match before the copy: a longer hash
  // would write past its end.
  if (hash.size() != result.hash.size()) return std::unexpected(ClientError::integrity(std::string(kInvalidHead)));
  result.seq = seq;
  std::ranges::copy(hash, result.hash.begin());
  return result;
}

nlohmann::ordered_json HeadJson::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so seq is written before hash; plain json would sort hash
  // first.
  out["seq"] = seq;
  out["hash"] = core::b64::encode(hash);
  return out;
}

core::JsonResult<HeadJson> read_head_json(const core::JsonDocument& document, const nlohmann::json& value) {
  HeadJson head;
  core::RecordReader in(document, value, "HeadJson", kHeadKeys);
  in.required(0, head.seq, core::read_u64);
  in.required(1, head.hash, core::read_bytes);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return head;
}

}  // namespace kestrove::client::api
