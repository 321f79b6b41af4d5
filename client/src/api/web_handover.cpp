/*
 * Sends three POST requests whose JSON bodies all start from the same pass id object. One reads
 * and discards its reply, one sends bytes along and goes through call_empty, and one returns what
 * read_peil makes of its reply: an optional key with its mac. An empty optional is a normal answer
 * there and means that the reply held no key.
 */
#include "kestrove/client/api/web_handover.h"

#include <algorithm>
#include <array>

#include "endpoint_internal.h"

namespace kestrove::client::api {
namespace {

using nlohmann::json;

// The positions are the field indexes that read_peil passes to its RecordReader.
constexpr std::array<std::string_view, 2> kPeilKeys = {"browser_sleutel", "mac"};

json with_pass(std::span<const std::uint8_t, kPassIdSize> pas_id) {
  json body = json::object();
  body["pas_id"] = detail::bytes(pas_id);
  return body;
}

}  // namespace

// No key gives an empty result, whatever text "mac" holds. With a key, the mac becomes required
// and both must decode from base64.
core::JsonResult<std::optional<Peil>> read_peil(const core::JsonDocument& document, const json& value) {
  // Both values are read as plain text first: "mac" is not looked at while there is no key.
  std::optional<std::string> key_text;
  std::optional<std::string> mac_text;
  core::RecordReader in(document, value, "Peil", kPeilKeys);
  in.absent_default(0, key_text, core::read_optional_text);
  in.absent_default(1, mac_text, core::read_optional_text);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  if (!key_text) return std::optional<Peil>{};

  const auto key = core::b64::decode(*key_text);
  // The size has to match exactly, since the bytes are copied below into the fixed-size key of
  // Peil.
  if (!key || key->size() != kBrowserKeySize) return std::unexpected(core::JsonError{"browser_sleutel: not 32 bytes"});
  if (!mac_text) return std::unexpected(core::JsonError{"missing field `mac`"});
  auto mac = core::b64::decode(*mac_text);
  if (!mac) return std::unexpected(core::JsonError{"mac: " + std::string(core::b64::kNotBase64)});
  Peil peil;
  std::ranges::copy(*key, peil.browser_sleutel.begin());
  peil.mac = std::move(*mac);
  return std::optional<Peil>(std::move(peil));
}

// The reply is read with read_any and dropped; only success or failure reaches the caller.
ApiResult<void> web_doorgeven_aanmaken(Api& api, std::span<const std::uint8_t, kPassIdSize> pas_id) {
  auto reply = api.call(Method::Post, "/api/v1/web/doorgeven", with_pass(pas_id), detail::read_any,
                        detail::small_reply());
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// An error means that the call or the reading failed; success with an empty optional means that
// there is no key in the reply.
ApiResult<std::optional<Peil>> web_doorgeven_peilen(Api& api, std::span<const std::uint8_t, kPassIdSize> pas_id) {
  return api.call(Method::Post, "/api/v1/web/doorgeven/peilen", with_pass(pas_id), read_peil, detail::small_reply());
}

ApiResult<void> web_doorgeven_bundel(Api& api, std::span<const std::uint8_t, kPassIdSize> pas_id,
                                     std::span<const std::uint8_t> bundel) {
  json body = with_pass(pas_id);
  body["bundel"] = detail::bytes(bundel);
  return api.call_empty(Method::Post, "/api/v1/web/doorgeven/bundel", body);
}

}  // namespace kestrove::client::api
