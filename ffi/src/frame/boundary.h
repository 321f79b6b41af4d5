// The boundary types of the declaration table: how each kind of argument and result crosses the C surface.
// For each, Boundary<B> gives its C type (CType, and its spelling in the header), the C++ value an operation
// sees (Value), a fingerprint for the interface checksum (kSig), and:
//   lift   the C argument into a Value, taking over what it owns (a buffer, a reference); a failure is a
//          DecodeFailure, and what the argument owned is released all the same;
//   drop   release an argument that will never be lifted (an earlier argument failed);
//   lower  a result Value into its C form;  zero  the C result of a failed call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frame/failure.h"
#include "handles/handles.h"
#include "kestrove/core/secret.h"
#include "kestrove/coreapi/error/core_error.h"
#include "values/core_error_codec.h"
#include "values/signature.h"
#include "values/top_level.h"

namespace kestrove::ffi::frame {

// An argument that failed to decode: its reason, and the CoreError it stands for when it is one (an operation
// that can fail reports that error, code 1, instead of the reason).
struct DecodeFailure {
  std::string reason;
  std::optional<coreapi::CoreError> error;
};
template <class T>
using Lifted = std::expected<T, DecodeFailure>;

// The boundary types, as the table names them.
struct Void {};
struct Bool {};
struct U32 {};
struct U64 {};
struct String {};        // UTF-8 text
struct SecretString {};  // UTF-8 text that is a secret (a password, a code): decoded into wiping storage
struct Name {};          // an item name: text that is not UTF-8 is the operation's InvalidName
struct OptionalName {};  // an optional item name in the buffer encoding, likewise
template <class T>
struct Encoded {};  // any value in the buffer encoding (byte array, optional, sequence, record, enumeration)
template <class T>
struct Object {};  // a core object, as a handle carrying one reference

template <class B>
struct Boundary;

template <>
struct Boundary<Void> {
  using CType = void;
  using Value = std::monostate;
  static constexpr std::string_view kCType = "void";
  static constexpr std::uint32_t kSig = values::sig("void");
};

template <>
struct Boundary<Bool> {
  using CType = std::int8_t;
  using Value = bool;
  static constexpr std::string_view kCType = "int8_t";
  static constexpr std::uint32_t kSig = values::sig("bool");
  static Lifted<bool> lift(CType raw, std::string_view) {
    if (raw != 0 && raw != 1) return std::unexpected(DecodeFailure{"unexpected byte for Boolean", std::nullopt});
    return raw == 1;
  }
  static void drop(CType, std::string_view) {}
  static CType lower(bool value) { return value ? 1 : 0; }
  static CType zero() { return 0; }
};

template <class Int, std::uint32_t Sig, const char* Spelling>
struct IntegerBoundary {
  using CType = Int;
  using Value = Int;
  static constexpr std::string_view kCType = Spelling;
  static constexpr std::uint32_t kSig = Sig;
  static Lifted<Int> lift(CType raw, std::string_view) { return raw; }
  static void drop(CType, std::string_view) {}
  static CType lower(Int value) { return value; }
  static CType zero() { return 0; }
};
inline constexpr char kUint32Spelling[] = "uint32_t";
inline constexpr char kUint64Spelling[] = "uint64_t";
template <>
struct Boundary<U32> : IntegerBoundary<std::uint32_t, values::sig("u32"), kUint32Spelling> {};
template <>
struct Boundary<U64> : IntegerBoundary<std::uint64_t, values::sig("u64"), kUint64Spelling> {};

struct BufferBoundary {
  using CType = CoreBuffer;
  static constexpr std::string_view kCType = "CoreBuffer";
  static void drop(CType raw, std::string_view) { const buffer::Owned released(raw); }
  static CType zero() { return CoreBuffer{0, 0, nullptr}; }
};

template <>
struct Boundary<String> : BufferBoundary {
  using Value = std::string;
  static constexpr std::uint32_t kSig = values::sig("string");
  static Lifted<std::string> lift(CType raw, std::string_view) {
    auto text = values::decode_string(raw);
    if (!text) return std::unexpected(DecodeFailure{std::move(text.error()), std::nullopt});
    return std::move(*text);
  }
  static CType lower(const std::string& value) { return values::encode_string(value); }
};

template <>
struct Boundary<SecretString> : BufferBoundary {
  using Value = core::SecretBuffer;
  static constexpr std::uint32_t kSig = values::sig("secret string");
  static Lifted<core::SecretBuffer> lift(CType raw, std::string_view) {
    auto text = values::decode_secret_string(raw);
    if (!text) return std::unexpected(DecodeFailure{std::move(text.error()), std::nullopt});
    return std::move(*text);
  }
  static CType lower(const core::SecretBuffer& value) { return buffer::copy_of(value.view()); }
};

template <>
struct Boundary<Name> : BufferBoundary {
  using Value = std::string;
  static constexpr std::uint32_t kSig = values::sig("name");
  static Lifted<std::string> lift(CType raw, std::string_view) {
    const bool well_formed_buffer = buffer::is_valid(raw);
    auto text = values::decode_string(raw);
    if (text) return std::move(*text);
    // A name the file system allows but that is not UTF-8 is the caller's to report on that item.
    std::optional<coreapi::CoreError> error;
    if (well_formed_buffer) error = coreapi::CoreError::of(coreapi::CoreError::Kind::InvalidName);
    return std::unexpected(DecodeFailure{std::move(text.error()), std::move(error)});
  }
  static CType lower(const std::string& value) { return values::encode_string(value); }
};

template <>
struct Boundary<OptionalName> : BufferBoundary {
  using Value = std::optional<std::string>;
  static constexpr std::uint32_t kSig = values::sig("optional name");
  static Lifted<Value> lift(CType raw, std::string_view) {
    // Read as bytes first, so that a well-formed value whose text is not UTF-8 is told apart from a malformed one.
    auto bytes = values::decode<std::optional<std::vector<std::uint8_t>>>(raw);
    if (!bytes) return std::unexpected(DecodeFailure{std::move(bytes.error()), std::nullopt});
    if (!bytes->has_value()) return Value{};
    if (auto bad = values::utf8_failure(**bytes)) {
      return std::unexpected(DecodeFailure{std::move(*bad), coreapi::CoreError::of(coreapi::CoreError::Kind::InvalidName)});
    }
    return Value{std::string((*bytes)->begin(), (*bytes)->end())};
  }
  static CType lower(const Value& value) { return values::encode(value); }
};

template <class T>
struct Boundary<Encoded<T>> : BufferBoundary {
  using Value = T;
  static constexpr std::uint32_t kSig = values::sig("encoded", values::Codec<T>::kSig);
  static Lifted<T> lift(CType raw, std::string_view) {
    auto value = values::decode<T>(raw);
    if (!value) return std::unexpected(DecodeFailure{std::move(value.error()), std::nullopt});
    return std::move(*value);
  }
  static CType lower(const T& value) { return values::encode(value); }
};

template <class T>
struct Boundary<Object<T>> {
  using CType = std::uint64_t;
  using Value = handles::Ref<T>;
  static constexpr std::string_view kCType = "uint64_t";
  static constexpr std::uint32_t kSig = values::sig("object", handles::Traits<T>::kSig);
  static Lifted<Value> lift(CType raw, std::string_view site) { return Value::adopt(raw, site); }
  static void drop(CType raw, std::string_view site) { Value::adopt(raw, site).reset(); }
  static CType lower(Value value) { return std::move(value).into_handle(); }
  static CType zero() { return 0; }
};

// How a method's receiver crosses: a core object's handle, unless the type says otherwise (a callback interface).
template <class T>
struct ReceiverOf {
  using type = Object<T>;
};
template <class T>
using Receiver = typename ReceiverOf<T>::type;

}  // namespace kestrove::ffi::frame
