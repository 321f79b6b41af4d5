// What every record and enumeration of the bindings shares: its fields listed once, in wire order, by a static
// `fields(self)` that ties them; hashing over that list; a deep copy that clones secrets; and the std::hash
// specialisation each public value type gets from KESTROVE_KERN_HASHABLE. Also the two pieces the rendered
// enumerations (enums.h) build on: kLastTag, specialised for each plain enumeration, and NoValue, a case without
// a value.
//
// The field list is the one place that knows a record's order: the codecs read and write through it, hashing
// covers it, and clone() copies it. Equality is each type's defaulted operator== over its declared members.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "kestrove/kern/records/secret.h"

namespace kestrove::kern::records {

// The core's "Data": bytes that carry no secret.
using Bytes = std::vector<std::uint8_t>;

// The highest tag of a plain enumeration (enums.h specialises it for each); 0 for any other type.
template <class E>
constexpr std::int32_t kLastTag = 0;

template <class E>
concept PlainEnum = std::is_enum_v<E> && (kLastTag<E> > 0);

// A case without a value, in a variant-based enumeration.
template <class Tag>
struct NoValue {
  template <class Self>
  static auto fields(Self&) {
    return std::tie();
  }
  friend bool operator==(const NoValue&, const NoValue&) = default;
};

template <class T>
concept HasFields = requires(const T& value, T& target) {
  T::fields(value);
  T::fields(target);
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};

inline void mix(std::size_t& seed, std::size_t hash) {
  seed ^= hash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void add(std::size_t& seed, const T& value) {
  if constexpr (kIsSecret<T>) {
    // Secrets stay out of every hash (see secret.h).
  } else if constexpr (std::is_enum_v<T> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    mix(seed, std::hash<T>{}(value));
  } else if constexpr (is_optional<T>::value) {
    mix(seed, value.has_value() ? 1 : 0);
    if (value) add(seed, *value);
  } else if constexpr (is_vector<T>::value) {
    mix(seed, value.size());
    for (const auto& element : value) add(seed, element);
  } else if constexpr (is_variant<T>::value) {
    mix(seed, value.index());
    std::visit([&seed](const auto& alternative) { add(seed, alternative); }, value);
  } else if constexpr (HasFields<T>) {
    std::apply([&seed](const auto&... field) { (add(seed, field), ...); }, T::fields(value));
  } else {
    static_assert(std::is_empty_v<T>, "a field type the records do not use");
  }
}

template <class T>
void copy_field(T& target, const T& source) {
  if constexpr (kIsSecret<T>) {
    target = source.clone();
  } else if constexpr (HasFields<T>) {
    std::apply([&source](auto&... out) { std::apply([&](const auto&... in) { (copy_field(out, in), ...); },
                                                    T::fields(source)); },
               T::fields(target));
  } else {
    target = source;
  }
}
}  // namespace detail

// A hash over every field but secrets.
template <class T>
std::size_t hash_of(const T& value) {
  std::size_t seed = 0;
  detail::add(seed, value);
  return seed;
}

// An independent copy, secrets cloned; for the records that hold a Secret and so cannot be copied implicitly.
template <HasFields T>
T clone(const T& value) {
  T copy{};
  detail::copy_field(copy, value);
  return copy;
}

}  // namespace kestrove::kern::records

// Gives a value type of the bindings its std::hash, over hash_of. Use at global scope.
#define KESTROVE_KERN_HASHABLE(Type)                                                                  \
  template <>                                                                                         \
  struct std::hash<Type> {                                                                            \
    std::size_t operator()(const Type& value) const noexcept { return ::kestrove::kern::records::hash_of(value); } \
  }
