// Sits between libfuse and the session's descriptor to change one flag in the INIT handshake.
// use_session_io stores the watch lookup first, then registers the I/O functions, which call
// through it. read_request notes INIT's id and offered flags in the InitWatch; write_answer finds
// the answer by that id, sets the flag if it was offered, and clears the id so that later answers
// pass unchanged.
#define FUSE_USE_VERSION 35
#include "front/session_io.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace kestrove::platform::fuse {
namespace {

// libfuse hands the I/O functions the session's userdata; this finds the watch in it.
std::atomic<WatchOf> g_watch_of{nullptr};

InitWatch* watch_of(void* userdata) { return g_watch_of.load()(userdata); }

ssize_t splice_through(int fd_in, off_t* off_in, int fd_out, off_t* off_out, size_t len, unsigned int flags, void*) {
  return ::splice(fd_in, off_in, fd_out, off_out, len, flags);
}

}  // namespace

namespace detail {

void find_watch_with(WatchOf find) { g_watch_of = find; }

ssize_t read_request(int fd, void* buf, size_t len, void* userdata) {
  const ssize_t n = ::read(fd, buf, len);
  // Counts only up to the end of flags, 40 + 12 + 4 = 56 bytes, so an INIT with a shorter tail is
  // still noted. The signed comparison below also keeps a failed read (-1) out.
  constexpr auto kInitSize = sizeof(fuse_in_header) + offsetof(fuse_init_in, flags) + sizeof(std::uint32_t);
  if (n >= static_cast<ssize_t>(kInitSize)) {
    fuse_in_header header{};
    std::memcpy(&header, buf, sizeof header);
    if (header.opcode == FUSE_INIT) {
      std::uint32_t flags = 0;
      std::memcpy(&flags, static_cast<const char*>(buf) + sizeof header + offsetof(fuse_init_in, flags), sizeof flags);
      auto* watch = watch_of(userdata);
      watch->offered = flags;
      // Stored after offered: write_answer tests unique first, so a non-zero id means the flags
      // are already there.
      watch->unique = header.unique;
    }
  }
  return n;
}

ssize_t write_answer(int fd, struct iovec* iov, int count, void* userdata) {
  auto* watch = watch_of(userdata);
  const std::uint64_t init = watch->unique.load();
  constexpr auto kFlagsEnd = offsetof(fuse_init_out, flags) + sizeof(std::uint32_t);
  if (init != 0 && count >= 2 && iov[0].iov_len >= sizeof(fuse_out_header) && iov[1].iov_len >= kFlagsEnd) {
    fuse_out_header header{};
    std::memcpy(&header, iov[0].iov_base, sizeof header);
    if (header.unique == init) {
      watch->unique = 0;
      if (header.error == 0 && (watch->offered.load() & FUSE_HANDLE_KILLPRIV_V2) != 0) {
        auto* flags = static_cast<char*>(iov[1].iov_base) + offsetof(fuse_init_out, flags);
        std::uint32_t value = 0;
        std::memcpy(&value, flags, sizeof value);
        // Changed in libfuse's own buffer before writev sends it; the length stays the same, so
        // the header still fits.
        value |= FUSE_HANDLE_KILLPRIV_V2;
        std::memcpy(flags, &value, sizeof value);
        watch->taken_over = true;
      }
    }
  }
  return ::writev(fd, iov, count);
}

}  // namespace detail

bool use_session_io(fuse_session* session, WatchOf find) {
  detail::find_watch_with(find);
  static const fuse_custom_io io{
      .writev = detail::write_answer,
      .read = detail::read_request,
      .splice_receive = splice_through,
      .splice_send = splice_through,
  };
  return fuse_session_custom_io(session, &io, fuse_session_fd(session)) == 0;
}

}  // namespace kestrove::platform::fuse
