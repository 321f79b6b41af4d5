/*
 * Strips dashes and white space from a typed code and classifies what is left by its length, so
 * "123-456" is counted as six characters. The length is in graphemes, not bytes, and a code of
 * neither known length keeps the default kind.
 */
#include "kestrove/appshared/credentials/confirmation_code.h"

#include "kestrove/core/utf8.h"
#include "unicode/unicode.h"

namespace kestrove::appshared::credentials {

CleanedCode clean_confirmation_code(std::string_view typed) {
  CleanedCode cleaned;
  cleaned.code.storage().reserve(typed.size());
  while (!typed.empty()) {
    const auto seq = core::utf8::next(typed);
    // Malformed bytes are kept, so they count towards the length instead of vanishing from the
    // input.
    const bool drop = seq.well_formed && (seq.value == U'-' || unicode::is_white_space(seq.value));
    if (!drop) cleaned.code.storage().insert(cleaned.code.storage().end(), typed.begin(), typed.begin() + seq.length);
    typed.remove_prefix(seq.length);
  }
  const auto length = unicode::grapheme_count(cleaned.code.text());
  if (length == kOneTimeCodeLength) cleaned.kind = ConfirmationKind::OneTime;
  if (length == kMailCodeLength) cleaned.kind = ConfirmationKind::Mailed;
  return cleaned;
}

}  // namespace kestrove::appshared::credentials
