/*
 * Encodes and decodes texts, byte strings, secrets and core errors inside core buffers. The
 * counted types share one form, a 32-bit count and then the bytes, through read_counted and
 * write_counted; a read passes on the first failure and otherwise copies the bytes out of the
 * reader's input. Ill-formed text is repaired instead of rejected. A CoreError is a tag followed
 * by that case's payload, so its read and write must agree on order and width.
 */
#include "buffer/codec.h"

#include <algorithm>
#include <string_view>

#include "kestrove/core/utf8.h"

namespace kestrove::kern::buffer {
namespace {

using error::CoreError;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The span still points into the reader's input, so callers copy from it. With a minimum size of
// 1, a count of 5 before 3 remaining bytes already fails in read_count.
Read<std::span<const std::uint8_t>> read_counted(Reader& r) {
  const auto count = r.read_count(1);
  if (!count) return std::unexpected(count.error());
  return r.take(*count);
}

// The text abc becomes 00 00 00 03 61 62 63. The count is narrowed without a check here; when a
// value is lowered, buffer_from_bytes stops the process if the whole encoding exceeds INT32_MAX
// bytes.
void write_counted(Writer& w, std::span<const std::uint8_t> bytes) {
  w.put_count(bytes.size());
  w.put_bytes(bytes);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string decode_text(std::span<const std::uint8_t> bytes) {
  const auto text = as_text(bytes);
  // Nearly every text is ASCII or well-formed: copied whole, without going sequence by sequence.
  const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; });
  if (ascii || core::utf8::is_valid(text)) return std::string(text);
  return core::utf8::decode_lossy(text);
}

core::SecretBuffer decode_secret_text(std::span<const std::uint8_t> bytes) {
  const auto text = as_text(bytes);
  // The repair below is done by hand because decode_lossy would put the secret in an ordinary
  // string, outside the wiping storage.
  if (core::utf8::is_valid(text)) return core::SecretBuffer(bytes);
  core::SecretBuffer out;
  out.storage().reserve(bytes.size() * 3);  // each byte becomes at most one U+FFFD (3 bytes): no regrowth
  // The bytes 61 FF 62 become 61 EF BF BD 62: five bytes, within the nine reserved.
  for (std::string_view rest = text; !rest.empty();) {
    const auto seq = core::utf8::next(rest);
    if (seq.well_formed) {
      out.storage().insert(out.storage().end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(seq.length));
    } else {
      core::utf8::append(out.storage(), core::utf8::kReplacement);
    }
    // The loop ends only because seq.length is at least 1 for ill-formed input too; a zero would
    // append replacements without end.
    rest.remove_prefix(seq.length);
  }
  return out;
}

Read<std::string> Codec<std::string>::read(Reader& r) {
  const auto bytes = read_counted(r);
  if (!bytes) return std::unexpected(bytes.error());
  return decode_text(*bytes);
}
void Codec<std::string>::write(Writer& w, const std::string& value) { write_counted(w, bytes_of(value)); }

Read<records::Bytes> Codec<records::Bytes>::read(Reader& r) {
  const auto bytes = read_counted(r);
  if (!bytes) return std::unexpected(bytes.error());
  return records::Bytes(bytes->begin(), bytes->end());
}
void Codec<records::Bytes>::write(Writer& w, const records::Bytes& value) { write_counted(w, value); }

Read<records::Secret> Codec<records::Secret>::read(Reader& r) {
  const auto bytes = read_counted(r);
  if (!bytes) return std::unexpected(bytes.error());
  return records::Secret::from_bytes(*bytes);
}
void Codec<records::Secret>::write(Writer& w, const records::Secret& value) { write_counted(w, value.view()); }

Read<records::SecretText> Codec<records::SecretText>::read(Reader& r) {
  const auto bytes = read_counted(r);
  if (!bytes) return std::unexpected(bytes.error());
  return records::SecretText(decode_secret_text(*bytes));
}
void Codec<records::SecretText>::write(Writer& w, const records::SecretText& value) {
  write_counted(w, value.view());
}

Read<CoreError> Codec<CoreError>::read(Reader& r) {
  const auto tag = r.read_int<std::int32_t>();
  if (!tag) return std::unexpected(tag.error());
  // Checked before the cast, so the default branch below sees only tags inside the known range.
  if (*tag < CoreError::kFirstTag || *tag > CoreError::kLastTag) {
    return std::unexpected(failure(BindingError::Kind::UnexpectedEnumCase));
  }
  const auto kind = static_cast<CoreError::Kind>(*tag);
  switch (kind) {
    case CoreError::Kind::RateLimited:
    case CoreError::Kind::Busy: {
      const auto number = r.read_int<std::uint64_t>();
      if (!number) return std::unexpected(number.error());
      return kind == CoreError::Kind::Busy ? CoreError::busy(*number) : CoreError::rate_limited(*number);
    }
    case CoreError::Kind::NeedsConfirmation: {
      // The fingerprint comes before the flag, in the same order as write puts them.
      auto fingerprint = Codec<std::string>::read(r);
      if (!fingerprint) return std::unexpected(fingerprint.error());
      const auto changed = Codec<bool>::read(r);
      if (!changed) return std::unexpected(changed.error());
      return CoreError::needs_confirmation(std::move(*fingerprint), *changed);
    }
    case CoreError::Kind::Blocked:
    case CoreError::Kind::Storage:
    case CoreError::Kind::Internal: {
      auto text = Codec<std::string>::read(r);
      if (!text) return std::unexpected(text.error());
      if (kind == CoreError::Kind::Blocked) return CoreError::blocked(std::move(*text));
      if (kind == CoreError::Kind::Storage) return CoreError::storage(std::move(*text));
      return CoreError::internal(std::move(*text));
    }
    // Kinds without a payload. A kind that gains one needs its own case: here its bytes would stay
    // unread, and read_all would report IncompleteData.
    default:
      return CoreError::of(kind);
  }
}

void Codec<CoreError>::write(Writer& w, const CoreError& value) {
  // The value holds one case, so at most one branch below adds a payload. put_int writes a field
  // in its own width, so retry_after_s and pending must be 64 bits wide for read to get them back.
  w.put_int(value.tag());
  if (const auto* p = value.get_if<CoreError::RateLimited>()) w.put_int(p->retry_after_s);
  if (const auto* p = value.get_if<CoreError::NeedsConfirmation>()) {
    Codec<std::string>::write(w, p->fingerprint);
    Codec<bool>::write(w, p->changed);
  }
  if (const auto* p = value.get_if<CoreError::Blocked>()) Codec<std::string>::write(w, p->reason);
  if (const auto* p = value.get_if<CoreError::Busy>()) w.put_int(p->pending);
  if (const auto* p = value.get_if<CoreError::Storage>()) Codec<std::string>::write(w, p->kind);
  if (const auto* p = value.get_if<CoreError::Internal>()) Codec<std::string>::write(w, p->kind);
}

}  // namespace kestrove::kern::buffer
