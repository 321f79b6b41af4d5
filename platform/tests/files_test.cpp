/*
 * Tests the file helpers against the real file system: private directories, whole-file writes,
 * capped reads, listings and the container root. Tests that need files make them in a temporary
 * directory of their own. Where the reason for a refusal matters, the test compares the error's
 * code with an errno value, and permissions are read back through one shared helper.
 */
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrove/platform/files/files.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::platform::files {
namespace {

// Uses lstat, so a link is reported itself and not its target. The mask keeps the permission bits
// with setuid, setgid and sticky, and drops the file type. Should lstat fail, the zeroed struct
// gives mode 0 besides the failed expectation.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(PrivateDirectory, CreatesEveryMissingLevelOwnerOnlyAndNarrowsAnExistingOne) {
  test::TempDir dir("files");
  ::chmod(dir.path().c_str(), 0755);
  // The existing top directory is at 0755, so narrowing one level too many would show.
  const auto deep = dir / "a/b/c";
  ASSERT_TRUE(ensure_private_directory(deep).has_value());
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(dir.path()), 0755u) << "a parent that existed keeps its permissions";

  ::chmod(deep.c_str(), 0755);
  // The directory exists now, at 0755: the call has to bring it back to 0700, not just accept it.
  ASSERT_TRUE(ensure_private_directory(deep).has_value());
  EXPECT_EQ(mode_of(deep), 0700u);
}

TEST(PrivateDirectory, RefusesAFileOrALinkInItsPlace) {
  test::TempDir dir("files");
  std::ofstream(dir / "file") << "x";
  std::filesystem::create_directory(dir / "real");
  ::chmod((dir / "real").c_str(), 0755);
  // The target is at 0755, so a call that followed the link would leave it at 0700.
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  for (const char* name : {"file", "link"}) {
    SCOPED_TRACE(name);
    const auto made = ensure_private_directory(dir / name);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().code, ENOTDIR);
  }
  EXPECT_EQ(mode_of(dir / "real"), 0755u) << "the link's target was not touched";
}

TEST(AtomicWrite, ReplacesTheFileWhole0600AndLeavesNoTemporaryFile) {
  test::TempDir dir("files");
  const auto target = dir / "data.json";
  ASSERT_TRUE(write_atomic(target, std::string_view("first")).has_value());
  // The first write created the file; this one has to replace it, with a longer text.
  ASSERT_TRUE(write_atomic(target, std::string_view("second, longer")).has_value());
  EXPECT_EQ(*read_file(target, 100), "second, longer");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(write_atomic(dir / "shared", std::string_view("x"), 0644).has_value());
  EXPECT_EQ(mode_of(dir / "shared"), 0644u);
  auto entries = list_directory(dir.path());
  ASSERT_TRUE(entries.has_value());
  // The two are data.json and shared.
  EXPECT_EQ(entries->size(), 2u) << "no temporary file stays";

  // Missing parent directories are not created on the way; the write fails instead.
  const auto failed = write_atomic(dir / "missing/dir/file", std::string_view("x"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, ENOENT);
}

// A file longer than its size said (the kernel's own files say 0): read to its end, and refused once past the cap.
TEST(ReadFile, ReadsPastTheSizeItSaidUpToTheCap) {
  const auto status = read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.has_value()) << status.error().describe();
  EXPECT_TRUE(status->starts_with("Name:"));
  EXPECT_NE(status->find("\nPid:"), std::string::npos) << "read past the first buffer";
  // The size reported for this file is 0, so a check of the size beforehand would let it through.
  // The cap of 16 bytes has to be noticed while reading.
  const auto capped = read_file("/proc/self/status", 16);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().code, EFBIG);
}

TEST(ReadFile, RefusesLinksFifosOtherOwnersAndOversizeBeforeReading) {
  test::TempDir dir("files");
  ASSERT_TRUE(write_atomic(dir / "four", std::string_view("1234")).has_value());
  std::filesystem::create_symlink(dir / "four", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "dir");

  EXPECT_EQ(*read_file(dir / "four", 4), "1234") << "exactly the cap is read";
  struct Case {
    const char* name;
    std::size_t cap;
    int code;
  };
  // "four" holds 4 bytes, so a cap of 3 is one too few. The others get a cap of 100, so that their
  // refusal comes from what they are and not from their size. The fifo has no writer: an ordinary
  // blocking open for reading would hang the test there.
  const Case cases[] = {
      {"four", 3, EFBIG}, {"link", 100, ELOOP}, {"fifo", 100, EINVAL}, {"dir", 100, EINVAL}, {"absent", 100, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_file(dir / c.name, c.cap);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, c.code);
  }
  // Giving a file to another user takes root's rights, so this part is left out for other users.
  // The same file is refused by default and read once own_only is false.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "four").c_str(), 65534, 65534), 0);
    const auto foreign = read_file(dir / "four", 100);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().code, EPERM);
    EXPECT_TRUE(read_file(dir / "four", 100, /*own_only=*/false).has_value());
  }
}

TEST(ListDirectory, ReportsEntriesAsLstatSeesThem) {
  test::TempDir dir("files");
  ASSERT_TRUE(write_atomic(dir / "file", std::string_view("abc")).has_value());
  // The link leads to a regular file, so an entry looked up through the link would come back as
  // Regular.
  std::filesystem::create_symlink(dir / "file", dir / "link.json");
  std::filesystem::create_directory(dir / ".hidden");
  auto entries = list_directory(dir.path());
  ASSERT_TRUE(entries.has_value());
  std::map<std::string, Entry> by_name;
  // Keyed by name, so the test does not depend on the order of the listing.
  for (auto& entry : *entries) by_name[entry.name] = entry;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["file"].kind, EntryKind::Regular);
  EXPECT_EQ(by_name["file"].size, 3u);
  EXPECT_EQ(by_name["link.json"].kind, EntryKind::Symlink);
  EXPECT_EQ(by_name[".hidden"].kind, EntryKind::Directory);
  EXPECT_FALSE(list_directory(dir / "absent").has_value());
}

TEST(ContainerRoot, FollowsTheEnvironment) {
  // Copied into strings, because a later setenv may invalidate what getenv returned. Unset and
  // empty are both kept as "" and both end up unset at the end.
  const std::string saved_root = std::getenv("KESTROVE_ROOT") ? std::getenv("KESTROVE_ROOT") : "";
  const std::string saved_data = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  ::setenv("KESTROVE_ROOT", "/tmp/root-for-test", 1);
  EXPECT_EQ(*container_root(), "/tmp/root-for-test");
  ::setenv("KESTROVE_ROOT", "relative", 1);
  EXPECT_FALSE(container_root().has_value()) << "a relative root is refused, not taken from the working directory";
  ::unsetenv("KESTROVE_ROOT");
  ::setenv("XDG_DATA_HOME", "/tmp/data", 1);
  EXPECT_EQ(*container_root(), "/tmp/data/kestrove");
  // The environment belongs to the whole process, so later tests would otherwise see these values.
  saved_root.empty() ? ::unsetenv("KESTROVE_ROOT") : ::setenv("KESTROVE_ROOT", saved_root.c_str(), 1);
  saved_data.empty() ? ::unsetenv("XDG_DATA_HOME") : ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
}

}  // namespace
}  // namespace kestrove::platform::files
