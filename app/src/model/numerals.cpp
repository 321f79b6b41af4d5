#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "model/recovery_code_presenting.h"

namespace kestrove::app::model {

std::size_t numeral_count(std::string_view text) {
  std::size_t count = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) ++count;
  }
  return count;
}

}  // namespace kestrove::app::model
