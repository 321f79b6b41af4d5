// The folder and chain operations of the server interface: listing the account's folders, reading one folder,
// paging through its change chain, creating a folder with its genesis change, offering a further change,
// publishing and reading the writers' signed heads, and listing the versions the server purged.
//
// Each operation is one request over the given Api (purged: one request per page) and returns its reply record
// or the ApiFailure of the call; nothing is retried here. The signed records travel as opaque bytes: this layer
// never decodes them. Plain functions; any thread that may use the Api.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/folder_records.h"
#include "kestrove/client/api/head_json.h"
#include "kestrove/core/chain_anchor.h"
#include "kestrove/core/id16.h"

namespace kestrove::client::api {

// The connection text of a create or change reply whose head hash is not 32 bytes.
inline constexpr std::string_view kUnreadableHead = "onleesbare kop";

// The page size of purged and its bound on pages. A server that keeps naming a larger "next" would otherwise
// page us forever and grow the list without limit; past this many pages (5 million versions) the reply counts
// as unreadable.
inline constexpr std::uint32_t kPurgedPageLimit = 500;
inline constexpr std::size_t kMaxPurgedPages = 10'000;

// One link of a folder's change chain as the server returns it.
struct ChangeItem {
  std::uint64_t seq = 0;         // required
  Bytes hash;                    // required; any length here, the caller requires 32 bytes
  Bytes signed_change;           // required; an encoded SignedChange
  std::optional<Bytes> payload;  // absent or null: none; "" is an empty payload
  friend bool operator==(const ChangeItem&, const ChangeItem&) = default;
};

struct ChangesPage {
  std::vector<ChangeItem> changes;  // required
  HeadJson head;                    // required; the folder's current head on the server
  friend bool operator==(const ChangesPage&, const ChangesPage&) = default;
};

// A reply of the changes endpoint as it arrived, before it is read: its JSON text, or, from an api that reads
// its replies itself (a fake, a wrapper without the raw exchange), the page already read. It lets the fetching
// and the reading of a page happen on different threads: read_changes reads it.
struct ChangesReply {
  core::SecretBuffer text;
  std::optional<ChangesPage> page;
};

// A head that a writer published with put_head.
struct HeadEntry {
  core::Id16 user_id;    // required
  core::Id16 writer_id;  // required
  Bytes signed_head;     // required; an encoded SignedHead
  friend bool operator==(const HeadEntry&, const HeadEntry&) = default;
};

struct CreatedFolder {
  core::Id16 folder_id;
  core::ChainAnchor head;
  friend bool operator==(const CreatedFolder&, const CreatedFolder&) = default;
};

// One version the server reports as purged: the node and the sequence number of its version.
struct PurgedVersion {
  core::Id16 node_id;
  std::uint64_t version = 0;
  friend bool operator==(const PurgedVersion&, const PurgedVersion&) = default;
};

// "/api/v1/folders/{folder}" with the id as lower-case hyphenated UUID text.
std::string folder_path(const core::Id16& folder);

// GET /api/v1/folders: the reply's "folders".
[[nodiscard]] ApiResult<std::vector<FolderSummary>> list_folders(Api& api);
// GET /api/v1/folders/{folder}.
[[nodiscard]] ApiResult<FolderInfo> folder(Api& api, const core::Id16& folder);
// GET /api/v1/folders/{folder}/changes?after={after}&limit={limit}.
[[nodiscard]] ApiResult<ChangesPage> changes(Api& api, const core::Id16& folder, std::uint64_t after,
                                             std::uint32_t limit);
// The same exchange, the reply left unread (its text checked only for being complete and within the JSON
// budget); read_changes reads it, on whichever thread the caller likes.
[[nodiscard]] ApiResult<ChangesReply> changes_unread(Api& api, const core::Id16& folder, std::uint64_t after,
                                                     std::uint32_t limit);
// The page of a reply: the one already read, or its text read as `changes` reads it (unreadable reply when it
// is not such a page). The text is wiped as the reply goes.
[[nodiscard]] ApiResult<ChangesPage> read_changes(ChangesReply reply);
// POST /api/v1/folders with all five fields of the request. Fails with kUnreadableHead when the reply's
// head hash is not 32 bytes.
[[nodiscard]] ApiResult<CreatedFolder> create_folder(Api& api, const NewFolder& request);
// POST /api/v1/folders/{folder}/changes; "payload" and "ring_blob" only when given. Returns the head after the
// change; fails with kUnreadableHead when its hash is not 32 bytes.
[[nodiscard]] ApiResult<core::ChainAnchor> post_change(Api& api, const core::Id16& folder,
                                                       std::span<const std::uint8_t> signed_change,
                                                       std::optional<std::span<const std::uint8_t>> payload,
                                                       std::optional<std::span<const std::uint8_t>> ring_blob);
// GET /api/v1/folders/{folder}/heads: the reply's "heads".
[[nodiscard]] ApiResult<std::vector<HeadEntry>> heads(Api& api, const core::Id16& folder);
// PUT /api/v1/folders/{folder}/heads; the reply body is not read.
[[nodiscard]] ApiResult<void> put_head(Api& api, const core::Id16& folder, std::span<const std::uint8_t> signed_head);
// GET /api/v1/folders/{folder}/purged?after={after}&limit=500 from after 0, following "next" while it grows.
// Every row of every page in the order received; the first failing page fails the whole operation, and so does
// a server still naming a larger "next" after `max_pages` pages (unreadable reply).
[[nodiscard]] ApiResult<std::vector<PurgedVersion>> purged(Api& api, const core::Id16& folder,
                                                           std::size_t max_pages = kMaxPurgedPages);

[[nodiscard]] core::JsonResult<ChangeItem> read_change_item(const core::JsonDocument& document,
                                                            const nlohmann::json& value);
[[nodiscard]] core::JsonResult<ChangesPage> read_changes_page(const core::JsonDocument& document,
                                                              const nlohmann::json& value);
[[nodiscard]] core::JsonResult<HeadEntry> read_head_entry(const core::JsonDocument& document,
                                                          const nlohmann::json& value);

}  // namespace kestrove::client::api
