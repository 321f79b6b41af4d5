#include "kestrove/appshared/sharejobs/retry_rules.h"

#include <algorithm>

namespace kestrove::appshared::sharejobs {

std::chrono::seconds ShareRetryRules::retry_delay(std::int64_t attempts, bool quick) {
  const std::int64_t base = quick ? 2 : 15;
  // 15 × 2^9 already passes 600: clamping the exponent keeps the shift defined for any attempts value.
  const std::int64_t exponent = attempts <= 1 ? 0 : std::min<std::int64_t>(attempts - 1, 10);
  return std::chrono::seconds(std::min<std::int64_t>(600, base << exponent));
}

std::chrono::seconds ShareRetryRules::split_delay(std::int64_t n) {
  const std::int64_t exponent = n <= 1 ? 0 : std::min<std::int64_t>(n - 1, 10);
  return std::chrono::seconds(std::min<std::int64_t>(600, std::int64_t{15} << exponent));
}

}  // namespace kestrove::appshared::sharejobs
