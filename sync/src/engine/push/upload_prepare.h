// Preparing one job of a push round and uploading what it lacks: the operation's spool copy is checked, the
// job's entries are walked in order, what must get a new node key is re-encrypted (a node whose key is older than
// the ring, appended, or known in another unit; content whose wrap is stale or whose blocks were sealed for
// another node), what is missing on the server is uploaded resumably, and a copy between units whose blocks can
// be adopted is handed over to block adoption. The answer is one Step for the push round.
//
// Two services of neighbouring parts of the engine are passed in (PrepareServices): fetching a node's current
// version into a file (the content fetch) and reading the file-link targets of a unit's links (moves between
// units), together with the materializer of fast-path copies. Blocking (disk, network, store); any thread, one
// call per job at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrove/client/api/links.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "engine/push/jobs.h"
#include "engine/push/upload_spool.h"

namespace kestrove::sync::engine {

class Engine;

inline constexpr std::string_view kCopyGone =
    "De kopie van de inhoud van deze opdracht is verdwenen; ze is niet uitgevoerd.";

struct PrepareServices {
  // Downloads, checks and decrypts the node's current version of the unit into `path`. Its errors keep their
  // kinds: Offline, Tamper, Blocked, Corrupt and NotFound become steps of the job.
  std::function<Result<void>(Engine& engine, const client::chain::FolderView& view, const client::chain::NodeView& node,
                             const std::filesystem::path& path)>
      fetch;
  // The node ids that file links of the list point at; none when a link is not understood.
  std::function<std::optional<std::set<core::Id16>>(const std::vector<client::api::LinkInfo>& links)> link_nodes;
  Materialize materialize;
};

// See the file comment. Step::Ready: every entry refers to blocks on the server with its final key, or the job
// was handed over to block adoption (job.adoption set).
[[nodiscard]] Result<Step> prepare_and_upload(Engine& engine, const client::chain::FolderView& view, Job& job,
                                              Tally& tally, const PrepareServices& services);

// The node's current version in the spool under a new "prep-" name: its suffix, or the Step it comes to.
using SuffixOrStep = std::variant<std::string, Step>;
[[nodiscard]] Result<SuffixOrStep> fetch_to_spool(Engine& engine, const client::chain::FolderView& view,
                                                  const client::chain::NodeView& node, const PrepareServices& services);

// The file-link targets of a source unit, from the tally's cache or once from the server (every answer cached).
SourceLinks source_links(Engine& engine, Tally& tally, const core::Id16& source_unit, const PrepareServices& services);

}  // namespace kestrove::sync::engine
