// Holders for key material. Every holder overwrites its bytes with zeros when it is destroyed, moved from or
// released, so no copy outlives its use: not on the stack, not on the heap, not on an error path.
// There is no operator==, no stream output and no implicit copy; a deliberate copy is clone(). Compare secrets
// in constant time. Values, not shared between threads unless the owner synchronises.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kestrove::core {

// Overwrites `size` bytes with zeros in a way the compiler may not drop.
void secure_zero(void* data, std::size_t size) noexcept;
// Compares `size` bytes in time that does not depend on where they differ.
[[nodiscard]] bool secure_equal(const void* a, const void* b, std::size_t size) noexcept;

// Fixed-size key material.
template <std::size_t N>
class SecretBytes {
 public:
  static constexpr std::size_t kSize = N;

  SecretBytes() = default;
  ~SecretBytes() { wipe(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }

  // Requires: bytes.size() == N.
  static SecretBytes from(std::span<const std::uint8_t, N> bytes) {
    SecretBytes key;
    std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
    return key;
  }

  SecretBytes clone() const {
    SecretBytes copy;
    copy.bytes_ = bytes_;
    return copy;
  }
  std::span<const std::uint8_t, N> view() const { return bytes_; }
  // For the one function that produces the key.
  std::span<std::uint8_t, N> fill() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  void wipe() { secure_zero(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using SecretKey32 = SecretBytes<32>;

// Allocator that overwrites memory with zeros before giving it back. A vector that grows moves its content
// and frees the old block through this allocator, so no stale copy stays behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  constexpr WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

// Variable-length secret bytes: a plaintext that holds keys, a normalised password, a token text.
// Reserve the final size up front where it is known.
class SecretBuffer {
 public:
  using Storage = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t size) : bytes_(size) {}
  explicit SecretBuffer(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  static SecretBuffer from_text(std::string_view text) {
    return SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  SecretBuffer(SecretBuffer&&) noexcept = default;
  SecretBuffer& operator=(SecretBuffer&&) noexcept = default;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { wipe(); }

  SecretBuffer clone() const { return SecretBuffer(view()); }
  std::span<const std::uint8_t> view() const { return bytes_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  Storage& storage() { return bytes_; }
  std::uint8_t* data() { return bytes_.data(); }
  void wipe() {
    secure_zero(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  Storage bytes_;
};

// Constant-time equality of two secrets of the same size.
template <std::size_t N>
bool equal(const SecretBytes<N>& a, const SecretBytes<N>& b) {
  return secure_equal(a.data(), b.data(), N);
}

}  // namespace kestrove::core
