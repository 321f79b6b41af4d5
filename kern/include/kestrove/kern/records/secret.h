// Secret: a record field that carries key material or a text that opens something (a key-encryption key, a
// recovery code, a share link). It keeps its bytes in a wiping buffer, so no copy outlives the value; a copy is
// spelled clone(). Equality runs in constant time; hashing leaves the bytes out, so equal values still hash alike
// and no hash of a secret is ever computed. There is no stream output. A value: not shared between threads
// unless the owner synchronises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "kestrove/core/secret.h"

namespace kestrove::kern::records {

class Secret {
 public:
  Secret() = default;
  explicit Secret(core::SecretBuffer bytes) : bytes_(std::move(bytes)) {}
  static Secret from_bytes(std::span<const std::uint8_t> bytes) { return Secret(core::SecretBuffer(bytes)); }
  static Secret from_text(std::string_view text) { return Secret(core::SecretBuffer::from_text(text)); }

  Secret(Secret&&) noexcept = default;
  Secret& operator=(Secret&&) noexcept = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() = default;  // the buffer wipes itself

  Secret clone() const { return Secret(bytes_.clone()); }
  std::span<const std::uint8_t> view() const { return bytes_.view(); }
  std::string_view text() const { return bytes_.text(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const core::SecretBuffer& buffer() const { return bytes_; }

  friend bool operator==(const Secret& a, const Secret& b) {
    if (a.size() != b.size()) return false;
    return a.empty() || core::secure_equal(a.view().data(), b.view().data(), a.size());
  }

 private:
  core::SecretBuffer bytes_;
};

}  // namespace kestrove::kern::records
