// A replayable random source: hands out the bytes it was given, in order, then a counter pattern.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrove/core/random.h"

namespace kestrove::test {

class FixedRandom final : public core::RandomSource {
 public:
  FixedRandom() = default;
  explicit FixedRandom(std::vector<std::uint8_t> script) : script_(std::move(script)) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_ < script_.size() ? script_[next_++] : static_cast<std::uint8_t>(counter_++);
  }

 private:
  std::vector<std::uint8_t> script_;
  std::size_t next_ = 0;
  std::uint8_t counter_ = 0;
};

}  // namespace kestrove::test
