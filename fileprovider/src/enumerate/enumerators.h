// The enumerators the extension hands the host: a ContainerEnumerator lists the root, the trash or a folder;
// the WorkingSetEnumerator lists the whole working set once and then reports the changes after an anchor
// (the core's anchor text as bytes), at most 500 feed entries per batch, newest first, together with the
// deletions the writer queued and the items whose failure state flipped. Items go to the host in groups of
// at most 500.
//
// Every call returns at once; its work runs on a task of its own and ends with exactly one finishing call.
// Nothing is kept between calls but on the bridge (pending deletes, the failures reported, the pauses).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "work/tasks.h"
#include "kestrove/appshared/provider/item_props.h"
#include "kestrove/appshared/provider/item_ref.h"
#include "kestrove/platform/provider/contract.h"

namespace kestrove::fileprovider::enumerate {

inline constexpr std::size_t kGroup = 500;
inline constexpr std::uint32_t kBatchLimit = 500;

// Hands `items` to `observer` in groups of kGroup (nothing for none); each item's properties go as it is handed
// over (a listing of the whole unit is not held twice).
void deliver(std::vector<appshared::provider::ItemProps> items, platform::provider::ListObserver& observer);

class ContainerEnumerator final : public platform::provider::Enumerator {
 public:
  ContainerEnumerator(appshared::provider::ItemRef container, work::Context context)
      : container_(std::move(container)), context_(std::move(context)) {}
  void enumerate_items(std::shared_ptr<platform::provider::ListObserver> observer, std::string page) override;
  // A container reports no changes: every anchor is expired, and it has none.
  void enumerate_changes(std::shared_ptr<platform::provider::ChangeObserver> observer, std::string anchor) override;
  void current_anchor(std::function<void(std::optional<std::string>)> done) override;

 private:
  appshared::provider::ItemRef container_;
  work::Context context_;
};

class WorkingSetEnumerator final : public platform::provider::Enumerator {
 public:
  explicit WorkingSetEnumerator(work::Context context) : context_(std::move(context)) {}
  void enumerate_items(std::shared_ptr<platform::provider::ListObserver> observer, std::string page) override;
  void enumerate_changes(std::shared_ptr<platform::provider::ChangeObserver> observer, std::string anchor) override;
  void current_anchor(std::function<void(std::optional<std::string>)> done) override;

 private:
  work::Context context_;
};

}  // namespace kestrove::fileprovider::enumerate
