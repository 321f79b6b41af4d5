// WriterCore: what the writer calls on the extension's open core, named as the bindings' SyncCore names them;
// TrashCore (its trash()): the core's trash, what a restore reads and brings back. Interfaces: the program passes
// the bindings' core (KernWriterCore), tests pass a fake. Every call blocks its caller until the core answered;
// implementations are safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/core/cancel.h"
#include "kestrove/fileprovider/bridge/bridge_core.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/enums.h"

namespace kestrove::fileprovider::writer {

using bridge::CoreResult;

class TrashCore {
 public:
  virtual ~TrashCore() = default;

  [[nodiscard]] virtual CoreResult<std::optional<std::uint64_t>> trash_removal(const std::string& id) = 0;
  [[nodiscard]] virtual CoreResult<std::vector<kern::records::CoreItem>> trash_all() = 0;
  [[nodiscard]] virtual CoreResult<bool> deleted_loose(const std::string& id) = 0;
  [[nodiscard]] virtual CoreResult<std::optional<std::string>> moved_to(const std::string& id) = 0;
  [[nodiscard]] virtual CoreResult<std::uint32_t> restore_tree(const std::vector<std::string>& ids) = 0;
};

class WriterCore {
 public:
  virtual ~WriterCore() = default;

  [[nodiscard]] virtual CoreResult<std::optional<kern::records::CoreItem>> root_item() = 0;
  [[nodiscard]] virtual CoreResult<std::optional<kern::records::CoreItem>> item(const std::string& id) = 0;
  [[nodiscard]] virtual CoreResult<kern::records::CoreItemState> item_state(const std::string& id) = 0;
  [[nodiscard]] virtual CoreResult<std::vector<kern::records::CoreItem>> children(const std::string& parent_id) = 0;
  [[nodiscard]] virtual CoreResult<std::optional<std::string>> display_parent(const std::string& id) = 0;
  [[nodiscard]] virtual CoreResult<std::vector<kern::records::CoreVersion>> versions(const std::string& id) = 0;

  [[nodiscard]] virtual CoreResult<bool> folder_read_only(const std::string& unit) = 0;
  [[nodiscard]] virtual CoreResult<bool> folder_owned(const std::string& unit) = 0;
  [[nodiscard]] virtual CoreResult<kern::records::CoreFolderStatus> folder_status(const std::string& unit) = 0;
  // Asks the server whether the one who shared the unit owns it.
  [[nodiscard]] virtual CoreResult<bool> sharer_owns_unit(const std::string& unit) = 0;
  // The queued operations of one unit, or of all units when none is named.
  [[nodiscard]] virtual CoreResult<std::vector<kern::records::CorePendingOp>> pending_ops(
      const std::optional<std::string>& unit) = 0;

  [[nodiscard]] virtual CoreResult<kern::records::CoreCreated> create_file_item(const std::string& parent_id,
                                                                                const std::string& name,
                                                                                const std::string& content_path,
                                                                                bool dedupe) = 0;
  // create_file_item (without dedupe) for several files under one parent, taken in together: one answer per
  // file, in order, an empty op_id for one not queued (asked alone, it says why). The files are the writer's
  // clones, given to the core: no one writes them again, so the core may keep each as it is instead of copying
  // it. By default one at a time.
  [[nodiscard]] virtual CoreResult<std::vector<kern::records::CoreCreated>> create_file_items(
      const std::string& parent_id, const std::vector<std::string>& names,
      const std::vector<std::string>& content_paths) {
    std::vector<kern::records::CoreCreated> out;
    for (std::size_t i = 0; i < names.size() && i < content_paths.size(); ++i) {
      auto created = create_file_item(parent_id, names[i], content_paths[i], false);
      out.push_back(created ? std::move(*created) : kern::records::CoreCreated{});
    }
    return out;
  }
  [[nodiscard]] virtual CoreResult<kern::records::CoreCreated> create_folder_item(const std::string& parent_id,
                                                                                  const std::string& name) = 0;
  [[nodiscard]] virtual CoreResult<kern::records::CoreCreated> modify_file_item(const std::string& id,
                                                                                std::uint64_t base_version,
                                                                                const std::string& content_path) = 0;
  [[nodiscard]] virtual CoreResult<std::string> content_hash_of_file(const std::string& content_path) = 0;

  [[nodiscard]] virtual CoreResult<std::string> rename(const std::string& id, std::uint64_t base_version,
                                                       const std::optional<std::string>& new_parent_id,
                                                       const std::optional<std::string>& new_name) = 0;
  // A move into another unit; may reach the server; stops early when `cancel` is raised (Cancelled).
  [[nodiscard]] virtual CoreResult<std::string> move_across(const std::string& id, const std::string& new_parent_id,
                                                            const std::optional<std::string>& new_name,
                                                            const core::CancelFlag& cancel) = 0;
  [[nodiscard]] virtual CoreResult<void> cancel_op(const std::string& op_id) = 0;
  // Withdraws a delete of the item that still waits; whether there was one.
  [[nodiscard]] virtual CoreResult<bool> cancel_open_delete(const std::string& id) = 0;

  [[nodiscard]] virtual CoreResult<std::vector<std::string>> delete_tree(const std::string& id,
                                                                         std::uint64_t base_version) = 0;
  // Stops sharing the unit (the owner's act); may reach the server.
  [[nodiscard]] virtual CoreResult<void> stop_sharing(const std::string& unit) = 0;

  [[nodiscard]] virtual TrashCore& trash() = 0;
};

}  // namespace kestrove::fileprovider::writer
