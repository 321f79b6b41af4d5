/*
 * Checks a name by the sync layer's rule and hands a refusal on as a CoreError.
 */
#include "kestrove/coreapi/engine/names.h"

#include "kestrove/sync/names.h"

namespace kestrove::coreapi::engine {

std::expected<void, CoreError> check_name(std::string_view name) {
  auto checked = sync::names::check_name(name);
  if (!checked) return std::unexpected(CoreError::from(checked.error()));
  return {};
}

}  // namespace kestrove::coreapi::engine
