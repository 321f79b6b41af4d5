/*
 * Separates claimed operations that the folder view shows as landed from those still to be
 * offered. commit_check decides this on values alone, without touching the store; check_commits
 * then writes the consequences. Its order matters: landed operations are settled with their
 * rebases, doubtful ones go back to Uploading, and only then are pending rows read again.
 */
#include "kestrove/sync/engine/round.h"

#include <utility>

#include "kestrove/sync/engine/offer.h"

namespace kestrove::sync::engine {

CommitCheck commit_check(const conflict::FolderView& view, const conflict::Remap& remap,
                         const std::vector<Claimed>& kept, const core::Id16& user, const core::Id16& writer) {
  CommitCheck check;
  for (const auto& pair : kept) {
    if (auto landed = push::idempotent(view, remap, pair.row, user, writer)) {
      std::vector<Rebase> rebases;
      if (landed->rebase) rebases = push::expand_rebase(remap.map, *landed->rebase);
      check.rebased = check.rebased || !rebases.empty();
      check.landed.push_back(LandedOp{pair, std::move(*landed), std::move(rebases)});
      continue;
    }
    // Works on a copy, so kept stays as it was. A Committing row that the view does not show as
    // landed is in doubt: with 7 Uploading and 8 Committing, both become pending and only 8 enters
    // doubt.
    Claimed pending = pair;
    if (pending.row.state == outbox::OpState::Committing) {
      check.doubt.push_back(pending.row.op_id);
      pending.row.state = outbox::OpState::Uploading;
    }
    check.pending.push_back(std::move(pending));
  }
  return check;
}

Result<CommitCheck> check_commits(Engine& engine, const conflict::FolderView& view, const conflict::Remap& remap,
                                  const std::vector<Claimed>& kept, Tally& tally) {
  const auto& identity = engine.identity();
  CommitCheck check = commit_check(view, remap, kept, identity.user_id, identity.writer_id);
  for (auto& landed : check.landed) {
    Field fields[] = {{"op_id", std::to_string(landed.claimed.row.op_id)}};
    emit(engine.events(), Level::Debug, "al vastgelegd; geen nieuwe schakel", fields);
    auto settled = settle_with(engine, landed.rebases, landed.claimed.row, landed.landed.result, landed.landed.state,
                               tally, view.state.anchor_seq);
    if (!settled) return std::unexpected(settled.error());
  }
  if (!check.doubt.empty()) {
    Field fields[] = {{"ops", std::to_string(check.doubt.size())}};
    emit(engine.events(), Level::Debug, "twijfel opgeheven: niet geland, opnieuw aanbieden", fields);
    if (auto back = back_to_uploading(engine, check.doubt); !back) return std::unexpected(back.error());
  }
  if (check.rebased) {
    // Rebases written while settling can change the stored rows of operations still pending, so
    // the copies in hand are replaced before they are offered.
    auto again = reread(engine, check.pending);
    if (!again) return std::unexpected(again.error());
    check.pending = std::move(*again);
  }
  return check;
}

}  // namespace kestrove::sync::engine
