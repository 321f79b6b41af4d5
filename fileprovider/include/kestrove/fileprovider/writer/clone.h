// Clone: a private copy of a file the host hands over, which the writer gives to the core instead of the
// host's own file. It lives in a new directory "kloon-<UUID>" (0700) under the host's temporary directory, as
// the file "inhoud" (0600): a reflink (FICLONE) where the file system has them, else a copy by
// copy_file_range (read and write where even that is refused), with the source's modification time (the
// core takes it as the item's). A failed copy leaves no directory behind. A file nobody writes again once it is
// handed over (the host's content files: new content is always a new file) may be linked instead (LinkOrCopy):
// the clone is then a second name of the same file, and a large file costs no copy on its way to the core.
// The destructor removes the directory with everything in it; failures of that are ignored.
// For a request of several files one directory holds them all: folder() makes it without a file, add() copies
// each source into it under a name of the caller's.
//
// Move-only; one clone belongs to one request.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kestrove/fileprovider/writer/file_failure.h"

namespace kestrove::fileprovider::writer {

class Clone {
 public:
  enum class Mode : std::uint8_t { ReflinkOrCopy, CopyOnly, LinkOrCopy };

  // Only a regular file is taken; a link or anything else fails with EINVAL.
  [[nodiscard]] static std::expected<Clone, FileFailure> make(const std::filesystem::path& source,
                                                              const std::filesystem::path& temp_dir,
                                                              Mode mode = Mode::ReflinkOrCopy);
  // A clone directory without a file of its own, for add().
  [[nodiscard]] static std::expected<Clone, FileFailure> folder(const std::filesystem::path& temp_dir);
  // Copies `source` into this clone's directory as `name` (a plain name), as make() copies it; a failed copy
  // leaves no file. The path of the copy.
  [[nodiscard]] std::expected<std::filesystem::path, FileFailure> add(const std::filesystem::path& source,
                                                                      const std::string& name,
                                                                      Mode mode = Mode::ReflinkOrCopy) const;
  Clone(Clone&& other) noexcept;
  Clone& operator=(Clone&& other) noexcept;
  Clone(const Clone&) = delete;
  Clone& operator=(const Clone&) = delete;
  ~Clone();

  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& file() const { return file_; }
  // Whether the content shares the source's blocks (a reflink or a link) rather than being copied.
  bool reflinked() const { return reflinked_; }
  // Removes the directory now; later calls do nothing.
  void remove();

 private:
  Clone(std::filesystem::path directory, bool reflinked);
  std::filesystem::path directory_;
  std::filesystem::path file_;
  bool reflinked_ = false;
  bool owned_ = false;
};

}  // namespace kestrove::fileprovider::writer
