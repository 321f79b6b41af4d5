/*
 * Adds one round to a split's stored count and answers from the new count whether the split may go
 * on.
 */
#include "engine/splits/splits.h"

#include <string>

#include "kestrove/sync/log.h"

#include "engine/core/engine.h"

namespace kestrove::sync::engine {

Result<bool> bump_rounds(Engine& engine, const SplitRow& split) {
  auto rounds = engine.with_tx([&](store::WriteTx& tx) { return store::tables::bump_split_rounds(tx, split.id); });
  if (!rounds) return std::unexpected(rounds.error());
  const Field fields[] = {{"split_id", std::to_string(split.id)}, {"rounds", std::to_string(*rounds)}};
  emit(engine.events(), Level::Debug, "afsplitsing: nog een ronde", fields);
  // Judged on the count the update returned, since split still holds the values it was read with.
  return *rounds <= SPLIT_MAX_ROUNDS;
}

}  // namespace kestrove::sync::engine
