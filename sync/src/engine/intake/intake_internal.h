// What the intake's sources share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrove/sync/log.h"

#include "engine/core/engine.h"

namespace kestrove::sync::engine::intake_detail {

// One debug line naming the outbox row an intake step wrote or changed.
inline void log_op(Engine& engine, std::string_view message, std::int64_t op_id) {
  const Field fields[] = {{"op_id", std::to_string(op_id)}};
  emit(engine.events(), Level::Debug, message, fields);
}

}  // namespace kestrove::sync::engine::intake_detail
