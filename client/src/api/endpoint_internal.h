// What the endpoint operations share: reading a reply that wraps one value under one key, and writing the
// values of request bodies. Private to the client library.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrove/client/api/json.h"
#include "kestrove/client/b64.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/secret.h"

namespace kestrove::client::api::detail {

using Key = std::array<std::string_view, 1>;

// The value of the one required key of a reply object (other keys skipped), read with `read`.
// Requires: `key` outlives the call (a namespace-scope constant).
template <class Read>
auto read_single(const JsonDocument& document, const nlohmann::json& value, std::string_view record, const Key& key,
                 Read read) -> decltype(read(document, value)) {
  typename decltype(read(document, value))::value_type out{};
  RecordReader in(document, value, record, key);
  in.required(0, out, read);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return out;
}

// A token text, kept in wiping memory from here on.
inline JsonResult<core::SecretBuffer> read_secret_text(const JsonDocument&, const nlohmann::json& value) {
  if (!value.is_string()) {
    return std::unexpected(JsonError{std::string("invalid type: ") + value.type_name() + ", expected a string"});
  }
  return core::SecretBuffer::from_text(value.get_ref<const std::string&>());
}

// Any JSON value, null included, as it stands.
inline JsonResult<nlohmann::json> read_any(const JsonDocument&, const nlohmann::json& value) { return value; }

// Any JSON value; null reads as none.
inline JsonResult<std::optional<nlohmann::json>> read_optional_any(const JsonDocument&, const nlohmann::json& value) {
  if (value.is_null()) return std::optional<nlohmann::json>{};
  return std::optional<nlohmann::json>(value);
}

inline JsonResult<std::optional<core::Id16>> read_optional_uuid(const JsonDocument& document,
                                                                const nlohmann::json& value) {
  if (value.is_null()) return std::optional<core::Id16>{};
  auto id = read_uuid(document, value);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<core::Id16>(*id);
}

inline std::string uuid(const core::Id16& id) { return id.to_uuid_text(); }
inline std::string bytes(std::span<const std::uint8_t> raw) { return b64::encode(raw); }

}  // namespace kestrove::client::api::detail
