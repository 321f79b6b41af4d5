/*
 * Applies Unicode rules to UTF-8 text, partly by walking it sequence by sequence with
 * core::utf8::next and partly by handing it to ICU. Comparing and counting graphemes both go
 * through utf16, which refuses malformed or overlong text; each caller then has its own fallback,
 * a plain "not equal" or a count of scalars. Removing white space and counting scalars need no
 * conversion and accept any bytes. Intermediate UTF-16 lives in wiping vectors, since the text may
 * be a password.
 */
#include "unicode/unicode.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <vector>

#include "kestrove/core/utf8.h"

namespace kestrove::appshared::unicode {
namespace {

// A template because the target is a std::string in one caller and the storage of a SecretBuffer
// in the other. Malformed bytes are copied as they stand. The loop ends only because each sequence
// takes at least one byte off the front.
template <class Out>
void copy_without_white_space(std::string_view text, Out& out) {
  while (!text.empty()) {
    const auto seq = core::utf8::next(text);
    if (!(seq.well_formed && is_white_space(seq.value))) out.insert(out.end(), text.begin(), text.begin() + seq.length);
    text.remove_prefix(seq.length);
  }
}

// 65536 bytes. Even the largest buffer derived from it, three times the size plus one, is 196609
// and so fits the int32_t lengths that ICU takes.
constexpr std::size_t kMaxCaseMapped = std::size_t{1} << 16;

// Lets a unique_ptr close the ICU handle on every way out, the early returns included.
struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

using WipedUtf16 = std::vector<UChar, core::WipingAllocator<UChar>>;

// The text as UTF-16; nothing for bytes that are not UTF-8 or a text too long for ICU.
std::optional<WipedUtf16> utf16(std::string_view text) {
  if (text.size() > kMaxCaseMapped || !core::utf8::is_valid(text)) return std::nullopt;
  // UTF-16 never needs more units than UTF-8 needs bytes: a two-byte letter takes one unit, a
  // four-byte character two. The extra unit is for the terminating NUL, which the resize below
  // cuts off again.
  WipedUtf16 out(text.size() + 1);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  u_strFromUTF8(out.data(), static_cast<std::int32_t>(out.size()), &length, text.data(),
                static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Gives nothing when the text cannot be converted or ICU fails, so a caller can tell that from an
// empty text, which yields an empty vector.
std::optional<WipedUtf16> nfc(std::string_view text) {
  auto units = utf16(text);
  if (!units) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return std::nullopt;
  // NFC grows a text at most threefold.
  WipedUtf16 out(units->size() * 3 + 1);
  const auto length = unorm2_normalize(normalizer, units->data(), static_cast<std::int32_t>(units->size()), out.data(),
                                       static_cast<std::int32_t>(out.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

struct BreakCloser {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

}  // namespace

bool canonically_equal(std::string_view a, std::string_view b) {
  // More than a shortcut: malformed or overlong texts have no NFC form here, so this is the only
  // way they can be equal.
  if (a == b) return true;
  const auto first = nfc(a);
  const auto second = nfc(b);
  // Both forms must exist. Comparing the optionals directly would make two texts that both failed
  // equal to each other.
  return first && second && *first == *second;
}

std::size_t grapheme_count(std::string_view text) {
  const auto units = utf16(text);
  if (!units) return scalar_count(text);
  if (units->empty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  // The iterator reads the units in place without copying them, so they must stay alive and
  // unchanged until it is closed. They are declared first and therefore destroyed last.
  std::unique_ptr<UBreakIterator, BreakCloser> it(
      ubrk_open(UBRK_CHARACTER, "", units->data(), static_cast<std::int32_t>(units->size()), &status));
  if (U_FAILURE(status)) return scalar_count(text);
  // The iterator starts at 0 and each call moves to the next boundary, so the calls that succeed
  // number the clusters. An "e" followed by U+0301 has one boundary, at its end, and counts as 1,
  // where scalar_count gives 2.
  std::size_t count = 0;
  while (ubrk_next(it.get()) != UBRK_DONE) ++count;
  return count;
}

// This ICU call follows the White_Space property and so includes the no-break space U+00A0, which
// the similarly named u_isWhitespace leaves out.
bool is_white_space(char32_t scalar) { return u_isUWhiteSpace(static_cast<UChar32>(scalar)) != 0; }

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(core::utf8::next(text).length);
    ++count;
  }
  return count;
}

std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  copy_without_white_space(text, out);
  return out;
}

core::SecretBuffer without_white_space_secret(std::string_view text) {
  core::SecretBuffer out;
  // Reserved whole up front: a growing buffer would leave copies behind (the allocator wipes them, but
  // there is no need for them).
  out.storage().reserve(text.size());
  copy_without_white_space(text, out.storage());
  return out;
}

core::SecretBuffer to_upper_secret(std::string_view text) {
  // Typed codes are short; the bound keeps the lengths within ICU's int32_t.
  if (text.size() > kMaxCaseMapped) return core::SecretBuffer::from_text(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return core::SecretBuffer::from_text(text);
  // Full upper-casing makes at most three bytes of one; a buffer of that size is filled in one pass.
  core::SecretBuffer out(text.size() * 3 + 1);
  // U+0390 shows the full growth: its two bytes become three characters of two bytes each, six in
  // all, within the seven reserved.
  const auto length = ucasemap_utf8ToUpper(map.get(), reinterpret_cast<char*>(out.data()),
                                           static_cast<std::int32_t>(out.size()), text.data(),
                                           static_cast<std::int32_t>(text.size()), &status);
  // On failure the caller gets the text as typed, not a partly filled buffer.
  if (U_FAILURE(status) || length < 0 || static_cast<std::size_t>(length) > out.size()) {
    return core::SecretBuffer::from_text(text);
  }
  out.storage().resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace kestrove::appshared::unicode
