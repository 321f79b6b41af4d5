// How the front's session reads requests from /dev/fuse and writes its answers: plain read/writev and
// splice, with one change to the answer of the kernel's first request (INIT), which libfuse 3.14 cannot make
// itself: where the kernel offers it, the front takes over clearing set-id bits and file capabilities on
// write (FUSE_HANDLE_KILLPRIV_V2). The kernel then no longer asks for "security.capability" before every
// write, one round trip per write call. There is nothing for the front to clear: its modes never carry
// set-id bits and it keeps no "security.*" attribute.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct fuse_session;

namespace kestrove::platform::fuse {

// The INIT request seen, so its answer can be found; one per session (the session's userdata holds it).
struct InitWatch {
  std::atomic<std::uint64_t> unique{0};   // the INIT request's, while its answer is still to go
  std::atomic<std::uint32_t> offered{0};  // the kernel's INIT flags
  std::atomic<bool> taken_over{false};    // the answer took over clearing set-id bits
};

// The watch of a session, from the session's userdata.
using WatchOf = InitWatch* (*)(void* userdata);

// The session's I/O over its own /dev/fuse descriptor (after fuse_session_mount). Every session of the
// process finds its watch through the same `watch_of`. False when libfuse refused it (the session then
// keeps its own I/O).
bool use_session_io(fuse_session* session, WatchOf watch_of);

namespace detail {
// How the two functions below find the watch in the session's userdata (use_session_io sets it).
void find_watch_with(WatchOf watch_of);
// The two functions libfuse calls (after use_session_io): read a request, noting INIT; write an answer,
// changing INIT's. `userdata` is the session's.
ssize_t read_request(int fd, void* buf, std::size_t len, void* userdata);
ssize_t write_answer(int fd, struct iovec* iov, int count, void* userdata);
}  // namespace detail

}  // namespace kestrove::platform::fuse
