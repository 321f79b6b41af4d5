/*
 * Lets the chain code read and write folders through the server's folder API while seeing only
 * ClientResult errors. Most methods pass the call on and translate a failure with
 * ClientError::from. Changes can be fetched in one step, or fetched as an unread reply and parsed
 * later with read_change_items.
 */
#include "kestrove/client/chain/source.h"

#include "kestrove/client/api/interfaces.h"

namespace kestrove::client::chain {
namespace {

// Takes the result as an rvalue so that the value can be moved out instead of copied. The void
// case needs its own branch, since there is no value to move.
template <class T>
ClientResult<T> converted(api::ApiResult<T>&& result) {
  if (!result) return std::unexpected(ClientError::from(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

ClientResult<std::vector<api::FolderSummary>> list_folders(api::FolderApi& api) { return converted(api.list_folders()); }

ClientResult<api::FolderInfo> FolderApiSource::folder(const core::Id16& folder) { return converted(api_.folder(folder)); }

ClientResult<std::vector<api::HeadEntry>> FolderApiSource::heads(const core::Id16& folder) {
  return converted(api_.heads(folder));
}

ClientResult<std::vector<api::ChangeItem>> FolderApiSource::changes(const core::Id16& folder, std::uint64_t after,
                                                                    std::uint32_t limit) {
  // Not passed through converted, because only the list of changes leaves this method; the rest of
  // the page is dropped.
  auto page = api_.changes(folder, after, limit);
  if (!page) return std::unexpected(ClientError::from(page.error()));
  return std::move(page->changes);
}

// Returns the reply before it is parsed, so a parse error shows up in read_change_items and not
// here.
ClientResult<api::ChangesReply> FolderApiSource::changes_unread(const core::Id16& folder, std::uint64_t after,
                                                               std::uint32_t limit) {
  return converted(api_.changes_unread(folder, after, limit));
}

// The second half of changes_unread. It needs only the reply, not the source or the API, so it can
// run apart from the request.
ClientResult<std::vector<api::ChangeItem>> read_change_items(api::ChangesReply reply) {
  auto page = api::read_changes(std::move(reply));
  if (!page) return std::unexpected(ClientError::from(page.error()));
  return std::move(page->changes);
}

ClientResult<void> FolderApiSource::put_head(const core::Id16& folder, std::span<const std::uint8_t> signed_head) {
  return converted(api_.put_head(folder, signed_head));
}

ClientResult<std::vector<api::PurgedVersion>> FolderApiSource::purged(const core::Id16& folder) {
  return converted(api_.purged(folder));
}

}  // namespace kestrove::client::chain
