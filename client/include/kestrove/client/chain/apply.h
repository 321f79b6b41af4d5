// Turning a unit's links into its tree: reading pages of the server's change list into links with their ordering
// checks, and applying content changes (kind 1) and append changes (kind 9) to a FolderView — new versions, the
// trash, node views, the root folder, the placement and conflict names of appended files, and the set of nodes
// whose place changed.
//
// Items that cannot be read are skipped, counted and reported once through Io::err; they never fail a load. A
// content change whose payload the server did not send makes its entries unreadable (counted once for the
// link), never empty content.
//
// Links can be applied page by page (ContentApplier), so a long chain never has to be held whole: memory grows
// with the unit's versions, not with its chain. Applying new links to a view costs what they changed, not what
// the unit holds: the applier keeps an index in the view (FolderView::tree_index) and rebuilds only the nodes,
// placements and names the links can affect, with the same result as rebuilding the whole tree.
// Synchronous work on values the caller owns; no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kestrove/client/api/folders.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/io.h"
#include "kestrove/core/id16.h"

namespace kestrove::client::chain {

using Touched = std::set<core::Id16>;

// One page of the server's change list as links. Every item must decode, carry a 32-byte hash, follow the
// previous one (the first follows `after`), name its own seq and `folder` and hash to its hash; the first that
// does not fails the whole page with Integrity "De server gaf een onleesbare of ongeordende schakel; er is niets
// gewijzigd.". Payloads are not inspected.
[[nodiscard]] ClientResult<std::vector<Link>> links_from_changes(const core::Id16& folder, std::uint64_t after,
                                                                 std::span<const api::ChangeItem> items);

// How finish rebuilds the tree. Whole: every node view again from its versions, as a unit's first view is built.
// Changed: only the nodes whose versions or trash place changed, the appended files those changes can move or
// rename, and the names under the parents they leave or enter; a change of root still rebuilds everything. Both
// give the same view and the same touched set. Auto: Whole for a view without nodes or when most nodes changed,
// else Changed.
enum class Rebuild : std::uint8_t { Auto, Whole, Changed };

// Applies runs of links to one view and, at finish, rebuilds its nodes, trash and root and returns the touched
// set. Between begin and finish the view's versions, unreadable records and trashed_at already hold the applied
// links; nodes, trash and root_node are those of before.
// Requires: `view` outlives the applier and is changed by nothing else until finish.
class ContentApplier {
 public:
  // Makes the view's tree index when it has none that matches (once after a view was rebuilt from rows).
  explicit ContentApplier(FolderView& view, Rebuild rebuild = Rebuild::Auto);

  // Applies the content and append changes among `links`, in order; other kinds are passed over.
  void add(std::span<const Link> links);
  // Reports the skipped items once, rebuilds the tree and returns the ids whose placement changed.
  Touched finish(Io& io);

  std::uint64_t skipped() const { return skipped_; }

 private:
  void add_content(const Link& link);
  void add_append(const Link& link);
  bool trashed_now(const core::Id16& id) const;
  Touched rebuild_whole();
  Touched rebuild_changed();

  FolderView& view_;
  Rebuild rebuild_;
  // The nodes whose versions or trash place the added links changed.
  std::set<core::Id16> changed_;
  // The trash place the added links gave; a node not listed stays where the view has it.
  std::map<core::Id16, bool> trashed_;
  std::uint64_t skipped_ = 0;
};

// ContentApplier over one run: begin, add `links`, finish.
Touched apply_content_links(FolderView& view, std::span<const Link> links, Io& io, Rebuild rebuild = Rebuild::Auto);

// The first view of a full load: `state`, `ring` and `info`, the links applied, owners and authors from the chain
// facts (the genesis payload names the first owner) and ever_shared when a link adds a member.
struct BuiltView {
  FolderView view;
  Touched touched;
};
[[nodiscard]] BuiltView build_view_touched(const core::Id16& folder, core::FolderState state,
                                           core::FolderKeyRing ring, std::span<const Link> links,
                                           api::FolderInfo info, Io& io);

}  // namespace kestrove::client::chain
