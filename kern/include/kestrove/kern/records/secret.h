// Secret and SecretText: record fields that carry key material (a key-encryption key) or a text that opens
// something (a recovery code, a share link). Both cross the wire as counted bytes; a SecretText is read as text
// (ill-formed UTF-8 repaired with U+FFFD), a Secret as raw bytes. It keeps its bytes in a wiping buffer, so no copy outlives the value; a copy is
// spelled clone(). Equality runs in constant time; hashing leaves the bytes out, so equal values still hash alike
// and no hash of a secret is ever computed. There is no stream output. A value: not shared between threads
// unless the owner synchronises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <string_view>
#include <utility>

#include "kestrove/core/secret.h"

namespace kestrove::kern::records {

template <class Tag>
class BasicSecret {
 public:
  BasicSecret() = default;
  explicit BasicSecret(core::SecretBuffer bytes) : bytes_(std::move(bytes)) {}
  static BasicSecret from_bytes(std::span<const std::uint8_t> bytes) { return BasicSecret(core::SecretBuffer(bytes)); }
  static BasicSecret from_text(std::string_view text) { return BasicSecret(core::SecretBuffer::from_text(text)); }

  BasicSecret(BasicSecret&&) noexcept = default;
  BasicSecret& operator=(BasicSecret&&) noexcept = default;
  BasicSecret(const BasicSecret&) = delete;
  BasicSecret& operator=(const BasicSecret&) = delete;
  ~BasicSecret() = default;  // the buffer wipes itself

  BasicSecret clone() const { return BasicSecret(bytes_.clone()); }
  std::span<const std::uint8_t> view() const { return bytes_.view(); }
  std::string_view text() const { return bytes_.text(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const core::SecretBuffer& buffer() const { return bytes_; }

  friend bool operator==(const BasicSecret& a, const BasicSecret& b) {
    if (a.size() != b.size()) return false;
    return a.empty() || core::secure_equal(a.view().data(), b.view().data(), a.size());
  }

 private:
  core::SecretBuffer bytes_;
};

// Key material: raw bytes.
using Secret = BasicSecret<struct SecretBytesTag>;
// A secret text: UTF-8.
using SecretText = BasicSecret<struct SecretTextTag>;

template <class T>
inline constexpr bool kIsSecret = std::is_same_v<T, Secret> || std::is_same_v<T, SecretText>;

}  // namespace kestrove::kern::records
