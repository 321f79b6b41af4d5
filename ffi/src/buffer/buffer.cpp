#include "buffer/buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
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

}  // namespace

bool is_valid(const CoreBuffer& buffer) {
  if (buffer.len > buffer.capacity) return false;
  if (buffer.data == nullptr) return buffer.capacity == 0 && buffer.len == 0;
  return true;
}

CoreBuffer copy_of(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return CoreBuffer{0, 0, nullptr};
  std::uint8_t* data = allocate(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  return CoreBuffer{bytes.size(), bytes.size(), data};
}

void release(const CoreBuffer& buffer) {
  // A placeholder with capacity 0 owns nothing.
  if (buffer.capacity == 0) return;
  wipe_and_free(buffer.data, static_cast<std::size_t>(buffer.capacity));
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
  const CoreBuffer out{capacity_, len_, data_};
  data_ = nullptr;
  capacity_ = 0;
  len_ = 0;
  return out;
}

}  // namespace kestrove::ffi::buffer
