/*
 * Converts whole buffers to and from bare text; both decoders take the buffer over first, so the
 * early returns release it too.
 */
#include "values/top_level.h"

namespace kestrove::ffi::values {

Read<std::string> decode_string(CoreBuffer raw) {
  const buffer::Owned owned(raw);
  if (!owned.valid()) return std::unexpected(invalid_buffer());
  const auto bytes = owned.bytes();
  if (auto bad = utf8_failure(bytes)) return std::unexpected(std::move(*bad));
  // The copy is made before owned goes out of scope and releases the bytes.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Read<core::SecretBuffer> decode_secret_string(CoreBuffer raw) {
  const buffer::Owned owned(raw);
  if (!owned.valid()) return std::unexpected(invalid_buffer());
  const auto bytes = owned.bytes();
  if (auto bad = utf8_failure(bytes)) return std::unexpected(std::move(*bad));
  // Skips std::string, whose copy would not be wiped.
  return core::SecretBuffer(bytes);
}

CoreBuffer encode_string(std::string_view text) {
  return buffer::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace kestrove::ffi::values
