#include "kestrove/core/b64.h"

#include <array>

namespace kestrove::core::b64 {
namespace {

std::string type_error(const nlohmann::json& value) {
  return std::string("invalid type: ") + value.type_name() + ", expected a base64url string";
}

// The 6-bit value of every byte as a character; kNotInAlphabet, the bit above the six of every alphabet
// character, for a byte outside the alphabet.
constexpr std::uint32_t kNotInAlphabet = 64;
constexpr auto kSextets = [] {
  std::array<std::uint32_t, 256> table{};
  for (auto& value : table) value = kNotInAlphabet;
  for (std::uint32_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(detail::kAlphabet[i])] = i;
  return table;
}();

// decode_into for the plain byte vector, a group of four characters at a time: every character of the text is
// looked up, and one outside the alphabet fails the whole text once it is read. Accepts exactly what
// decode_into accepts.
bool decode_fast(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  if (text.size() % 4 == 1) return false;
  const std::size_t tail = text.size() % 4;  // 0, 2 or 3 characters after the last full group
  out.resize(text.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* to = out.data();
  std::uint32_t bad = 0;
  for (std::size_t groups = text.size() / 4; groups != 0; --groups, in += 4, to += 3) {
    const std::uint32_t a = kSextets[in[0]], b = kSextets[in[1]], c = kSextets[in[2]], d = kSextets[in[3]];
    bad |= a | b | c | d;
    const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    to[0] = static_cast<std::uint8_t>(v >> 16);
    to[1] = static_cast<std::uint8_t>(v >> 8);
    to[2] = static_cast<std::uint8_t>(v);
  }
  if (tail != 0) {
    const std::uint32_t a = kSextets[in[0]], b = kSextets[in[1]], c = tail == 3 ? kSextets[in[2]] : 0;
    bad |= a | b | c;
    const std::uint32_t v = a << 18 | b << 12 | c << 6;
    to[0] = static_cast<std::uint8_t>(v >> 16);
    if (tail == 3) to[1] = static_cast<std::uint8_t>(v >> 8);
    // Leftover bits encode no data; a canonical text has them all zero.
    if ((v & (tail == 2 ? 0xFFFFu : 0xFFu)) != 0) bad |= kNotInAlphabet;
  }
  if ((bad & kNotInAlphabet) != 0) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace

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
  text.reserve((bytes.size() * 4 + 2) / 3);
  encode_into(bytes, text);
  return text;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (!decode_fast(text, out)) return std::nullopt;
  return out;
}

nlohmann::json serialize(std::span<const std::uint8_t> bytes) { return encode(bytes); }

std::expected<std::vector<std::uint8_t>, std::string> deserialize(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(type_error(value));
  auto bytes = decode(value.get_ref<const std::string&>());
  if (!bytes) return std::unexpected(std::string(kNotBase64));
  return std::move(*bytes);
}

nlohmann::json option::serialize(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return nullptr;
  return b64::serialize(*bytes);
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> option::deserialize(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::vector<std::uint8_t>>{};
  auto bytes = b64::deserialize(value);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

}  // namespace kestrove::core::b64
