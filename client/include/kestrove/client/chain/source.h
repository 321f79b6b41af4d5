// The server calls the chain loader makes, and the account's folder list. The loader reaches the server only through a
// ChainSource, so the shape of the wider server interface matters in exactly one place: FolderApiSource, which
// adapts an api::FolderApi and converts each of its failures to a ClientError once.
//
// A ChainSource is used by one load at a time; FolderApiSource is as thread-safe as the FolderApi it borrows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/client/api/folders.h"
#include "kestrove/client/client_error.h"
#include "kestrove/core/id16.h"

namespace kestrove::client::api {
class FolderApi;
}  // namespace kestrove::client::api

namespace kestrove::client::chain {

class ChainSource {
 public:
  virtual ~ChainSource() = default;

  [[nodiscard]] virtual ClientResult<api::FolderInfo> folder(const core::Id16& folder) = 0;
  [[nodiscard]] virtual ClientResult<std::vector<api::HeadEntry>> heads(const core::Id16& folder) = 0;
  // The links after `after`, at most `limit` of them, as the server pages them.
  [[nodiscard]] virtual ClientResult<std::vector<api::ChangeItem>> changes(const core::Id16& folder,
                                                                           std::uint64_t after,
                                                                           std::uint32_t limit) = 0;
  // `changes` with the reply left unread: the load fetches the next page on a thread of its own and reads it on
  // its calling thread (read_change_items), so what the reading allocates stays with the thread that goes on to use
  // it. This default reads the reply at once (for sources without a raw exchange).
  [[nodiscard]] virtual ClientResult<api::ChangesReply> changes_unread(const core::Id16& folder, std::uint64_t after,
                                                                       std::uint32_t limit) {
    auto items = changes(folder, after, limit);
    if (!items) return std::unexpected(std::move(items.error()));
    return api::ChangesReply{.text = {}, .page = api::ChangesPage{.changes = std::move(*items), .head = {}}};
  }
  [[nodiscard]] virtual ClientResult<void> put_head(const core::Id16& folder,
                                                    std::span<const std::uint8_t> signed_head) = 0;
  [[nodiscard]] virtual ClientResult<std::vector<api::PurgedVersion>> purged(const core::Id16& folder) = 0;
};

// The links of a reply from changes_unread, read on the calling thread.
[[nodiscard]] ClientResult<std::vector<api::ChangeItem>> read_change_items(api::ChangesReply reply);

// The account's folders as the server lists them, in its order: one call, no paging, no retry, no filtering.
// The account flows find the root folder here, and the folder actions the units they may touch.
[[nodiscard]] ClientResult<std::vector<api::FolderSummary>> list_folders(api::FolderApi& api);

// A ChainSource over a FolderApi. Requires: `api` outlives the source.
class FolderApiSource final : public ChainSource {
 public:
  explicit FolderApiSource(api::FolderApi& api) : api_(api) {}

  [[nodiscard]] ClientResult<api::FolderInfo> folder(const core::Id16& folder) override;
  [[nodiscard]] ClientResult<std::vector<api::HeadEntry>> heads(const core::Id16& folder) override;
  [[nodiscard]] ClientResult<std::vector<api::ChangeItem>> changes(const core::Id16& folder, std::uint64_t after,
                                                                   std::uint32_t limit) override;
  [[nodiscard]] ClientResult<api::ChangesReply> changes_unread(const core::Id16& folder, std::uint64_t after,
                                                               std::uint32_t limit) override;
  [[nodiscard]] ClientResult<void> put_head(const core::Id16& folder,
                                            std::span<const std::uint8_t> signed_head) override;
  [[nodiscard]] ClientResult<std::vector<api::PurgedVersion>> purged(const core::Id16& folder) override;

 private:
  api::FolderApi& api_;
};

}  // namespace kestrove::client::chain
