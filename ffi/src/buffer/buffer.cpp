#include "buffer/buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "kestrove/core/secret.h"

namespace kestrove::ffi::buffer {
namespace {

std::uint8_t* allocate(std::size_t size) {
  auto* data = static_cast<std::uint8_t*>(std::malloc(size));
  if (data == nullptr) throw std::bad_alloc();
  return data;
}

void wipe_and_free(std::uint8_t* data, std::size_t capacity) {
  if (data == nullptr) return;
  core::secure_zero(data, capacity);
  std::free(data);
}

// The buffers handed out and not yet taken back, by data pointer, with their capacity; and the allocations of
// the last ones taken back, wiped and held a while before they go to the allocator, so that a second free of a
// buffer just freed (the common careless case) finds it taken back instead of finding a new buffer at its
// address. Never destroyed: buffers may be released while the process exits.
constexpr std::size_t kHeldBuffers = 64;
constexpr std::size_t kHeldBytes = std::size_t{1} << 20;

struct Entry {
  std::uint64_t capacity = 0;
  bool live = true;
};

struct Record {
  std::mutex mutex;
  std::unordered_map<const std::uint8_t*, Entry> entries;
  std::deque<std::pair<std::uint8_t*, std::size_t>> held;
  std::size_t held_bytes = 0;
};

Record& the_record() {
  static auto* record = new Record;
  return *record;
}

// Hands the oldest held allocations to the allocator until the hold is within its bounds. Under the lock.
void trim_held(Record& record) {
  while (!record.held.empty() && (record.held.size() > kHeldBuffers || record.held_bytes > kHeldBytes)) {
    const auto [data, capacity] = record.held.front();
    record.held.pop_front();
    record.held_bytes -= capacity;
    record.entries.erase(data);
    std::free(data);
  }
}

// Enters a new allocation; frees it when the record cannot take it.
CoreBuffer handed_out(std::uint8_t* data, std::size_t capacity, std::size_t len) {
  auto& record = the_record();
  try {
    const std::lock_guard lock(record.mutex);
    record.entries.insert_or_assign(data, Entry{capacity, true});
  } catch (...) {
    wipe_and_free(data, capacity);
    throw;
  }
  return CoreBuffer{capacity, len, data};
}

// A buffer that owns no memory: the empty buffer, or a placeholder with capacity 0.
bool owns_nothing(const CoreBuffer& buffer) { return buffer.len == 0 && buffer.capacity == 0; }

}  // namespace

bool is_valid(const CoreBuffer& buffer) {
  if (owns_nothing(buffer)) return true;
  if (buffer.data == nullptr || buffer.len > buffer.capacity) return false;
  auto& record = the_record();
  const std::lock_guard lock(record.mutex);
  const auto it = record.entries.find(buffer.data);
  return it != record.entries.end() && it->second.live && it->second.capacity == buffer.capacity;
}

CoreBuffer copy_of(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return CoreBuffer{0, 0, nullptr};
  std::uint8_t* data = allocate(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  return handed_out(data, bytes.size(), bytes.size());
}

Released release(const CoreBuffer& buffer) {
  if (owns_nothing(buffer)) return Released::Done;
  if (buffer.data == nullptr) return Released::Foreign;
  auto& record = the_record();
  const std::lock_guard lock(record.mutex);
  const auto it = record.entries.find(buffer.data);
  if (it == record.entries.end() || !it->second.live) return Released::Foreign;
  const auto capacity = static_cast<std::size_t>(it->second.capacity);
  core::secure_zero(buffer.data, capacity);
  bool held = false;
  if (capacity <= kHeldBytes / 4) {
    try {
      record.held.emplace_back(buffer.data, capacity);
      held = true;
    } catch (...) {
      // Not held then: freed at once.
    }
  }
  if (held) {
    it->second.live = false;
    record.held_bytes += capacity;
    trim_held(record);
  } else {
    record.entries.erase(it);
    std::free(buffer.data);
  }
  return capacity == buffer.capacity && buffer.len <= buffer.capacity ? Released::Done : Released::Malformed;
}

Sink::Sink(Sink&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      len_(std::exchange(other.len_, 0)) {}

Sink::~Sink() { wipe_and_free(data_, capacity_); }

void Sink::reserve(std::size_t capacity) {
  if (capacity > capacity_) grow(capacity);
}

void Sink::grow(std::size_t at_least) {
  const std::size_t capacity = std::max({at_least, capacity_ * 2, std::size_t{64}});
  std::uint8_t* data = allocate(capacity);
  if (len_ > 0) std::memcpy(data, data_, len_);
  wipe_and_free(data_, capacity_);
  data_ = data;
  capacity_ = capacity;
}

void Sink::push(std::uint8_t byte) {
  if (len_ == capacity_) grow(len_ + 1);
  data_[len_++] = byte;
}

void Sink::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (capacity_ - len_ < bytes.size()) grow(len_ + bytes.size());
  std::memcpy(data_ + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

CoreBuffer Sink::take() {
  if (len_ == 0) {
    wipe_and_free(std::exchange(data_, nullptr), std::exchange(capacity_, 0));
    return CoreBuffer{0, 0, nullptr};
  }
  std::uint8_t* data = std::exchange(data_, nullptr);
  return handed_out(data, std::exchange(capacity_, 0), std::exchange(len_, 0));
}

}  // namespace kestrove::ffi::buffer
