// A small tree for the intake tests, over one engine whose file system can be made to fail at a chosen step.
//
//   unit_ (owned, with a ring that opens)          other_ (owned, with a ring)
//     root_                                          other_root_
//       folder_/                                   bare_ (a pulled unit whose ring does not open)
//       file_                                        bare_root_
//       trashed_/ (trashed)
//       mount_ → other_
//       lost_mount_ → an unknown unit
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/node.h"
#include "kestrove/core/share.h"
#include "kestrove/sync/fs/local_fs.h"
#include "kestrove/test/ids.h"

#include "engine/core/test_access.h"
#include "engine/harness.h"
#include "fs/forwarding_fs.h"
#include "snapshot/snapshot.h"
#include "store/model/outbox_row.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"
#include "store/test_access.h"

namespace kestrove::sync::engine::test {

// The content hash the intake records for a file that holds `text`.
std::array<std::uint8_t, 32> hash_of(const std::string& text);

// Forwards to the standard file system, failing at the step a test names.
class FaultFs final : public kestrove::sync::test::ForwardingFs {
 public:
  enum class Step { None, Copy, Flush, FlushCopy, Rename, Remove, Link };
  using ForwardingFs::ForwardingFs;

  std::atomic<Step> fail{Step::None};
  // Runs after each successful copy into the spool, outside any transaction; the copy then reports the source
  // as the hook left it, as if the change came while the copy ran.
  std::function<void()> after_copy;
  // Runs after each given file was measured where it lies; with `no_link`, none can be linked (another volume).
  std::function<void()> after_measure;
  std::atomic<bool> no_link{false};

  Result<void> clone_file(const fs::path& source, const fs::path& target,
                          std::optional<std::int64_t> modified_ms) override;
  Result<sync::fs::Measured> copy_measured(const fs::path& source, const fs::path& target,
                                           std::optional<std::int64_t> modified_ms, std::uint64_t max_bytes) override;
  // The standard file system's own form, which leaves a small copy for the promotion to flush.
  Result<sync::fs::MeasuredCopy> copy_measured_deferred(const fs::path& source, const fs::path& target,
                                                        std::optional<std::int64_t> modified_ms,
                                                        std::uint64_t max_bytes,
                                                        std::uint64_t unflushed_up_to) override;
  Result<std::optional<sync::fs::MeasuredOriginal>> measure_to_link(const fs::path& source, const fs::path& directory,
                                                                    std::uint64_t max_bytes,
                                                                    std::uint64_t unflushed_up_to) override;
  Result<void> link_into(const fs::path& source, const fs::path& directory, std::string_view name,
                         const sync::fs::FileIdentity& expected) override;
  Result<void> sync_file(const fs::path& path) override;
  Result<void> rename(const fs::path& source, const fs::path& target) override;
  Result<void> rename_no_clobber(const fs::path& source, const fs::path& target) override;
  Result<void> remove_file(const fs::path& path) override;
  Result<void> sync_dir(const fs::path& directory) override;
  // Directory flushes that succeeded.
  std::atomic<int> dir_flushes{0};
  // Copies into the spool made (copy_measured_deferred), and what each file flush found made before it.
  std::atomic<int> copies{0};
  struct Seen {
    int copies = 0;
    int dir_flushes = 0;
  };
  std::mutex seen_mutex;
  std::vector<Seen> flushes_seen;  // guarded by seen_mutex

 private:
  static std::unexpected<SyncError> refused();
};

class IntakeTest : public EngineTest {
 protected:
  void SetUp() override;

  // (Re)opens the engine over the phone's database, as the next start of the program does.
  void open_engine();

  void put_unit(const core::Id16& unit, const core::Id16& root, bool with_ring);

  void put_node(const core::Id16& unit, const core::Id16& node, std::optional<core::Id16> parent,
                std::string_view name, std::uint8_t kind, std::optional<core::Id16> mount = std::nullopt,
                bool trashed = false, std::optional<std::uint8_t> content = std::nullopt);

  // A node of unit_ at version 4 with a fresh node key wrapped under the unit's current ring key; `text` is the
  // content it stands for (its size and hash).
  void put_keyed(const core::Id16& node, const core::Id16& parent, std::string_view name, std::uint8_t kind = 2,
                 std::string_view text = {});

  std::int64_t insert(const outbox::OutboxRow& row);
  outbox::OutboxRow row_of(std::int64_t op_id);
  void sql(const std::string& text);
  std::int64_t outbox_count();
  // The names in the spool folder, sorted.
  std::vector<std::string> spool_files() const;
  // A content file in the phone's home.
  fs::path content(const std::string& name, const std::string& bytes);

  EventLog log_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<FaultFs> fs_;
  std::map<core::Id16, std::uint32_t> generations_;
  std::map<core::Id16, core::FolderKeyRing> rings_;  // of the units whose ring opens
  const core::Id16 unit_ = kestrove::test::id(0xA1);
  const core::Id16 other_ = kestrove::test::id(0xA2);
  const core::Id16 bare_ = kestrove::test::id(0xA3);
  const core::Id16 root_ = kestrove::test::id(0xB1);
  const core::Id16 folder_ = kestrove::test::id(0xB2);
  const core::Id16 file_ = kestrove::test::id(0xB3);
  const core::Id16 trashed_ = kestrove::test::id(0xB4);
  const core::Id16 mount_ = kestrove::test::id(0xB5);
  const core::Id16 lost_mount_ = kestrove::test::id(0xB6);
  const core::Id16 other_root_ = kestrove::test::id(0xC1);
  const core::Id16 bare_root_ = kestrove::test::id(0xC2);
};

}  // namespace kestrove::sync::engine::test
