// The writer's steps for one request: a Run holds the open core and its root item for the request's life,
// and the per-request unit flags the items it answers are built with. create.cpp holds the creation and the
// content steps, place.cpp the modification (names and places) and the items, removal.cpp the deletion, the
// server trash, the restore and the failures.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/fileprovider/writer/clone.h"
#include "kestrove/fileprovider/writer/writer.h"
#include "kestrove/platform/log/log.h"
#include "reader/unit_flags.h"

namespace kestrove::fileprovider::writer::detail {

namespace records = kern::records;
using kern::error::CoreError;

inline WriterError busy() { return CoreError::busy(0); }
inline WriterError retry_later() { return *errors::retry_later(); }
inline WriterError host_code(std::int64_t code) {
  return errors::HostError{std::string(errors::kProviderDomain), code, std::nullopt, nullptr};
}
inline WriterError core_error(const CoreError& error) { return error; }
inline bool is_core(const CoreError& error, CoreError::Kind kind) { return error.kind() == kind; }

inline std::string unit_of(std::string_view id) { return bridge::unit_of(id); }
inline std::string unit_of(const records::CoreItem& item) { return item.mount ? *item.mount : unit_of(item.id); }

// Fails the request with the core's error.
template <class T>
WriterResult<T> lift(CoreResult<T> result) {
  if (!result) return std::unexpected(WriterError(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

enum class UnitAccess : std::uint8_t { Writable, ReadOnly, Unknown };

// The unit flags of one request, by the same rules as the listing's.
using UnitFlags = reader::UnitFlagsOver<WriterCore>;

struct ContentResult {
  std::optional<records::CoreItem> written;  // the content became a new version of this item
  std::optional<Answer> answered;            // or it went elsewhere, and this is the final answer
};

class Run {
 public:
  Run(const Writer& of, std::shared_ptr<WriterCore> open_core, records::CoreItem root_item)
      : writer(of), env(of.env()), core_ptr(std::move(open_core)), core(*core_ptr), root(std::move(root_item)) {}

  const Writer& writer;
  const WriterEnv& env;
  std::shared_ptr<WriterCore> core_ptr;
  WriterCore& core;
  records::CoreItem root;
  platform::log::Log log{"schrijven"};

  // -- Items (place.cpp).
  // The item as the host must show it; `display_parent` none: read from the core.
  WriterResult<ItemProps> props(const records::CoreItem& item, std::optional<std::string> display_parent);
  // The same with the unit flags of a request that makes several items (each flag read once for all).
  WriterResult<ItemProps> props(const records::CoreItem& item, std::optional<std::string> display_parent,
                                UnitFlags& unit_flags);
  // The answer for a settled item: its item (display parent from the core), nothing pending, no fetch.
  WriterResult<Answer> settled(const records::CoreItem& item);
  WriterResult<Answer> settled_downloaded(const records::CoreItem& item);
  // The same with its display parent and the unit flags of a request that makes several items.
  WriterResult<Answer> settled_downloaded(const records::CoreItem& item, std::optional<std::string> display_parent,
                                          UnitFlags& unit_flags);
  // A base of 0 replaced by the item's first own version, when it has one.
  std::optional<std::uint64_t> settle_base(const std::string& id, std::optional<std::uint64_t> base);
  WriterResult<Answer> place(const ModifyRequest& request, const std::optional<records::CoreItem>& written,
                             const core::CancelFlag& cancel);
  // The item a move into another unit made of the request's item, when the request asks that move again and
  // the core has settled it: the moved item shows under the requested parent.
  WriterResult<std::optional<records::CoreItem>> moved_here(const ModifyRequest& request);

  // -- Creation and content (create.cpp).
  WriterResult<UnitAccess> access(const std::string& unit);
  WriterResult<Answer> create(const CreateRequest& request, const std::filesystem::path& temp_dir);
  // The requests of a group the core can take in together, answered in `answers`; the rest left empty.
  void create_together(const std::vector<CreateRequest>& requests, const std::filesystem::path& temp_dir,
                       std::vector<std::optional<WriterResult<Answer>>>& answers);
  WriterResult<ContentResult> write_contents(const ModifyRequest& request, const std::filesystem::path& url,
                                             const std::filesystem::path& temp_dir);
  // Creates a file, once more under the root when the parent is gone for good; Busy while it arrives.
  WriterResult<records::CoreItem> create_file_with_fallback(const std::string& parent_id, const std::string& name,
                                                            const Clone& clone, bool dedupe);
  // Where an item goes when the core answered NotFound for its parent: true for the root, Busy otherwise.
  WriterResult<void> parent_fallback(const std::string& parent_id);

  // -- Removal (removal.cpp).
  WriterResult<void> refuse_if_read_only(const std::string& unit);
  WriterResult<std::vector<records::CoreItem>> tree(const records::CoreItem& item);
  WriterResult<bool> owns_mount(const std::string& unit);
  WriterResult<void> to_server_trash(const records::CoreItem& item, std::uint64_t base);
  WriterResult<void> restore_tree(const records::CoreItem& item);
  WriterResult<void> delete_item(const std::string& id, std::optional<std::uint64_t> base, bool recursive);
  WriterResult<void> restore_from_trash(const std::string& id);

 private:
  WriterResult<Answer> place_rename(const ModifyRequest& request, const records::CoreItem& current,
                                    const records::CoreItem& base_item, const std::optional<std::string>& new_name);
  WriterResult<Answer> place_move_across(const ModifyRequest& request, const records::CoreItem& current,
                                         const records::CoreItem& base_item, const std::optional<std::string>& new_name,
                                         const core::CancelFlag& cancel);
  WriterResult<Answer> place_to_unit_root(const ModifyRequest& request, const records::CoreItem& current,
                                          const records::CoreItem& base_item, const std::optional<std::string>& new_name);
  WriterResult<Answer> place_trash(const ModifyRequest& request, const records::CoreItem& current,
                                   const records::CoreItem& base_item);
  WriterResult<Answer> place_restore(const ModifyRequest& request, const records::CoreItem& current,
                                     const records::CoreItem& base_item, const std::optional<std::string>& new_name);
  WriterResult<Answer> recreate(const ModifyRequest& request, const Clone& clone);
  WriterResult<ContentResult> keep_as_copy(const ModifyRequest& request, const Clone& clone);
};

// The open core and its root item; Busy (and the first full sync asked for) while the core has no root.
// Without `need_root` a missing root item is no failure (the run's root is then empty).
WriterResult<Run> open_run(const Writer& writer, bool need_root = true);
inline std::string working_set_id() { return ItemRef::working_set().raw_identifier(); }

}  // namespace kestrove::fileprovider::writer::detail
