#include "kestrove/fileprovider/control/mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "kestrove/core/unique_fd.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/fuse/front.h"
#include "kestrove/platform/log/log.h"
#include "kestrove/platform/provider/manager.h"

namespace kestrove::fileprovider::control {
namespace {

namespace files = platform::files;

const platform::log::Log& mount_log() {
  static const platform::log::Log log("extensie");
  return log;
}

constexpr long kFuseMagic = 0x65735546;

// The mount point's own directory, opened before mounting so that its guard can be set once the mount
// covers it; none when it is not an ordinary folder of its own (a mount is on it, it cannot be opened).
class MountPoint {
 public:
  explicit MountPoint(const std::filesystem::path& at) {
    std::error_code ec;
    std::filesystem::create_directories(at, ec);
    core::UniqueFd fd(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return;
    struct stat own {}, up {};
    struct statfs fs {};
    const bool covered = ::fstat(fd.get(), &own) != 0 || ::stat(at.parent_path().c_str(), &up) != 0 ||
                         own.st_dev != up.st_dev || ::fstatfs(fd.get(), &fs) != 0 || fs.f_type == kFuseMagic;
    if (!covered) fd_ = std::move(fd);
  }
  MountPoint(const MountPoint&) = delete;
  MountPoint& operator=(const MountPoint&) = delete;

  bool usable() const { return fd_.valid(); }

  // Guarded: 0500, no program of the user may make an entry in it; open: 0700.
  void guard(bool on) const {
    if (fd_.valid()) (void)::fchmod(fd_.get(), on ? 0500 : 0700);
  }

 private:
  core::UniqueFd fd_;
};

std::string stamp_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &tm);
  return stamp;
}

// Moves what stands in the unmounted mount point into a folder of its own under "Bewaard" (next to the
// mount point when the container is on another file system); the log says where.
void keep_what_was_found(const std::filesystem::path& at, const std::filesystem::path& container) {
  auto entries = files::list_directory(at);
  if (!entries || entries->empty()) return;
  const std::string name = stamp_now() + " " + std::string(kFoundWhileUnmounted);
  std::optional<std::filesystem::path> kept;
  const auto base = container / platform::provider::kPreservedFolder;
  const auto candidates = {base / name, at.parent_path() / (at.filename().string() + " " + name)};
  std::size_t moved = 0;
  for (const auto& e : *entries) {
    bool done = false;
    for (const auto& folder : candidates) {
      if (folder.parent_path() == base && !files::ensure_private_directory(base)) continue;
      if (!files::ensure_private_directory(folder)) continue;
      if (std::rename((at / e.name).c_str(), (folder / e.name).c_str()) == 0) {
        kept = folder;
        done = true;
        break;
      }
      std::error_code ec;
      std::filesystem::remove(folder, ec);  // only when still empty
    }
    if (done) ++moved;
  }
  if (kept) {
    mount_log().error("in de map stonden " + std::to_string(moved) + " onderdelen terwijl die niet aangekoppeld was; bewaard in " +
                      kept->string());
  }
  if (moved < entries->size()) {
    mount_log().error("niet alles uit de niet aangekoppelde map kon worden bewaard: " +
                      std::to_string(entries->size() - moved) + " onderdelen blijven eronder");
  }
}

}  // namespace

bool mount_folder(platform::provider::Host& host, const std::filesystem::path& visible_root,
                  const std::filesystem::path& container) {
  const MountPoint point(visible_root);
  if (point.usable()) {
    point.guard(false);
    keep_what_was_found(visible_root, container);
  }
  auto front = platform::fuse::Front::mount(host, {.mountpoint = visible_root});
  if (!front) {
    mount_log().error("map niet zichtbaar: " + front.error());
    host.set_visible(false);
    return false;
  }
  point.guard(true);
  mount_log().info("map aangekoppeld op " + visible_root.string());
  host.attach(std::move(*front));
  return true;
}

void release_mount_point(const std::filesystem::path& visible_root) {
  const MountPoint point(visible_root);
  point.guard(false);
}

}  // namespace kestrove::fileprovider::control
