// UnitFlags: what the listing and the writer ask of a unit while they make the items of one request, each
// read once: whether it is read-only for the user and blocked, which items are being deleted (an open
// queued deletion) and which failed. Never fails: a failing read-only query counts as read-only, a failing
// status as not blocked, a failing operation list as empty.
//
// Over any core with the SyncCore's three calls (the bindings' SyncCore for the reader, the writer's
// WriterCore); one request's object, not shared between threads.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrove/appshared/status/sync_status.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/enums.h"

namespace kestrove::fileprovider::reader {

template <class Core>
class UnitFlagsOver {
 public:
  explicit UnitFlagsOver(Core& core) : core_(core) {}
  struct Flags {
    bool read_only = false;
    bool blocked = false;
  };
  Flags flags(const std::string& unit) {
    if (auto it = cache_.find(unit); it != cache_.end()) return it->second;
    Flags f;
    auto read_only = core_.folder_read_only(unit);
    f.read_only = read_only ? *read_only : true;
    auto status = core_.folder_status(unit);
    f.blocked = status && std::holds_alternative<kern::records::CoreFolderStatus::Blocked>(status->value);
    cache_.emplace(unit, f);
    return f;
  }
  const std::set<std::string>& deleting() {
    load_ops();
    return *deleting_;
  }
  const std::set<std::string>& failed() {
    load_ops();
    return *failed_;
  }

 private:
  void load_ops() {
    if (deleting_) return;
    auto ops = core_.pending_ops(std::nullopt);
    std::vector<kern::records::CorePendingOp> list;
    if (ops) list = std::move(*ops);
    deleting_.emplace();
    for (const auto& op : list) {
      using State = kern::records::CoreOpState;
      const bool open = op.state == State::Queued || op.state == State::Uploading || op.state == State::Committing;
      if (open && std::holds_alternative<kern::records::CoreOpKind::Delete>(op.kind.value)) deleting_->insert(op.item);
    }
    failed_ = appshared::status::failed_item_ids(list);
  }

  Core& core_;
  std::map<std::string, Flags> cache_;
  std::optional<std::set<std::string>> deleting_;
  std::optional<std::set<std::string>> failed_;
};

}  // namespace kestrove::fileprovider::reader
