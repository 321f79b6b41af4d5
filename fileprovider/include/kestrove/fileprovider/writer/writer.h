// Writer: the write side of the extension. It turns the changes the host hands over (a new item, new content,
// a new name or parent, a deletion, a restore) into queued operations of the core and answers with the item
// as the host must show it now. It refuses what may not be done (names never synced and links: excluded from
// sync; a read-only unit: cannot synchronize, remembered in "geweigerde-mappen.json", the app told), and after
// every applied change asks the bridge to push, which posts "nl.kestrove.werk" and, while the app is away,
// runs the extension's own push.
//
// Content never goes to the core from the host's file itself: each create and content change first makes a
// private clone (a reflink where the file system has them, else a copy) in a directory of its own under the
// host's temporary directory, and removes it before it returns.
//
// The Writer keeps no state between requests; everything that outlives one lives in the core and the bridge.
// Every operation blocks its caller (a request's own thread); several requests may run at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "kestrove/appshared/provider/item_props.h"
#include "kestrove/appshared/provider/item_ref.h"
#include "kestrove/core/cancel.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/fileprovider/errors/provider_errors.h"
#include "kestrove/fileprovider/writer/file_failure.h"
#include "kestrove/fileprovider/writer/writer_core.h"
#include "kestrove/kern/error/core_error.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/provider/contract.h"

namespace kestrove::fileprovider::writer {

using appshared::provider::ItemProps;
using appshared::provider::ItemRef;

// The host's numbers for a refused deletion and for a folder deleted without its contents.
inline constexpr std::int64_t kDeletionRejected = -1006;
inline constexpr std::int64_t kDirectoryNotEmpty = -1007;

// The changed-field bits the writer acts on.
inline constexpr std::uint32_t kContentsField = 1;
inline constexpr std::uint32_t kFilenameField = 2;
inline constexpr std::uint32_t kParentField = 4;

struct CreateRequest {
  std::string name;
  ItemRef parent = ItemRef::root_container();
  bool is_folder = false;
  bool is_symlink = false;
  std::optional<std::filesystem::path> url;  // the new file's content, when the host gave it
  bool may_already_exist = false;            // the host may be creating an item it created before
  bool deletion_conflicted = false;          // re-created because its deletion conflicted
};

struct ModifyRequest {
  std::string id;
  std::string name;                               // the name as the host has it now
  ItemRef parent = ItemRef::root_container();     // the parent as the host has it now
  std::uint32_t fields = 0;                       // changed fields: contents 1, name 2, parent 4; others carried
  std::optional<std::filesystem::path> url;       // the new content
  std::optional<std::uint64_t> base;              // the item version the change is based on
};

// What a create or modify reports: the item (none: nothing to report), the fields not applied yet (the host
// asks again for them) and whether the host must fetch the content anew.
struct Answer {
  std::optional<ItemProps> item;
  std::uint32_t pending_fields = 0;
  bool fetch_content = false;
};

// The answer to a change the core does not keep: the item the host sent, the core's view of it when the core
// knows it, and the version to report.
struct UnchangedItem {
  platform::provider::Item tmpl;
  std::optional<ItemProps> known;
  platform::provider::ItemVersion version;
};

// The writer's own refusals; none carries a text.
struct ReadOnlyRefusal {
  std::string unit;
  friend bool operator==(const ReadOnlyRefusal&, const ReadOnlyRefusal&) = default;
};
// A deletion or a move to the trash would take a shared folder the user owns along.
struct OwnerRefusal {
  friend bool operator==(const OwnerRefusal&, const OwnerRefusal&) = default;
};
// Stopping the share of an owned shared folder failed while it was being deleted.
struct StopSharingFailed {
  friend bool operator==(const StopSharingFailed&, const StopSharingFailed&) = default;
};

using WriterError =
    std::variant<kern::error::CoreError, errors::HostError, ReadOnlyRefusal, OwnerRefusal, StopSharingFailed, FileFailure>;
template <class T>
using WriterResult = std::expected<T, WriterError>;

// A short name of the error for a log line.
std::string kind(const WriterError& error);

// Every function here is called from the requests' own threads, several at once.
struct WriterEnv {
  // Push requests, notices to the app, the hidden trash, the working set's signal.
  bridge::CoreBridge& bridge;
  // The open core (through the bridge's opening); its failure is the request's.
  std::function<CoreResult<std::shared_ptr<WriterCore>>()> core;
  const platform::clock::Clock& clock;
  // The container's root ("geweigerde-mappen.json", "prullenbak-weg.json"); none when it cannot be named.
  std::optional<std::filesystem::path> container;
  // Adds an id the host must hear is deleted (the working set reports it); may be empty.
  std::function<void(const std::string&)> add_pending_delete;
};

class Writer {
 public:
  explicit Writer(WriterEnv env) : env_(std::move(env)) {}

  // A new file or folder of the user.
  [[nodiscard]] WriterResult<Answer> create(const CreateRequest& request, const std::filesystem::path& temp_dir) const;
  // Several creates at once, one answer each, in order, as create would answer it: the new files with content
  // that go to a writable folder are taken in by the core together (per parent, one flush for a group of
  // rows); every other request, and a file the core did not take in with the others, goes as create.
  [[nodiscard]] std::vector<WriterResult<Answer>> create_group(const std::vector<CreateRequest>& requests,
                                                               const std::filesystem::path& temp_dir) const;
  // New content and/or a new name or parent; `cancel` stops a move into another unit.
  [[nodiscard]] WriterResult<Answer> modify(const ModifyRequest& request, const std::filesystem::path& temp_dir,
                                            const core::CancelFlag& cancel) const;
  // The answer to a change of fields the core does not keep.
  [[nodiscard]] WriterResult<UnchangedItem> unchanged(const ItemRef& ref, const platform::provider::Item& tmpl,
                                                      const platform::provider::ItemVersion& version) const;
  // The host deleted an item.
  [[nodiscard]] WriterResult<void> delete_item(const std::string& id, std::optional<std::uint64_t> base,
                                               bool recursive) const;
  // Brings a trashed item back with what went to the trash with it.
  [[nodiscard]] WriterResult<void> restore_from_trash(const std::string& id) const;

  // The host's error for a failure, with its effects: a read-only refusal remembers the unit in
  // "geweigerde-mappen.json" and tells the app; an owner refusal tells the app; an unreachable server is
  // remembered so the host hears when it is back. Never fails.
  [[nodiscard]] errors::HostError failure(const WriterError& error) const;
  // Whether a failure may pass by itself (the host should ask again); the writer's refusals and the core's
  // refusals of a rule, a right or a limit do not.
  static bool is_temporary(const WriterError& error);

  const WriterEnv& env() const { return env_; }

 private:
  WriterEnv env_;
};

}  // namespace kestrove::fileprovider::writer
