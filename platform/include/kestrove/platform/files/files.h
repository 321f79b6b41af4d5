// Files of the shared container and of the settings: the few file operations both programs use, written so
// that another process of ours, or another user, cannot make us follow a link, read a device or a FIFO, or
// see a half-written file. Directories are made owner-only; whole files are replaced atomically (a
// temporary file created 0600 beside the target, written, flushed to disk, renamed over it); listings and
// reads look at the entry itself (lstat, O_NOFOLLOW), never at what a link points to.
//
// Plain functions on the calling thread; they keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace kestrove::platform::files {

// A failed file operation: the errno it ended with, and what was being done (for logs; never a secret).
struct FileError {
  int code = 0;
  std::string what;
  std::string describe() const;
};

template <class T>
using FileResult = std::expected<T, FileError>;

// The root of the container both programs share: $KESTROVE_ROOT when it is set and not empty (tests, the
// try command), else $XDG_DATA_HOME/kestrove, else ~/.local/share/kestrove. Only computed, never created.
// Fails (ENOENT) when neither variable nor a home directory names a place, or the path is relative.
[[nodiscard]] FileResult<std::filesystem::path> container_root();
// $XDG_CONFIG_HOME/kestrove, else ~/.config/kestrove; the same failures.
[[nodiscard]] FileResult<std::filesystem::path> config_directory();
// $XDG_RUNTIME_DIR/kestrove; ENOENT when the variable is unset, empty or relative.
[[nodiscard]] FileResult<std::filesystem::path> runtime_directory();

// Makes sure `dir` is a directory only its owner can enter: missing levels are created 0700, then `dir`
// itself is set to 0700, so one that existed with wider permissions is narrowed. Parents that already
// existed keep theirs. Anything but a real directory at `dir` (a file, a link) fails.
[[nodiscard]] FileResult<void> ensure_private_directory(const std::filesystem::path& dir);

// Replaces `target` by a file holding exactly `bytes`, with permissions `mode`. A reader sees the old file
// or the new one, never a part; after success the new content is on disk. On failure `target` is unchanged
// and no temporary file stays behind.
[[nodiscard]] FileResult<void> write_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                            mode_t mode = 0600);
[[nodiscard]] FileResult<void> write_atomic(const std::filesystem::path& target, std::string_view text,
                                            mode_t mode = 0600);

enum class EntryKind : std::uint8_t { Regular, Directory, Symlink, Other };

struct Entry {
  std::string name;
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  uid_t owner = 0;
};

// The entries of `dir` (hidden ones included, "." and ".." left out) as lstat sees them, in the order the
// directory gives them. An entry removed while listing is left out.
[[nodiscard]] FileResult<std::vector<Entry>> list_directory(const std::filesystem::path& dir);

// Reads a whole regular file of at most `max_bytes`. Opens with O_NOFOLLOW (a link fails with ELOOP) and
// without blocking (a FIFO fails instead of waiting for a writer); refuses what is not a regular file
// (EINVAL), a file another user owns when `own_only` is set (EPERM), and a file larger than `max_bytes`
// (EFBIG), all before reading a byte. ENOENT when missing.
[[nodiscard]] FileResult<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                bool own_only = true);

// Opens a lock or mark file: O_NOFOLLOW and O_NONBLOCK with `flags` (O_RDONLY, O_RDWR, O_CREAT...), so a link
// fails with ELOOP and a FIFO or device put in its place is opened without waiting and then refused (EINVAL,
// with what is there in the text): the descriptor is always of a regular file. The caller closes it; a lock
// taken on it with flock never waits unless the caller asks.
[[nodiscard]] FileResult<int> open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// Removes a file, a link (not what it points to) or a directory with everything in it. A missing entry is
// not an error.
[[nodiscard]] FileResult<void> remove_entry(const std::filesystem::path& path);

// True when something (anything, a dangling link too) stands at `path`.
bool exists(const std::filesystem::path& path);

}  // namespace kestrove::platform::files
