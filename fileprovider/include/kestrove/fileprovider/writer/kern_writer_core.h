// KernWriterCore (and its KernTrashCore): the writer's core calls on the bindings' SyncCore. Each call forwards
// unchanged; a fault of the bindings themselves comes out as the core's Internal("binding"). The cancel flag of a
// move into another unit is watched while the move runs and raises the bindings' cancel token.
//
// Stopping a share is the bindings' `stop_sharing` unless a test hands in its own `stop_sharing`.
//
// Safe on every thread, like the SyncCore it wraps.
#pragma once

#include <functional>
#include <memory>

#include "kestrove/fileprovider/writer/writer_core.h"
#include "kestrove/kern/synccore/sync_core.h"

namespace kestrove::fileprovider::writer {

class KernTrashCore final : public TrashCore {
 public:
  explicit KernTrashCore(std::shared_ptr<const kern::synccore::SyncCoreProtocol> core) : core_(std::move(core)) {}

  CoreResult<std::optional<std::uint64_t>> trash_removal(const std::string& id) override;
  CoreResult<std::vector<kern::records::CoreItem>> trash_all() override;
  CoreResult<bool> deleted_loose(const std::string& id) override;
  CoreResult<std::optional<std::string>> moved_to(const std::string& id) override;
  CoreResult<std::uint32_t> restore_tree(const std::vector<std::string>& ids) override;

 private:
  std::shared_ptr<const kern::synccore::SyncCoreProtocol> core_;
};

class KernWriterCore : public WriterCore {
 public:
  using StopSharing = std::function<CoreResult<void>(const std::string& unit)>;
  explicit KernWriterCore(std::shared_ptr<const kern::synccore::SyncCoreProtocol> core, StopSharing stop_sharing = {})
      : core_(std::move(core)), trash_(core_), stop_sharing_(std::move(stop_sharing)) {}

  CoreResult<std::optional<kern::records::CoreItem>> root_item() override;
  CoreResult<std::optional<kern::records::CoreItem>> item(const std::string& id) override;
  CoreResult<kern::records::CoreItemState> item_state(const std::string& id) override;
  CoreResult<std::vector<kern::records::CoreItem>> children(const std::string& parent_id) override;
  CoreResult<std::optional<std::string>> display_parent(const std::string& id) override;
  CoreResult<std::vector<kern::records::CoreVersion>> versions(const std::string& id) override;
  CoreResult<bool> folder_read_only(const std::string& unit) override;
  CoreResult<bool> folder_owned(const std::string& unit) override;
  CoreResult<kern::records::CoreFolderStatus> folder_status(const std::string& unit) override;
  CoreResult<bool> sharer_owns_unit(const std::string& unit) override;
  CoreResult<std::vector<kern::records::CorePendingOp>> pending_ops(const std::optional<std::string>& unit) override;
  CoreResult<std::vector<kern::records::CoreCreated>> create_file_items(
      const std::string& parent_id, const std::vector<std::string>& names,
      const std::vector<std::string>& content_paths) override;
  // Without dedupe, through create_file_items, so that the core may keep the clone as it is.
  CoreResult<kern::records::CoreCreated> create_file_item(const std::string& parent_id, const std::string& name,
                                                          const std::string& content_path, bool dedupe) override;
  CoreResult<kern::records::CoreCreated> create_folder_item(const std::string& parent_id,
                                                            const std::string& name) override;
  CoreResult<kern::records::CoreCreated> modify_file_item(const std::string& id, std::uint64_t base_version,
                                                          const std::string& content_path) override;
  CoreResult<std::string> content_hash_of_file(const std::string& content_path) override;
  CoreResult<std::string> rename(const std::string& id, std::uint64_t base_version,
                                 const std::optional<std::string>& new_parent_id,
                                 const std::optional<std::string>& new_name) override;
  CoreResult<std::string> move_across(const std::string& id, const std::string& new_parent_id,
                                      const std::optional<std::string>& new_name,
                                      const core::CancelFlag& cancel) override;
  CoreResult<void> cancel_op(const std::string& op_id) override;
  CoreResult<bool> cancel_open_delete(const std::string& id) override;
  CoreResult<std::vector<std::string>> delete_tree(const std::string& id, std::uint64_t base_version) override;
  CoreResult<void> stop_sharing(const std::string& unit) override;
  TrashCore& trash() override { return trash_; }

 private:
  std::shared_ptr<const kern::synccore::SyncCoreProtocol> core_;
  KernTrashCore trash_;
  StopSharing stop_sharing_;
};

}  // namespace kestrove::fileprovider::writer
