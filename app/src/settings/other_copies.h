// Other copies of the app on this system: found once per start, so the panel can warn that more than one
// Kestrove is installed (and where), or that this copy runs from a place it should not be started from.
//
// Candidates are the programs that desktop entries of the application directories start ("kestrove.desktop",
// "nl.kestrove.app.desktop") and the programs of this user's running copies. Paths are compared after
// resolving links, so the running copy is never listed, also when it was started through a link. A copy in a
// trash, in a cache or on a read-only disk does not count.
//
// CopySource is what the search reads of the system; SystemCopySource reads the real one. Stateless.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrove::app::settings::other_copies {

struct Copy {
  std::filesystem::path path;  // the other program, links resolved
  std::string place;           // where it is, in words ("in Downloads")
  friend bool operator==(const Copy&, const Copy&) = default;
};

class CopySource {
 public:
  virtual ~CopySource() = default;
  virtual std::vector<std::filesystem::path> installed() const = 0;
  virtual std::vector<std::filesystem::path> running() const = 0;
  // The path with links resolved; the path itself when it cannot be resolved.
  virtual std::filesystem::path resolved(const std::filesystem::path& path) const = 0;
  virtual bool exists(const std::filesystem::path& path) const = 0;
  // Whether the file system holding `path` is mounted read-only; none when that cannot be read.
  virtual std::optional<bool> read_only(const std::filesystem::path& path) const = 0;
  // The user's home folder (from the password database, else $HOME).
  virtual std::string home() const = 0;
};

class SystemCopySource final : public CopySource {
 public:
  std::vector<std::filesystem::path> installed() const override;
  std::vector<std::filesystem::path> running() const override;
  std::filesystem::path resolved(const std::filesystem::path& path) const override;
  bool exists(const std::filesystem::path& path) const override;
  std::optional<bool> read_only(const std::filesystem::path& path) const override;
  std::string home() const override;
};

// The other copies, sorted by path.
std::vector<Copy> find(const std::filesystem::path& own, const CopySource& source);
// A warning when this copy runs from a temporary place or a removable disk; none otherwise.
std::optional<std::string> own_place_warning(const std::filesystem::path& own, const CopySource& source);
// The warning about other copies; none for none.
std::optional<std::string> text(const std::vector<Copy>& copies);

// The steps of find(), for tests.
bool counts(const std::string& path, const CopySource& source);
std::string place(const std::string& path, const std::string& home);

}  // namespace kestrove::app::settings::other_copies
