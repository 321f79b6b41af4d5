// StdFs: the production LocalFs, confined to a fixed list of root directories.
//
// Confinement is enforced where files are opened, not by checking a path and using it later: every operation
// opens its root, then each directory below it by name with openat(O_DIRECTORY | O_NOFOLLOW), and acts on the
// last name relative to that descriptor. So a path that leaves its root (".."), names a root through "..", or
// passes through a symbolic link, a file or anything but a real directory below the root is refused, also when
// the tree changes between the check and the use. The root itself may be given through a link; it is matched
// in both its absolute and its canonical form.
//
// Files are created only new (O_CREAT | O_EXCL | O_NOFOLLOW), copies clone where the volume can (FICLONE) and
// fall back to a byte copy (in the kernel with copy_file_range where the volume can), and renames that must not clobber use RENAME_NOREPLACE with a link-and-unlink
// fallback. The system calls that volumes support unevenly, and fsync, go through SysCalls so tests can take
// the fallback paths on any volume.
//
// A volume that answers a clone with "not supported" (EOPNOTSUPP, ENOTTY, ENOSYS) is remembered by its device
// number for the StdFs's lifetime, and its later copies go straight to the byte copy; an answer that depends on
// the two files (EXDEV, EINVAL) is not remembered.
//
// Thread-safety: shared between threads (and processes) freely; only the case-probe cache and the list of
// volumes without clones take a lock.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "kestrove/core/random.h"
#include "kestrove/sync/fs/local_fs.h"

namespace kestrove::sync::fs {

// The system calls whose support differs between volumes. Each returns 0 or the errno value.
class SysCalls {
 public:
  virtual ~SysCalls() = default;
  // ioctl(target, FICLONE, source).
  virtual int clone_fd(int target_fd, int source_fd) const;
  // renameat2(..., RENAME_NOREPLACE).
  virtual int rename_noreplace(int source_dir, const char* source_name, int target_dir, const char* target_name) const;
  virtual int fsync(int fd) const;
  // copy_file_range(source, NULL, target, NULL, length, 0) from both files' current offsets: the bytes copied
  // (0 at the end of the source), or minus the errno value.
  virtual long copy_range(int source_fd, int target_fd, std::size_t length) const;
  // The smallest source copy_measured copies with copy_range; a smaller one is read, written and hashed in one
  // pass in user space. Not a system call but where the two ways trade places; tests move it to reach either.
  virtual std::uint64_t kernel_copy_from() const;
};

// Measured on ext4: below 1 MiB both ways cost the same, the flush dominating; from 1 MiB to 16 MiB one pass in
// user space takes 10-15 % less CPU than the kernel's copy plus reading the copy back to hash it. From this size
// on the disk bounds the copy, and the kernel's copy, each piece written back as soon as it is copied, finished
// sooner in our runs.
inline constexpr std::uint64_t kKernelCopyFrom = std::uint64_t{32} << 20;

// The real calls. Stateless.
const SysCalls& system_calls();

class StdFs final : public LocalFs {
 public:
  // Requires: `random` and `calls` outlive the StdFs.
  // Each root must be non-empty and name an existing directory (links resolved); the first bad root fails.
  [[nodiscard]] static Result<std::shared_ptr<StdFs>> create(const std::vector<std::filesystem::path>& roots,
                                                             core::RandomSource& random,
                                                             const SysCalls& calls = system_calls());

  [[nodiscard]] Result<std::optional<FsMeta>> metadata(const std::filesystem::path& path) override;
  [[nodiscard]] Result<std::vector<DirEntry>> read_dir(const std::filesystem::path& directory) override;
  [[nodiscard]] Result<ReadStream> open_read(const std::filesystem::path& path) override;
  [[nodiscard]] Result<std::pair<std::filesystem::path, WriteStream>> create_temp(
      const std::filesystem::path& directory, std::string_view target_name) override;
  [[nodiscard]] Result<void> clone_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                        std::optional<std::int64_t> modified_ms) override;
  // Clones where the volume can and reads the clone back; otherwise copies in the kernel in large pieces,
  // starting each piece's write-back at once and hashing it from the page cache on a second thread while the
  // next piece is copied, and flushes once at the end while the last pieces are hashed. A smaller source, and a
  // volume without an in-kernel copy, gets one read-write-hash pass.
  [[nodiscard]] Result<Measured> copy_measured(const std::filesystem::path& source, const std::filesystem::path& target,
                                               std::optional<std::int64_t> modified_ms, std::uint64_t max_bytes) override;
  // copy_measured, without the final flush for a copy of at most `unflushed_up_to` bytes; that copy's
  // write-back is started instead.
  [[nodiscard]] Result<MeasuredCopy> copy_measured_deferred(const std::filesystem::path& source,
                                                            const std::filesystem::path& target,
                                                            std::optional<std::int64_t> modified_ms,
                                                            std::uint64_t max_bytes,
                                                            std::uint64_t unflushed_up_to) override;
  // The source and the directory each walked once; the measure reads the source back from the page cache with
  // its write-back started first, so that the flush of a large source finds little left.
  [[nodiscard]] Result<std::optional<MeasuredOriginal>> measure_to_link(const std::filesystem::path& source,
                                                                        const std::filesystem::path& directory,
                                                                        std::uint64_t max_bytes,
                                                                        std::uint64_t unflushed_up_to) override;
  // The name is refused as rename_and_sync_dir refuses one; the link is made from the walked directories
  // (never following a link at either name) and checked through the new name.
  [[nodiscard]] Result<void> link_into(const std::filesystem::path& source, const std::filesystem::path& directory,
                                       std::string_view name, const FileIdentity& expected) override;
  [[nodiscard]] Result<void> sync_file(const std::filesystem::path& path) override;
  [[nodiscard]] Result<void> rename(const std::filesystem::path& source, const std::filesystem::path& target) override;
  // One walk to the directory for the check, the rename and the flush; a name that is not a plain name
  // (empty, ".", "..", or with a '/' or NUL in it) is refused as the confinement refuses such a path.
  [[nodiscard]] Result<void> rename_and_sync_dir(const std::filesystem::path& directory, std::string_view from_name,
                                                 std::string_view to_name) override;
  // The same walk and checks as rename_and_sync_dir; the renamed file is flushed through a descriptor opened
  // under its new name in the walked directory.
  [[nodiscard]] Result<void> rename_sync_file_and_dir(const std::filesystem::path& directory,
                                                      std::string_view from_name, std::string_view to_name) override;
  [[nodiscard]] Result<void> rename_no_clobber(const std::filesystem::path& source,
                                               const std::filesystem::path& target) override;
  [[nodiscard]] Result<void> remove_file(const std::filesystem::path& path) override;
  [[nodiscard]] Result<void> remove_dir(const std::filesystem::path& path) override;
  [[nodiscard]] Result<void> create_dir_all(const std::filesystem::path& path) override;
  [[nodiscard]] Result<void> set_modified(const std::filesystem::path& path, std::int64_t modified_ms) override;
  [[nodiscard]] Result<bool> case_insensitive(const std::filesystem::path& directory) override;
  [[nodiscard]] Result<void> sync_dir(const std::filesystem::path& directory) override;

  struct Root {
    std::filesystem::path absolute;   // as given, made absolute without resolving links
    std::filesystem::path canonical;  // every link resolved
  };

  // Only create() builds one (it checks the roots first); the key keeps the constructor usable by make_shared.
  class Key {
    friend class StdFs;
    Key() = default;
  };
  StdFs(Key, std::vector<Root> roots, core::RandomSource& random, const SysCalls& calls)
      : roots_(std::move(roots)), random_(random), calls_(calls) {}

 private:
  struct Located;
  class DirRef;
  struct Parent;
  [[nodiscard]] Result<Located> locate(const std::filesystem::path& path) const;
  [[nodiscard]] Result<Parent> open_parent(const std::filesystem::path& path, bool refuse_root) const;
  // From the open root of `located` down to the directory that holds its last name.
  [[nodiscard]] static Result<Parent> walk(DirRef root, const Located& located);
  struct CopyEnds;
  // The source opened for reading and the new target created, both checked as clone_file describes; a source
  // larger than `max_bytes` by its open file's size is TooLarge before the target is made.
  // copy_measured with the flush left out for a copy of at most `unflushed_up_to` bytes.
  [[nodiscard]] Result<MeasuredCopy> copy_and_measure_into(const std::filesystem::path& source,
                                                           const std::filesystem::path& target,
                                                           std::optional<std::int64_t> modified_ms,
                                                           std::uint64_t max_bytes, std::uint64_t unflushed_up_to);
  // The rename of rename_and_sync_dir, the file's flush with `sync_file`, then the directory's flush.
  [[nodiscard]] Result<void> rename_in_dir(const std::filesystem::path& directory, std::string_view from_name,
                                           std::string_view to_name, bool sync_file);
  // Clones `in` into `out` unless the source's volume is known to have no clone: 0 when cloned, else the errno
  // value (EOPNOTSUPP for a volume known not to clone), which is remembered when it says the volume cannot.
  [[nodiscard]] int clone_unless_known_unsupported(int out, int in, dev_t volume);
  [[nodiscard]] Result<CopyEnds> open_copy_ends(const std::filesystem::path& source,
                                                const std::filesystem::path& target, int target_flags,
                                                std::uint64_t max_bytes) const;

  // Constant after construction.
  const std::vector<Root> roots_;
  core::RandomSource& random_;
  const SysCalls& calls_;

  // Guarded by case_mutex_, which is held for a whole probe.
  std::mutex case_mutex_;
  std::map<std::filesystem::path, bool> case_cache_;

  // Guarded by no_clone_mutex_: the device numbers of source volumes that answered a clone "not supported".
  std::mutex no_clone_mutex_;
  std::vector<dev_t> no_clone_volumes_;
};

}  // namespace kestrove::sync::fs
