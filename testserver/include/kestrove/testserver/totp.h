// Time-based one-time codes as an authenticator app computes them (RFC 6238 over RFC 4226): HMAC-SHA1 of the
// 30-second step counter, dynamically truncated to 6 decimal digits; and the base32 text (RFC 4648, no padding)
// in which an otpauth URI carries the secret. The test server checks codes with these, and tests use them to
// answer a second-factor question. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::testserver::totp {

inline constexpr std::uint64_t kStepSeconds = 30;

// The 6-digit code for the step that holds `unix_seconds`, with leading zeros.
std::string code_at(std::span<const std::uint8_t> secret, std::uint64_t unix_seconds);
// The HOTP value of one counter, 6 digits with leading zeros.
std::string hotp(std::span<const std::uint8_t> secret, std::uint64_t counter);

std::string base32_encode(std::span<const std::uint8_t> bytes);
// Upper-case RFC 4648 alphabet without padding; none for any other character.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

// The secret of an "otpauth://totp/…?secret=…" URI; none when the URI has no readable secret.
std::optional<std::vector<std::uint8_t>> secret_from_uri(std::string_view uri);

}  // namespace kestrove::testserver::totp
