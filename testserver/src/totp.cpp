/*
 * Computes six-digit one-time codes from a secret and moves such secrets to and from base32 text.
 * code_at turns a time into the counter that hotp signs, and secret_from_uri finds the secret in
 * an otpauth address and decodes it. Nothing is kept between calls.
 */
#include "kestrove/testserver/totp.h"

#include <array>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kestrove::testserver::totp {
namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}  // namespace

std::string hotp(std::span<const std::uint8_t> secret, std::uint64_t counter) {
  std::array<std::uint8_t, 8> message{};
  // The counter is signed big-endian: 1 becomes seven zero bytes and then 0x01.
  for (std::size_t i = 0; i < message.size(); ++i) message[7 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message.data(), message.size(), mac.data(), &length);
  // Dynamic truncation: the low nibble of the last byte picks four bytes; the top bit is dropped.
  const std::size_t offset = mac[length - 1] & 0x0f;
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  std::string digits = std::to_string(binary % 1'000'000);
  // Leading zeros are put back, so 4217 becomes "004217".
  return std::string(6 - digits.size(), '0') + digits;
}

std::string code_at(std::span<const std::uint8_t> secret, std::uint64_t unix_seconds) {
  // Whole division: times within one step share a code.
  return hotp(secret, unix_seconds / kStepSeconds);
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
  }
  // Leftover bits are filled with zeros on the right and no "=" is added: the byte 0xff gives
  // "74".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const auto value = kAlphabet.find(c);
    // Lower case, spaces and "=" are not in the alphabet, so they refuse the whole text.
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Fewer than eight leftover bits are dropped: "74" holds ten bits and gives back one byte.
  return out;
}

std::optional<std::vector<std::uint8_t>> secret_from_uri(std::string_view uri) {
  if (!uri.starts_with("otpauth://totp/")) return std::nullopt;
  const auto query = uri.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  std::string_view rest = uri.substr(query + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // The first "secret=" decides, even when it does not decode.
    if (pair.starts_with("secret=")) return base32_decode(pair.substr(7));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

}  // namespace kestrove::testserver::totp
