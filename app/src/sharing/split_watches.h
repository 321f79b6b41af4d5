// SplitWatches: the folders being split into units of their own that the app follows, kept in the settings file
// under "afsplitsingen", and the split state of each watched unit as the last sync round found it (the attention
// cards read it). A list the settings cannot read counts as none and is replaced at the next change. Main thread
// only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/appshared/sharing/members.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/platform/settings/settings.h"
#include "model/observable.h"

namespace kestrove::app::sharing {

class SplitWatches : public model::Observable {
 public:
  using Watch = appshared::sharing::SplitWatch;
  using State = kern::records::CoreSplitState;

  // Reads the stored watches; without a settings file the watches live in memory only.
  explicit SplitWatches(platform::settings::SettingsFile* settings);

  const std::vector<Watch>& list() const { return read(watches_); }
  const std::map<std::string, State>& states() const { return read(states_); }
  // Set by the sync controller after each round.
  void set_states(std::map<std::string, State> states) { assign(states_, std::move(states)); }

  // Forgets every watch of the watch's unit and saves the list.
  void dismiss(const Watch& watch);
  // The watch of the item; none when the item is not watched.
  std::optional<Watch> of_item(const std::string& item_id) const;

 private:
  void save();

  platform::settings::SettingsFile* const settings_;
  std::vector<Watch> watches_;
  std::map<std::string, State> states_;
};

}  // namespace kestrove::app::sharing
