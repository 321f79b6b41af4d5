/*
 * Checks one-time codes and their secret encoding against fixed vectors, so a mistake shared by
 * encoder and decoder still shows.
 */
#include "kestrove/testserver/totp.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrove::testserver::totp {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Totp, MatchesThePublishedSha1Vectors) {
  // RFC 6238 appendix B (SHA-1 rows), the last six of each eight-digit value.
  const auto secret = bytes_of("12345678901234567890");
  // Codes are compared as text because leading zeros count: "005924" as a number would lose two
  // digits.
  const std::pair<std::uint64_t, std::string_view> rows[] = {
      {59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"}, {1234567890, "005924"}, {2000000000, "279037"},
  };
  for (const auto& [time, code] : rows) {
    SCOPED_TRACE(time);
    EXPECT_EQ(code_at(secret, time), code);
  }
}

TEST(Totp, Base32FollowsRfc4648AndTheUriCarriesTheSecret) {
  // No "=" padding in either direction: "f" is 8 bits, hence two characters, "MY". The empty row
  // must decode to an empty value, not to a failure.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"}, {"foob", "MZXW6YQ"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, encoded] : rows) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base32_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base32_decode(encoded), bytes_of(plain));
  }
  // The digit 1 is outside the base32 alphabet (A-Z, 2-7).
  EXPECT_FALSE(base32_decode("MZ1W").has_value());
  EXPECT_EQ(secret_from_uri("otpauth://totp/K:a@b?issuer=K&secret=MZXW6&digits=6"), bytes_of("foo"));
  // The secret is valid here; the hotp type alone causes the refusal.
  EXPECT_FALSE(secret_from_uri("otpauth://hotp/K:a@b?secret=MZXW6").has_value());
}

}  // namespace
}  // namespace kestrove::testserver::totp
