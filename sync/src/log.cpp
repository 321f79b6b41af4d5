/*
 * Passes an engine event on to the caller's sink and drops it when no sink is set.
 */
#include "kestrove/sync/log.h"

namespace kestrove::sync::engine {

void emit(const EventSink& sink, Level level, std::string_view message, std::span<const Field> fields) {
  if (sink) sink(level, message, fields);
}

}  // namespace kestrove::sync::engine
