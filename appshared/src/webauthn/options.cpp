/*
 * Reads the JSON options for making or using a passkey into plain structs. Both creation and
 * request start at public_key, which bounds, parses and unwraps the text, and then pick fields
 * with small helpers that report a missing field and one of the wrong type alike, as null or
 * nothing. A required field that is absent ends the call with the same UnreadableOptions error,
 * whatever the cause; optional ones get a default. Binary fields pass through base64url_decode.
 */
#include "kestrove/appshared/webauthn/options.h"

#include <nlohmann/json.hpp>

namespace kestrove::appshared::webauthn {
namespace {

using nlohmann::json;

// Options are a few hundred bytes; far larger text is not parsed.
constexpr std::size_t kMaxOptionsBytes = 64 * 1024;

flows::FlowError unreadable() { return flows::FlowError::of(flows::AccountFlowError::Kind::UnreadableOptions); }

// The six-bit value of a character in the standard base64 alphabet, or -1. The padding sign gives
// -1 too, so it is refused anywhere but at the end.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The value under `key` of an object, or nullptr.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// get_ptr gives null for a value of another type instead of throwing. The pointer refers into the
// JSON value, which must outlive it.
const std::string* text(const json* value) { return value != nullptr ? value->get_ptr<const std::string*>() : nullptr; }

std::optional<Bytes> data(const json* value) {
  const auto* encoded = text(value);
  if (encoded == nullptr) return std::nullopt;
  return base64url_decode(*encoded);
}

// A missing list, or a value that is not an array, gives an empty result and no error. An object
// whose id is missing or does not decode is skipped, while the others are kept.
std::vector<Bytes> ids(const json* value) {
  std::vector<Bytes> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& entry : *value) {
    // Checked in a pass of its own, before any id is decoded.
    if (!entry.is_object()) return {};  // one entry of another kind empties the whole list
  }
  for (const auto& entry : *value) {
    if (auto id = data(member(entry, "id"))) out.push_back(std::move(*id));
  }
  return out;
}

flows::FlowResult<json> public_key(std::string_view options) {
  // A top-level object or array only; the parser's own error is not kept.
  if (options.size() > kMaxOptionsBytes) return std::unexpected(unreadable());
  auto parsed = json::parse(options.begin(), options.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected(unreadable());
  const auto* key = member(parsed, "publicKey");
  if (key == nullptr || !key->is_object()) return std::unexpected(unreadable());
  // Returns a copy, since the parsed document ends with this function; callers may then point into
  // their own object.
  return *key;
}

}  // namespace

// Accepts input with or without padding, and the standard alphabet as well, because "-" and "_"
// are first mapped to "+" and "/". Empty input gives empty bytes, not a failure.
std::optional<Bytes> base64url_decode(std::string_view input) {
  std::string text(input);
  for (auto& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // One leftover character carries only six bits, less than a byte. "A" would be filled up to
  // "A===", with three signs, and is refused here, so the loop below can end with 0, 2 or 3
  // characters over, never 1.
  if (padding > 2) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  std::size_t filled = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int value = sextet(text[i]);
    if (value < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++filled == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      filled = 0;
    }
  }
  // Two characters hold 12 bits, of which the top 8 are the byte.
  if (filled == 2) out.push_back(static_cast<std::uint8_t>(group >> 4));
  // Three characters hold 18 bits, of which the top 16 are two bytes. "AQI" has the values 0, 16
  // and 8, so the group is 1032; shifted by 10 it gives 1, and by 2 it gives 258, cut to 2.
  if (filled == 3) {
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

// The relying party's id, the user's id and name, and the challenge are required.
flows::FlowResult<Creation> creation(std::string_view json_text) {
  auto key = public_key(json_text);
  if (!key) return std::unexpected(key.error());
  Creation made;
  const auto* rp = member(*key, "rp");
  const auto* rp_id = rp != nullptr && rp->is_object() ? text(member(*rp, "id")) : nullptr;
  if (rp_id == nullptr) return std::unexpected(unreadable());
  made.rp_id = *rp_id;
  const auto* user = member(*key, "user");
  if (user == nullptr || !user->is_object()) return std::unexpected(unreadable());
  auto user_id = data(member(*user, "id"));
  if (!user_id) return std::unexpected(unreadable());
  made.user_id = std::move(*user_id);
  const auto* name = text(member(*user, "name"));
  if (name == nullptr) return std::unexpected(unreadable());
  made.user_name = *name;
  auto challenge = data(member(*key, "challenge"));
  if (!challenge) return std::unexpected(unreadable());
  made.challenge = std::move(*challenge);
  const auto* display = text(member(*user, "displayName"));
  // Only a missing or non-string display name falls back to the user name; an empty string is
  // kept.
  made.display_name = display != nullptr ? *display : made.user_name;
  made.excluded = ids(member(*key, "excludeCredentials"));
  return made;
}

// Here the relying party's id is a direct member, "rpId", not an object as in creation. The list
// of allowed credentials may end up empty without making the request fail.
flows::FlowResult<Request> request(std::string_view json_text) {
  auto key = public_key(json_text);
  if (!key) return std::unexpected(key.error());
  Request made;
  const auto* rp_id = text(member(*key, "rpId"));
  if (rp_id == nullptr) return std::unexpected(unreadable());
  made.rp_id = *rp_id;
  auto challenge = data(member(*key, "challenge"));
  if (!challenge) return std::unexpected(unreadable());
  made.challenge = std::move(*challenge);
  made.allowed = ids(member(*key, "allowCredentials"));
  return made;
}

}  // namespace kestrove::appshared::webauthn
