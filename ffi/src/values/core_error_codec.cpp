/*
 * Writes a CoreError as its tag and payload, and rebuilds it from the same bytes. Writing picks
 * the payload by its variant type, while reading picks it by the tag, so the two sides have to be
 * kept in step by hand: same fields, same order, same widths.
 */
#include "values/core_error_codec.h"

#include <variant>

namespace kestrove::ffi::values {
namespace {

using coreapi::CoreError;
using K = CoreError::Kind;

// One overload per payload type; std::visit does not compile if an alternative has none. A case
// without payload holds monostate and takes up just the tag's four bytes.
struct PayloadWriter {
  buffer::Sink& out;
  void operator()(const std::monostate&) const {}
  void operator()(const CoreError::RateLimited& p) const { write_u64(out, p.retry_after_s); }
  void operator()(const CoreError::NeedsConfirmation& p) const {
    Codec<std::string>::write(out, p.fingerprint);
    Codec<bool>::write(out, p.changed);
  }
  void operator()(const CoreError::Blocked& p) const { Codec<std::string>::write(out, p.reason); }
  void operator()(const CoreError::Busy& p) const { write_u64(out, p.pending); }
  void operator()(const CoreError::Storage& p) const { Codec<std::string>::write(out, p.kind); }
  void operator()(const CoreError::Internal& p) const { Codec<std::string>::write(out, p.kind); }
};

}  // namespace

void Codec<CoreError>::write(buffer::Sink& out, const CoreError& value) {
  write_i32(out, value.tag());
  std::visit(PayloadWriter{out}, value.payload());
}

Read<CoreError> Codec<CoreError>::read(Reader& in) {
  auto tag = in.i32();
  if (!tag) return std::unexpected(std::move(tag.error()));
  // Checked before the cast, so the switch below sees only tags within the known range.
  if (*tag < CoreError::kFirstTag || *tag > CoreError::kLastTag) {
    return std::unexpected("Invalid CoreError enum value: " + std::to_string(*tag));
  }
  const auto kind = static_cast<K>(*tag);
  switch (kind) {
    case K::RateLimited:
    // Both payloads are a single 64-bit number, so they share the read and differ only in the
    // factory called.
    case K::Busy: {
      auto value = in.u64();
      if (!value) return std::unexpected(std::move(value.error()));
      return kind == K::RateLimited ? CoreError::rate_limited(*value) : CoreError::busy(*value);
    }
    // Same order as the writer: fingerprint "ab" with changed set follows the tag as 00 00 00 02
    // 61 62 01.
    case K::NeedsConfirmation: {
      auto fingerprint = Codec<std::string>::read(in);
      if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
      auto changed = Codec<bool>::read(in);
      if (!changed) return std::unexpected(std::move(changed.error()));
      return CoreError::needs_confirmation(std::move(*fingerprint), *changed);
    }
    case K::Blocked:
    case K::Storage:
    case K::Internal: {
      auto text = Codec<std::string>::read(in);
      if (!text) return std::unexpected(std::move(text.error()));
      if (kind == K::Blocked) return CoreError::blocked(std::move(*text));
      if (kind == K::Storage) return CoreError::storage(std::move(*text));
      return CoreError::internal(std::move(*text));
    }
    // Reads nothing past the tag. A new case with a payload needs its own branch above, or its
    // bytes stay unread and a top-level decode fails with junk left over.
    default:
      return CoreError::of(kind);
  }
}

}  // namespace kestrove::ffi::values
