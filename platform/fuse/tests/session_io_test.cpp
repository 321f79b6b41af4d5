// The front's session I/O: the answer to the kernel's INIT takes over clearing set-id bits where the kernel
// offers it, and nothing else the session writes is changed. Driven over a pipe with messages built from the
// kernel's own structures.
#include "front/session_io.h"

#include <linux/fuse.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kestrove::platform::fuse {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// A request as the kernel writes it: its header and, for INIT, the offered flags.
std::vector<char> request(std::uint32_t opcode, std::uint64_t unique, std::uint32_t offered) {
  fuse_in_header header{};
  fuse_init_in init{};
  header.opcode = opcode;
  header.unique = unique;
  header.len = sizeof header + sizeof init;
  init.major = FUSE_KERNEL_VERSION;
  init.minor = FUSE_KERNEL_MINOR_VERSION;
  init.flags = offered;
  std::vector<char> out(sizeof header + sizeof init);
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + sizeof header, &init, sizeof init);
  return out;
}

// Sends an INIT-shaped answer with `flags` for `unique` through write_answer; the flags the kernel reads.
std::uint32_t answered_flags(InitWatch& watch, std::uint64_t unique, std::int32_t error, std::uint32_t flags) {
  Pipe out;
  fuse_out_header header{};
  fuse_init_out init{};
  header.unique = unique;
  header.error = error;
  header.len = sizeof header + sizeof init;
  init.flags = flags;
  iovec iov[2] = {{&header, sizeof header}, {&init, sizeof init}};
  EXPECT_EQ(detail::write_answer(out.fd[1], iov, 2, &watch), static_cast<ssize_t>(sizeof header + sizeof init));
  fuse_init_out sent{};
  char buf[sizeof header + sizeof init];
  EXPECT_EQ(::read(out.fd[0], buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
  std::memcpy(&sent, buf + sizeof header, sizeof sent);
  return sent.flags;
}

TEST(SessionIoTest, OnlyTheAnswerToAnOfferingInitTakesOverClearingSetIdBits) {
  detail::find_watch_with([](void* userdata) { return static_cast<InitWatch*>(userdata); });
  constexpr std::uint32_t kOwn = FUSE_ASYNC_READ | FUSE_BIG_WRITES;
  struct Case {
    const char* what;
    std::uint32_t opcode;
    std::uint32_t offered;
    std::uint64_t answer_to;  // the request's unique is 7
    std::int32_t error;
    bool taken_over;
  };
  const Case cases[] = {
      {"INIT that offers it", FUSE_INIT, FUSE_HANDLE_KILLPRIV_V2 | FUSE_INIT_EXT, 7, 0, true},
      {"INIT without the offer", FUSE_INIT, FUSE_INIT_EXT, 7, 0, false},
      {"INIT refused", FUSE_INIT, FUSE_HANDLE_KILLPRIV_V2, 7, -EPROTO, false},
      {"another request's answer", FUSE_INIT, FUSE_HANDLE_KILLPRIV_V2, 8, 0, false},
      {"not INIT", FUSE_GETATTR, FUSE_HANDLE_KILLPRIV_V2, 7, 0, false},
  };
  for (const auto& c : cases) {
    InitWatch watch;
    Pipe in;
    const auto bytes = request(c.opcode, 7, c.offered);
    ASSERT_EQ(::write(in.fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::vector<char> buf(4096);
    EXPECT_EQ(detail::read_request(in.fd[0], buf.data(), buf.size(), &watch), static_cast<ssize_t>(bytes.size()))
        << c.what;
    const auto flags = answered_flags(watch, c.answer_to, c.error, kOwn);
    EXPECT_EQ(flags, c.taken_over ? (kOwn | FUSE_HANDLE_KILLPRIV_V2) : kOwn) << c.what;
    EXPECT_EQ(watch.taken_over.load(), c.taken_over) << c.what;
    // Once INIT was answered, a later answer with the same number is left alone.
    if (c.answer_to == 7) {
      EXPECT_EQ(answered_flags(watch, 7, 0, kOwn), kOwn) << c.what;
    }
  }
}

}  // namespace
}  // namespace kestrove::platform::fuse
