// The share window's core calls (ShareCore, and KernShareCore over the bindings' engine object) and the blocking
// readers built on them: what an opened item allows and how large a folder to be split is. Every call here
// blocks, so each runs on a worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/appshared/sharing/members.h"
#include "kestrove/kern/error/core_error.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/secret.h"
#include "kestrove/kern/records/sharing.h"
#include "kestrove/kern/synccore/sync_core.h"

namespace kestrove::app::sharing {

// The core calls of the share window, as the bindings' engine object declares them; each blocks, and runs on a
// worker. KernShareCore passes them to the engine object.
class ShareCore {
 public:
  virtual ~ShareCore() = default;
  virtual kern::Result<bool> folder_owned(const std::string& folder_id) const = 0;
  virtual kern::Result<std::optional<kern::records::CoreItem>> item(const std::string& id) const = 0;
  virtual kern::Result<std::optional<kern::records::CoreItem>> root_item() const = 0;
  virtual kern::Result<std::vector<kern::records::CoreItem>> children(const std::string& parent_id) const = 0;
  virtual kern::Result<std::vector<kern::records::CoreMember>> members(const std::string& folder_id) const = 0;
  virtual kern::Result<std::vector<kern::records::CoreLinkInfo>> link_list(const std::string& folder_id) const = 0;
  virtual kern::Result<kern::records::CoreLink> link_create(const std::string& folder_id,
                                                            const std::optional<std::string>& node_id,
                                                            const std::optional<kern::records::SecretText>& password,
                                                            std::optional<std::int64_t> expires_at_ms) const = 0;
  virtual kern::Result<void> link_revoke(const std::string& link_id) const = 0;
  virtual kern::Result<void> unshare(const std::string& folder_id, const std::string& user_id) const = 0;
  virtual kern::Result<kern::records::CoreRepairReport> repair_unit(const std::string& folder_id) const = 0;
  virtual kern::Result<std::string> make_shareable(const std::string& id) const = 0;
};

class KernShareCore final : public ShareCore {
 public:
  explicit KernShareCore(std::shared_ptr<const kern::synccore::SyncCoreProtocol> core) : core_(std::move(core)) {}
  kern::Result<bool> folder_owned(const std::string& folder_id) const override { return core_->folder_owned(folder_id); }
  kern::Result<std::optional<kern::records::CoreItem>> item(const std::string& id) const override {
    return core_->item(id);
  }
  kern::Result<std::optional<kern::records::CoreItem>> root_item() const override { return core_->root_item(); }
  kern::Result<std::vector<kern::records::CoreItem>> children(const std::string& parent_id) const override {
    return core_->children(parent_id);
  }
  kern::Result<std::vector<kern::records::CoreMember>> members(const std::string& folder_id) const override {
    return core_->members(folder_id);
  }
  kern::Result<std::vector<kern::records::CoreLinkInfo>> link_list(const std::string& folder_id) const override {
    return core_->link_list(folder_id);
  }
  kern::Result<kern::records::CoreLink> link_create(const std::string& folder_id,
                                                    const std::optional<std::string>& node_id,
                                                    const std::optional<kern::records::SecretText>& password,
                                                    std::optional<std::int64_t> expires_at_ms) const override {
    return core_->link_create(folder_id, node_id, password, expires_at_ms);
  }
  kern::Result<void> link_revoke(const std::string& link_id) const override { return core_->link_revoke(link_id); }
  kern::Result<void> unshare(const std::string& folder_id, const std::string& user_id) const override {
    return core_->unshare(folder_id, user_id);
  }
  kern::Result<kern::records::CoreRepairReport> repair_unit(const std::string& folder_id) const override {
    return core_->repair_unit(folder_id);
  }
  kern::Result<std::string> make_shareable(const std::string& id) const override { return core_->make_shareable(id); }

 private:
  std::shared_ptr<const kern::synccore::SyncCoreProtocol> core_;
};

// At most this many entries are listed when a folder's size is added up; a larger tree counts what was listed.
inline constexpr std::size_t kTreeEntryLimit = 100000;

// What the window found for an item.
struct ResolvedItem {
  std::optional<appshared::sharing::ShareTarget> target;  // none when the item could not be read
  std::string name;
  std::optional<std::string> parent_id;
  std::uint64_t bytes = 0;  // the folder's size, only when it must first become a unit of its own
};

// Blocking; off the main loop.
ResolvedItem resolve_item(const ShareCore& core, const std::string& item_id);
std::uint64_t tree_size(const ShareCore& core, const std::string& item_id);
// True when the account owns the folder; false also when the core could not tell.
bool owned(const ShareCore& core, const std::string& folder_id);

}  // namespace kestrove::app::sharing
