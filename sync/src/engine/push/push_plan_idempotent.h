// Did an operation land? After the answer to an offered link was lost, the link may or may not have been taken.
// The next round pulls the unit and asks, per operation still committing, whether the fresh view shows it; an
// operation is offered again only when the view shows that it did not land, never on a guess.
//
// Pure: reads the view, the remap and the row; safe from any thread on values the caller owns.
#pragma once

#include <cstdint>
#include <optional>

#include "kestrove/sync/model/outcome.h"

#include "engine/conflict/conflict.h"
#include "store/model/outbox_row.h"

namespace kestrove::sync::engine::push {

// Later open operations of `node_id` based on `from_version` move to `to_version` (and take the content hash when
// one is given). `renames_only`: only the renames among them move. A rename that landed over another device's
// content makes a version whose content they did not build on: a later edit or delete moved there would pass
// over that content without a conflict, but a later rename carries no content and builds on the name alone.
struct Rebase {
  core::Id16 node_id;
  std::uint64_t from_version = 0;
  std::uint64_t to_version = 0;
  std::optional<outbox::Hash32> content_hash;
  bool renames_only = false;
  bool operator==(const Rebase&) const = default;
};

// How a landed operation settles.
struct Landed {
  model::OpResult result;
  outbox::OpState state = outbox::OpState::Done;
  std::optional<Rebase> rebase;
  bool operator==(const Landed&) const = default;
};

// The landed result, or none when the view shows the operation did not land. `user` and `writer` identify this
// device: only versions they wrote count as this operation's own.
std::optional<Landed> idempotent(const conflict::FolderView& view, const conflict::Remap& remap,
                                 const outbox::OutboxRow& row, const core::Id16& user, const core::Id16& writer);

}  // namespace kestrove::sync::engine::push
