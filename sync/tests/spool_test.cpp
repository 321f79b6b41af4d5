#include "spool.h"

#include <functional>
#include <optional>
#include <set>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrove/core/crypto/blake3.h"

#include "fakes/fake_clock.h"
#include "fakes/store_helpers.h"
#include "fs/forwarding_fs.h"
#include "fs/scratch_dir.h"
#include "fs/std_fs.h"
#include "fs/support_internal.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"
#include "store/tables/leases.h"

namespace kestrove::sync::spool {
namespace {

namespace stdfs = std::filesystem;
using store::WriteTx;
using test::read_file;
using test::write_file;

constexpr std::int64_t kNow = 1'700'000'000'000;
const std::string kVanished =
    "De lokale toestand is niet te lezen of te schrijven (een spoolkopie is verdwenen voordat haar rij geschreven "
    "was).";

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::int64_t mtime_ms(const stdfs::path& path) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return fs::std_meta(st).modified_ms;
}

void set_mtime_nofollow(const stdfs::path& path, std::int64_t ms) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A LocalFs that forwards to a real one and fails the named operation with an I/O error, to walk a failure
// through every step of queueing a file.
class FaultFs final : public kestrove::sync::test::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  std::string fail;  // the operation to fail; empty for none
  SyncError error = SyncError::from_errno(EIO);

  Result<std::optional<fs::FsMeta>> metadata(const stdfs::path& p) override {
    if (fail == "metadata") return std::unexpected(error);
    auto meta = inner().metadata(p);
    if (meta && *meta && (*meta)->kind == fs::FsKind::File && reported_size) (*meta)->size = *reported_size;
    return meta;
  }
  Result<std::vector<fs::DirEntry>> read_dir(const stdfs::path& p) override {
    if (fail == "read_dir") return std::unexpected(error);
    return inner().read_dir(p);
  }
  Result<fs::ReadStream> open_read(const stdfs::path& p) override {
    if (fail == "open_read") return std::unexpected(error);
    return inner().open_read(p);
  }
  Result<void> clone_file(const stdfs::path& s, const stdfs::path& t, std::optional<std::int64_t> ms) override {
    if (fail == "clone_file") return std::unexpected(error);
    auto cloned = inner().clone_file(s, t, ms);
    if (cloned && after_clone) after_clone(t);
    return cloned;
  }
  Result<void> rename(const stdfs::path& s, const stdfs::path& t) override {
    if (fail == "rename") return std::unexpected(error);
    return inner().rename(s, t);
  }
  Result<void> remove_file(const stdfs::path& p) override {
    if (fail == "remove_file" || fail_removals) return std::unexpected(error);
    if (before_remove) before_remove(p);
    return inner().remove_file(p);
  }
  Result<void> create_dir_all(const stdfs::path& p) override {
    if (fail == "create_dir_all") return std::unexpected(error);
    return inner().create_dir_all(p);
  }
  Result<void> set_modified(const stdfs::path& p, std::int64_t ms) override {
    if (fail == "set_modified") return std::unexpected(error);
    return inner().set_modified(p, ms);
  }
  Result<void> sync_dir(const stdfs::path& d) override {
    if (fail == "sync_dir") return std::unexpected(error);
    return inner().sync_dir(d);
  }

  bool fail_removals = false;
  std::optional<std::uint64_t> reported_size;  // what metadata claims for every regular file
  // What the other process does at that moment.
  std::function<void(const stdfs::path&)> after_clone;
  std::function<void(const stdfs::path&)> before_remove;
};

class Spool : public ::testing::Test {
 protected:
  Spool() {
    auto made = fs::StdFs::create({dir_.path()}, core::system_random());
    EXPECT_TRUE(made.has_value());
    fs_ = *made;
    stdfs::create_directories(dir_ / "bron");
  }

  std::set<std::string> spool_files() {
    std::set<std::string> names;
    if (!stdfs::exists(store_->spool_dir())) return names;
    for (const auto& entry : stdfs::directory_iterator(store_->spool_dir())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  void sql_rows(std::initializer_list<std::pair<outbox::OpState, std::string>> rows) {
    for (const auto& [state, name] : rows) {
      auto row = outbox::OutboxRow::make(core::Id16{{1}}, core::Id16{{2}}, outbox::OpKind::Modify, kNow);
      row.state = state;
      row.spool_name = name;
      ASSERT_TRUE(store_->with_tx([&](WriteTx& tx) { return outbox::insert_outbox(tx, row); }).has_value());
    }
  }
  std::vector<std::string> row_names() {
    auto names = store_->with_read([](store::Connection& c) { return outbox::outbox_spool_names(c); });
    EXPECT_TRUE(names.has_value());
    return names ? *names : std::vector<std::string>{};
  }
  // What a local operation does: copy in, then store the row and promote its copy in one transaction; on a
  // failure it removes the copy unless it "crashed" first.
  Result<std::int64_t> enqueue(fs::LocalFs& fs, const stdfs::path& source, bool fail_row = false, bool crash = false) {
    auto copy = spool_in(*store_, fs, source, core::system_random());
    if (!copy) return std::unexpected(copy.error());
    auto op_id = store_->with_tx([&](WriteTx& tx) -> Result<std::int64_t> {
      auto row = outbox::OutboxRow::make(core::Id16{{1}}, core::Id16{{2}}, outbox::OpKind::CreateFile, kNow);
      auto final = promote(*store_, fs, tx, copy->suffix);
      if (!final) return std::unexpected(final.error());
      row.spool_name = *final;
      row.size = copy->size;
      row.content_hash = copy->content_hash;
      auto inserted = outbox::insert_outbox(tx, row);
      if (!inserted || !fail_row) return inserted;
      return std::unexpected(SyncError::storage_kind("ingespoten fout"));
    });
    if (!op_id && !crash) (void)spool_remove_both(*store_, fs, copy->suffix);  // best effort, as the caller
    return op_id;
  }

  test::ScratchDir dir_;
  std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>(kNow);
  std::shared_ptr<store::Store> store_ = test::open_store(dir_ / "toestand.sqlite", clock_);
  std::shared_ptr<fs::StdFs> fs_;
};

TEST_F(Spool, CopiesInStampsAndMeasures) {
  struct Case {
    std::string_view name;
    std::string content;
    std::string hash;
  };
  const Case cases[] = {
      {"empty", "", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = dir_ / "bron" / std::string(c.name);
    write_file(source, c.content);
    auto copy = spool_in(*store_, *fs_, source, core::system_random());
    ASSERT_TRUE(copy.has_value()) << copy.error().message();
    EXPECT_EQ(copy->size, c.content.size());
    EXPECT_EQ(hex(copy->content_hash), c.hash);
    EXPECT_EQ(copy->suffix.size(), 32u);
    const auto prep = spool_path(*store_, prep_name(copy->suffix));
    EXPECT_EQ(read_file(prep), c.content);
    EXPECT_EQ(mtime_ms(prep), kNow);
  }
  // A spool directory removed behind the store's back is made again by the next copy.
  stdfs::remove_all(store_->spool_dir());
  auto again = spool_in(*store_, *fs_, dir_ / "bron" / "abc", core::system_random());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(read_file(spool_path(*store_, prep_name(again->suffix))), "abc");
  // Several 64 KiB reads hash as one piece.
  std::string big(3 * kMeasureBufferBytes + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  write_file(dir_ / "bron" / "groot", big);
  auto measured = measure(*fs_, dir_ / "bron" / "groot");
  ASSERT_TRUE(measured.has_value());
  EXPECT_EQ(measured->size, big.size());
  EXPECT_EQ(measured->content_hash, core::crypto::blake3(core::as_bytes(big)));
}

TEST_F(Spool, RefusesWhatIsNotARegularFileInsideTheRoots) {
  stdfs::create_directory(dir_ / "bron" / "map");
  write_file(dir_ / "bron" / "f", "x");
  stdfs::create_symlink(dir_ / "bron" / "f", dir_ / "bron" / "link");
  ASSERT_EQ(::mkfifo((dir_ / "bron" / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string_view name;
    stdfs::path source;
    IoKind kind;
  };
  const Case cases[] = {
      {"missing", dir_ / "bron" / "weg", IoKind::NotFound},
      {"directory", dir_ / "bron" / "map", IoKind::IsADirectory},
      {"link", dir_ / "bron" / "link", IoKind::InvalidInput},
      {"pipe", dir_ / "bron" / "pipe", IoKind::InvalidInput},
      {"outside the roots", dir_.path().parent_path() / "elders", IoKind::PermissionDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = spool_in(*store_, *fs_, c.source, core::system_random());
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(copy.error(), fs::io_err(c.kind));
  }
  EXPECT_EQ(spool_files(), std::set<std::string>{});
}

TEST_F(Spool, RefusesMoreThan16GiBBeforeCopying) {
  const auto source = dir_ / "bron" / "groot";
  {
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxSpoolBytes + 1)), 0);  // sparse: no disk space used
    ::close(fd);
  }
  auto copy = spool_in(*store_, *fs_, source, core::system_random());
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().kind(), SyncError::Kind::TooLarge);
  EXPECT_EQ(spool_files(), std::set<std::string>{});
  auto measured = measure(*fs_, source);
  ASSERT_FALSE(measured.has_value());
  EXPECT_EQ(measured.error().kind(), SyncError::Kind::TooLarge);
}

// Reading 16 GiB, even of a sparse file, takes a minute; the bound itself is checked on the reported size.
TEST_F(Spool, TheBoundAcceptsExactly16GiB) {
  write_file(dir_ / "bron" / "f", "klein");
  FaultFs claims(*fs_);
  for (const auto& [reported, accepted] : {std::pair{kMaxSpoolBytes, true}, std::pair{kMaxSpoolBytes + 1, false}}) {
    SCOPED_TRACE(reported);
    claims.reported_size = reported;
    auto copy = spool_in(*store_, claims, dir_ / "bron" / "f", core::system_random());
    ASSERT_EQ(copy.has_value(), accepted);
    if (accepted) {
      EXPECT_EQ(copy->size, 5u);  // what was read, not what the metadata said
    } else {
      EXPECT_EQ(copy.error().kind(), SyncError::Kind::TooLarge);
    }
  }
}

TEST_F(Spool, PromotesOnceInsideTheRowTransaction) {
  write_file(dir_ / "bron" / "f", "inhoud");
  auto copy = spool_in(*store_, *fs_, dir_ / "bron" / "f", core::system_random());
  ASSERT_TRUE(copy.has_value());
  auto first = store_->with_tx([&](WriteTx& tx) { return promote(*store_, *fs_, tx, copy->suffix); });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "tmp-" + copy->suffix);
  EXPECT_EQ(spool_files(), std::set<std::string>{*first});
  auto second = store_->with_tx([&](WriteTx& tx) { return promote(*store_, *fs_, tx, copy->suffix); });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), kVanished);

  // The missing preparation copy counts as removed.
  ASSERT_TRUE(spool_remove_both(*store_, *fs_, copy->suffix).has_value());
  EXPECT_EQ(spool_files(), std::set<std::string>{});
  EXPECT_TRUE(spool_remove(*store_, *fs_, "tmp-nooit").has_value());
}

// Records the steps that bring a copy and its name to stable storage, in order, forwarding each to the
// standard file system in its own form (which leaves a small copy unflushed).
class FlushLog final : public kestrove::sync::test::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  std::vector<std::string> steps;

  Result<fs::MeasuredCopy> copy_measured_deferred(const stdfs::path& s, const stdfs::path& t,
                                                  std::optional<std::int64_t> ms, std::uint64_t max_bytes,
                                                  std::uint64_t unflushed_up_to) override {
    auto copied = inner().copy_measured_deferred(s, t, ms, max_bytes, unflushed_up_to);
    if (copied) steps.push_back(copied->flushed ? "copy, flushed" : "copy");
    return copied;
  }
  Result<void> rename(const stdfs::path& s, const stdfs::path& t) override {
    steps.push_back("rename to " + t.filename().string().substr(0, 4));
    return inner().rename(s, t);
  }
  Result<void> sync_file(const stdfs::path& p) override {
    steps.push_back("flush " + p.filename().string().substr(0, 4));
    return inner().sync_file(p);
  }
  Result<void> sync_dir(const stdfs::path& d) override {
    steps.push_back("flush " + d.filename().string());
    return inner().sync_dir(d);
  }
};

// A small copy is flushed only at its promotion, after the rename and before the folder; a larger one is flushed
// when made, outside the transaction, and again (cheaply) at its promotion. Either way the row commits after
// the copy's bytes and its final name are on stable storage.
TEST_F(Spool, ARowCommitsOnlyAfterItsCopyAndNameAreFlushed) {
  struct Case {
    std::string_view name;
    std::size_t size;
    std::string copied;
  };
  const Case cases[] = {{"small", 4096, "copy"},
                        {"at the bound", kFlushedAtPromotionUpTo, "copy"},
                        {"above the bound", kFlushedAtPromotionUpTo + 1, "copy, flushed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = dir_ / "bron" / std::string(c.name);
    write_file(source, std::string(c.size, 'x'));
    FlushLog log(*fs_);
    ASSERT_TRUE(enqueue(log, source).has_value());
    const std::vector<std::string> expected = {c.copied, "rename to tmp-", "flush tmp-",
                                               "flush " + store_->spool_dir().filename().string()};
    EXPECT_EQ(log.steps, expected);
  }
}

TEST_F(Spool, RemoveBothStopsAtTheFirstRealFailure) {
  FaultFs faulty(*fs_);
  faulty.fail = "remove_file";
  auto removed = spool_remove_both(*store_, faulty, "abc");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), SyncError::from_errno(EIO));
}

TEST_F(Spool, CleaningRemovesUnnamedCopiesAndStalePreparations) {
  const auto spool = store_->spool_dir();
  for (const char* name : {"tmp-unnamed", "tmp-cancelled", "tmp-failed", "prep-stale", "prep-fresh", "prep-", "tmp",
                           "andere", "prep-new"}) {
    write_file(spool / name, "x");
  }
  set_mtime_nofollow(spool / "prep-stale", kNow - kStalePrepMs - 1);
  set_mtime_nofollow(spool / "prep-fresh", kNow - kStalePrepMs);
  set_mtime_nofollow(spool / "prep-", kNow - kStalePrepMs - 1);
  set_mtime_nofollow(spool / "andere", 0);
  stdfs::create_directory(spool / "tmp-dir");
  stdfs::create_symlink(spool / "andere", spool / "prep-link");
  set_mtime_nofollow(spool / "prep-link", 0);
  sql_rows({{outbox::OpState::Cancelled, "tmp-cancelled"}, {outbox::OpState::Failed, "tmp-failed"}});
  // The rows' unit is being pushed by the other program: the push that claimed the cancelled row may still read
  // its copy.
  const core::Id16 unit{{1}};
  auto leased = store_->with_tx(
      [&](WriteTx& tx) { return store::tables::take_lease(tx, unit, "extensie-77", kNow, store::tables::kUnitLeaseMs); });
  ASSERT_TRUE(leased.has_value() && *leased);

  std::vector<std::uint32_t> logged;
  Log log{.warning = {}, .info = [&](std::string_view message, std::uint32_t removed) {
            EXPECT_EQ(message, "spoolbestanden zonder opdracht opgeruimd");
            logged.push_back(removed);
          }};
  ASSERT_TRUE(clean_spool(*store_, *fs_, log).has_value());
  EXPECT_EQ(spool_files(), (std::set<std::string>{"tmp-cancelled", "tmp-failed", "prep-fresh", "tmp", "andere",
                                                  "prep-new", "tmp-dir", "prep-link"}));
  EXPECT_EQ(logged, std::vector<std::uint32_t>{3});  // tmp-unnamed, prep-stale, "prep-"

  // Nothing left to remove: nothing logged.
  ASSERT_TRUE(clean_spool(*store_, *fs_, log).has_value());
  EXPECT_EQ(logged.size(), 1u);

  // No push holds the unit any longer (it ended, or its process died): the cancelled row's copy is no one's,
  // and the row stops naming it. The failed row keeps its copy.
  ASSERT_TRUE(store_->with_tx([&](WriteTx& tx) { return store::tables::release_lease(tx, unit, "extensie-77"); })
                  .has_value());
  ASSERT_TRUE(clean_spool(*store_, *fs_, log).has_value());
  EXPECT_EQ(spool_files(), (std::set<std::string>{"tmp-failed", "prep-fresh", "tmp", "andere", "prep-new", "tmp-dir",
                                                  "prep-link"}));
  EXPECT_EQ(logged, (std::vector<std::uint32_t>{3, 1}));
  EXPECT_EQ(row_names(), std::vector<std::string>{"tmp-failed"});
}

TEST_F(Spool, CleaningCountsACopyTheOtherProcessRemovedFirstAsGone) {
  const auto spool = store_->spool_dir();
  for (const char* name : {"tmp-a", "tmp-b", "tmp-c"}) write_file(spool / name, "x");
  FaultFs racing(*fs_);
  racing.before_remove = [&](const stdfs::path& path) {
    if (path.filename() == "tmp-b") stdfs::remove(path);  // the other process's cleanup got there first
  };
  std::vector<std::uint32_t> logged;
  Log log{.warning = {}, .info = [&](std::string_view, std::uint32_t removed) { logged.push_back(removed); }};
  auto cleaned = clean_spool(*store_, racing, log);
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().message();
  EXPECT_EQ(spool_files(), std::set<std::string>{});
  EXPECT_EQ(logged, std::vector<std::uint32_t>{2});  // only what this cleanup removed itself
}

// On a volume that clones, the clone first carries the source's time. The other process's cleanup may run
// right after the copy appears; a copy of a file last changed two days ago must not look stale to it then.
TEST_F(Spool, TheOtherProcessSeesACloneOnlyWithItsStamp) {
  class CloningCalls final : public fs::SysCalls {
   public:
    int clone_fd(int target_fd, int source_fd) const override {
      char buffer[4096];
      for (;;) {
        const auto n = ::read(source_fd, buffer, sizeof buffer);
        if (n < 0) return errno;
        if (n == 0) return 0;
        if (::write(target_fd, buffer, static_cast<std::size_t>(n)) != n) return EIO;
      }
    }
  };
  const CloningCalls calls;
  auto cloning = fs::StdFs::create({dir_.path()}, core::system_random(), calls);
  ASSERT_TRUE(cloning.has_value());
  const auto source = dir_ / "bron" / "oud";
  write_file(source, "oude inhoud");
  set_mtime_nofollow(source, kNow - 2 * kStalePrepMs);

  auto other = test::open_store(dir_ / "toestand.sqlite", clock_);  // the other process, same database
  ASSERT_NE(other, nullptr);
  FaultFs racing(**cloning);
  std::optional<std::int64_t> seen;
  racing.after_clone = [&](const stdfs::path& prep) {
    seen = mtime_ms(prep);
    ASSERT_TRUE(clean_spool(*other, **cloning).has_value());
  };
  auto copy = spool_in(*store_, racing, source, core::system_random());
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  EXPECT_EQ(seen, kNow);
  const auto prep = spool_path(*store_, prep_name(copy->suffix));
  EXPECT_EQ(read_file(prep), "oude inhoud");
  EXPECT_EQ(mtime_ms(prep), kNow);
}

TEST_F(Spool, CleaningWithoutASpoolDirectorySucceedsQuietly) {
  stdfs::remove_all(store_->spool_dir());
  bool logged = false;
  Log log{.warning = [&](std::string_view) { logged = true; },
          .info = [&](std::string_view, std::uint32_t) { logged = true; }};
  ASSERT_TRUE(clean_spool(*store_, *fs_, log).has_value());
  EXPECT_FALSE(logged);
}

TEST_F(Spool, AFailedRemovalStopsTheCleaning) {
  write_file(store_->spool_dir() / "tmp-a", "x");
  FaultFs faulty(*fs_);
  faulty.fail = "remove_file";
  auto cleaned = clean_spool(*store_, faulty);
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error(), SyncError::from_errno(EIO));
}

TEST_F(Spool, ACopyThatCannotBeRemovedAfterAFailureIsOnlyLogged) {
  write_file(dir_ / "bron" / "f", "x");
  FaultFs faulty(*fs_);
  faulty.fail = "open_read";
  faulty.fail_removals = true;
  std::vector<std::string> warnings;
  Log log{.warning = [&](std::string_view message) { warnings.emplace_back(message); }, .info = {}};
  auto copy = spool_in(*store_, faulty, dir_ / "bron" / "f", core::system_random(), log);
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error(), SyncError::from_errno(EIO));  // the measurement's error, not the removal's
  EXPECT_EQ(warnings, std::vector<std::string>{"spoolkopie na een fout niet te wissen"});
}

// Whatever step fails, after the next opening's cleanup no row names a missing copy and no spool copy lacks its
// row; a caller that crashed before removing its preparation copy leaves it for at most a day.
TEST_F(Spool, AFailureAtAnyStepLeavesRowsAndCopiesInStep) {
  struct Case {
    std::string_view step;
    std::string fail;
    bool fail_row;
    bool crash;
  };
  // The spool directory is only made again when a copy finds it gone.
  const Case cases[] = {
      {"spool directory", "create_dir_all", false, false},
      {"clone", "clone_file", false, false},
      {"measure", "open_read", false, false},
      {"promote", "rename", false, false},
      {"directory flush", "sync_dir", false, false},
      {"row insert", "", true, false},
      {"row insert, caller crashed", "", true, true},
      {"promote, caller crashed", "rename", false, true},
      {"none", "", false, false},
  };
  int file = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const auto source = dir_ / "bron" / std::to_string(++file);
    write_file(source, "inhoud " + std::to_string(file));
    FaultFs faulty(*fs_);
    faulty.fail = c.fail;
    if (c.fail == "create_dir_all") stdfs::remove_all(store_->spool_dir());
    auto op_id = enqueue(faulty, source, c.fail_row, c.crash);
    const bool should_fail = !c.fail.empty() || c.fail_row;
    EXPECT_EQ(op_id.has_value(), !should_fail);

    // The next opening, a day and a bit later for the crashed caller's preparation copy.
    if (c.crash) clock_->advance(kStalePrepMs + 1);
    ASSERT_TRUE(clean_spool(*store_, *fs_).has_value());
    const auto names = row_names();
    const std::set<std::string> named(names.begin(), names.end());
    for (const auto& name : names) EXPECT_TRUE(spool_files().contains(name)) << name;
    for (const auto& name : spool_files()) EXPECT_TRUE(named.contains(name)) << name;
  }
  EXPECT_EQ(row_names().size(), 1u);
}

}  // namespace
}  // namespace kestrove::sync::spool
