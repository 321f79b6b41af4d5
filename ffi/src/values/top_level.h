// Values as whole argument and result buffers. An argument buffer holds exactly one value and nothing after it;
// decoding takes the buffer over and releases it (overwritten) whatever the outcome. A result is written into a
// fresh sink whose storage becomes the buffer.
//
// A string at the top level has no length prefix: the buffer's bytes are the text, and must be UTF-8.
#pragma once

#include <string>

#include "buffer/buffer.h"
#include "values/codec.h"

namespace kestrove::ffi::values {

// The failure of an argument buffer that breaks the invariants or that the core did not hand out.
inline std::string invalid_buffer() {
  return "invalid buffer (len above capacity, null data with a length, or not a live buffer of the core)";
}

template <class T>
Read<T> decode(CoreBuffer raw) {
  const buffer::Owned owned(raw);
  if (!owned.valid()) return std::unexpected(invalid_buffer());
  Reader in(owned.bytes());
  auto value = Codec<T>::read(in);
  if (!value) return std::unexpected(std::move(value.error()));
  if (in.remaining() != 0) return std::unexpected(junk_left(in.remaining()));
  return value;
}

template <class T>
CoreBuffer encode(const T& value) {
  buffer::Sink out;
  Codec<T>::write(out, value);
  return out.take();
}

// A top-level string argument: the buffer's bytes, which must be UTF-8.
Read<std::string> decode_string(CoreBuffer raw);
// A top-level string that is a secret (a password, a code): straight into wiping storage, checked like any other.
Read<core::SecretBuffer> decode_secret_string(CoreBuffer raw);
// A top-level string result: its bytes, without prefix.
CoreBuffer encode_string(std::string_view text);

}  // namespace kestrove::ffi::values
