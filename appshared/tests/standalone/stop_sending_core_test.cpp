// Stopping a stuck upload over the bindings' engine object, on a temporary profile of the real core: a failed
// upload's content is saved (its size checked against the item) and the operation cancelled; a copy of the
// wrong size is refused and cancels nothing; and an upload whose spool copy vanished, failed with the core's own
// "content gone" text, is recognised as lost content and stopped without a copy.
//
// The bindings have no push yet (and the fixture's server cannot be reached from a push), so a failed upload is
// the state the engine leaves (state failed, the error text, its attempts), written into the database while
// the bindings' object is closed; the "content gone" text is the core's own, read from where it is defined.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/appshared/extension/core_rules.h"
#include "kestrove/appshared/signout/core_stop_backend.h"
#include "kestrove/appshared/signout/stop_sending.h"
#include "kestrove/core/random.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove_ffi_core_fixture.h"

namespace kestrove::appshared::signout {
namespace {

namespace fs = std::filesystem;
using kern::records::CorePendingOp;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> found;
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path());
  return found;
}

class StopSendingOnTheRealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = kestrove_test_core_new();
    ASSERT_NE(fixture_, nullptr);
    // The core copies only into the places it was given: the temporary copy goes to its temp directory, as the
    // app's goes to the container's "tmp".
    dirs_ = CopyDirs{kestrove_test_core_temp_dir(fixture_), dir_ / "Bewaard"};
    open();
  }
  void TearDown() override {
    core_.reset();
    if (fixture_ != nullptr) kestrove_test_core_free(fixture_);
  }
  std::span<const std::uint8_t> kek() const { return {kestrove_test_core_kek(fixture_), 32}; }
  void open() {
    auto opened = kern::synccore::SyncCore::open(kern::records::CoreConfig{
        kestrove_test_core_home(fixture_), kestrove_test_core_db_path(fixture_), kestrove_test_core_temp_dir(fixture_),
        kern::records::Secret::from_bytes(kek()), "app", false, ""});
    ASSERT_TRUE(opened.has_value()) << opened.error().describe();
    core_ = std::move(*opened);
  }
  kern::records::CoreCreated create(const std::string& name, const std::string& bytes) {
    auto created = core_->create_file_item(kestrove_test_core_root_id(fixture_), name,
                                           kestrove_test_core_content(fixture_, name.c_str(), bytes.c_str()), false);
    EXPECT_TRUE(created.has_value()) << created.error().describe();
    return created.value_or(kern::records::CoreCreated{});
  }
  fs::path spool() const { return fs::path(std::string(kestrove_test_core_db_path(fixture_)) + ".spool"); }
  // The operation's copy in the core's spool, found by its bytes.
  std::optional<fs::path> spool_copy(const std::string& bytes) const {
    for (const auto& file : files_in(spool())) {
      if (fs::is_regular_file(file) && read(file) == bytes) return file;
    }
    return std::nullopt;
  }
  // What the engine leaves after the server refused an upload for good: the operation failed with the reason.
  void fail_queued_uploads(const std::string& reason) {
    core_.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(kestrove_test_core_db_path(fixture_), &db), SQLITE_OK);
    sqlite3_stmt* update = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "UPDATE outbox SET state = 6, attempts = 3, error = ?1 "
                                 "WHERE state = 1 AND spool_name IS NOT NULL",
                                 -1, &update, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(update, 1, reason.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(update);
    sqlite3_close(db);
    open();
  }
  std::optional<CorePendingOp> op(const std::string& op_id) const {
    const auto ops = core_->pending_ops(std::nullopt);
    EXPECT_TRUE(ops.has_value()) << ops.error().describe();
    for (const auto& pending : ops.value_or(std::vector<CorePendingOp>{})) {
      if (pending.op_id == op_id) return pending;
    }
    return std::nullopt;
  }
  StopChoice choice_of(const kern::records::CoreCreated& created, bool content_lost) const {
    return StopChoice{created.op_id, created.item.id, kern::records::CoreOpKind{kern::records::CoreOpKind::CreateFile{}}, "verslag.txt",
                      content_lost};
  }

  KestroveTestCore* fixture_ = nullptr;
  std::shared_ptr<kern::synccore::SyncCore> core_;
  test::TempDir dir_{"stop-core"};
  CopyDirs dirs_;
};

TEST_F(StopSendingOnTheRealCore, AFailedUploadsContentIsSavedAndTheOperationCancelled) {
  const std::string bytes = "de inhoud van het verslag, die nergens anders meer staat";
  const auto created = create("verslag.txt", bytes);
  ASSERT_FALSE(created.op_id.empty());
  EXPECT_EQ(created.item.size, bytes.size());
  fail_queued_uploads("De server weigerde dit bestand.");
  const auto failed = op(created.op_id);
  ASSERT_TRUE(failed.has_value());
  ASSERT_EQ(failed->state, kern::records::CoreOpState::Failed);
  EXPECT_FALSE(looks_content_lost(*failed));

  fs::create_directories(dirs_.saved);
  SyncCoreStopBackend backend(core_);
  EXPECT_EQ(backend.expected_size(created.item.id), std::optional<std::uint64_t>(bytes.size()));
  const auto outcome = run(choice_of(created, false), backend, dirs_, core::system_random());
  const auto* saved = std::get_if<StopOutcome::Saved>(&outcome.value);
  ASSERT_NE(saved, nullptr) << "outcome " << outcome.value.index() << " "
                            << (std::get_if<StopOutcome::Failed>(&outcome.value)
                                    ? std::get<StopOutcome::Failed>(outcome.value).error.describe()
                                    : "");
  EXPECT_EQ(saved->copy, dirs_.saved / "verslag.txt");
  EXPECT_EQ(read(saved->copy), bytes);
  struct stat info {};
  ASSERT_EQ(::stat(saved->copy.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(files_in(dirs_.temp).empty());
  const auto after = op(created.op_id);
  EXPECT_TRUE(!after.has_value() || !is_open(after->state)) << "the upload is no longer queued";
}

TEST_F(StopSendingOnTheRealCore, ACopyOfTheWrongSizeLeavesNoTemporaryFileAndCancelsNothing) {
  const std::string bytes = "twaalf bytes";
  const auto created = create("verslag.txt", bytes);
  ASSERT_FALSE(created.op_id.empty());
  fail_queued_uploads("De server weigerde dit bestand.");
  // The spool copy grew behind the core's back: what the core copies no longer matches the item.
  const auto copy = spool_copy(bytes);
  ASSERT_TRUE(copy.has_value()) << "no spool copy found in " << spool();
  std::ofstream(*copy, std::ios::app) << " en meer";
  SyncCoreStopBackend backend(core_);
  {
    // The core itself copies it fine: it is the size check that must refuse it.
    const fs::path probe = fs::path(kestrove_test_core_temp_dir(fixture_)) / "proef";
    EXPECT_EQ(backend.copy_op_content(created.op_id, probe), (std::expected<std::uint64_t, kern::error::Error>(
                                                                 bytes.size() + 8)));
    fs::remove(probe);
  }

  fs::create_directories(dirs_.saved);
  const auto outcome = run(choice_of(created, false), backend, dirs_, core::system_random());
  const auto* failed = std::get_if<StopOutcome::Failed>(&outcome.value);
  ASSERT_NE(failed, nullptr) << "outcome " << outcome.value.index();
  EXPECT_TRUE(files_in(dirs_.temp).empty());
  EXPECT_TRUE(files_in(dirs_.saved).empty());
  const auto still = op(created.op_id);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->state, kern::records::CoreOpState::Failed) << "nothing was cancelled";
}

// The text the core's push gives an upload whose spool copy is gone, read from the engine's source where it is
// defined: the one place the app's recognition of lost content has to agree with.
std::string cores_copy_gone_text() {
  const std::string source = read(KESTROVE_COPY_GONE_SOURCE);
  const auto name = source.find("kCopyGone =");
  if (name == std::string::npos) return {};
  const auto open = source.find('"', name);
  const auto close = source.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) return {};
  return source.substr(open + 1, close - open - 1);
}

TEST_F(StopSendingOnTheRealCore, TheCoresContentGoneFailureIsRecognisedAsLostContentAndStoppedWithoutACopy) {
  const std::string gone = cores_copy_gone_text();
  ASSERT_FALSE(gone.empty()) << "the core's text was not found in " << KESTROVE_COPY_GONE_SOURCE;
  EXPECT_TRUE(extension::is_content_lost(gone)) << gone;

  const std::string bytes = "inhoud waarvan de kopie verdwijnt";
  const auto created = create("verslag.txt", bytes);
  ASSERT_FALSE(created.op_id.empty());
  const auto copy = spool_copy(bytes);
  ASSERT_TRUE(copy.has_value()) << "no spool copy found in " << spool();
  fs::remove(*copy);
  // The state the push leaves when it finds the copy gone.
  fail_queued_uploads(gone);
  const auto lost = op(created.op_id);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->state, kern::records::CoreOpState::Failed);
  EXPECT_EQ(lost->error, std::optional<std::string>(gone));
  EXPECT_TRUE(looks_content_lost(*lost));

  // Offered as lost, it is stopped without a copy: the core's copy answers that the spool copy is missing.
  SyncCoreStopBackend backend(core_);
  const auto outcome = run(choice_of(created, true), backend, dirs_, core::system_random());
  EXPECT_TRUE(std::holds_alternative<StopOutcome::StoppedWithoutCopy>(outcome.value)) << outcome.value.index();
  EXPECT_TRUE(files_in(dirs_.saved).empty());
  EXPECT_TRUE(files_in(dirs_.temp).empty());
  const auto after = op(created.op_id);
  EXPECT_TRUE(!after.has_value() || !is_open(after->state));
}

}  // namespace
}  // namespace kestrove::appshared::signout
