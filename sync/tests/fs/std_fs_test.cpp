/*
 * Runs StdFs against real files in a scratch directory and checks the answer it gives together
 * with what is left on disk. Most tests build a Sandbox, which makes one StdFs over two roots,
 * data and tmp. Where a volume's answer matters, the test hands the Sandbox a FakeCalls, sets its
 * fields to choose what the system calls return, and afterwards reads its counters and its list of
 * flushes. StdFs consults that object on later calls too, so a test may change a field between two
 * operations. Expected errors are built with io_err, SyncError::from_errno or SyncError::too_large
 * and compared whole or by their text.
 */
#include "fs/std_fs.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <regex>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrove/core/crypto/blake3.h"

#include "fs/scratch_dir.h"
#include "fs/support_internal.h"

namespace kestrove::sync::fs {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::ScratchDir;
using test::write_file;

// Paired with io_text below: both sides of a comparison become text, so a mismatch prints as
// readable words.
std::string kind_name(const SyncError& error) { return error.text(); }
std::string io_text(IoKind kind) { return io_err(kind).text(); }

// System calls as a volume without FICLONE and RENAME_NOREPLACE answers them, or failing on demand.
class FakeCalls final : public SysCalls {
 public:
  // With any value but 0, clone_fd returns this number and leaves the target as it was. The
  // default makes a copy fall back to moving bytes.
  int clone_errno = EOPNOTSUPP;  // 0: pretend the clone worked
  // The default answers without renaming anything, so a rename that still succeeds must have come
  // from the fallback.
  int rename_errno = EINVAL;     // 0: use the real exclusive rename
  // 0 runs the real fsync; another value is returned in its place and nothing is flushed.
  int fsync_errno = 0;
  // Mutable because the overrides are const; the tests compare these counts with the number of
  // attempts they expect.
  mutable int clone_calls = 0;
  mutable int rename_calls = 0;

  // Left false with clone_errno 0, the clone reports success but the target stays empty. That
  // makes a result measured from the copy differ from one measured from the source.
  bool clone_copies = false;  // with clone_errno == 0: the "clone" copies the bytes, and then `clone_extra`
  std::string clone_extra;
  std::function<void()> during_clone;  // runs first in each clone, as another writer of the source would

  // Returns 0 or a positive errno, unlike copy_range below, which returns a byte count or a
  // negated errno. The count and the hook come before the early return, so a refused clone is
  // counted as well.
  int clone_fd(int target_fd, int source_fd) const override {
    ++clone_calls;
    if (during_clone) during_clone();
    if (clone_errno != 0 || !clone_copies) return clone_errno;
    char buffer[65536];
    for (;;) {
      // Reads from the descriptor's current offset until end of file, so bytes that during_clone
      // appended to the source are copied too.
      const auto n = ::read(source_fd, buffer, sizeof buffer);
      if (n < 0) return errno;
      if (n == 0) break;
      // A short write is not resumed but answered as EIO, so a partial copy can't pass for a
      // finished clone.
      if (::write(target_fd, buffer, static_cast<std::size_t>(n)) != n) return EIO;
    }
    // Signed, so that write's -1 on failure is compared as -1. With an empty clone_extra the write
    // of 0 bytes returns 0, which equals extra, and the clone succeeds.
    const auto extra = static_cast<ssize_t>(clone_extra.size());
    return ::write(target_fd, clone_extra.data(), clone_extra.size()) == extra ? 0 : EIO;
  }
  // Only rename_errno 0 reaches the real call. Any other value comes back as the answer with both
  // names untouched.
  int rename_noreplace(int sd, const char* sn, int td, const char* tn) const override {
    ++rename_calls;
    return rename_errno == 0 ? SysCalls::rename_noreplace(sd, sn, td, tn) : rename_errno;
  }
  // The kind of every file flushed, in order.
  mutable std::vector<FsKind> flushed;
  // The kind is noted before the answer is chosen, so a flush told to fail still appears in the
  // list. Directories are recorded like files, which lets a test check the order of the two.
  int fsync(int fd) const override {
    struct ::stat st {};
    if (::fstat(fd, &st) == 0) flushed.push_back(std_meta(st).kind);
    return fsync_errno == 0 ? SysCalls::fsync(fd) : fsync_errno;
  }

  // The in-kernel copy: the real one, cut to `copy_piece` bytes a call, answering `copy_errno` (or 0 bytes
  // with copy_errno == -1) from call number `copy_fails_at` on.
  std::size_t copy_piece = std::size_t{1} << 30;
  // Positive values are negated by copy_range; -1 stands for "0 bytes copied", which a real call
  // gives at the end of the source.
  int copy_errno = 0;
  // The number of calls that still go through: with 2, calls 1 and 2 copy and call 3 is the first
  // to get copy_errno. With 0 the first call already fails.
  int copy_fails_at = 0;
  // Runs at the start of each copy_range, before copy_errno is looked at, so the hook can change
  // the answer of the very call it runs in.
  std::function<void()> before_copy;
  // Advances only while copy_errno is not 0, because the test in copy_range stops at its first
  // half. Use range_calls to count every call.
  mutable int copy_calls = 0;
  // Every source is copied in the kernel unless a test moves the point up.
  std::uint64_t kernel_from = 0;
  // Counts each call whatever it answers, so 0 proves that the copy was made without the in-kernel
  // path.
  mutable int range_calls = 0;
  std::uint64_t kernel_copy_from() const override { return kernel_from; }
  // The length is capped at copy_piece, which makes the real call return short counts: a request
  // for 300'000 bytes with a piece of 100'000 moves at most 100'000, and the caller has to ask
  // again.
  long copy_range(int source_fd, int target_fd, std::size_t length) const override {
    ++range_calls;
    if (before_copy) before_copy();
    if (copy_errno != 0 && ++copy_calls > copy_fails_at) return copy_errno == -1 ? 0 : -copy_errno;
    return SysCalls::copy_range(source_fd, target_fd, std::min(length, copy_piece));
  }
};

// Two roots inside one ScratchDir, and a StdFs confined to them. A FakeCalls passed in must
// outlive the Sandbox, so tests declare it first. The scratch path depends only on the process and
// the test's name: a second Sandbox in the same test empties and reuses the same directory, so
// files of an earlier one are gone from then on.
struct Sandbox {
  // Must stay the first member: data and tmp are built from it, and since members are destroyed in
  // reverse order, fs is let go before the directory is removed.
  ScratchDir dir;
  stdfs::path data = dir / "data";
  stdfs::path tmp = dir / "tmp";
  std::shared_ptr<StdFs> fs;

  // Without an argument the real system calls are used, and the result then depends on the volume
  // the tests run on.
  explicit Sandbox(const SysCalls& calls = system_calls()) {
    stdfs::create_directories(data);
    stdfs::create_directories(tmp);
    auto made = StdFs::create({data, tmp}, core::system_random(), calls);
    EXPECT_TRUE(made.has_value());
    fs = *made;
  }
};

// Uses lstat, so for a link it gives the link's own time. The conversion goes through std_meta,
// which gives the same rounding as the code under test.
std::int64_t mtime_ms(const stdfs::path& path) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return std_meta(st).modified_ms;
}

// One unusable root must fail the whole creation, even beside a good one.
TEST(StdFsCreate, RefusesBadRoots) {
  ScratchDir dir;
  write_file(dir / "file", "x");
  struct Case {
    std::string_view name;
    stdfs::path root;
    IoKind kind;
  };
  const Case cases[] = {
      {"empty", stdfs::path{}, IoKind::InvalidInput},
      {"missing", dir / "nothing", IoKind::NotFound},
      {"file", dir / "file", IoKind::NotADirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first root is valid in each case, so the error can only come from the second.
    auto made = StdFs::create({dir.path(), c.root}, core::system_random());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), io_text(c.kind));
  }
}

// Puts each forbidden path through metadata, open_read, clone_file, copy_measured and
// create_dir_all, as source and as target where an operation has both. An operation that resolved
// paths in its own way would show up here.
TEST(StdFsConfinement, RefusesEscapesAndLinkedAncestorsAtEveryOperation) {
  Sandbox box;
  write_file(box.tmp / "a", "tmp");
  stdfs::create_directories(box.data / "sub");
  write_file(box.data / "sub" / "f", "inside");
  write_file(box.data / "plain", "file");
  // Links to a directory inside the same root: following it would be harmless to confinement, but
  // it is refused all the same.
  stdfs::create_directory_symlink(box.data / "sub", box.data / "lnk");
  // Deeper down, where the directories on the way are opened in one lookup.
  stdfs::create_directories(box.data / "sub" / "in");
  write_file(box.data / "sub" / "in" / "g", "deep");
  stdfs::create_directory_symlink(box.tmp, box.data / "sub" / "lnk-out");
  stdfs::create_directories(box.data / "sub" / "in" / "x");
  write_file(box.data / "sub" / "in" / "x" / "h", "deeper");
  stdfs::create_directory_symlink("in", box.data / "sub" / "lnk-in");  // relative: it stays inside the root
  struct Case {
    std::string_view name;
    stdfs::path path;
    IoKind kind;
  };
  // Two kinds of refusal. PermissionDenied is for paths that hold a dot-dot or lie outside the
  // roots, even where the dot-dot would lead back inside. NotADirectory is for paths under a root
  // where a level on the way turns out to be a link or a file.
  const Case cases[] = {
      {"dot-dot into the other root", box.data / ".." / "tmp" / "a", IoKind::PermissionDenied},
      {"dot-dot back into the same root", box.data / "sub" / ".." / "plain", IoKind::PermissionDenied},
      {"outside every root", box.dir / "elsewhere", IoKind::PermissionDenied},
      {"empty path", stdfs::path{}, IoKind::PermissionDenied},
      {"through a linked directory", box.data / "lnk" / "f", IoKind::NotADirectory},
      {"through a file", box.data / "plain" / "f", IoKind::NotADirectory},
      {"through a link further down, out of the root", box.data / "sub" / "lnk-out" / "a", IoKind::NotADirectory},
      {"through a link further down, within the root", box.data / "sub" / "lnk-in" / "g", IoKind::NotADirectory},
      {"through a link in the middle, within the root", box.data / "sub" / "lnk-in" / "x" / "h",
       IoKind::NotADirectory},
      {"through a link at the top of a deep path", box.data / "lnk" / "in" / "g", IoKind::NotADirectory},
      {"through a file further down", box.data / "sub" / "f" / "x" / "y", IoKind::NotADirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = box.fs->metadata(c.path);
    ASSERT_FALSE(meta.has_value());
    EXPECT_EQ(kind_name(meta.error()), io_text(c.kind));
    auto opened = box.fs->open_read(c.path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(kind_name(opened.error()), io_text(c.kind));
    // The source is a plain file inside a root, so the refusal must come from the target path.
    auto cloned = box.fs->clone_file(box.tmp / "a", c.path, std::nullopt);
    ASSERT_FALSE(cloned.has_value());
    EXPECT_EQ(kind_name(cloned.error()), io_text(c.kind));
    // The bound of 100 is far above the 3 bytes of the source, so size can't be the reason for the
    // refusal.
    auto measured = box.fs->copy_measured(box.tmp / "a", c.path, std::nullopt, 100);
    ASSERT_FALSE(measured.has_value());
    EXPECT_EQ(kind_name(measured.error()), io_text(c.kind));
    // The ends are swapped: now the source is the forbidden path and the target a free, valid
    // name, which must not be left behind as an empty file.
    measured = box.fs->copy_measured(c.path, box.tmp / "b", std::nullopt, 100);
    ASSERT_FALSE(measured.has_value());
    EXPECT_EQ(kind_name(measured.error()), io_text(c.kind));
    EXPECT_FALSE(stdfs::exists(box.tmp / "b"));
    // Both ends under one root: the walks share the root's one open descriptor and refuse the same.
    measured = box.fs->copy_measured(box.data / "plain", c.path, std::nullopt, 100);
    ASSERT_FALSE(measured.has_value());
    EXPECT_EQ(kind_name(measured.error()), io_text(c.kind));
    measured = box.fs->copy_measured(c.path, box.data / "b", std::nullopt, 100);
    ASSERT_FALSE(measured.has_value());
    EXPECT_EQ(kind_name(measured.error()), io_text(c.kind));
    EXPECT_FALSE(stdfs::exists(box.data / "b"));
    // Appending a level makes the refused path an ancestor of what is to be created. For the empty
    // path this gives the relative path "deeper", which lies outside every root.
    auto made = box.fs->create_dir_all(c.path / "deeper");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(kind_name(made.error()), io_text(c.kind));
  }
  EXPECT_FALSE(stdfs::exists(box.data / "sub" / "deeper"));
  // operator/ keeps the single dots, so they reach StdFs as written. Unlike dot-dot they are
  // accepted, and the size 6 is that of "inside".
  auto dotted = box.fs->metadata(box.data / "." / "sub" / "." / "f");
  ASSERT_TRUE(dotted.has_value());
  ASSERT_TRUE(dotted->has_value());
  EXPECT_EQ((*dotted)->size, 6u);
  // Shows that the deep walk succeeds when no link is on the way; otherwise the refusals above
  // could come from depth alone.
  auto deep = box.fs->metadata(box.data / "sub" / "in" / "g");
  ASSERT_TRUE(deep.has_value());
  ASSERT_TRUE(deep->has_value());
  EXPECT_EQ((*deep)->size, 4u);
  // A missing level is nothing there, also below it.
  for (const auto& missing : {box.data / "sub" / "weg" / "g", box.data / "sub" / "in" / "weg" / "g"}) {
    // Two layers to check: the call succeeds, and the optional inside it is empty. Absence is not
    // an error for metadata, though it is for open_read and read_dir.
    auto none = box.fs->metadata(missing);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
}

// The ban on links applies to the levels below a root, not to the path by which the root itself
// was given.
TEST(StdFsConfinement, AcceptsARootGivenThroughALinkInBothSpellings) {
  ScratchDir dir;
  stdfs::create_directories(dir / "real");
  stdfs::create_directory_symlink(dir / "real", dir / "alias");
  write_file(dir / "real" / "f", "abc");
  auto made = StdFs::create({dir / "alias"}, core::system_random());
  ASSERT_TRUE(made.has_value());
  // One StdFs has to recognise both spellings as lying under its single root.
  for (const auto& path : {dir / "alias" / "f", dir / "real" / "f"}) {
    SCOPED_TRACE(path.string());
    auto meta = (*made)->metadata(path);
    ASSERT_TRUE(meta.has_value());
    ASSERT_TRUE(meta->has_value());
    EXPECT_EQ((*meta)->kind, FsKind::File);
  }
}

// Lists a link as a link and a pipe as Other, with size 0 for both, and treats a missing name as
// an empty answer.
TEST(StdFsMetadata, ReportsKindsWithoutFollowingLinks) {
  Sandbox box;
  write_file(box.data / "f", "12345");
  stdfs::create_symlink(box.data / "f", box.data / "link");
  ASSERT_EQ(::mkfifo((box.data / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string_view name;
    std::optional<FsKind> kind;
    std::uint64_t size;
  };
  // A link's own st_size is the length of its target path, so the 0 expected here shows that only
  // a file's size is passed on.
  const Case cases[] = {
      {"f", FsKind::File, 5}, {"link", FsKind::Symlink, 0}, {"pipe", FsKind::Other, 0}, {"missing", std::nullopt, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = box.fs->metadata(box.data / c.name);
    ASSERT_TRUE(meta.has_value());
    ASSERT_EQ(meta->has_value(), c.kind.has_value());
    // Nothing more to compare for the missing name: the line above has already established that
    // the answer is empty too.
    if (!c.kind) continue;
    EXPECT_EQ((*meta)->kind, *c.kind);
    EXPECT_EQ((*meta)->size, c.size);
  }
  auto below_missing = box.fs->metadata(box.data / "no" / "such" / "file");
  ASSERT_TRUE(below_missing.has_value());
  EXPECT_FALSE(below_missing->has_value());
  // A root can be queried itself, although removing or renaming it is refused.
  auto root = box.fs->metadata(box.data);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)->kind, FsKind::Dir);
}

// Feeds hand-made stat structures to the conversion, since a real volume may not be able to store
// times this extreme.
TEST(StdFsMeta, SaturatesAndRoundsDown) {
  struct Case {
    std::int64_t seconds;
    long nanos;
    std::int64_t ms;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // With -2 s and 500'000'000 ns the result is -2000 + 500 = -1500, as the nanoseconds count
  // forward also before 1970. 1 s and 999'999'999 ns give 1000 + 999 = 1999, not 2000. kMax / 100
  // seconds times 1000 is about ten times the range, so it is clamped to kMax, and the negative
  // one to -kMax.
  const Case cases[] = {
      {0, 0, 0}, {1, 999'999'999, 1999}, {-2, 500'000'000, -1500}, {kMax / 100, 0, kMax}, {-(kMax / 100), 0, -kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    struct ::stat st {};
    // A regular file's mode, so that the conversion sees a complete kind and not an all-zero one.
    st.st_mode = S_IFREG;
    st.st_mtim.tv_sec = c.seconds;
    st.st_mtim.tv_nsec = c.nanos;
    EXPECT_EQ(std_meta(st).modified_ms, c.ms);
  }
}

TEST(StdFsReadDir, SortsByRawBytesAndReplacesInvalidUtf8) {
  Sandbox box;
  // The byte 0xff can't occur in UTF-8, so the last name is valid on disk but has no exact text
  // form.
  for (const char* name : {"b", "a", "B", "aa", "z\xff"}) write_file(box.data / name, "");
  stdfs::create_directory(box.data / "d");
  auto listed = box.fs->read_dir(box.data);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const auto& entry : *listed) names.push_back(entry.name);
  // In byte order "B" (0x42) comes before "a" (0x61), and "a" before the longer "aa". The invalid
  // byte is reported as the three bytes of U+FFFD.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "aa", "b", "d", "z\xef\xbf\xbd"}));
  // Index 4 is "d" in the order just checked, the one directory among the files.
  EXPECT_EQ((*listed)[4].meta.kind, FsKind::Dir);

  write_file(box.data / "f", "");
  struct Case {
    std::string_view name;
    IoKind kind;
  };
  for (const Case& c : {Case{"missing", IoKind::NotFound}, Case{"f", IoKind::NotADirectory}}) {
    SCOPED_TRACE(c.name);
    auto failed = box.fs->read_dir(box.data / c.name);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), io_text(c.kind));
  }
}

TEST(StdFsOpenRead, ReadsRegularFilesOnly) {
  Sandbox box;
  write_file(box.data / "f", "hello");
  stdfs::create_directory(box.data / "d");
  stdfs::create_symlink(box.data / "f", box.data / "link");
  // A pipe without a writer blocks a plain open for reading, so an open_read that waited on it
  // would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((box.data / "pipe").c_str(), 0600), 0);

  auto stream = box.fs->open_read(box.data / "f");
  ASSERT_TRUE(stream.has_value());
  // Larger than the 5 bytes of the file, so one read can take them all and the next must return 0
  // for the end.
  std::array<std::uint8_t, 16> buffer{};
  auto n = stream->read(buffer);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + *n), "hello");
  EXPECT_EQ(stream->read(buffer).value(), 0u);

  struct Case {
    std::string_view name;
    IoKind kind;
  };
  // A link as the last name gives FilesystemLoop here, whereas a link among the ancestors gives
  // NotADirectory in the confinement test.
  const Case cases[] = {{"d", IoKind::IsADirectory},
                        {"link", IoKind::FilesystemLoop},
                        {"pipe", IoKind::InvalidInput},
                        {"missing", IoKind::NotFound}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = box.fs->open_read(box.data / c.name);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), io_text(c.kind));
  }
}

// Checks the name's form, that the stream returned writes to the file of that name, the cut for
// long targets, and which directories are refused.
TEST(StdFsCreateTemp, MakesANewHiddenNameAndCutsLongTargets) {
  Sandbox box;
  auto made = box.fs->create_temp(box.tmp, "rapport.pdf");
  ASSERT_TRUE(made.has_value());
  const auto name = made->first.filename().string();
  const auto pid = std::to_string(::getpid());
  // The 32 hex digits are 12, a fixed 4, 3 more, one of 8, 9, a or b, and 15 more, as in a random
  // UUID written without dashes. The process id after them is what parse_temp_name reads back as
  // the writer.
  EXPECT_TRUE(std::regex_match(
      name, std::regex(R"(\.rapport\.pdf\.kestrove-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}-)" + pid + R"(\.tmp)")))
      << name;
  EXPECT_EQ(made->first.parent_path(), box.tmp);
  const std::string content = "inhoud";
  ASSERT_TRUE(made->second.write(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  EXPECT_EQ(read_file(made->first), content);

  // "aa", 100 two-byte characters, then 101 more bytes: byte 189 is the first half of the 94th "é", which the
  // cut must drop whole.
  std::string longer = "aa";
  for (int i = 0; i < 100; ++i) longer += "\xc3\xa9";
  longer += std::string(101, 'b');
  auto cut = box.fs->create_temp(box.tmp, longer);
  ASSERT_TRUE(cut.has_value());
  const auto cut_name = cut->first.filename().string();
  // In order: the leading dot, 188 bytes of the target's name, ".kestrove-" (10), the hex digits
  // (32), a dash, the process id and ".tmp" (4). The 188 is "aa" plus 93 whole two-byte
  // characters: 2 + 186.
  EXPECT_EQ(cut_name.size(), 1 + 188 + 10 + 32 + 1 + pid.size() + 4);
  // The part that was kept must be the beginning of the name byte for byte, with no replacement
  // for the character dropped.
  EXPECT_EQ(cut_name.substr(1, 188), longer.substr(0, 188));

  write_file(box.tmp / "file", "");
  stdfs::create_directory_symlink(box.tmp, box.data / "linked");
  struct Case {
    std::string_view name;
    stdfs::path dir;
    IoKind kind;
  };
  // The directory may not be a link even as the last name of the path, although this link points
  // into the other root.
  const Case cases[] = {{"missing", box.tmp / "missing", IoKind::NotFound},
                        {"file", box.tmp / "file", IoKind::NotADirectory},
                        {"link to a directory", box.data / "linked", IoKind::NotADirectory}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = box.fs->create_temp(c.dir, "x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), io_text(c.kind));
  }
}

// Starting a file's write-back is a hint between writes: the stream writes on where it was and sync() flushes
// it all; only a failure that is not the volume declining the hint is reported.
TEST(StdFsWriteStream, StartingTheFlushKeepsWritingAndReportsOnlyRealFailures) {
  Sandbox box;
  auto made = box.fs->create_temp(box.tmp, "stukken.bin");
  ASSERT_TRUE(made.has_value());
  const std::string first = "eerste stuk, ";
  const std::string second = "tweede stuk";
  // A reference, so both writes and the flushes act on one stream and its one file position.
  auto& stream = made->second;
  ASSERT_TRUE(stream.write(std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size())));
  EXPECT_TRUE(stream.start_flush().has_value());
  ASSERT_TRUE(stream.write(std::span(reinterpret_cast<const std::uint8_t*>(second.data()), second.size())));
  EXPECT_TRUE(stream.start_flush().has_value());
  EXPECT_TRUE(stream.sync().has_value());
  // Comparing with the two pieces joined would show a second write that began again at the start
  // or left a gap.
  EXPECT_EQ(read_file(made->first), first + second);

  // A stream on a default-made handle: the failure must come back as an Io error and not be passed
  // over as a declined hint.
  WriteStream closed{FileHandle{}};
  auto refused = closed.start_flush();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::Io);
}

// Always the same bytes, so two temporary names for one target collide.
class SameRandom final : public core::RandomSource {
 public:
  // Fills the whole span, whatever its length, and keeps no state, so repeated calls can't differ.
  void fill(std::span<std::uint8_t> out) override { std::ranges::fill(out, std::uint8_t{0x5A}); }
};

// With the random part fixed, the second temporary name equals the first. This checks that
// creation is exclusive and does not rely on names being unlikely to meet.
TEST(StdFsCreateTemp, NeverReusesOrFollowsAnExistingName) {
  ScratchDir dir;
  SameRandom same;
  auto made = StdFs::create({dir.path()}, same);
  ASSERT_TRUE(made.has_value());
  auto first = (*made)->create_temp(dir.path(), "a");
  ASSERT_TRUE(first.has_value());
  const std::string content = "eerste";
  ASSERT_TRUE(first->second.write(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  auto second = (*made)->create_temp(dir.path(), "a");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), io_err(IoKind::AlreadyExists));
  // The refused second creation must not have emptied the file that holds the name.
  EXPECT_EQ(read_file(first->first), content);

  // A link planted at the next name is neither followed nor replaced.
  stdfs::remove(first->first);
  write_file(dir / "doel", "doel");
  stdfs::create_symlink(dir / "doel", first->first);
  auto planted = (*made)->create_temp(dir.path(), "a");
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error(), io_err(IoKind::AlreadyExists));
  // Had the link been followed, the file it points to would have been opened for the temporary
  // content.
  EXPECT_EQ(read_file(dir / "doel"), "doel");
}

TEST(FsNames, TempAndProbeNamesHaveTheirFixedForm) {
  const auto hex = random_hex16(core::system_random());
  ASSERT_EQ(hex.size(), 32u);
  // Positions 12 and 16 carry the fixed digits that the expression in the create_temp test also
  // expects.
  EXPECT_EQ(hex[12], '4');
  EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos);
  EXPECT_TRUE(
      std::regex_match(case_probe_name(core::system_random()), std::regex(R"(\.kestrove-case-[0-9a-f]{32}\.tmp)")));
  const auto pid = std::to_string(::getpid());
  // A long name is cut at 189 bytes: 1 + 189 + 10 + 32 + 1 + 4 = 237, plus the process id. The
  // create_temp test gets 188 only because byte 189 there would split a character.
  EXPECT_EQ(temp_name(std::string(300, 'x'), core::system_random()).size(), 237u + pid.size());
  // A slash would turn the name into a path with another directory level, so it becomes an
  // underscore.
  const auto name = temp_name("a/b", core::system_random());
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.a_b\.kestrove-[0-9a-f]{32}-)" + pid + R"(\.tmp)")));
  EXPECT_EQ(parse_temp_name(name)->writer, ::getpid());
  // A name without a process id still parses, but has no writer. Callers must therefore handle a
  // temporary file whose writer is unknown.
  EXPECT_EQ(parse_temp_name(".a.kestrove-" + std::string(32, 'a') + ".tmp")->writer, std::nullopt);
  // The test's own process is certainly running, so its files must not be taken for abandoned
  // ones.
  EXPECT_FALSE(writer_is_gone(::getpid()));
}

TEST(StdFsTemp, ATemporaryFileIsItsOwnersAloneUntilItIsWhole) {
  Sandbox box;
  auto temp = box.fs->create_temp(box.data, "geheim.bin");
  ASSERT_TRUE(temp.has_value());
  struct ::stat st {};
  ASSERT_EQ(::stat(temp->first.c_str(), &st), 0);
  // Only the owner may read or write while the content is incomplete, whatever the umask would
  // allow.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process, so no file should be created between these two lines.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(temp->second.widen_mode().has_value());
  ASSERT_EQ(::stat(temp->first.c_str(), &st), 0);
  // For example, with a umask of 022 this gives 0666 & ~022 = 0644, the mode an ordinary new file
  // would have.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// Runs every clone case on the volume as it is, and with the system calls of a volume that cannot clone or
// rename exclusively.
class StdFsBothPaths : public ::testing::TestWithParam<bool> {
 protected:
  // Keeps its defaults, so clones answer EOPNOTSUPP and exclusive renames EINVAL.
  FakeCalls fake;
  // The parameter true selects the fake, false the calls of the real system. The fixture owns the
  // fake, so it outlives the Sandbox made in the test body.
  const SysCalls& calls() const { return GetParam() ? static_cast<const SysCalls&>(fake) : system_calls(); }
};

TEST_P(StdFsBothPaths, CloneCopiesAndNeverOverwrites) {
  Sandbox box(calls());
  write_file(box.data / "src", "the content");
  // 1'000'000 ms is under 17 minutes after the epoch, a time that no freshly written file gets by
  // itself.
  ASSERT_TRUE(box.fs->set_modified(box.data / "src", 1'000'000));
  ASSERT_TRUE(box.fs->clone_file(box.data / "src", box.tmp / "copy", std::nullopt).has_value());
  EXPECT_EQ(read_file(box.tmp / "copy"), "the content");
  // Only the fake makes certain that bytes were copied. On the real volume a clone may have been
  // made, and that would keep the source's time.
  if (GetParam()) {
    EXPECT_NE(mtime_ms(box.tmp / "copy"), 1'000'000);  // a byte copy is a new file
  }

  write_file(box.tmp / "empty", "");
  stdfs::create_directory(box.tmp / "dir");
  stdfs::create_symlink(box.data / "nothing", box.tmp / "dangling");
  // The dangling link matters most: an open that followed it would find nothing there and create
  // data/nothing, through a target name that is already taken.
  for (const char* existing : {"empty", "dir", "dangling"}) {
    SCOPED_TRACE(existing);
    auto refused = box.fs->clone_file(box.data / "src", box.tmp / existing, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), io_text(IoKind::AlreadyExists));
    auto measured = box.fs->copy_measured(box.data / "src", box.tmp / existing, std::nullopt, 100);
    ASSERT_FALSE(measured.has_value());
    EXPECT_EQ(measured.error().text(), io_text(IoKind::AlreadyExists));
  }
  EXPECT_EQ(read_file(box.tmp / "empty"), "");
  EXPECT_TRUE(stdfs::is_symlink(box.tmp / "dangling"));
  EXPECT_EQ(read_file(box.data / "src"), "the content");

  stdfs::create_directory(box.data / "d");
  stdfs::create_symlink(box.data / "src", box.data / "link");
  struct Case {
    std::string_view name;
    IoKind kind;
  };
  // Differs from open_read, where a link gives FilesystemLoop: as the source of a clone it is
  // InvalidInput.
  const Case cases[] = {{"missing", IoKind::NotFound}, {"d", IoKind::IsADirectory}, {"link", IoKind::InvalidInput}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = box.fs->clone_file(box.data / c.name, box.tmp / "new", std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), io_text(c.kind));
    // symlink_status does not follow links, so a leftover dangling link would be noticed as well.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(box.tmp / "new")));
  }
  // The roots themselves are refused as a target with PermissionDenied, before the question
  // whether the name exists.
  auto onto_root = box.fs->clone_file(box.data / "src", box.tmp, std::nullopt);
  ASSERT_FALSE(onto_root.has_value());
  EXPECT_EQ(onto_root.error().text(), io_text(IoKind::PermissionDenied));
}

// Must hold on both paths: the refusal may come from the system's exclusive rename or from the
// fallback, and the caller should see the same errors.
TEST_P(StdFsBothPaths, RenameNoClobberNeverReplaces) {
  Sandbox box(calls());
  write_file(box.data / "a", "A");
  write_file(box.data / "b", "B");
  stdfs::create_directory(box.data / "d");
  auto refused = box.fs->rename_no_clobber(box.data / "a", box.data / "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), io_text(IoKind::AlreadyExists));
  EXPECT_EQ(read_file(box.data / "a"), "A");
  EXPECT_EQ(read_file(box.data / "b"), "B");
  // A plain rename of a file onto a directory would fail with a different error; here any occupied
  // name gives AlreadyExists.
  auto onto_dir = box.fs->rename_no_clobber(box.data / "a", box.data / "d");
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_EQ(onto_dir.error().text(), io_text(IoKind::AlreadyExists));

  // Moves between the two roots, which lie in the same scratch directory.
  ASSERT_TRUE(box.fs->rename_no_clobber(box.data / "a", box.tmp / "moved").has_value());
  EXPECT_FALSE(stdfs::exists(box.data / "a"));
  EXPECT_EQ(read_file(box.tmp / "moved"), "A");
  // Directories can be moved as well, so the fallback may not depend on something that works for
  // files only.
  ASSERT_TRUE(box.fs->rename_no_clobber(box.data / "d", box.data / "d2").has_value());
  EXPECT_TRUE(stdfs::is_directory(box.data / "d2"));

  auto missing = box.fs->rename_no_clobber(box.data / "gone", box.data / "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), io_text(IoKind::NotFound));
  auto root = box.fs->rename_no_clobber(box.data, box.tmp / "data");
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().text(), io_text(IoKind::PermissionDenied));
}

// The returned text becomes part of the test's name, and through it of the scratch directory's
// name.
INSTANTIATE_TEST_SUITE_P(Volumes, StdFsBothPaths, ::testing::Values(false, true), [](const auto& param_info) {
  return param_info.param ? "WithoutCloneOrNoReplace" : "AsMounted";
});

TEST(StdFsClone, FallsBackOnEachUnsupportedAnswerAndFailsOnOthers) {
  struct Case {
    int clone_errno;
    bool copies;
  };
  // The first five mean that this volume or this pair of files can't be cloned, so bytes are
  // copied instead. EIO and EPERM are passed on unchanged.
  const Case cases[] = {{EXDEV, true},  {EOPNOTSUPP, true}, {EINVAL, true}, {ENOTTY, true},
                        {ENOSYS, true}, {EIO, false},       {EPERM, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clone_errno);
    FakeCalls calls;
    calls.clone_errno = c.clone_errno;
    Sandbox box(calls);
    write_file(box.data / "src", std::string(300'000, 'q'));
    auto cloned = box.fs->clone_file(box.data / "src", box.tmp / "copy", std::nullopt);
    // Exactly one attempt in each case: a refusal is not retried within one copy.
    EXPECT_EQ(calls.clone_calls, 1);
    if (c.copies) {
      ASSERT_TRUE(cloned.has_value());
      EXPECT_EQ(read_file(box.tmp / "copy"), std::string(300'000, 'q'));
    } else {
      ASSERT_FALSE(cloned.has_value());
      EXPECT_EQ(cloned.error(), SyncError::from_errno(c.clone_errno));
      // A failed clone must also remove the target it had already created.
      EXPECT_FALSE(stdfs::exists(box.tmp / "copy"));
    }
  }
}

// A volume that answers "no clone here" is asked once per StdFs, by clone_file and copy_measured alike; an
// answer about the two files only (EXDEV, EINVAL) or a real failure is asked again. Every copy holds its source.
TEST(StdFsClone, RemembersOnlyAVolumeWithoutClones) {
  struct Case {
    int clone_errno;
    int calls_for_three;
  };
  // With EOPNOTSUPP the first copy asks and the next two don't, hence 1. EXDEV says nothing about
  // other pairs of files, so each of the three copies asks, hence 3.
  const Case cases[] = {{EOPNOTSUPP, 1}, {ENOTTY, 1}, {ENOSYS, 1}, {EXDEV, 3}, {EINVAL, 3}, {EIO, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clone_errno);
    FakeCalls calls;
    calls.clone_errno = c.clone_errno;
    // A new StdFs for each case, because what it has learnt about the volume would otherwise carry
    // over to the next one.
    Sandbox box(calls);
    write_file(box.data / "src", "abc");
    const auto first = box.fs->copy_measured(box.data / "src", box.tmp / "one", std::nullopt, 100);
    const auto second = box.fs->clone_file(box.data / "src", box.tmp / "two", std::nullopt);
    const auto third = box.fs->copy_measured(box.data / "src", box.tmp / "three", std::nullopt, 100);
    EXPECT_EQ(calls.clone_calls, c.calls_for_three);
    // Of these answers only EIO is a real failure; the other five end in a byte copy.
    const bool copies = c.clone_errno != EIO;
    EXPECT_EQ(first.has_value(), copies);
    EXPECT_EQ(second.has_value(), copies);
    EXPECT_EQ(third.has_value(), copies);
    if (copies) {
      EXPECT_EQ(read_file(box.tmp / "three"), "abc");
      EXPECT_EQ(third->content_hash, core::crypto::blake3(core::as_bytes(std::string("abc"))));
    }
  }
  // Once the volume is known not to clone, a copy still takes the byte copy, not an error.
  FakeCalls calls;
  Sandbox box(calls);
  write_file(box.data / "src", "abc");
  ASSERT_TRUE(box.fs->clone_file(box.data / "src", box.tmp / "one", std::nullopt).has_value());
  calls.clone_errno = EIO;  // would fail the copy if it were asked again
  ASSERT_TRUE(box.fs->clone_file(box.data / "src", box.tmp / "two", std::nullopt).has_value());
  EXPECT_EQ(read_file(box.tmp / "two"), "abc");
  // The count still stands at 1 after the second copy, so the changed answer was never requested.
  EXPECT_EQ(calls.clone_calls, 1);
}

// The flush comes after the bytes are in place, so this covers the latest failure of a copy: the
// finished but unflushed target is removed.
TEST(StdFsClone, AFailedFlushLeavesNoTarget) {
  FakeCalls calls;
  calls.fsync_errno = EIO;
  Sandbox box(calls);
  write_file(box.data / "src", "abc");
  auto cloned = box.fs->clone_file(box.data / "src", box.tmp / "copy", std::nullopt);
  ASSERT_FALSE(cloned.has_value());
  EXPECT_EQ(cloned.error(), SyncError::from_errno(EIO));
  EXPECT_FALSE(stdfs::exists(box.tmp / "copy"));
}

TEST(StdFsClone, ACloneKeepsTheSourceTimeUnlessGivenOne) {
  struct Case {
    std::string_view name;
    int clone_errno;
    std::optional<std::int64_t> stamp;
    std::optional<std::int64_t> expected;  // nullopt: anything but the source's time
  };
  // The fake clone touches no times, so in the first case 123'456 can only be there because StdFs
  // set it on the target itself. A stamp wins over the source's time on both paths, and -1500
  // shows that times before 1970 are accepted.
  const Case cases[] = {
      {"clone", 0, std::nullopt, 123'456},
      {"clone, stamped", 0, 1'700'000'000'123, 1'700'000'000'123},
      {"byte copy", EOPNOTSUPP, std::nullopt, std::nullopt},
      {"byte copy, stamped", EOPNOTSUPP, -1500, -1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCalls calls;
    calls.clone_errno = c.clone_errno;
    Sandbox box(calls);
    write_file(box.data / "src", "abc");
    ASSERT_TRUE(box.fs->set_modified(box.data / "src", 123'456));
    ASSERT_TRUE(box.fs->clone_file(box.data / "src", box.tmp / "copy", c.stamp).has_value());
    if (c.expected) {
      EXPECT_EQ(mtime_ms(box.tmp / "copy"), *c.expected);
    } else {
      EXPECT_NE(mtime_ms(box.tmp / "copy"), 123'456);
    }
  }
}

// A xorshift generator with a fixed seed, so each run gets the same bytes. A piece copied twice,
// left out or put in the wrong place changes the hash, which a constant fill might hide. The seed
// must not be 0, since the state would then stay 0.
std::string pseudo_random(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t state = 2463534242u;
  for (auto& c : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  return out;
}

// However the kernel answers the in-kernel copy (whole, in short pieces, not at all between these files, or
// with an early 0), and when a source too small for it takes one pass in user space, the copy holds the
// source's bytes and its size and hash are theirs.
TEST(StdFsCopyMeasured, CopiesAndMeasuresOnEveryPath) {
  struct Case {
    std::string_view name;
    std::size_t piece;
    int copy_errno;
    int fails_at;
    std::uint64_t kernel_from = 0;
  };
  // For "cross-device after two pieces" the kernel copies up to 2 x 700'001 bytes before EXDEV,
  // and the rest must follow on from there. "Zero before the end" answers 0 after one piece of
  // 1'000'000; a copy that took this for the end would be cut short.
  const Case cases[] = {
      {"one pass in user space", std::size_t{1} << 30, 0, 0, std::uint64_t{1} << 40},
      {"one byte below the kernel's copy", std::size_t{1} << 30, 0, 0, 3 * kMeasureBufferBytes + 12'346},
      {"whole", std::size_t{1} << 30, 0, 0},
      {"short pieces", 100'003, 0, 0},
      {"cross-device at once", std::size_t{1} << 30, EXDEV, 0},
      {"cross-device after two pieces", 700'001, EXDEV, 2},
      {"unsupported", std::size_t{1} << 30, EOPNOTSUPP, 0},
      {"invalid", std::size_t{1} << 30, EINVAL, 0},
      {"no such call", std::size_t{1} << 30, ENOSYS, 0},
      {"interrupted once", 500'000, EINTR, 1},
      {"zero before the end", 1'000'000, -1, 1},
  };
  // Three full buffers and a remainder, so the loop in user space also has to handle a last,
  // partly filled buffer.
  const auto content = pseudo_random(3 * kMeasureBufferBytes + 12'345);
  const auto expected_hash = core::crypto::blake3(core::as_bytes(content));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCalls calls;
    calls.copy_piece = c.piece;
    calls.copy_errno = c.copy_errno;
    calls.copy_fails_at = c.fails_at;
    calls.kernel_from = c.kernel_from;
    if (c.copy_errno == EINTR) {
      // Only one interruption: after it the real call answers again.
      calls.before_copy = [&calls] {
        // Call 1 finds copy_calls at 0 and copies. Call 2 finds 1, raises it to 2 and answers
        // EINTR. Call 3 finds 2, which is more than 1, so the error is cleared before copy_range
        // looks at it.
        if (calls.copy_calls > calls.copy_fails_at) calls.copy_errno = 0;
      };
    }
    Sandbox box(calls);
    write_file(box.data / "src", content);
    // The bound equals the size of the content, so this also shows that the bound is inclusive.
    auto measured = box.fs->copy_measured(box.data / "src", box.tmp / "copy", 1'700'000'000'123, content.size());
    ASSERT_TRUE(measured.has_value()) << measured.error().message();
    EXPECT_EQ(measured->size, content.size());
    EXPECT_EQ(measured->content_hash, expected_hash);
    // Compared to a plain bool, so that a failure does not print both contents in full.
    EXPECT_TRUE(read_file(box.tmp / "copy") == content);
    EXPECT_EQ(mtime_ms(box.tmp / "copy"), 1'700'000'000'123);
    // Ties the path taken to the threshold: with it one byte above the content's size no in-kernel
    // call may happen, with it at 0 at least one must.
    EXPECT_EQ(calls.range_calls == 0, c.kernel_from > content.size());
  }

  Sandbox box;
  write_file(box.data / "empty", "");
  // A bound of 0 admits an empty source, and its hash is that of no bytes at all.
  auto empty = box.fs->copy_measured(box.data / "empty", box.tmp / "copy", std::nullopt, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (Measured{0, core::crypto::blake3({})}));
}

// A source that grows while it is copied, within the bound: the copy holds every byte read, and its size and
// hash are of those bytes, not of the size the source had when it was opened.
TEST(StdFsCopyMeasured, MeasuresWhatASourceGrowingDuringTheCopyGave) {
  // With the large piece the first call can take the whole source; with 100'000 the growth comes
  // ahead of several calls.
  for (const std::size_t piece : {std::size_t{1} << 30, std::size_t{100'000}}) {
    SCOPED_TRACE(piece);
    FakeCalls calls;
    calls.copy_piece = piece;
    Sandbox box(calls);
    const auto content = pseudo_random(300'000);
    write_file(box.data / "src", content);
    bool grown = false;
    // Appends once, before the first in-kernel call, when the source has already been opened and
    // had 300'000 bytes. The flag keeps later pieces from adding more, so the expected content is
    // known: 300'004 bytes.
    calls.before_copy = [&] {
      if (grown) return;
      grown = true;
      const int fd = ::open((box.data / "src").c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "more", 4), 4);
      ::close(fd);
    };
    // Well above 300'004, so the growth stays within the bound and is no error.
    auto measured = box.fs->copy_measured(box.data / "src", box.tmp / "copy", std::nullopt, 1'000'000);
    ASSERT_TRUE(measured.has_value()) << measured.error().message();
    const auto expected = content + "more";
    EXPECT_EQ(measured->size, expected.size());
    EXPECT_EQ(measured->content_hash, core::crypto::blake3(core::as_bytes(expected)));
    EXPECT_TRUE(read_file(box.tmp / "copy") == expected);
  }
}

// A clone is measured by reading it back: what counts is what the copy holds.
TEST(StdFsCopyMeasured, MeasuresACloneByItsOwnBytes) {
  struct Case {
    std::string_view name;
    std::optional<std::int64_t> stamp;
    std::int64_t expected;
  };
  const Case cases[] = {{"source time", std::nullopt, 123'456}, {"stamped", 1'700'000'000'123, 1'700'000'000'123}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCalls calls;
    calls.clone_errno = 0;  // "cloned", but the fake leaves the copy empty
    Sandbox box(calls);
    write_file(box.data / "src", "abc");
    ASSERT_TRUE(box.fs->set_modified(box.data / "src", 123'456));
    auto measured = box.fs->copy_measured(box.data / "src", box.tmp / "copy", c.stamp, 100);
    ASSERT_TRUE(measured.has_value());
    // The source has 3 bytes but the copy none, so a size or hash taken from the source would be
    // found out here.
    EXPECT_EQ(*measured, (Measured{0, core::crypto::blake3({})}));
    EXPECT_EQ(calls.copy_calls, 0);
    EXPECT_EQ(mtime_ms(box.tmp / "copy"), c.expected);
  }
}

// Every failure, also a source that grows past the bound while it is copied, leaves no copy behind.
TEST(StdFsCopyMeasured, FailuresLeaveNoTarget) {
  struct Case {
    std::string_view name;
    int clone_errno;
    int copy_errno;
    int fsync_errno;
    std::uint64_t max_bytes;
    bool grows;
    SyncError error;
  };
  // 299'999 is one below the size of the source, which fails without any growth. At 300'000 the
  // source fits exactly, and the 4 bytes added make it 300'004, too large. In the buffered case
  // EXDEV comes on the first call, after the hook has appended, so the user-space copy has to
  // notice the excess.
  const Case cases[] = {
      {"larger than the bound", EOPNOTSUPP, 0, 0, 299'999, false, SyncError::too_large()},
      {"clone larger than the bound", 0, 0, 0, 300'000, false, SyncError::too_large()},
      {"grows past the bound", EOPNOTSUPP, 0, 0, 300'000, true, SyncError::too_large()},
      {"grows past the bound, buffered", EOPNOTSUPP, EXDEV, 0, 300'000, true, SyncError::too_large()},
      {"copy fails", EOPNOTSUPP, EIO, 0, 300'000, false, SyncError::from_errno(EIO)},
      {"clone fails", EPERM, 0, 0, 300'000, false, SyncError::from_errno(EPERM)},
      {"flush fails", EOPNOTSUPP, 0, EIO, 300'000, false, SyncError::from_errno(EIO)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCalls calls;
    calls.clone_errno = c.clone_errno;
    calls.copy_errno = c.copy_errno;
    calls.fsync_errno = c.fsync_errno;
    // Splits the source into at least three pieces, so a failure or growth can come with part of
    // the target already written.
    calls.copy_piece = 100'000;
    // Has an effect only where clone_errno is 0; the other cases leave clone_fd before any bytes
    // are copied.
    calls.clone_copies = true;
    Sandbox box(calls);
    write_file(box.data / "src", std::string(300'000, 'q'));
    if (c.grows) {
      // Appends before each in-kernel call, not just once, so the source is still growing when the
      // copy gets to its former end.
      calls.before_copy = [&] {
        const int fd = ::open((box.data / "src").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "more", 4), 4);
        ::close(fd);
      };
    }
    calls.clone_extra = "more";  // the source grew between its check and its clone
    auto measured = box.fs->copy_measured(box.data / "src", box.tmp / "copy", std::nullopt, c.max_bytes);
    ASSERT_FALSE(measured.has_value());
    EXPECT_EQ(measured.error(), c.error);
    EXPECT_FALSE(stdfs::exists(box.tmp / "copy"));
  }
}

TEST(StdFsRenameNoClobber, FallbackUsedOnlyForUnsupportedAnswers) {
  struct Case {
    int rename_errno;
    bool falls_back;
  };
  // EACCES is a real refusal: falling back there would carry out a rename that the system had
  // denied.
  for (const Case& c : {Case{EINVAL, true}, Case{ENOSYS, true}, Case{EOPNOTSUPP, true}, Case{EACCES, false}}) {
    SCOPED_TRACE(c.rename_errno);
    FakeCalls calls;
    calls.rename_errno = c.rename_errno;
    Sandbox box(calls);
    write_file(box.data / "a", "A");
    auto renamed = box.fs->rename_no_clobber(box.data / "a", box.data / "b");
    EXPECT_EQ(renamed.has_value(), c.falls_back);
    EXPECT_EQ(stdfs::exists(box.data / "b"), c.falls_back);
    // Together with the line above: exactly one of the two names exists afterwards, whether or not
    // the rename succeeded.
    EXPECT_NE(stdfs::exists(box.data / "a"), c.falls_back);
  }
}

// The plain rename, in contrast to rename_no_clobber, puts the new file in the place of the old
// one.
TEST(StdFsRename, ReplacesAnExistingTarget) {
  Sandbox box;
  write_file(box.data / "a", "new");
  write_file(box.data / "b", "old");
  ASSERT_TRUE(box.fs->rename(box.data / "a", box.data / "b").has_value());
  EXPECT_EQ(read_file(box.data / "b"), "new");
  EXPECT_FALSE(stdfs::exists(box.data / "a"));
}

TEST(StdFsRemove, RemovesNamesButNeverARoot) {
  Sandbox box;
  write_file(box.data / "f", "");
  stdfs::create_symlink(box.data / "f", box.data / "link");
  stdfs::create_directories(box.data / "d");
  // Removes the link itself; the check below shows that the file it points to is kept.
  ASSERT_TRUE(box.fs->remove_file(box.data / "link").has_value());
  EXPECT_TRUE(stdfs::exists(box.data / "f"));
  ASSERT_TRUE(box.fs->remove_dir(box.data / "d").has_value());
  EXPECT_FALSE(stdfs::exists(box.data / "d"));
  // Both removals refuse a root with the same error, although remove_file would be wrong for a
  // directory anyway and the roots still have no other content that matters here.
  for (const auto& root : {box.data, box.tmp}) {
    SCOPED_TRACE(root.string());
    auto file = box.fs->remove_file(root);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().text(), io_text(IoKind::PermissionDenied));
    auto dir = box.fs->remove_dir(root);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().text(), io_text(IoKind::PermissionDenied));
  }
  auto missing = box.fs->remove_file(box.data / "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), io_err(IoKind::NotFound));
}

TEST(StdFsCreateDirAll, CreatesMissingLevelsAndRefusesLinks) {
  Sandbox box;
  // An existing directory counts as success, for the root as well as for the level inside the tree
  // further down.
  ASSERT_TRUE(box.fs->create_dir_all(box.data).has_value());
  ASSERT_TRUE(box.fs->create_dir_all(box.data / "x" / "y" / "z").has_value());
  EXPECT_TRUE(stdfs::is_directory(box.data / "x" / "y" / "z"));
  ASSERT_TRUE(box.fs->create_dir_all(box.data / "x" / "y").has_value());

  stdfs::create_directories(box.tmp / "target");
  stdfs::create_directory_symlink(box.tmp / "target", box.data / "a");
  write_file(box.data / "f", "");
  // The second path is itself a link to an existing directory, and is refused although a check
  // that followed it would find all in order.
  for (const auto& path : {box.data / "a" / "b" / "c", box.data / "a", box.data / "f" / "g"}) {
    SCOPED_TRACE(path.string());
    auto refused = box.fs->create_dir_all(path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), io_text(IoKind::NotADirectory));
  }
  // Nothing may have been created behind the link before the refusal.
  EXPECT_FALSE(stdfs::exists(box.tmp / "target" / "b"));
}

TEST(StdFsSetModified, SetsTimesBeforeAndAfterTheEpoch) {
  Sandbox box;
  write_file(box.data / "f", "");
  // -1500 ms has to be stored as -2 s and 500'000'000 ns, since the nanosecond part can't be
  // negative.
  for (const std::int64_t ms : {std::int64_t{-1500}, std::int64_t{0}, std::int64_t{1'700'000'000'123}}) {
    SCOPED_TRACE(ms);
    ASSERT_TRUE(box.fs->set_modified(box.data / "f", ms).has_value());
    EXPECT_EQ(mtime_ms(box.data / "f"), ms);
  }
  stdfs::create_symlink(box.data / "f", box.data / "link");
  // A link is refused instead of passing the new time on to the file behind it.
  EXPECT_FALSE(box.fs->set_modified(box.data / "link", 5).has_value());
}

TEST(StdFsCaseInsensitive, ProbesOnceAndLeavesNothing) {
  Sandbox box;
  stdfs::create_directories(box.data / "d");
  auto first = box.fs->case_insensitive(box.data / "d");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first);  // the test volume is case-sensitive
  // The probe works with a name of its own inside the directory and has to clear it away again.
  EXPECT_TRUE(stdfs::is_empty(box.data / "d"));
  // The second answer comes from the cache: the directory is no longer there to probe.
  stdfs::remove(box.data / "d");
  auto second = box.fs->case_insensitive(box.data / "d");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);

  write_file(box.data / "f", "");
  struct Case {
    std::string_view name;
    IoKind kind;
  };
  for (const Case& c : {Case{"missing", IoKind::NotFound}, Case{"f", IoKind::NotADirectory}}) {
    SCOPED_TRACE(c.name);
    // A failed probe is reported as an error, never as an answer about case.
    auto failed = box.fs->case_insensitive(box.data / c.name);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), io_text(c.kind));
  }
}

TEST(StdFsSyncDir, FlushesDirectoriesAndReportsFailures) {
  FakeCalls calls;
  Sandbox box(calls);
  EXPECT_TRUE(box.fs->sync_dir(box.data).has_value());
  // Set only after the first flush, so the same directory is seen to succeed and then to fail.
  calls.fsync_errno = EIO;
  auto failed = box.fs->sync_dir(box.data);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), SyncError::from_errno(EIO));
}

// The spool's promotion: one regular file renamed inside one directory, which is then flushed, with or without
// a flush of the file under its new name first. Only plain names inside the roots; anything but a regular file
// at the old name is "not found" and stays where it is.
TEST(StdFsRenameAndSyncDir, RenamesPlainFilesOnlyAndReportsAFailedFlush) {
  struct Form {
    std::string_view name;
    // A pointer to the member function, so both forms run through the same cases and differ only
    // in the flushes expected.
    Result<void> (StdFs::*rename)(const stdfs::path&, std::string_view, std::string_view);
    std::vector<FsKind> flushed;
  };
  const Form forms[] = {
      {"directory only", &StdFs::rename_and_sync_dir, {FsKind::Dir}},
      {"file, then directory", &StdFs::rename_sync_file_and_dir, {FsKind::File, FsKind::Dir}},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    FakeCalls calls;
    Sandbox box(calls);
    const auto rename = [&](const stdfs::path& directory, std::string_view from, std::string_view to) {
      // The shared pointer is dereferenced first because it has no ->* of its own, and the outer
      // parentheses are needed because a call binds tighter than .* does.
      return ((*box.fs).*form.rename)(directory, from, to);
    };
    write_file(box.tmp / "prep-a", "inhoud");
    // The new name is already taken, so success shows that this rename replaces, unlike
    // rename_no_clobber.
    write_file(box.tmp / "tmp-a", "oud");
    ASSERT_TRUE(rename(box.tmp, "prep-a", "tmp-a").has_value());
    EXPECT_EQ(read_file(box.tmp / "tmp-a"), "inhoud");
    EXPECT_FALSE(stdfs::exists(box.tmp / "prep-a"));
    // The comparison covers order as well: in the second form the file must be flushed before the
    // directory that names it.
    EXPECT_EQ(calls.flushed, form.flushed);

    stdfs::create_directory(box.tmp / "map");
    stdfs::create_symlink(box.tmp / "tmp-a", box.tmp / "link");
    write_file(box.tmp / "f", "f");
    struct Case {
      std::string_view name;
      stdfs::path directory;
      std::string from;
      std::string to;
      SyncError error;
    };
    // The names are judged by themselves: "../data/f" would end up inside a root and "../f" names
    // a file that exists, yet both are refused. box.dir is the parent of the two roots and so lies
    // outside them.
    const Case cases[] = {
        {"missing", box.tmp, "weg", "tmp-b", io_err(IoKind::NotFound)},
        {"directory", box.tmp, "map", "tmp-b", io_err(IoKind::NotFound)},
        {"link", box.tmp, "link", "tmp-b", io_err(IoKind::NotFound)},
        {"missing directory", box.tmp / "nergens", "f", "tmp-b", io_err(IoKind::NotFound)},
        {"target leaves the directory", box.tmp, "f", "../data/f", io_err(IoKind::PermissionDenied)},
        {"target is the parent", box.tmp, "f", "..", io_err(IoKind::PermissionDenied)},
        {"source leaves the directory", box.tmp / "map", "../f", "tmp-b", io_err(IoKind::PermissionDenied)},
        {"empty name", box.tmp, "f", "", io_err(IoKind::PermissionDenied)},
        {"outside the roots", box.dir.path(), "f", "tmp-b", io_err(IoKind::PermissionDenied)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto refused = rename(c.directory, c.from, c.to);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(read_file(box.tmp / "f"), "f");
    EXPECT_TRUE(stdfs::is_symlink(box.tmp / "link"));
    EXPECT_TRUE(stdfs::is_directory(box.tmp / "map"));
    EXPECT_FALSE(stdfs::exists(box.tmp / "tmp-b"));
    EXPECT_FALSE(stdfs::exists(box.data / "f"));
    // Still the flushes of the one successful rename: a refused one must not flush anything.
    EXPECT_EQ(calls.flushed, form.flushed);

    // From here the flush fails, and the caller must hear of it even though the rename itself
    // could be done.
    calls.fsync_errno = EIO;
    auto unflushed = rename(box.tmp, "f", "tmp-c");
    ASSERT_FALSE(unflushed.has_value());
    EXPECT_EQ(unflushed.error(), SyncError::from_errno(EIO));
  }
}

// A copy of at most the given size is left for the caller to flush; a larger one, or any with no room given, is
// flushed before the copy returns. Either way it is measured alike and has the time asked for.
TEST(StdFsCopyMeasured, LeavesOnlySmallCopiesUnflushedWhenAsked) {
  FakeCalls calls;
  Sandbox box(calls);
  write_file(box.data / "src", "twaalf bytes");
  const std::string content = "twaalf bytes";
  const Measured expected{12, core::crypto::blake3(core::as_bytes(content))};
  struct Case {
    std::string_view name;
    std::uint64_t unflushed_up_to;
    bool flushed;
  };
  // The source has 12 bytes. A limit of 12 just covers it and leaves the flush to the caller; 11
  // does not, so the copy is flushed; 0 asks for no deferral at all.
  const Case cases[] = {{"exactly the size", 12, false}, {"one byte too small", 11, true}, {"none", 0, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.flushed.clear();
    // A new name for each case, because a copy refuses a target that exists.
    const auto target = box.tmp / ("copy-" + std::to_string(++n));
    auto copied = box.fs->copy_measured_deferred(box.data / "src", target, 5000, 100, c.unflushed_up_to);
    ASSERT_TRUE(copied.has_value()) << copied.error().message();
    EXPECT_EQ(copied->measured, expected);
    EXPECT_EQ(copied->flushed, c.flushed);
    // Checks the reported flag against the flushes that really took place, which a wrong flag
    // alone would not reveal.
    EXPECT_EQ(calls.flushed, c.flushed ? std::vector<FsKind>{FsKind::File} : std::vector<FsKind>{});
    EXPECT_EQ(read_file(target), "twaalf bytes");
    EXPECT_EQ(mtime_ms(target), 5000);
  }
  // A file flushed on its own later, by path, within the roots only and never through a link.
  calls.flushed.clear();
  // copy-1 is the copy from the first case, the one that was left unflushed.
  ASSERT_TRUE(box.fs->sync_file(box.tmp / "copy-1").has_value());
  EXPECT_EQ(calls.flushed, std::vector<FsKind>{FsKind::File});
  stdfs::create_symlink(box.tmp / "copy-1", box.tmp / "link");
  EXPECT_FALSE(box.fs->sync_file(box.tmp / "link").has_value());
  EXPECT_FALSE(box.fs->sync_file(box.dir / "elsewhere").has_value());
  EXPECT_EQ(box.fs->sync_file(box.tmp / "weg").error(), io_err(IoKind::NotFound));
  // Still a single entry, so none of the three refused paths was flushed.
  EXPECT_EQ(calls.flushed, std::vector<FsKind>{FsKind::File});
}

// The copy reports the opened source as it was before its first byte and after its last: equal when nobody
// wrote to it meanwhile, and showing a write that came while it was copied.
TEST(StdFsCopyMeasured, StampsTheSourceBeforeAndAfterTheCopy) {
  FakeCalls calls;
  Sandbox box(calls);
  write_file(box.data / "src", "twaalf bytes");
  auto still = box.fs->copy_measured_deferred(box.data / "src", box.tmp / "still", std::nullopt, 100, 100);
  ASSERT_TRUE(still.has_value()) << still.error().message();
  // Size and time together identify the state of the source; the expected time is read from the
  // file itself.
  EXPECT_EQ(still->source_at_start, (SourceStamp{12, mtime_ms(box.data / "src")}));
  EXPECT_EQ(still->source_at_end, still->source_at_start);

  // A volume that clones (the first copy found that this one does not, and keeps to that).
  FakeCalls cloning;
  cloning.clone_errno = 0;
  cloning.clone_copies = true;
  Sandbox other(cloning);
  write_file(other.data / "src", "twaalf bytes");
  // Appends 6 bytes to the source during the clone, after the first stamp and before the last: 12
  // at the start, 18 at the end.
  cloning.during_clone = [&] { std::ofstream(other.data / "src", std::ios::binary | std::ios::app) << " erbij"; };
  // The bound of 100 leaves room for the 18 bytes, so the change shows up in the stamps and not as
  // an error.
  auto written = other.fs->copy_measured_deferred(other.data / "src", other.tmp / "written", std::nullopt, 100, 100);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(written->source_at_start.size, 12u);
  ASSERT_TRUE(written->source_at_end.has_value());
  EXPECT_EQ(written->source_at_end->size, 18u);
}

}  // namespace
}  // namespace kestrove::sync::fs
