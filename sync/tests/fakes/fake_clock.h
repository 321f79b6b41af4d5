// A clock the test sets by hand; thread-safe so a store used from two threads may share it.
#pragma once

#include <atomic>

#include "kestrove/sync/clock.h"

namespace kestrove::sync::test {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t now_ms = 1'700'000'000'000, std::int32_t offset_minutes = 0)
      : now_ms_(now_ms), offset_minutes_(offset_minutes) {}
  std::int64_t now_ms() const override { return now_ms_.load(); }
  std::int32_t tz_offset_minutes() const override { return offset_minutes_.load(); }
  void set(std::int64_t now_ms) { now_ms_.store(now_ms); }
  void advance(std::int64_t ms) { now_ms_.fetch_add(ms); }

 private:
  std::atomic<std::int64_t> now_ms_;
  std::atomic<std::int32_t> offset_minutes_;
};

}  // namespace kestrove::sync::test
