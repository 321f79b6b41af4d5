// What the endpoint operations share: reading a reply that wraps one value under one key, reading secrets,
// and writing request bodies, those that carry secrets straight into wiping storage. Private to the client
// library.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrove/client/api/api.h"
#include "kestrove/core/json.h"
#include "kestrove/core/b64.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/secret.h"
#include "json_text_internal.h"

namespace kestrove::client::api::detail {

using Key = std::array<std::string_view, 1>;

// The value of the one required key of a reply object (other keys skipped), read with `read`.
// Requires: `key` outlives the call (a namespace-scope constant).
template <class Read>
auto read_single(const core::JsonDocument& document, const nlohmann::json& value, std::string_view record,
                 const Key& key, Read read) -> decltype(read(document, value)) {
  typename decltype(read(document, value))::value_type out{};
  core::RecordReader in(document, value, record, key);
  in.required(0, out, read);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return out;
}

// A token text, in wiping memory. A reply read with the value's key among its secret keys never held it
// anywhere else (JsonReadOptions::secret_keys); otherwise it is copied out of the tree.
inline core::JsonResult<core::SecretBuffer> read_secret_text(const core::JsonDocument& document,
                                                             const nlohmann::json& value) {
  if (!value.is_string()) {
    return std::unexpected(core::JsonError{std::string("invalid type: ") + value.type_name() + ", expected a string"});
  }
  if (const auto* secret = document.secret(value)) return secret->clone();
  return core::SecretBuffer::from_text(value.get_ref<const std::string&>());
}

// A token the server hands out (read_secret_text): never empty and without control characters. Tokens travel in
// header lines and request bodies of later calls and are kept in the profile; one that could not travel would
// break every call after it, as a connection failure rather than a refusal, so such a reply is unreadable.
core::JsonResult<core::SecretBuffer> read_token(const core::JsonDocument& document, const nlohmann::json& value);

// How a reply that carries secrets under `keys` is read: those values go straight into wiping storage, and
// the reply is one small record.
inline core::JsonReadOptions secret_reply(std::span<const std::string_view> keys) {
  return core::JsonReadOptions{
      .secret_keys = keys, .budget = core::kSmallRecordBudget, .max_text = core::kSmallRecordText};
}
// The secrets of a SessionResponse.
inline constexpr std::array<std::string_view, 2> kSessionSecrets = {"access_token", "refresh_token"};

inline core::JsonReadOptions small_reply() {
  return core::JsonReadOptions{.budget = core::kSmallRecordBudget, .max_text = core::kSmallRecordText};
}

// A reply that holds an account's devices (its own list, or a contact with the devices to share with): a record
// of about a kibibyte of text per device, room for some hundreds of them and nothing near the default limit.
inline constexpr std::size_t kDeviceListText = std::size_t{1} << 20;
inline core::JsonReadOptions device_list_reply() {
  return core::JsonReadOptions{.budget = core::JsonBudget{.max_values = 65536, .max_bytes = std::size_t{8} << 20},
                               .max_text = kDeviceListText};
}

// A request body written straight into wiping storage, for bodies that carry tokens or keys: nothing of it
// passes through a std::string or a JSON library's values, and storage left behind as it grows is wiped.
// Keys are added in ascending byte order, the order every request body is written in. A caller's text that
// is not UTF-8 fails the body with ApiFailure::invalid_text().
class SecretBody {
 public:
  SecretBody() { out_.storage().push_back('{'); }

  SecretBody& text(std::string_view key, std::string_view value) {
    open(key);
    if (!json_text::append_string(out_.storage(), value)) invalid_ = true;
    return *this;
  }
  SecretBody& bytes(std::string_view key, std::span<const std::uint8_t> value) {
    open(key);
    auto& out = out_.storage();
    out.push_back('"');
    core::b64::encode_into(value, out);
    out.push_back('"');
    return *this;
  }
  // A value with nothing secret in it (a device object, a passkey response), written compactly.
  SecretBody& value(std::string_view key, const nlohmann::json& value) {
    open(key);
    auto text = Api::body_text(value);
    if (!text) {
      invalid_ = true;
    } else {
      json_text::append_raw(out_.storage(), text->text());
    }
    return *this;
  }

  // The finished text; the body is spent.
  [[nodiscard]] ApiResult<core::SecretBuffer> finish() {
    if (invalid_) return std::unexpected(ApiFailure::invalid_text());
    out_.storage().push_back('}');
    return std::move(out_);
  }

 private:
  void open(std::string_view key) {
    assert(previous_.empty() || key > previous_);
    auto& out = out_.storage();
    if (!previous_.empty()) out.push_back(',');
    previous_ = key;
    const bool written = json_text::append_string(out, key);
    assert(written);
    (void)written;  // keys are our own constants: checked by the assert above
    out.push_back(':');
  }

  core::SecretBuffer out_;
  std::string_view previous_;
  bool invalid_ = false;
};

// Any JSON value, null included, as it stands.
inline core::JsonResult<nlohmann::json> read_any(const core::JsonDocument&, const nlohmann::json& value) {
  return value;
}

// Any JSON value; null reads as none.
inline core::JsonResult<std::optional<nlohmann::json>> read_optional_any(const core::JsonDocument&,
                                                                         const nlohmann::json& value) {
  if (value.is_null()) return std::optional<nlohmann::json>{};
  return std::optional<nlohmann::json>(value);
}

inline core::JsonResult<std::optional<core::Id16>> read_optional_uuid(const core::JsonDocument& document,
                                                                      const nlohmann::json& value) {
  if (value.is_null()) return std::optional<core::Id16>{};
  auto id = core::read_uuid(document, value);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<core::Id16>(*id);
}

inline std::string uuid(const core::Id16& id) { return id.to_uuid_text(); }
inline std::string bytes(std::span<const std::uint8_t> raw) { return core::b64::encode(raw); }

}  // namespace kestrove::client::api::detail
