/*
 * Calls the folder endpoints: listing, one folder, change pages, heads and purged versions on the
 * reading side, creating a folder, posting a change and publishing a head on the writing side.
 * Requests go through `Api`, which usually gets a reader for the expected reply, and failures come
 * back in the ApiResult. A change page can be fetched and read in one call with changes, or in two
 * with changes_unread and read_changes. Creating a folder and posting a change return the new head
 * as an anchor for the caller to continue from.
 */
#include "kestrove/client/api/folders.h"

#include <array>

#include "endpoint_internal.h"

namespace kestrove::client::api {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> kChangeItemKeys = {"seq", "hash", "signed_change", "payload"};
constexpr std::array<std::string_view, 2> kChangesPageKeys = {"changes", "head"};
constexpr std::array<std::string_view, 3> kHeadEntryKeys = {"user_id", "writer_id", "signed_head"};
constexpr std::array<std::string_view, 2> kCreatedKeys = {"folder_id", "head"};
constexpr std::array<std::string_view, 2> kPageKeys = {"versions", "next"};
constexpr std::array<std::string_view, 2> kRowKeys = {"node_id", "version"};
constexpr detail::Key kFoldersKey = {"folders"};
constexpr detail::Key kHeadKey = {"head"};
constexpr detail::Key kHeadsKey = {"heads"};

struct CreatedReply {
  core::Id16 folder_id;
  HeadJson head;
};

core::JsonResult<CreatedReply> read_created(const core::JsonDocument& document, const json& value) {
  CreatedReply reply;
  core::RecordReader in(document, value, "R", kCreatedKeys);
  in.required(0, reply.folder_id, core::read_uuid);
  in.required(1, reply.head, read_head_json);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return reply;
}

struct PurgedPage {
  std::vector<PurgedVersion> versions;
  // Cursor for the next page; empty when the reply gives null or leaves the key out.
  std::optional<std::uint64_t> next;
};

core::JsonResult<PurgedVersion> read_row(const core::JsonDocument& document, const json& value) {
  PurgedVersion row;
  core::RecordReader in(document, value, "Row", kRowKeys);
  in.required(0, row.node_id, core::read_uuid);
  in.required(1, row.version, core::read_u64);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return row;
}

core::JsonResult<std::optional<std::uint64_t>> read_optional_u64(const core::JsonDocument& document,
                                                                 const json& value) {
  if (value.is_null()) return std::optional<std::uint64_t>{};
  auto number = core::read_u64(document, value);
  if (!number) return std::unexpected(std::move(number.error()));
  return std::optional<std::uint64_t>(*number);
}

core::JsonResult<PurgedPage> read_purged_page(const core::JsonDocument& document, const json& value) {
  PurgedPage page;
  core::RecordReader in(document, value, "Page", kPageKeys);
  in.required(0, page.versions, core::list_of(read_row));
  in.absent_default(1, page.next, read_optional_u64);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return page;
}

// A reply head as the chain position the caller continues from.
ApiResult<core::ChainAnchor> anchor_of(const HeadJson& head) {
  // The record can be well formed and its head still unusable, for instance with a hash that is
  // not 32 bytes; that is reported as a connection failure.
  auto anchor = head.anchor();
  if (!anchor) return std::unexpected(ApiFailure::connection(kUnreadableHead));
  return *anchor;
}

}  // namespace

std::string folder_path(const core::Id16& folder) { return "/api/v1/folders/" + detail::uuid(folder); }

core::JsonResult<ChangeItem> read_change_item(const core::JsonDocument& document, const json& value) {
  ChangeItem item;
  core::RecordReader in(document, value, "ChangeItem", kChangeItemKeys);
  in.required(0, item.seq, core::read_u64);
  in.required(1, item.hash, core::read_bytes);
  in.required(2, item.signed_change, core::read_bytes);
  // The one field that may be left out, so a caller has to handle a change without its payload.
  in.absent_default(3, item.payload, core::read_optional_bytes);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return item;
}

core::JsonResult<ChangesPage> read_changes_page(const core::JsonDocument& document, const json& value) {
  ChangesPage page;
  core::RecordReader in(document, value, "ChangesPage", kChangesPageKeys);
  in.required(0, page.changes, core::list_of(read_change_item));
  in.required(1, page.head, read_head_json);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return page;
}

core::JsonResult<HeadEntry> read_head_entry(const core::JsonDocument& document, const json& value) {
  HeadEntry entry;
  core::RecordReader in(document, value, "HeadEntry", kHeadEntryKeys);
  in.required(0, entry.user_id, core::read_uuid);
  in.required(1, entry.writer_id, core::read_uuid);
  in.required(2, entry.signed_head, core::read_bytes);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return entry;
}

ApiResult<std::vector<FolderSummary>> list_folders(Api& api) {
  return api.call(Method::Get, "/api/v1/folders", std::nullopt,
                  [](const core::JsonDocument& document, const json& value) {
                    return detail::read_single(document, value, "R", kFoldersKey, core::list_of(read_folder_summary));
                  });
}

ApiResult<FolderInfo> folder(Api& api, const core::Id16& folder) {
  return api.call(Method::Get, folder_path(folder), std::nullopt, read_folder_info);
}

namespace {

// The page of a unit's changes after `after`, at most `limit` of them.
std::string changes_path(const core::Id16& folder, std::uint64_t after, std::uint32_t limit) {
  // `after` and `limit` go in as decimal digits, so nothing needs escaping: 40 and 100 give
  // "/changes?after=40&limit=100".
  return folder_path(folder) + "/changes?after=" + std::to_string(after) + "&limit=" + std::to_string(limit);
}

}  // namespace

ApiResult<ChangesPage> changes(Api& api, const core::Id16& folder, std::uint64_t after, std::uint32_t limit) {
  return api.call(Method::Get, changes_path(folder, after, limit), std::nullopt, read_changes_page);
}

// Fetches the page but leaves the text unparsed, so the caller can choose when and where to pay
// for parsing. The empty `page` tells read_changes that the work is still to be done.
ApiResult<ChangesReply> changes_unread(Api& api, const core::Id16& folder, std::uint64_t after,
                                       std::uint32_t limit) {
  auto text = api.fetch_text(Method::Get, changes_path(folder, after, limit));
  if (!text) return std::unexpected(std::move(text.error()));
  return ChangesReply{.text = std::move(*text), .page = std::nullopt};
}

ApiResult<ChangesPage> read_changes(ChangesReply reply) {
  // A reply that already holds a page skips the parsing; `reply` is taken by value, so its page
  // can be moved out.
  if (reply.page) return std::move(*reply.page);
  // The document stays alive until the page has been read from its root. Bad JSON and a wrong
  // shape both end as unreadable(), without the detail.
  auto document = core::parse_json(reply.text.text());
  if (!document) return std::unexpected(ApiFailure::unreadable());
  auto page = read_changes_page(*document, document->root());
  if (!page) return std::unexpected(ApiFailure::unreadable());
  return std::move(*page);
}

ApiResult<CreatedFolder> create_folder(Api& api, const NewFolder& request) {
  auto reply = api.call(Method::Post, "/api/v1/folders", request.to_json(), read_created, detail::small_reply());
  if (!reply) return std::unexpected(std::move(reply.error()));
  // An error here comes after the server answered the post, so it does not mean the folder was not
  // created.
  auto head = anchor_of(reply->head);
  if (!head) return std::unexpected(std::move(head.error()));
  return CreatedFolder{reply->folder_id, *head};
}

ApiResult<core::ChainAnchor> post_change(Api& api, const core::Id16& folder,
                                         std::span<const std::uint8_t> signed_change,
                                         std::optional<std::span<const std::uint8_t>> payload,
                                         std::optional<std::span<const std::uint8_t>> ring_blob) {
  json body = json::object();
  body["signed_change"] = detail::bytes(signed_change);
  // An argument that is not given leaves its key out instead of sending null; an empty span that
  // is given is still sent.
  if (payload) body["payload"] = detail::bytes(*payload);
  if (ring_blob) body["ring_blob"] = detail::bytes(*ring_blob);
  auto head = api.call(
      Method::Post, folder_path(folder) + "/changes", body,
      [](const core::JsonDocument& document, const json& value) {
        return detail::read_single(document, value, "R", kHeadKey, read_head_json);
      },
      detail::small_reply());
  if (!head) return std::unexpected(std::move(head.error()));
  // The new head becomes the position for the next change; as in create_folder, an error here does
  // not mean the change was refused.
  return anchor_of(*head);
}

ApiResult<std::vector<HeadEntry>> heads(Api& api, const core::Id16& folder) {
  return api.call(Method::Get, folder_path(folder) + "/heads", std::nullopt,
                  [](const core::JsonDocument& document, const json& value) {
                    return detail::read_single(document, value, "R", kHeadsKey, core::list_of(read_head_entry));
                  });
}

ApiResult<void> put_head(Api& api, const core::Id16& folder, std::span<const std::uint8_t> signed_head) {
  json body = json::object();
  body["signed_head"] = detail::bytes(signed_head);
  return api.call_empty(Method::Put, folder_path(folder) + "/heads", body);
}

// Walks the pages and returns the versions joined in the order received, without dropping
// duplicates. With replies giving next = 500, 900 and then none, the requests go out with after =
// 0, 500 and 900.
ApiResult<std::vector<PurgedVersion>> purged(Api& api, const core::Id16& folder, std::size_t max_pages) {
  std::vector<PurgedVersion> versions;
  std::uint64_t after = 0;
  for (std::size_t pages = 0;; ++pages) {
    // Checked before a request: max_pages 0 fails at once, and 2 allows two requests and fails if
    // the second page still points further. The versions gathered so far are then discarded, so a
    // partial list is not passed off as complete.
    if (pages == max_pages) return std::unexpected(ApiFailure::unreadable());
    const auto path =
        folder_path(folder) + "/purged?after=" + std::to_string(after) + "&limit=" + std::to_string(kPurgedPageLimit);
    auto page = api.call(Method::Get, path, std::nullopt, read_purged_page);
    if (!page) return std::unexpected(std::move(page.error()));
    versions.insert(versions.end(), page->versions.begin(), page->versions.end());
    // The cursor has to rise strictly. A page whose `next` is missing, equal to `after` or below
    // it ends the walk, so a repeating cursor cannot keep the loop going.
    if (!page->next || *page->next <= after) return versions;
    after = *page->next;
  }
}

}  // namespace kestrove::client::api
