#include "kestrove/core/recovery.h"

#include <algorithm>
#include <array>

#include <sodium.h>
#include <utf8proc.h>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/crypto/hash.h"
#include "kestrove/core/labels.h"

namespace kestrove::core {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kCheckSize = 4;
constexpr std::size_t kPayloadSize = RecoveryCode::kSize + kCheckSize;  // 20 bytes, 160 bits
constexpr std::size_t kSymbols = kPayloadSize * 8 / 5;                  // 32
constexpr std::size_t kGroupSize = 4;
constexpr int kNotASymbol = -1;

// The code's check value: the first 4 bytes of BLAKE3 (plain mode) of the 16 code bytes.
void check_value(std::span<const std::uint8_t, RecoveryCode::kSize> code, std::span<std::uint8_t, kCheckSize> out) {
  auto hash = crypto::blake3(code);
  std::copy_n(hash.begin(), kCheckSize, out.begin());
  sodium_memzero(hash.data(), hash.size());  // the rest is still a function of the secret
}

// The value of one typed character, or kNotASymbol. Aliases: O for 0, I and L for 1; either case.
int symbol_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'z') c = static_cast<char32_t>(c - U'a' + U'A');
  if (c == U'O') return 0;
  if (c == U'I' || c == U'L') return 1;
  if (c < U'A' || c > U'Z') return kNotASymbol;
  const auto at = kAlphabet.find(static_cast<char>(c));  // U is not in the alphabet
  return at == std::string_view::npos ? kNotASymbol : static_cast<int>(at);
}

// The hyphen and the Unicode White_Space characters, skipped anywhere in typed input.
bool skipped(char32_t c) {
  switch (c) {
    case U'-':
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      return c >= U'\u2000' && c <= U'\u200A';
  }
}

}  // namespace

RecoveryCode RecoveryCode::generate(RandomSource& random) {
  SecretBytes<kSize> bytes;
  random.fill(bytes.fill());
  return RecoveryCode(std::move(bytes));
}

RecoveryCode RecoveryCode::from_bytes(std::span<const std::uint8_t, kSize> bytes) {
  return RecoveryCode(SecretBytes<kSize>::from(bytes));
}

SecretBuffer RecoveryCode::to_display() const {
  SecretBytes<kPayloadSize> payload;
  std::copy(bytes_.view().begin(), bytes_.view().end(), payload.fill().begin());
  check_value(bytes_.view(), payload.fill().subspan<kSize, kCheckSize>());

  SecretBuffer text;
  text.storage().reserve(kDisplaySize);  // final size up front: growth would leave an unwiped copy
  const auto bits = payload.view();
  for (std::size_t i = 0; i < kSymbols; ++i) {
    if (i > 0 && i % kGroupSize == 0) text.storage().push_back('-');
    // Symbol i covers bits 5i to 5i+4, counted from the most significant bit of the first byte.
    unsigned value = 0;
    for (std::size_t bit = 5 * i; bit < 5 * i + 5; ++bit) value = value << 1 | ((bits[bit / 8] >> (7 - bit % 8)) & 1u);
    text.storage().push_back(static_cast<std::uint8_t>(kAlphabet[value]));
  }
  return text;
}

CryptoResult<RecoveryCode> RecoveryCode::parse(std::string_view text) {
  SecretBytes<kPayloadSize> payload;
  std::size_t symbols = 0;
  std::size_t filled = 0;
  // Invariant: `pending` holds the `pending_bits` low bits not yet written to `payload` (fewer than 8).
  unsigned pending = 0;
  unsigned pending_bits = 0;
  auto fail = [&] {
    sodium_memzero(&pending, sizeof pending);
    return std::unexpected(CryptoError::bad_recovery_code());
  };

  const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    utf8proc_int32_t scalar = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(at, static_cast<utf8proc_ssize_t>(left), &scalar);
    if (used <= 0 || scalar < 0) return fail();
    at += used;
    left -= static_cast<std::size_t>(used);

    const auto c = static_cast<char32_t>(scalar);
    if (skipped(c)) continue;
    const int value = symbol_value(c);
    if (value == kNotASymbol) return fail();
    if (symbols == kSymbols) return fail();  // a 33rd symbol fails at once
    ++symbols;
    pending = pending << 5 | static_cast<unsigned>(value);
    pending_bits += 5;
    if (pending_bits >= 8) {
      pending_bits -= 8;
      payload.fill()[filled++] = static_cast<std::uint8_t>(pending >> pending_bits);
      pending &= (1u << pending_bits) - 1;
    }
  }
  if (symbols != kSymbols) return fail();
  // 32 symbols are exactly 160 bits, so nothing is pending and all 20 bytes are filled.

  const auto code = payload.view().first<kSize>();
  SecretBytes<kCheckSize> expected;
  check_value(code, expected.fill());
  if (sodium_memcmp(expected.data(), payload.view().subspan<kSize, kCheckSize>().data(), kCheckSize) != 0) {
    return fail();
  }
  return from_bytes(code);  // `payload` wipes itself on every return
}

SecretKey32 RecoveryCode::recovery_kek() const { return crypto::hkdf_derive32(bytes_.view(), labels::kRecoveryKek); }

SecretKey32 RecoveryCode::recovery_auth() const { return crypto::hkdf_derive32(bytes_.view(), labels::kRecoveryAuth); }

}  // namespace kestrove::core
