// EvictionRun: the two halves of evicting local content in bounded time. collect_pages() gathers a paged
// listing before a deadline (everything or nothing: a partial list is never returned, so nothing is
// evicted on the strength of half a listing); evict_all() evicts a list before a deadline, the items whose
// flag is false first, and says how far it got. Generic over the item and the cursor; the caller chooses
// what they are and every duration. Blocking calls on the caller's thread; time is the continuous time of
// the Clock passed in.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "kestrove/platform/clock/clock.h"

namespace kestrove::appshared::extension::eviction_run {

// The most one page step is given, however much time is left.
inline constexpr std::chrono::nanoseconds kStepLimit = std::chrono::seconds(10);

template <class Item, class Cursor>
struct Page {
  std::vector<Item> items;
  std::optional<Cursor> next;  // none on the last page
};

// Calls `step` with the cursor (first `first`) and the time it may take, at most kStepLimit, and appends each
// page until one has no next cursor. Nothing when `max_pages` is 0, when a step gives nothing, when the time
// is up before a step, or when `max_pages` pages were taken and the listing goes on.
template <class Item, class Cursor>
std::optional<std::vector<Item>> collect_pages(
    const platform::clock::Clock& clock, std::optional<Cursor> first, std::size_t max_pages,
    std::chrono::nanoseconds within,
    const std::function<std::optional<Page<Item, Cursor>>(const std::optional<Cursor>&, std::chrono::nanoseconds)>&
        step) {
  const auto deadline = clock.continuous_now() + within;
  if (max_pages == 0) return std::nullopt;
  std::vector<Item> items;
  auto cursor = std::move(first);
  for (std::size_t pages = 0;;) {
    const auto left = deadline - clock.continuous_now();
    if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
    auto page = step(cursor, std::min(left, kStepLimit));
    if (!page) return std::nullopt;
    std::ranges::move(page->items, std::back_inserter(items));
    if (!page->next) return items;
    if (++pages >= max_pages) return std::nullopt;
    cursor = std::move(page->next);
  }
}

struct EvictAllResult {
  bool complete = false;
  std::size_t evicted = 0;
  std::size_t skipped = 0;  // failed, or not tried before the deadline
  friend bool operator==(const EvictAllResult&, const EvictAllResult&) = default;
};

// Evicts the items whose flag is false, then those whose flag is true, each group in its order, while the
// clock is before the deadline; an eviction under way is not interrupted at the deadline. Complete when
// nothing was skipped; nothing to evict (no list) is not complete.
template <class Item>
EvictAllResult evict_all(const platform::clock::Clock& clock, const std::optional<std::vector<std::pair<Item, bool>>>& items,
                         std::chrono::nanoseconds within, const std::function<bool(const Item&)>& evict) {
  if (!items) return {false, 0, 0};
  const auto deadline = clock.continuous_now() + within;
  std::vector<const Item*> order;
  order.reserve(items->size());
  for (const bool flag : {false, true}) {
    for (const auto& [item, item_flag] : *items) {
      if (item_flag == flag) order.push_back(&item);
    }
  }
  EvictAllResult result{true, 0, 0};
  for (std::size_t tried = 0; tried < order.size(); ++tried) {
    if (!(clock.continuous_now() < deadline)) {
      return {false, result.evicted, order.size() - result.evicted};
    }
    if (evict(*order[tried])) {
      ++result.evicted;
    } else {
      ++result.skipped;
    }
  }
  result.complete = result.skipped == 0;
  return result;
}

}  // namespace kestrove::appshared::extension::eviction_run
