// What every fuzz target shares: a check that stops the run on a broken property, a cursor that cuts a fuzz
// input into fields, and a random source that replays the same bytes on every run, so a target that seals or
// signs something is a pure function of its input.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <signal.h>
#include <unistd.h>

#include "kestrove/core/encoding.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::fuzz {

// Ends the run with `what` when a property does not hold; libFuzzer reports it as a crash with its input.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Reads fields off the front of a fuzz input. A field the input cannot fill comes out short or zero, never
// past the end: every input is some valid sequence of fields.
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t remaining() const { return rest_.size(); }
  std::uint8_t u8() {
    if (rest_.empty()) return 0;
    const std::uint8_t value = rest_[0];
    rest_ = rest_.subspan(1);
    return value;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }
  // Up to `n` bytes.
  core::ByteView bytes(std::size_t n) {
    const std::size_t taken = n < rest_.size() ? n : rest_.size();
    const auto out = rest_.first(taken);
    rest_ = rest_.subspan(taken);
    return out;
  }
  core::ByteView rest() { return bytes(rest_.size()); }

 private:
  core::ByteView rest_;
};

// A scratch folder for this process, made on the first call: <base>/<prefix>-<pid>-XXXXXX, under /dev/shm when
// there is one, else /tmp, removed when the process exits normally. A fuzzing worker that crashes or is killed
// never gets there, so folders of the same prefix whose process is gone are removed first.
inline const std::filesystem::path& scratch_folder(std::string_view prefix) {
  // The text outlives the exit handler, which is registered after it.
  static std::string made;
  static const std::filesystem::path path = [&] {
    namespace fs = std::filesystem;
    const fs::path base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    const std::string stem = std::string(prefix) + "-";
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(base, ignored)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(stem)) continue;
      const auto dash = name.find('-', stem.size());
      if (dash == std::string::npos || dash == stem.size()) continue;
      const std::string digits = name.substr(stem.size(), dash - stem.size());
      if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
      const auto pid = static_cast<pid_t>(std::stol(digits));
      if (pid != ::getpid() && ::kill(pid, 0) == -1 && errno == ESRCH) fs::remove_all(entry.path(), ignored);
    }
    std::string pattern = (base / (stem + std::to_string(::getpid()) + "-XXXXXX")).string();
    check(::mkdtemp(pattern.data()) != nullptr, "no scratch folder");
    made = pattern;
    std::atexit([] {
      std::error_code failed;
      std::filesystem::remove_all(made, failed);
    });
    return fs::path(pattern);
  }();
  return path;
}

// A counter pattern from a seed: the same seed gives the same bytes.
class ReplayRandom final : public core::RandomSource {
 public:
  explicit ReplayRandom(std::uint8_t seed = 0) : next_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_;
};

// A fixed key whose bytes are all `fill`.
inline core::SecretKey32 fixed_key(std::uint8_t fill) {
  core::SecretKey32 key;
  for (auto& b : key.fill()) b = fill;
  return key;
}

inline std::string_view as_text(core::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline bool same_bytes(core::ByteView a, core::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace kestrove::fuzz
