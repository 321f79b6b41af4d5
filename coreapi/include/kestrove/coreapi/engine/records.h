// The records and enumerations the engine object answers with: plain values in the form the C surface encodes
// them. Fields are in their order on the surface and enumeration cases in their surface order (the explicit
// values); neither may change. Ids appear as their texts (ids: canonical UUID text; item ids: unit id text, "/",
// node id text; op ids: signed decimal), content hashes as 64 lower-case hexadecimal digits.
// Plain values: copy, compare and send them between threads freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrove::coreapi::engine {

enum class CorePauseReason : std::uint8_t {
  Offline = 0,
  ReadOnly = 1,
  QuotaFull = 2,
  RotationRequired = 3,
  Unavailable = 4,
  Busy = 5,
};

enum class CoreTamper : std::uint8_t { Rollback = 0, Fork = 1, ChainWithheld = 2, BlockMismatch = 3, Other = 4 };

enum class CoreChangeKind : std::uint8_t { Updated = 0, Deleted = 1 };

enum class CoreOpState : std::uint8_t {
  Queued = 0,
  Uploading = 1,
  Committing = 2,
  Done = 3,
  Conflict = 4,
  Failed = 5,
  Cancelled = 6,
};

enum class CoreMoveOutcome : std::uint8_t { Pending = 0, Done = 1, Duplicate = 2, Cancelled = 3 };

enum class Policy : std::uint8_t { OnlineOnly = 0, AlwaysLocal = 1 };

enum class CoreItemState : std::uint8_t { Known = 0, Landing = 1, Unknown = 2 };

// The kind of a queued operation; a create-mount carries the unit id text it shows.
struct CoreOpKind {
  struct CreateFile {
    friend bool operator==(const CreateFile&, const CreateFile&) = default;
  };
  struct CreateFolder {
    friend bool operator==(const CreateFolder&, const CreateFolder&) = default;
  };
  struct Modify {
    friend bool operator==(const Modify&, const Modify&) = default;
  };
  struct Rename {
    friend bool operator==(const Rename&, const Rename&) = default;
  };
  struct Delete {
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  struct Restore {
    friend bool operator==(const Restore&, const Restore&) = default;
  };
  struct CreateMount {
    std::string unit;
    friend bool operator==(const CreateMount&, const CreateMount&) = default;
  };
  std::variant<CreateFile, CreateFolder, Modify, Rename, Delete, Restore, CreateMount> value;
  friend bool operator==(const CoreOpKind&, const CoreOpKind&) = default;
};

// A unit's status. Blocked reasons: "tamper", "key_changed", "own_key_changed", "needs_owner_confirmation" (the
// last with the owner's fingerprint). DeviceRevoked comes only from the core's revoked flag.
struct CoreFolderStatus {
  struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct Paused {
    CorePauseReason reason = CorePauseReason::Offline;
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  struct Blocked {
    std::string reason;
    std::optional<std::string> fingerprint;
    friend bool operator==(const Blocked&, const Blocked&) = default;
  };
  struct DeviceRevoked {
    friend bool operator==(const DeviceRevoked&, const DeviceRevoked&) = default;
  };
  std::variant<Ok, Paused, Blocked, DeviceRevoked> value;
  friend bool operator==(const CoreFolderStatus&, const CoreFolderStatus&) = default;
};

// What became of one pushed operation.
struct CoreOpResult {
  struct Done {
    std::string item;
    std::uint64_t version = 0;
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct ConflictCopy {
    std::string original;
    std::string copy;
    std::string copy_name;
    std::uint64_t version = 0;
    friend bool operator==(const ConflictCopy&, const ConflictCopy&) = default;
  };
  struct RemoteWins {
    std::string item;
    std::string reason;
    std::string old_name;
    std::string new_name;
    friend bool operator==(const RemoteWins&, const RemoteWins&) = default;
  };
  struct MergedInto {
    std::string item;
    friend bool operator==(const MergedInto&, const MergedInto&) = default;
  };
  struct Deferred {
    CorePauseReason reason = CorePauseReason::Offline;
    friend bool operator==(const Deferred&, const Deferred&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Done, ConflictCopy, RemoteWins, MergedInto, Deferred, Failed> value;
  friend bool operator==(const CoreOpResult&, const CoreOpResult&) = default;
};

// The state of a folder's newest split into a unit of its own.
struct CoreSplitState {
  struct Creating {
    friend bool operator==(const Creating&, const Creating&) = default;
  };
  struct Moving {
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    friend bool operator==(const Moving&, const Moving&) = default;
  };
  struct Finishing {
    friend bool operator==(const Finishing&, const Finishing&) = default;
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Failed {
    std::string reason;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Creating, Moving, Finishing, Done, Failed> value;
  friend bool operator==(const CoreSplitState&, const CoreSplitState&) = default;
};

struct CoreItem {
  std::string id;
  std::optional<std::string> parent;  // the parent's own item id, which may lie in another unit
  std::string name;
  std::vector<std::uint8_t> name_bytes;
  bool is_folder = false;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  std::uint64_t version = 0;
  std::uint64_t meta_version = 0;
  std::string content_version;   // empty for a folder, else the content hash text
  std::string metadata_version;  // "<version>:<meta_version>"
  std::string content_hash;      // the hash text, folders included
  std::optional<std::string> mount;  // unit id text of the unit shown at a mount point
  bool trashed = false;
  bool corrupt = false;
  bool orphaned = false;
  std::optional<Policy> policy;  // the item's own; absent when inherited
  bool materialized = false;
  bool appended = false;
  bool pending = false;
  friend bool operator==(const CoreItem&, const CoreItem&) = default;
};

struct CoreChange {
  std::string id;
  CoreChangeKind kind = CoreChangeKind::Updated;
  std::uint64_t version = 0;
  std::uint64_t anchor = 0;  // the feed cursor of the change
  friend bool operator==(const CoreChange&, const CoreChange&) = default;
};

struct CoreChangeBatch {
  std::vector<CoreChange> items;
  std::string anchor;
  bool more = false;
  friend bool operator==(const CoreChangeBatch&, const CoreChangeBatch&) = default;
};

struct CoreFolder {
  std::string folder_id;
  std::string name;
  bool is_root = false;
  CoreFolderStatus status;
  std::uint64_t known_seq = 0;
  bool read_only = false;
  std::optional<std::string> sharer;
  friend bool operator==(const CoreFolder&, const CoreFolder&) = default;
};

struct CoreVersion {
  std::uint64_t seq = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  std::string content_hash;
  std::string author;
  std::int64_t timestamp_ms = 0;
  bool purged = false;
  bool corrupt = false;
  bool moved_from = false;
  friend bool operator==(const CoreVersion&, const CoreVersion&) = default;
};

struct CorePendingOp {
  std::string op_id;
  CoreOpKind kind;
  std::string item;
  CoreOpState state = CoreOpState::Queued;
  std::uint32_t attempts = 0;
  std::uint32_t uploaded_chunks = 0;
  std::uint32_t total_chunks = 0;
  std::optional<std::string> error;
  friend bool operator==(const CorePendingOp&, const CorePendingOp&) = default;
};

struct CoreOpOutcome {
  std::string op_id;
  CoreOpKind kind;
  CoreOpResult result;
  friend bool operator==(const CoreOpOutcome&, const CoreOpOutcome&) = default;
};

struct CoreMoveNotice {
  std::int64_t move_id = 0;
  std::string source;
  CoreMoveOutcome outcome = CoreMoveOutcome::Pending;
  std::string message;
  friend bool operator==(const CoreMoveNotice&, const CoreMoveNotice&) = default;
};

struct CorePullReport {
  std::string folder_id;
  std::uint64_t new_links = 0;
  std::vector<CoreChange> touched;
  std::vector<std::string> corrupt;
  CoreFolderStatus status;
  std::optional<CoreTamper> tamper;
  friend bool operator==(const CorePullReport&, const CorePullReport&) = default;
};

struct CorePushReport {
  std::string folder_id;
  std::vector<CoreOpOutcome> outcomes;
  std::vector<std::string> rekeyed;
  CoreFolderStatus status;
  std::optional<CoreTamper> tamper;
  std::vector<CoreMoveNotice> move_notices;
  friend bool operator==(const CorePushReport&, const CorePushReport&) = default;
};

struct CoreSyncReport {
  std::vector<CorePullReport> pulls;
  std::vector<CorePushReport> pushes;
  std::vector<std::string> mounted;
  std::vector<std::string> duplicate_mounts;
  std::vector<std::string> mounts_refused;
  std::vector<std::string> mounts_held_back;
  friend bool operator==(const CoreSyncReport&, const CoreSyncReport&) = default;
};

// The changed key a unit waits for: the member, the e-mail address of the member's pin (absent without one) and
// the fingerprint of the first key the server lists for the member.
struct CoreChangedKey {
  std::string user_id;
  std::optional<std::string> email;
  std::string fingerprint;
  friend bool operator==(const CoreChangedKey&, const CoreChangedKey&) = default;
};

// What the files handed in for new content are to the core. Shared: the caller's files, which it or others may
// write or use on; the core copies each. Given: names of the caller's own for content no one writes again
// (a private clone it removes afterwards); the core may keep such a file itself instead of copying it.
enum class ContentFile : std::uint8_t { Shared = 0, Given = 1 };

// An operation just queued, with the item it creates or changes.
struct CoreCreated {
  std::string op_id;
  CoreItem item;
  friend bool operator==(const CoreCreated&, const CoreCreated&) = default;
};

// Confirmed and total blocks of an operation's upload.
struct CoreProgress {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  friend bool operator==(const CoreProgress&, const CoreProgress&) = default;
};

// Whether a full scan may meet conflict copies it has not seen, with the stamp to hand back when it completes.
struct CoreScanFlag {
  bool may_touch_copies = false;
  std::uint64_t stamp = 0;
  friend bool operator==(const CoreScanFlag&, const CoreScanFlag&) = default;
};

}  // namespace kestrove::coreapi::engine
