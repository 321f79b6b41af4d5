// A second judge of the model run's outcome that shares none of the model's rules: it keeps its own plain records
// of what went through the intake (each content's hash, the device and the item it was written on) and of every
// delete (the device and the items and contents it showed under what it deleted), and after the quiet passes asks
// where each content is. A content must be
//   - a live file on every device (conflict copies are live files too), or
//   - in the trash (a trashed file of any device), or
//   - a version in some item's history that the server holds (a version a device's store lists, whose metadata
//     names the content, and whose blocks the server still hands out: the bytes fetched hash to the content),
// unless it was replaced: a later write of the same device on the same item, or a delete by a device that had seen
// it (it showed the content under what it deleted, or it had written the content on an item it deleted). A content
// in none of these is a loss, whatever the model says. Contents are found by their hash, not by their item, so
// the oracle needs no account of moves, remaps or conflict copies.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrove/core/id16.h"

namespace kestrove::sync::engine::test {

class ContentOracle {
 public:
  using Hash = std::array<std::uint8_t, 32>;

  // A content the intake took, in the order the run made them.
  void wrote(std::size_t device, std::string tag, const Hash& hash, const core::Id16& item) {
    writes_.push_back(Written{std::move(tag), hash, device, item, ++clock_});
  }
  // A delete the device made, with every item (and its content) it showed at and below what it deleted.
  void removed(std::size_t device, const std::vector<std::pair<core::Id16, Hash>>& seen) {
    Removed removal{device, ++clock_, {}, {}};
    for (const auto& [node, hash] : seen) {
      removal.nodes.insert(node);
      removal.hashes.insert(hash);
    }
    removals_.push_back(std::move(removal));
  }

  // Where the run found things after the quiet passes.
  struct Holdings {
    std::vector<std::string> devices;  // labels, by device index
    std::vector<std::set<Hash>> live;  // per device: the contents of its live files, over every unit
    std::set<Hash> trashed;            // contents of trashed files, on any device
    // Whether the server holds a version with this content in some item's history: an empty text when it does,
    // else what was looked at (filled lazily: the oracle asks only for contents it found nowhere else).
    std::function<std::string(const Hash&)> in_history;
  };

  struct Verdict {
    std::size_t checked = 0;
    std::size_t live = 0;
    std::size_t trashed = 0;
    std::size_t history = 0;
    std::size_t replaced = 0;
    std::size_t deleted = 0;
    std::vector<std::string> losses;

    std::string summary() const {
      return std::to_string(checked) + " (live " + std::to_string(live) + ", trash " + std::to_string(trashed) +
             ", history " + std::to_string(history) + ", replaced " + std::to_string(replaced) + ", deleted " +
             std::to_string(deleted) + ")";
    }
  };

  Verdict judge(const Holdings& held, const std::function<std::string(const Hash&)>& hex) const {
    Verdict verdict;
    for (const auto& write : writes_) {
      ++verdict.checked;
      std::vector<std::string> missing_on;
      for (std::size_t d = 0; d < held.live.size(); ++d) {
        if (!held.live[d].contains(write.hash)) missing_on.push_back(held.devices[d]);
      }
      if (missing_on.empty()) {
        ++verdict.live;
        continue;
      }
      if (held.trashed.contains(write.hash)) {
        ++verdict.trashed;
        continue;
      }
      if (replaced_by_own_write(write)) {
        ++verdict.replaced;
        continue;
      }
      if (removed_by_one_who_saw(write)) {
        ++verdict.deleted;
        continue;
      }
      const std::string looked = held.in_history ? held.in_history(write.hash) : std::string("no history read");
      if (looked.empty()) {
        ++verdict.history;
        continue;
      }
      std::string live_on;
      for (std::size_t d = 0; d < held.live.size(); ++d) {
        if (held.live[d].contains(write.hash)) live_on += (live_on.empty() ? "" : ", ") + held.devices[d];
      }
      verdict.losses.push_back("content " + write.tag + " (" + hex(write.hash).substr(0, 16) + "…, written by " +
                               held.devices[write.device] + " on item " + write.item.to_uuid_text() +
                               ") is lost: no live file holds it on every device (live on: " +
                               (live_on.empty() ? std::string("none") : live_on) +
                               "), no trashed file holds it, no later write of its device on the item and no "
                               "delete by a device that had seen it replaced it, and the server's history has it "
                               "not (" +
                               looked + ")");
    }
    return verdict;
  }

  std::size_t writes() const { return writes_.size(); }

 private:
  struct Written {
    std::string tag;
    Hash hash{};
    std::size_t device = 0;
    core::Id16 item;
    std::uint64_t at = 0;
  };
  struct Removed {
    std::size_t device = 0;
    std::uint64_t at = 0;
    std::set<core::Id16> nodes;
    std::set<Hash> hashes;
  };

  bool replaced_by_own_write(const Written& write) const {
    for (const auto& later : writes_) {
      if (later.at > write.at && later.device == write.device && later.item == write.item) return true;
    }
    return false;
  }
  bool removed_by_one_who_saw(const Written& write) const {
    for (const auto& removal : removals_) {
      if (removal.at < write.at) continue;
      if (removal.hashes.contains(write.hash)) return true;
      if (removal.device == write.device && removal.nodes.contains(write.item)) return true;
    }
    return false;
  }

  std::vector<Written> writes_;
  std::vector<Removed> removals_;
  std::uint64_t clock_ = 0;
};

}  // namespace kestrove::sync::engine::test
