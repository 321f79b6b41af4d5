/*
 * Counts the characters of a UTF-8 text that have a Unicode numeric type, so ½ and the digits of
 * other scripts count as well as 0 to 9.
 */
#include <unicode/uchar.h>

#include "kestrove/core/utf8.h"
#include "model/recovery_code_presenting.h"

namespace kestrove::app::model {

std::size_t numeral_count(std::string_view text) {
  std::size_t count = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const auto seq = core::utf8::next(rest);
    rest.remove_prefix(seq.length);
    // Ill-formed bytes are stepped over above but never counted.
    if (seq.well_formed && u_getIntPropertyValue(static_cast<UChar32>(seq.value), UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
      ++count;
    }
  }
  return count;
}

}  // namespace kestrove::app::model
