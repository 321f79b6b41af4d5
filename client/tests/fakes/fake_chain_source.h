// A ChainSource that serves a unit from a ChainBuilder, with switches for the ways a server can misbehave:
// pages with too many or too few links, a head that grows while the client pages, a refused head and a purge
// list. Records every request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kestrove/client/chain/source.h"

#include "fakes/chain_builder.h"

namespace kestrove::test {

class FakeChainSource final : public client::chain::ChainSource {
  ChainBuilder& chain_;

 public:
  explicit FakeChainSource(ChainBuilder& chain) : chain_(chain), info(chain.info()) {}

  // Serves the builder's current chain and record.
  void refresh() { info = chain_.info(); }

  client::ClientResult<client::api::FolderInfo> folder(const core::Id16&) override {
    ++folder_calls;
    return info;
  }
  client::ClientResult<std::vector<client::api::HeadEntry>> heads(const core::Id16&) override { return head_entries; }
  client::ClientResult<std::vector<client::api::ChangeItem>> changes(const core::Id16&, std::uint64_t after,
                                                                     std::uint32_t limit) override {
    requests.emplace_back(after, limit);
    if (before_page) before_page(requests.size());
    auto items = chain_.items(after + 1, std::min<std::uint64_t>(after + std::min(limit, page_size), served_seq()));
    if (extra_item && !items.empty()) items.push_back(items.back());
    return items;
  }
  client::ClientResult<void> put_head(const core::Id16&, std::span<const std::uint8_t> signed_head) override {
    if (refuse_head) return std::unexpected(*refuse_head);
    published.push_back(core::SignedHead::decode(signed_head).value());
    return {};
  }
  client::ClientResult<std::vector<client::api::PurgedVersion>> purged(const core::Id16&) override {
    return purged_rows;
  }

  std::uint64_t served_seq() const { return serve_to ? *serve_to : chain_.links.size(); }

  client::api::FolderInfo info;
  std::vector<client::api::HeadEntry> head_entries;
  std::vector<client::api::PurgedVersion> purged_rows;
  std::optional<client::ClientError> refuse_head;
  std::optional<std::uint64_t> serve_to;  // links past this are not served
  std::uint32_t page_size = 500;
  bool extra_item = false;
  std::function<void(std::size_t)> before_page;  // called with the number of the page about to be served

  std::vector<std::pair<std::uint64_t, std::uint32_t>> requests;
  std::vector<core::SignedHead> published;
  int folder_calls = 0;
};

}  // namespace kestrove::test
