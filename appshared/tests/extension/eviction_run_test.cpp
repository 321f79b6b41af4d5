/*
 * Tests two loops that work against a deadline: one collects a paged listing, the other evicts
 * items one by one. The fake clock is advanced by the listing steps and evictions themselves, so
 * their cost decides where the deadline falls and no test has to wait. A listing that cannot be
 * completed yields an empty optional, and evict_all accepts such an optional as its input.
 */
#include "kestrove/appshared/extension/eviction_run.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/platform/clock/fake_clock.h"

namespace kestrove::appshared::extension::eviction_run {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using StringPage = Page<std::string, int>;

// A listing of `pages` pages of two items each; cursor i asks for page i. Each step takes `cost` of time.
struct Listing {
  platform::clock::FakeClock& clock;
  int pages;
  std::chrono::nanoseconds cost = 0s;
  std::optional<int> fail_at;
  std::vector<std::chrono::nanoseconds> given;

  std::optional<StringPage> step(const std::optional<int>& cursor, std::chrono::nanoseconds time) {
    given.push_back(time);
    const int page = cursor.value_or(0);
    // Time passes before the failure check, so a failing page costs as much as a good one.
    clock.advance(cost);
    // An empty fail_at equals no page number, so without it no step fails.
    if (fail_at == page) return std::nullopt;
    StringPage out{{"p" + std::to_string(page) + "a", "p" + std::to_string(page) + "b"}, std::nullopt};
    if (page + 1 < pages) out.next = page + 1;
    return out;
  }
};

std::optional<Strings> collect(platform::clock::FakeClock& clock, Listing& listing, std::size_t max_pages,
                               std::chrono::nanoseconds within) {
  return collect_pages<std::string, int>(
      clock, std::nullopt, max_pages, within,
      [&listing](const std::optional<int>& cursor, std::chrono::nanoseconds time) { return listing.step(cursor, time); });
}

TEST(CollectPages, GivesEverythingOrNothing) {
  struct Case {
    const char* name;
    int pages;
    std::size_t max_pages;
    std::chrono::nanoseconds within;
    std::chrono::nanoseconds cost;
    std::optional<int> fail_at;
    std::optional<Strings> result;
  };
  // Pages already fetched are dropped when the rest cannot follow. With steps of 13s and a limit
  // of 25s, two steps end at 26s and the third page is never added. The row without time has steps
  // that cost nothing, so it shows that zero time left already counts as too late.
  const Case cases[] = {
      {"two pages within the limit", 2, 2, 60s, 1s, {}, Strings{"p0a", "p0b", "p1a", "p1b"}},
      {"three pages over a limit of two", 3, 2, 60s, 1s, {}, std::nullopt},
      {"no pages allowed", 1, 0, 60s, 1s, {}, std::nullopt},
      {"a failing step", 3, 5, 60s, 1s, 1, std::nullopt},
      {"time runs out before the last page", 3, 5, 25s, 13s, {}, std::nullopt},
      {"no time at all", 1, 5, 0s, 0s, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::clock::FakeClock clock;
    Listing listing{clock, c.pages, c.cost, c.fail_at, {}};
    EXPECT_EQ(collect(clock, listing, c.max_pages, c.within), c.result);
  }
}

TEST(CollectPages, GivesEachStepAtMostTenSecondsAndNoMoreThanIsLeft) {
  platform::clock::FakeClock clock;
  Listing listing{clock, 3, 8s, {}, {}};
  ASSERT_TRUE(collect(clock, listing, 3, 25s).has_value());
  // Before the three steps 25s, 17s and 9s are left; the cap of ten seconds applies to the first
  // two.
  EXPECT_EQ(listing.given, (std::vector<std::chrono::nanoseconds>{10s, 10s, 9s}));
}

TEST(EvictAll, EvictsUnflaggedItemsFirstAndCountsWhatItCouldNotDo) {
  platform::clock::FakeClock clock;
  using Items = std::vector<std::pair<std::string, bool>>;
  std::vector<std::string> tried;
  // Builds an eviction that fails for one item; an empty name matches none of the items here. The
  // name and cost are captured by value because the returned lambda outlives this call.
  const auto evict_failing = [&](const std::string& failing, std::chrono::nanoseconds cost) {
    return [&tried, &clock, failing, cost](const std::string& item) {
      tried.push_back(item);
      clock.advance(cost);
      return item != failing;
    };
  };

  const Items three = {{"a", false}, {"b", false}, {"c", false}};
  // The failure of b does not stop the run: c is still evicted, giving two done and one not.
  EXPECT_EQ(evict_all<std::string>(clock, three, 60s, evict_failing("b", 0s)), (EvictAllResult{false, 2, 1}));

  tried.clear();
  const Items flagged = {{"x", true}, {"a", false}, {"y", true}, {"b", false}};
  EXPECT_EQ(evict_all<std::string>(clock, flagged, 60s, evict_failing("", 0s)), (EvictAllResult{true, 4, 0}));
  EXPECT_EQ(tried, (std::vector<std::string>{"a", "b", "x", "y"}));

  tried.clear();
  EXPECT_EQ(evict_all<std::string>(clock, three, 0s, evict_failing("", 0s)), (EvictAllResult{false, 0, 3}));
  EXPECT_TRUE(tried.empty());

  // The deadline passes during the second eviction, which is let finish; the third is not tried.
  tried.clear();
  EXPECT_EQ(evict_all<std::string>(clock, three, 15s, evict_failing("", 10s)), (EvictAllResult{false, 2, 1}));
  EXPECT_EQ(tried.size(), 2u);

  // An empty list is a success even without time, but a missing list is a failure. The counts are
  // zero in both, so only the first field tells them apart.
  EXPECT_EQ(evict_all<std::string>(clock, Items{}, 0s, evict_failing("", 0s)), (EvictAllResult{true, 0, 0}));
  EXPECT_EQ(evict_all<std::string>(clock, std::nullopt, 60s, evict_failing("", 0s)), (EvictAllResult{false, 0, 0}));
}

}  // namespace
}  // namespace kestrove::appshared::extension::eviction_run
