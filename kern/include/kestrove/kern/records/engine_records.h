// Generated from the records table (ffi/src/records/record_table.h) by ffi/src/table/render_records.cpp: do
// not edit. Change the table and run build/ffi/kestrove_ffi_render; the ffi test Table.KernFilesAreRendered
// keeps this file equal to the table.
//
// The records of the sync engine's operations, all written by the core. Each record: public fields in wire
// order (the order the core writes them), aggregate construction, defaulted ==, hashing over every field.
// Values: copy them to any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/fields.h"

namespace kestrove::kern::records {

// One item of the synced tree.
struct CoreItem {
  std::string id;  // the item's id
  std::optional<std::string> parent;  // id of the parent folder; absent when the item has none
  std::string name;  // the name as text
  Bytes name_bytes;  // the name's bytes as the core keeps them
  bool is_folder = false;  // folder rather than file
  std::uint64_t size = 0;  // content size in bytes
  std::int64_t modified_ms = 0;  // modification time
  std::uint64_t version = 0;  // the item's version
  std::uint64_t meta_version = 0;
  std::string content_version;  // text naming the content version
  std::string metadata_version;  // text naming the metadata version
  std::string content_hash;  // the content hash as text
  std::optional<std::string> mount;  // the unit mounted at this item, if any
  bool trashed = false;  // the item is in the trash
  bool corrupt = false;  // the item is marked corrupt
  bool orphaned = false;
  std::optional<Policy> policy;  // the keep-local policy set on this item; absent when none is set
  bool materialized = false;  // the content is present locally
  bool appended = false;
  bool pending = false;  // the item has local operations still queued

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.id, s.parent, s.name, s.name_bytes, s.is_folder, s.size, s.modified_ms, s.version, s.meta_version, s.content_version, s.metadata_version, s.content_hash, s.mount, s.trashed, s.corrupt, s.orphaned, s.policy, s.materialized, s.appended, s.pending);
  }
  friend bool operator==(const CoreItem&, const CoreItem&) = default;
};

// A queued creation or modification.
struct CoreCreated {
  std::string op_id;  // id of the queued operation
  CoreItem item;  // the item as the core shows it once the operation is queued

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.op_id, s.item);
  }
  friend bool operator==(const CoreCreated&, const CoreCreated&) = default;
};

// One entry of a change batch or of a pull report.
struct CoreChange {
  std::string id;  // item id
  CoreChangeKind kind = CoreChangeKind::Updated;
  std::uint64_t version = 0;
  std::uint64_t anchor = 0;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.id, s.kind, s.version, s.anchor);
  }
  friend bool operator==(const CoreChange&, const CoreChange&) = default;
};

// One batch of the change feed.
struct CoreChangeBatch {
  std::vector<CoreChange> items;  // at most the limit asked for
  std::string anchor;  // the anchor to ask from next time
  bool more = false;  // more changes wait

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.items, s.anchor, s.more);
  }
  friend bool operator==(const CoreChangeBatch&, const CoreChangeBatch&) = default;
};

// One synced folder (a unit).
struct CoreFolder {
  std::string folder_id;  // the folder's unit id
  std::string name;  // display name
  bool is_root = false;  // this is the account's root unit
  CoreFolderStatus status;  // sync status of the folder
  std::uint64_t known_seq = 0;  // the last chain sequence number the device knows
  bool read_only = false;  // the account may only view the folder
  std::optional<std::string> sharer;  // who shared the folder; absent when there is nobody to name

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.folder_id, s.name, s.is_root, s.status, s.known_seq, s.read_only, s.sharer);
  }
  friend bool operator==(const CoreFolder&, const CoreFolder&) = default;
};

// One queued local operation.
struct CorePendingOp {
  std::string op_id;  // id of the queued operation
  CoreOpKind kind;  // what the operation does
  std::string item;  // id of the item it concerns
  CoreOpState state = CoreOpState::Queued;  // where it stands
  std::uint32_t attempts = 0;  // tries so far
  std::uint32_t uploaded_chunks = 0;  // content blocks uploaded
  std::uint32_t total_chunks = 0;  // content blocks in all
  std::optional<std::string> error;  // text of the last failure; absent when none

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.op_id, s.kind, s.item, s.state, s.attempts, s.uploaded_chunks, s.total_chunks, s.error);
  }
  friend bool operator==(const CorePendingOp&, const CorePendingOp&) = default;
};

// One settled operation of a push.
struct CoreOpOutcome {
  std::string op_id;
  CoreOpKind kind;
  CoreOpResult result;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.op_id, s.kind, s.result);
  }
  friend bool operator==(const CoreOpOutcome&, const CoreOpOutcome&) = default;
};

// News about a move between units.
struct CoreMoveNotice {
  std::int64_t move_id = 0;
  std::string source;
  CoreMoveOutcome outcome = CoreMoveOutcome::Pending;
  std::string message;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.move_id, s.source, s.outcome, s.message);
  }
  friend bool operator==(const CoreMoveNotice&, const CoreMoveNotice&) = default;
};

// What one pull of a unit did.
struct CorePullReport {
  std::string folder_id;  // the unit pulled
  std::uint64_t new_links = 0;
  std::vector<CoreChange> touched;  // items the pull changed
  std::vector<std::string> corrupt;  // ids found corrupt
  CoreFolderStatus status;  // the unit's status afterwards
  std::optional<CoreTamper> tamper;  // the kind of tampering detected; absent when none

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.folder_id, s.new_links, s.touched, s.corrupt, s.status, s.tamper);
  }
  friend bool operator==(const CorePullReport&, const CorePullReport&) = default;
};

// What one push of a unit did.
struct CorePushReport {
  std::string folder_id;  // the unit pushed
  std::vector<CoreOpOutcome> outcomes;  // operations settled by this push
  std::vector<std::string> rekeyed;
  CoreFolderStatus status;  // the unit's status afterwards
  std::optional<CoreTamper> tamper;  // the kind of tampering detected; absent when none
  std::vector<CoreMoveNotice> move_notices;  // news about moves between units

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.folder_id, s.outcomes, s.rekeyed, s.status, s.tamper, s.move_notices);
  }
  friend bool operator==(const CorePushReport&, const CorePushReport&) = default;
};

// What one sync pass did; the last four list units, grouped by what the pass did with their mounts.
struct CoreSyncReport {
  std::vector<CorePullReport> pulls;
  std::vector<CorePushReport> pushes;
  std::vector<std::string> mounted;
  std::vector<std::string> duplicate_mounts;
  std::vector<std::string> mounts_refused;
  std::vector<std::string> mounts_held_back;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.pulls, s.pushes, s.mounted, s.duplicate_mounts, s.mounts_refused, s.mounts_held_back);
  }
  friend bool operator==(const CoreSyncReport&, const CoreSyncReport&) = default;
};

// One version of a file.
struct CoreVersion {
  std::uint64_t seq = 0;  // chain sequence number of the version
  std::uint64_t size = 0;  // content size in bytes
  std::int64_t modified_ms = 0;  // modification time
  std::string content_hash;  // the content hash as text
  std::string author;  // who wrote the version
  std::int64_t timestamp_ms = 0;  // when the version was written
  bool purged = false;
  bool corrupt = false;  // the version is marked corrupt
  bool moved_from = false;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.seq, s.size, s.modified_ms, s.content_hash, s.author, s.timestamp_ms, s.purged, s.corrupt, s.moved_from);
  }
  friend bool operator==(const CoreVersion&, const CoreVersion&) = default;
};

// Upload progress of a queued operation.
struct CoreProgress {
  std::uint32_t done = 0;  // content blocks confirmed
  std::uint32_t total = 0;  // content blocks in all

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.done, s.total);
  }
  friend bool operator==(const CoreProgress&, const CoreProgress&) = default;
};

// Whether a scan may touch saved copies.
struct CoreScanFlag {
  bool may_touch_copies = false;
  std::uint64_t stamp = 0;  // handed back unchanged when the scan completes

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.may_touch_copies, s.stamp);
  }
  friend bool operator==(const CoreScanFlag&, const CoreScanFlag&) = default;
};

}  // namespace kestrove::kern::records

KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreItem);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreCreated);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreChange);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreChangeBatch);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreFolder);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CorePendingOp);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreOpOutcome);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreMoveNotice);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CorePullReport);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CorePushReport);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreSyncReport);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreVersion);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreProgress);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreScanFlag);
