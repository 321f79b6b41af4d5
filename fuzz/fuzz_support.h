// What every fuzz target shares: a check that stops the run on a broken property, a cursor that cuts a fuzz
// input into fields, and a random source that replays the same bytes on every run, so a target that seals or
// signs something is a pure function of its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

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
