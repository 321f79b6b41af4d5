/*
 * Keeps one process per runtime directory through an flock on a file there, and writes a mark with
 * the process id when it stops. run_process takes the lock first and clears the old mark after it,
 * so a second process leaves without touching the mark.
 */
#include "kestrove/fileprovider/control/supervision.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "kestrove/platform/files/files.h"
#include "kestrove/platform/provider/domain_service.h"

namespace kestrove::fileprovider::control {

namespace files = platform::files;
namespace provider = platform::provider;

std::expected<void, std::string> take_instance(const std::filesystem::path& runtime_dir) {
  if (auto made = files::ensure_private_directory(runtime_dir); !made) return std::unexpected(made.error().describe());
  auto opened = files::open_regular(runtime_dir / provider::kInstanceLock, O_RDWR | O_CREAT, 0600);
  if (!opened) return std::unexpected("instantieslot: " + opened.error().describe());
  // Non-blocking, so a second process gets its answer at once; only a call broken off by a signal
  // is tried again.
  while (::flock(*opened, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Kept before close, which may overwrite errno.
    const int e = errno;
    ::close(*opened);
    if (e == EWOULDBLOCK) return std::unexpected(std::string(kAlreadyRunning));
    return std::unexpected("instantieslot: " + files::FileError{e, "locking"}.describe());
  }
  return {};  // the descriptor stays open: the lock ends with the process
}

void note_stop(const std::filesystem::path& runtime_dir) {
  (void)files::write_atomic(runtime_dir / provider::kStopMark, std::to_string(::getpid()));
}

void forget_stop(const std::filesystem::path& runtime_dir) {
  (void)files::remove_entry(runtime_dir / provider::kStopMark);
}

}  // namespace kestrove::fileprovider::control
