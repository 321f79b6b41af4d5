/*
 * Builds the byte strings and JSON that surround a security key's answer. The client data is
 * written once as text and then hashed; the key signs over that hash, so the very same text has to
 * go to the server later. The attestation object is put together by hand from CBOR heads and raw
 * bytes, and relying_party_for reduces a base address to the name that both sides compare.
 */
#include "webauthn/answers.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "kestrove/core/crypto/hash.h"

namespace kestrove::app::webauthn {
namespace {

// Writes the major type in the top three bits and the value in the shortest form, big-endian. For
// major type 2, a length of 37 gives 58 25 and a length of 300 gives 59 01 2c; a value below 24
// fits in the first byte itself.
void cbor_head(Bytes& out, std::uint8_t major, std::uint64_t value) {
  const auto type = static_cast<std::uint8_t>(major << 5);
  if (value < 24) {
    out.push_back(static_cast<std::uint8_t>(type | value));
    return;
  }
  int bytes = 8;
  std::uint8_t info = 27;
  if (value <= 0xff) {
    bytes = 1;
    info = 24;
  } else if (value <= 0xffff) {
    bytes = 2;
    info = 25;
  } else if (value <= 0xffffffffULL) {
    bytes = 4;
    info = 26;
  }
  out.push_back(static_cast<std::uint8_t>(type | info));
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void cbor_text(Bytes& out, std::string_view text) {
  cbor_head(out, 3, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::string base64url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length, 4n/3 rounded up: 32 bytes give 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t left = bytes.size() - i;
  // One byte left gives two characters and two bytes give three, the missing bits being zero: ff
  // becomes "_w".
  if (left == 1) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
  } else if (left == 2) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
  }
  return out;
}

std::string client_data_json(std::string_view type, std::span<const std::uint8_t> challenge, std::string_view rp_id) {
  // The ordered variant keeps the order of insertion; the plain json type would sort the keys.
  nlohmann::ordered_json data;
  data["type"] = std::string(type);
  data["challenge"] = base64url(challenge);
  data["origin"] = "https://" + std::string(rp_id);
  // Invalid UTF-8 is replaced by U+FFFD, where the default handler would throw.
  return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::array<std::uint8_t, 32> client_data_hash(std::string_view client_data) {
  const auto digest = core::crypto::sha256(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(client_data.data()), client_data.size()));
  std::array<std::uint8_t, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

Bytes attestation_object(std::string_view format, std::span<const std::uint8_t> statement,
                         std::span<const std::uint8_t> authenticator_data) {
  Bytes out;
  // A map of three pairs, the single byte a3; the count has to match the pairs written below.
  cbor_head(out, 5, 3);
  cbor_text(out, "fmt");
  cbor_text(out, format);
  cbor_text(out, "attStmt");
  if (statement.empty()) {
    out.push_back(0xa0);
  } else {
    // Copied in unchecked, so it must be exactly one complete CBOR item, or a reader loses its
    // place in all that follows.
    out.insert(out.end(), statement.begin(), statement.end());
  }
  cbor_text(out, "authData");
  cbor_head(out, 2, authenticator_data.size());
  out.insert(out.end(), authenticator_data.begin(), authenticator_data.end());
  return out;
}

std::optional<std::string> relying_party_for(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  // The path, query and fragment go first, so that an "@" or ":" in them is not taken for user
  // info or a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  // An IPv6 address has colons of its own, so it is read up to its bracket: "[::1]:8443" gives
  // "[::1]".
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(rest.substr(0, close + 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return std::nullopt;
  if (host == "127.0.0.1" || host == "[::1]" || host == "localhost") return std::string("localhost");
  return host;
}

}  // namespace kestrove::app::webauthn
