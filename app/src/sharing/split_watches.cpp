/*
 * Keeps the watch list in memory and in the settings file in step: the list is loaded once at
 * construction, and a dismissal writes the whole list back.
 */
#include "sharing/split_watches.h"

#include <algorithm>

#include "kestrove/platform/log/log.h"

namespace kestrove::app::sharing {
namespace {

const platform::log::Log kSplitsLog("app");

}  // namespace

SplitWatches::SplitWatches(platform::settings::SettingsFile* settings) : settings_(settings) {
  if (settings_ != nullptr) watches_ = appshared::sharing::load_split_watches(*settings_);
}

void SplitWatches::save() {
  if (settings_ == nullptr) return;
  // A failed write is only logged; the shorter list stays in force in memory.
  if (auto saved = appshared::sharing::save_split_watches(*settings_, watches_); !saved) {
    kSplitsLog.info("deelvenster: afsplitsingen niet bewaard");
  }
}

void SplitWatches::dismiss(const Watch& watch) {
  auto rest = watches_;
  // Matches on the unit, so watches of other items in that unit go too.
  std::erase_if(rest, [&](const Watch& w) { return w.unit_id == watch.unit_id; });
  assign(watches_, std::move(rest));
  save();
}

std::optional<SplitWatches::Watch> SplitWatches::of_item(const std::string& item_id) const {
  const auto found = std::ranges::find_if(watches_, [&](const Watch& w) { return w.item_id == item_id; });
  if (found == watches_.end()) return std::nullopt;
  return *found;
}

}  // namespace kestrove::app::sharing
