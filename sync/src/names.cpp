#include "kestrove/sync/names.h"

#include <climits>
#include <cstdint>
#include <optional>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "kestrove/core/fatal.h"
#include "kestrove/core/utf8.h"

namespace kestrove::sync::names {
namespace {

constexpr char32_t kSlash = U'/';
// A name longer than this is refused for its length without being read: the earlier rules only choose the
// text, and judging them over a name of any size would cost time in its size for nothing.
constexpr std::size_t kMaxJudgedNameBytes = 4096;
constexpr char32_t kBackslash = U'\\';

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::u32string decode(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const core::utf8::Sequence s = core::utf8::next(bytes);
    out.push_back(s.value);
    bytes.remove_prefix(s.length);
  }
  return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The format characters (general category Cf) that a local name drops. A fixed table rather than the ICU
// property, so that a newer Unicode version cannot change which local names we produce.
bool is_format_character(char32_t c) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& range : kRanges) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

// Takes characters from `next` (none at the end) until the name is full: what is read is bounded by what is
// returned, whatever the length of the name it comes from.
template <class Next>
std::string safe_local_of(Next next) {
  std::string out;
  while (const std::optional<char32_t> taken = next()) {
    char32_t c = *taken;
    if (is_format_character(c)) continue;
    if (c == kSlash || c == kBackslash || is_control(c)) c = U'_';
    if (out.size() + core::utf8::encoded_length(c) > kMaxNameBytes) break;
    core::utf8::append(out, c);
  }
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

std::string safe_local_from(const std::u32string& chars) {
  std::size_t at = 0;
  return safe_local_of([&]() -> std::optional<char32_t> {
    if (at == chars.size()) return std::nullopt;
    return chars[at++];
  });
}

const icu::Normalizer2& nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) core::fatal("ICU NFC data missing");
  return *normalizer;
}

icu::UnicodeString normalize_nfc(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = nfc().normalize(text, status);
  if (U_FAILURE(status)) core::fatal("ICU NFC normalisation failed");
  return out;
}

}  // namespace

Result<void> check_name(std::string_view name) {
  if (name.empty()) return std::unexpected(SyncError::invalid_name("Een naam mag niet leeg zijn."));
  if (name == "." || name == "..") {
    return std::unexpected(SyncError::invalid_name("Een naam van alleen een of twee punten is gereserveerd."));
  }
  if (name.size() > kMaxJudgedNameBytes) {
    return std::unexpected(SyncError::invalid_name("Een naam mag hoogstens 255 bytes lang zijn."));
  }
  // One pass over the bytes, nothing decoded into a buffer. The first rule that fails decides the text, so a
  // slash is only reported once the whole name is known to be UTF-8, and the length only once it holds neither
  // a slash nor a control character.
  bool slash = false;
  bool control = false;
  for (std::string_view rest = name; !rest.empty();) {
    // Refuses overlong forms, surrogates, code points above U+10FFFF and sequences cut off.
    const core::utf8::Sequence s = core::utf8::next(rest);
    if (!s.well_formed) return std::unexpected(SyncError::invalid_name("Een naam moet geldige UTF-8-tekst zijn."));
    rest.remove_prefix(s.length);
    const char32_t code_point = s.value;
    slash = slash || code_point == kSlash || code_point == kBackslash;
    control = control || is_control(code_point);
  }
  if (slash) return std::unexpected(SyncError::invalid_name("Een naam mag geen schuine streep bevatten."));
  if (control) return std::unexpected(SyncError::invalid_name("Een naam mag geen stuurtekens bevatten."));
  if (name.size() > kMaxNameBytes) {
    return std::unexpected(SyncError::invalid_name("Een naam mag hoogstens 255 bytes lang zijn."));
  }
  return {};
}

std::string name_key(std::string_view name) {
  const std::u32string chars = decode(name);
  icu::UnicodeString text = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(chars.data()),
                                                          static_cast<std::int32_t>(chars.size()));
  text = normalize_nfc(text);
  // The root locale: the default full mapping with Final_Sigma and no language-specific rules.
  text.toLower(icu::Locale::getRoot());
  text = normalize_nfc(text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string safe_local_name(std::string_view name) {
  // Decoded as it is read, never as a whole: invalid sequences become U+FFFD as decode() makes them.
  return safe_local_of([&]() -> std::optional<char32_t> {
    if (name.empty()) return std::nullopt;
    const core::utf8::Sequence s = core::utf8::next(name);
    name.remove_prefix(s.length);
    return s.value;
  });
}

std::string safe_mount_name(std::string_view unit_name) {
  std::u32string chars = decode(unit_name);
  for (char32_t& c : chars) {
    if (c == kSlash || c == U':') c = U'?';
  }
  const std::u32string local = decode(safe_local_from(chars));
  std::size_t begin = 0;
  while (begin < local.size() && (local[begin] == U'.' || u_isUWhiteSpace(static_cast<UChar32>(local[begin])))) {
    ++begin;
  }
  std::size_t end = local.size();
  while (end > begin && u_isUWhiteSpace(static_cast<UChar32>(local[end - 1]))) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) core::utf8::append(out, local[i]);
  if (out.empty() || out == "_") return "Gedeelde map";
  return out;
}

}  // namespace kestrove::sync::names
