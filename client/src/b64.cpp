/*
 * Turns bytes into unpadded base64url text and back, both directly and as JSON values. The JSON
 * functions check the value's type and then use encode and decode, and the option variants map
 * null to an absent value before handing over to the plain ones.
 */
#include "kestrove/client/b64.h"

namespace kestrove::client::b64 {
namespace {

std::string type_error(const nlohmann::json& value) {
  return std::string("invalid type: ") + value.type_name() + ", expected a base64url string";
}

}  // namespace

// Returns the six-bit value of a base64url character, or -1 for others, including '+', '/' and the
// padding '='.
int detail::sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  // The exact length without padding, rounded up: 1 byte gives 6 / 3 = 2 characters, 2 bytes give
  // 3, and 3 bytes give 4.
  text.reserve((bytes.size() * 4 + 2) / 3);
  encode_into(bytes, text);
  return text;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (!decode_into(text, out)) return std::nullopt;
  return out;
}

nlohmann::json serialize(std::span<const std::uint8_t> bytes) { return encode(bytes); }

std::expected<std::vector<std::uint8_t>, std::string> deserialize(const nlohmann::json& value) {
  // Tested first because get_ref throws on a value that is not a string.
  if (!value.is_string()) return std::unexpected(type_error(value));
  auto bytes = decode(value.get_ref<const std::string&>());
  if (!bytes) return std::unexpected(std::string(kInvalidText));
  return std::move(*bytes);
}

nlohmann::json option::serialize(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return nullptr;
  return b64::serialize(*bytes);
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> option::deserialize(const nlohmann::json& value) {
  // Only null means absent; an empty string goes on to the plain deserialize.
  if (value.is_null()) return std::optional<std::vector<std::uint8_t>>{};
  auto bytes = b64::deserialize(value);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

}  // namespace kestrove::client::b64
