// The sync side's only way to the local disk. Everything the engine, the spool and the upload read or write
// goes through a LocalFs, so that one implementation (StdFs, fs/std_fs.h) can keep every file operation inside
// the allowed directories and tests can hand in another one.
// A LocalFs is shared between threads; every operation blocks and returns its result or a SyncError.
// The streams own their open file, close it when destroyed, and may be moved to another thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/sync/error.h"

namespace kestrove::sync::fs {

// What an entry is; never found by following a symbolic link. The values are fixed.
enum class FsKind : std::uint8_t { File = 0, Dir = 1, Symlink = 2, Other = 3 };

struct FsMeta {
  // The size in bytes for a regular file, 0 for every other kind.
  std::uint64_t size = 0;
  // Milliseconds since the Unix epoch, rounded down; saturates at ±(2^63 − 1); 0 when the system gives none.
  std::int64_t modified_ms = 0;
  FsKind kind = FsKind::Other;

  bool operator==(const FsMeta&) const = default;
};

// The size and plain BLAKE3 hash of a file's bytes.
struct Measured {
  std::uint64_t size = 0;                       // bytes read, not the size the metadata gave
  std::array<std::uint8_t, 32> content_hash{};

  bool operator==(const Measured&) const = default;
};

// The size and modification time a file's metadata gave at one moment.
struct SourceStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;

  static SourceStamp of(const FsMeta& meta) { return {meta.size, meta.modified_ms}; }
  bool operator==(const SourceStamp&) const = default;
};

// What copy_measured_deferred made: the copy's measure, whether the copy is on stable storage yet, and the
// source as it was when copying began and when its last byte had been read. A source written meanwhile
// differs between the two; `source_at_end` is none when the source was gone by then.
struct MeasuredCopy {
  Measured measured;
  bool flushed = true;
  SourceStamp source_at_start;
  std::optional<SourceStamp> source_at_end;
};

// Which file a name is: its volume and inode, and the size and time its metadata gave.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  SourceStamp stamp;

  bool operator==(const FileIdentity&) const = default;
};

// What measure_to_link found: the file's measure, whether it is on stable storage, and the file as it was
// before its first byte was read and after its last.
struct MeasuredOriginal {
  Measured measured;
  bool flushed = true;
  FileIdentity at_start;
  FileIdentity at_end;
};

// Pieces in which a file is read to be measured.
inline constexpr std::size_t kMeasureBufferBytes = std::size_t{1} << 20;

struct DirEntry {
  std::string name;  // the file name as UTF-8, every invalid sequence replaced by U+FFFD
  FsMeta meta;
};

// An owned file descriptor; -1 when empty.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Sequential reads of one regular file.
class ReadStream {
 public:
  explicit ReadStream(FileHandle file) : file_(std::move(file)) {}
  // Reads up to out.size() bytes; 0 means the end of the file. No retry, also not on an interrupted read.
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  FileHandle file_;
};

// Writes straight to the file, with no buffer of its own.
class WriteStream {
 public:
  explicit WriteStream(FileHandle file) : file_(std::move(file)) {}
  // Writes every byte or fails.
  [[nodiscard]] Result<void> write(std::span<const std::uint8_t> bytes);
  // Flushes the file's content and metadata to stable storage.
  [[nodiscard]] Result<void> sync();
  // Gives the file the mode any new file of this process gets (0666 less the process's umask, read from
  // /proc/self/status; 022 where it cannot be read). A temporary file is created for its owner alone; this is
  // called once it is whole, before sync(), so that the file put in place reads as any other.
  [[nodiscard]] Result<void> widen_mode();
  // Starts writing the file's bytes to the disk without waiting for them, so that the sync() that must follow
  // finds little left, and files written one after another share the disk's commits. Flushes nothing itself: a
  // file system that does not take the hint is no error, as sync() still flushes everything.
  [[nodiscard]] Result<void> start_flush();
  // The same for the bytes at [offset, offset + length) only: a large file written piece by piece has each
  // piece on its way to the disk while the next is made, instead of all of it waiting for the sync().
  [[nodiscard]] Result<void> start_flush(std::uint64_t offset, std::uint64_t length);

 private:
  FileHandle file_;
};

class LocalFs {
 public:
  virtual ~LocalFs() = default;

  // The entry's metadata without following a link; nullopt when nothing is there.
  [[nodiscard]] virtual Result<std::optional<FsMeta>> metadata(const std::filesystem::path& path) = 0;
  // The directory's entries (never "." and ".."), sorted by name as raw bytes, stable for equal names.
  [[nodiscard]] virtual Result<std::vector<DirEntry>> read_dir(const std::filesystem::path& directory) = 0;
  // A regular file for reading; a link at the last component is not followed.
  [[nodiscard]] virtual Result<ReadStream> open_read(const std::filesystem::path& path) = 0;
  // Creates a new file under fs::temp_name(target_name) in `directory`, readable and writable by its owner
  // alone (0600) until WriteStream::widen_mode. The caller owns the file from here on: it writes, closes, and
  // renames or removes it.
  [[nodiscard]] virtual Result<std::pair<std::filesystem::path, WriteStream>> create_temp(
      const std::filesystem::path& directory, std::string_view target_name) = 0;
  // Copies a regular file to a target that must not exist: a clone where the volume can, else a byte copy.
  // A clone keeps the source's modification time, a byte copy gets the current one; with `modified_ms` the
  // copy gets that time instead, and the target never shows the source's time, not even while it is filled.
  // The new file is flushed to stable storage before this returns; on failure nothing is left at the target.
  [[nodiscard]] virtual Result<void> clone_file(const std::filesystem::path& source,
                                                const std::filesystem::path& target,
                                                std::optional<std::int64_t> modified_ms) = 0;
  // clone_file, and the size and BLAKE3 hash of the copy's bytes, which may differ from what the source's
  // metadata said if the source changed meanwhile. More than `max_bytes` bytes is SyncError::TooLarge, a source
  // whose size already says so before anything is copied; on any failure the copy is removed where possible.
  // This default looks at the source's metadata, clones, then reads the copy back; an implementation may take
  // the size from the opened source and copy and measure in one pass.
  [[nodiscard]] virtual Result<Measured> copy_measured(const std::filesystem::path& source,
                                                       const std::filesystem::path& target,
                                                       std::optional<std::int64_t> modified_ms,
                                                       std::uint64_t max_bytes);
  // copy_measured, except that a copy of at most `unflushed_up_to` bytes is not flushed here. `flushed` says
  // which: an unflushed copy must reach stable storage through rename_sync_file_and_dir (or sync_file) before
  // anything relies on it; an implementation may start its write-back (see WriteStream::start_flush). This
  // default looks at the source's metadata before and after copy_measured, which always flushes; an
  // implementation may take both stamps from the opened source instead.
  [[nodiscard]] virtual Result<MeasuredCopy> copy_measured_deferred(const std::filesystem::path& source,
                                                                    const std::filesystem::path& target,
                                                                    std::optional<std::int64_t> modified_ms,
                                                                    std::uint64_t max_bytes,
                                                                    std::uint64_t unflushed_up_to);
  // For a file whose owner gives it up (a name of its own that no one writes again): when a second name of it can
  // be made in `directory` (both on one volume), its size and BLAKE3 hash as copy_measured gives them (more than
  // `max_bytes` bytes: TooLarge), with the file flushed to stable storage when larger than `unflushed_up_to`;
  // none when no such name can be made there, and the caller copies it instead. Nothing is made anywhere. This
  // default answers none.
  [[nodiscard]] virtual Result<std::optional<MeasuredOriginal>> measure_to_link(
      const std::filesystem::path& source, const std::filesystem::path& directory, std::uint64_t max_bytes,
      std::uint64_t unflushed_up_to);
  // Makes `name` (a plain name, nothing there yet) in `directory` a second name of the regular file at `source`,
  // and keeps it only while it names the file `expected` describes: a source replaced or written since is
  // ResourceBusy, with the new name removed again. Flushes nothing. NotFound when no file is at `source`. This
  // default is Unsupported.
  [[nodiscard]] virtual Result<void> link_into(const std::filesystem::path& source,
                                               const std::filesystem::path& directory, std::string_view name,
                                               const FileIdentity& expected);
  // Flushes a regular file's content and metadata to stable storage; a link at the last component is not
  // followed. NotFound when nothing is there.
  [[nodiscard]] virtual Result<void> sync_file(const std::filesystem::path& path) = 0;
  // Renames, replacing an existing target file atomically.
  [[nodiscard]] virtual Result<void> rename(const std::filesystem::path& source,
                                            const std::filesystem::path& target) = 0;
  // Renames the regular file `from_name` in `directory` to `to_name` in the same directory (replacing a file
  // there), then flushes the directory, so that the new name survives a crash. Both are plain names, never a
  // path. NotFound when no regular file is at `from_name`. This default checks, renames and flushes through the
  // three operations; an implementation may find the directory once for all of them.
  [[nodiscard]] virtual Result<void> rename_and_sync_dir(const std::filesystem::path& directory,
                                                         std::string_view from_name, std::string_view to_name);
  // rename_and_sync_dir, and between the rename and the directory's flush, a flush of the file under its new
  // name: for a copy that copy_measured_deferred left unflushed. For a small file on ext4 this order measured
  // about a tenth cheaper than flushing the file before the rename.
  // This default checks, renames and flushes through metadata, rename, sync_file and sync_dir.
  [[nodiscard]] virtual Result<void> rename_sync_file_and_dir(const std::filesystem::path& directory,
                                                              std::string_view from_name, std::string_view to_name);
  // Renames only when nothing exists at the target ("AlreadyExists" otherwise).
  [[nodiscard]] virtual Result<void> rename_no_clobber(const std::filesystem::path& source,
                                                       const std::filesystem::path& target) = 0;
  // Removes a name (a link itself, not its target).
  [[nodiscard]] virtual Result<void> remove_file(const std::filesystem::path& path) = 0;
  // Removes an empty directory.
  [[nodiscard]] virtual Result<void> remove_dir(const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual Result<void> create_dir_all(const std::filesystem::path& path) = 0;
  // Sets the modification time (ms since the epoch, negative before it), keeping the access time.
  [[nodiscard]] virtual Result<void> set_modified(const std::filesystem::path& path, std::int64_t modified_ms) = 0;
  // True when the directory's volume matches names case-insensitively; probed once per directory.
  [[nodiscard]] virtual Result<bool> case_insensitive(const std::filesystem::path& directory) = 0;
  // Flushes a directory's entries to stable storage, so that a rename in it survives a crash. Called after a
  // rename that a row about to be committed depends on.
  [[nodiscard]] virtual Result<void> sync_dir(const std::filesystem::path& directory) = 0;
};

}  // namespace kestrove::sync::fs
