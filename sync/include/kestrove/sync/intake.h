// Local operations: what the user did on this device enters the outbox here, to be pushed later. Creates of
// files and folders (content copied into the spool first), new content for a file, renames and moves inside a
// unit, deletes of an item or a whole folder, restores from the trash, and taking back an operation the server
// does not have yet; and the small content questions about operations and local files.
//
// Each operation writes its rows in one write transaction on the caller's thread and answers the op id that
// carries it; nothing here touches the network or the key mutex. A create that was never sent is rewritten or
// cancelled in place instead of getting a second operation. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/sync/engine.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/fs/local_fs.h"
#include "kestrove/sync/model/outcome.h"

namespace kestrove::sync::engine {

// --- Creates ---

// A new file under `parent` with the content of `content`, copied into the spool now.
[[nodiscard]] Result<std::int64_t> create_file(Engine& engine, const model::ItemId& parent, std::string_view name,
                                               const std::filesystem::path& content);
[[nodiscard]] Result<std::int64_t> create_folder(Engine& engine, const model::ItemId& parent, std::string_view name);
// What the caller's content files are to the spool. Shared: files the caller or others may write or use on;
// each is copied. Given: names of the caller's own for content that no one writes again (a private clone);
// the spool may keep such a file itself, as a second name made in the transaction whose row names it, where
// both are on one mount, and copies it where not. Either way the row's content is the content measured.
enum class ContentFile : std::uint8_t { Shared = 0, Given = 1 };
// One file of a batch of creates: its name under the parent and the file its content is copied from.
struct NewFile {
  std::string name;
  std::filesystem::path content;
};
// create_file for each of `files` under one parent (a folder dropped in), with the work overlapped: the contents
// are copied into the spool and flushed several at once (the engine's transfers) while the rows go in by groups
// in the order of the list, each group's copies made durable by one flush of the spool folder before its rows
// commit. One answer per file, in order: its op id, or why it was not queued (a file the checks refuse alone; a
// group whose write failed, for each of its files). Fails as a whole only when the parent cannot be located.
[[nodiscard]] Result<std::vector<Result<std::int64_t>>> create_files(Engine& engine, const model::ItemId& parent,
                                                                     std::span<const NewFile> files,
                                                                     ContentFile contents = ContentFile::Shared);
// The open create-file operation that creating `name` with this content under `parent` would repeat, or none.
// Measures the content only when a row of that name and size exists.
[[nodiscard]] Result<std::optional<std::int64_t>> find_open_create_file(Engine& engine, const model::ItemId& parent,
                                                                        std::string_view name,
                                                                        const std::filesystem::path& content);

// --- Content ---

// New content for `item` read from `content`, derived from `base_version`. Returns the op that now carries it.
[[nodiscard]] Result<std::int64_t> modify_file(Engine& engine, const model::ItemId& item, std::uint64_t base_version,
                                               const std::filesystem::path& content);

struct OpContent {
  std::array<std::uint8_t, 32> content_hash{};
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  bool operator==(const OpContent&) const = default;
};

// The op's recorded content, when hash, size and time are all recorded; none otherwise or for an unknown op.
[[nodiscard]] Result<std::optional<OpContent>> op_content(Engine& engine, std::int64_t op_id);
// Copies the op's spool copy to `destination`; the copy's size.
[[nodiscard]] Result<std::uint64_t> copy_op_content(Engine& engine, std::int64_t op_id,
                                                    const std::filesystem::path& destination);
// Size and BLAKE3 hash of a local file, as the spool measures it.
[[nodiscard]] Result<fs::Measured> content_hash_of_file(Engine& engine, const std::filesystem::path& path);

// --- Renames, deletes, restores, cancels ---

// A new name, a new parent in the same unit, or both. Returns the Rename op, or the item's never-sent create
// rewritten in place.
[[nodiscard]] Result<std::int64_t> rename(Engine& engine, const model::ItemId& item, std::uint64_t base_version,
                                          const model::ItemId& new_parent, std::string_view new_name);
// One Delete op, or the cancelled never-sent create of the item (its op id; no Delete is written).
[[nodiscard]] Result<std::int64_t> delete_item(Engine& engine, const model::ItemId& item, std::uint64_t base_version);
// A Delete op for every node of the subtree, children before their folder, each in the item's delete group. The
// subtree is the one the renames still queued leave: what they move out stays, what they move in goes along.
// Subtrees that already have an open Delete are left out; empty when the item itself has one.
[[nodiscard]] Result<std::vector<std::int64_t>> delete_tree(Engine& engine, const model::ItemId& item,
                                                            std::uint64_t base_version);
// One Restore op for a trashed item.
[[nodiscard]] Result<std::int64_t> restore(Engine& engine, const model::ItemId& item);
// A Restore op for each trashed item of the list without an open Restore; how many were queued.
[[nodiscard]] Result<std::uint32_t> restore_tree(Engine& engine, std::span<const model::ItemId> items);
// Whether the item's newest done Delete was a loose one (in no delete group).
[[nodiscard]] Result<bool> deleted_loose(Engine& engine, const model::ItemId& item);
// Cancels one op as far as its state allows: queued, conflict, failed and uploading become cancelled (an
// uploading op keeps its copy for the push that holds it); committing is Busy; done and cancelled stay.
[[nodiscard]] Result<void> cancel(Engine& engine, std::int64_t op_id);
// Cancels the item's newest open Delete, with its whole group when the item is the group's root. False when
// the item has no open Delete; Busy when one to cancel is no longer queued.
[[nodiscard]] Result<bool> cancel_open_delete(Engine& engine, const model::ItemId& item);

}  // namespace kestrove::sync::engine
