/*
 * Adapts the kernel core to the calls the writer and the trash make: nearly every method passes
 * its arguments straight to core_ and turns the answer into a CoreResult with lifted, so a failure
 * reaches the caller as an error value whose kind it can test. Three methods do more. Creating a
 * file tries the batch intake before the single call, a move across runs beside a thread that
 * carries the caller's cancel over, and stop_sharing can be taken over by a callable.
 */
#include "kestrove/fileprovider/writer/kern_writer_core.h"

#include <chrono>

#include "kestrove/core/worker.h"
#include "kestrove/kern/cancel/cancel_token.h"

namespace kestrove::fileprovider::writer {

using bridge::lifted;  // the one conversion of the bindings' answers into the core's results

CoreResult<std::optional<kern::records::CoreItem>> KernWriterCore::root_item() { return lifted(core_->root_item()); }
// Two levels of answer: an error means the read failed, an empty optional means it succeeded
// without an item. Callers test both before they use the item.
CoreResult<std::optional<kern::records::CoreItem>> KernWriterCore::item(const std::string& id) {
  return lifted(core_->item(id));
}
CoreResult<kern::records::CoreItemState> KernWriterCore::item_state(const std::string& id) {
  return lifted(core_->item_state(id));
}
CoreResult<std::vector<kern::records::CoreItem>> KernWriterCore::children(const std::string& parent_id) {
  return lifted(core_->children(parent_id));
}
CoreResult<std::optional<std::string>> KernWriterCore::display_parent(const std::string& id) {
  return lifted(core_->display_parent(id));
}
CoreResult<std::vector<kern::records::CoreVersion>> KernWriterCore::versions(const std::string& id) {
  return lifted(core_->versions(id));
}
// The error kind matters here: Run::access takes NotFound as an unknown unit and goes on, while
// other errors end the request.
CoreResult<bool> KernWriterCore::folder_read_only(const std::string& unit) {
  return lifted(core_->folder_read_only(unit));
}
CoreResult<bool> KernWriterCore::folder_owned(const std::string& unit) { return lifted(core_->folder_owned(unit)); }
CoreResult<kern::records::CoreFolderStatus> KernWriterCore::folder_status(const std::string& unit) {
  return lifted(core_->folder_status(unit));
}
CoreResult<bool> KernWriterCore::sharer_owns_unit(const std::string& unit) {
  return lifted(core_->sharer_owns_unit(unit));
}
CoreResult<std::vector<kern::records::CorePendingOp>> KernWriterCore::pending_ops(
    const std::optional<std::string>& unit) {
  return lifted(core_->pending_ops(unit));
}
CoreResult<kern::records::CoreCreated> KernWriterCore::create_file_item(const std::string& parent_id,
                                                                        const std::string& name,
                                                                        const std::string& content_path, bool dedupe) {
  // The writer's clone is given to the core, which takes a given file through its batch intake; a file that
  // intake leaves out, or refuses as a whole, is asked for alone, which copies it and says why it cannot be
  // queued.
  if (!dedupe) {
    auto taken = lifted(core_->create_file_items(parent_id, {name}, {content_path}, /*given=*/true));
    // An empty op_id marks a file that was not queued, so a batch that succeeds can still lead to
    // the single call below. An error of the batch is dropped; the caller sees the single call's
    // answer.
    if (taken && taken->size() == 1 && !taken->front().op_id.empty()) return std::move(taken->front());
  }
  return lifted(core_->create_file_item(parent_id, name, content_path, dedupe));
}
// Names and paths pair up by index, and Run::create_together reads the answers by the same
// positions, so the order must be kept.
CoreResult<std::vector<kern::records::CoreCreated>> KernWriterCore::create_file_items(
    const std::string& parent_id, const std::vector<std::string>& names,
    const std::vector<std::string>& content_paths) {
  return lifted(core_->create_file_items(parent_id, names, content_paths, /*given=*/true));
}
CoreResult<kern::records::CoreCreated> KernWriterCore::create_folder_item(const std::string& parent_id,
                                                                          const std::string& name) {
  return lifted(core_->create_folder_item(parent_id, name));
}
// On NotFound, Run::write_contents reads the item's state to choose between a conflict copy, a new
// file and a later retry.
CoreResult<kern::records::CoreCreated> KernWriterCore::modify_file_item(const std::string& id,
                                                                        std::uint64_t base_version,
                                                                        const std::string& content_path) {
  return lifted(core_->modify_file_item(id, base_version, content_path));
}
CoreResult<std::string> KernWriterCore::content_hash_of_file(const std::string& content_path) {
  return lifted(core_->content_hash_of_file(content_path));
}
CoreResult<std::string> KernWriterCore::rename(const std::string& id, std::uint64_t base_version,
                                               const std::optional<std::string>& new_parent_id,
                                               const std::optional<std::string>& new_name) {
  return lifted(core_->rename(id, base_version, new_parent_id, new_name));
}
// The move blocks this thread, so a second one watches the caller's flag and passes a cancel on
// through the token the core was given.
CoreResult<std::string> KernWriterCore::move_across(const std::string& id, const std::string& new_parent_id,
                                                    const std::optional<std::string>& new_name,
                                                    const core::CancelFlag& cancel) {
  auto token = kern::cancel::CancelToken::create();
  core::CancelFlag finished;
  core::Worker watcher("move-cancel", [&] {
    while (!finished.is_cancelled()) {
      // Waits on the caller's flag alone, so the end of the move is noticed only between waits: a
      // move that ends 10 ms into one holds the join up for about 40 ms more.
      if (cancel.wait_for(std::chrono::milliseconds(50))) {
        token->cancel();
        return;
      }
    }
  });
  auto moved = core_->move_across(id, new_parent_id, new_name, *token);
  // Must come before the join: without a cancel from the caller, this is what ends the watcher's
  // loop. The join in turn keeps the locals it captured by reference alive until it is done.
  finished.cancel();
  watcher.join();
  return lifted(std::move(moved));
}
CoreResult<void> KernWriterCore::cancel_op(const std::string& op_id) { return lifted(core_->cancel_op(op_id)); }
CoreResult<bool> KernWriterCore::cancel_open_delete(const std::string& id) {
  return lifted(core_->cancel_open_delete(id));
}
CoreResult<std::vector<std::string>> KernWriterCore::delete_tree(const std::string& id, std::uint64_t base_version) {
  return lifted(core_->delete_tree(id, base_version));
}
CoreResult<void> KernWriterCore::stop_sharing(const std::string& unit) {
  // When set, the callable replaces the core's call entirely, and its result is returned as it is,
  // without lifted.
  if (stop_sharing_) return stop_sharing_(unit);
  return lifted(core_->stop_sharing(unit));
}
CoreResult<std::optional<std::uint64_t>> KernTrashCore::trash_removal(const std::string& id) {
  return lifted(core_->trash_removal(id));
}
CoreResult<std::vector<kern::records::CoreItem>> KernTrashCore::trash_all() { return lifted(core_->trash_all()); }
CoreResult<bool> KernTrashCore::deleted_loose(const std::string& id) { return lifted(core_->deleted_loose(id)); }
CoreResult<std::optional<std::string>> KernTrashCore::moved_to(const std::string& id) {
  return lifted(core_->moved_to(id));
}
CoreResult<std::uint32_t> KernTrashCore::restore_tree(const std::vector<std::string>& ids) {
  return lifted(core_->restore_tree(ids));
}

}  // namespace kestrove::fileprovider::writer
