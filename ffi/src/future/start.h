// Starting an asynchronous call from its arguments: the export hands its C arguments (as Held) and the body to
// start<R>, which decodes them at once, in declaration order, and returns the future handle. A decode failure
// releases everything the call received right there and settles the future at its first poll with code 2 and the
// "Failed to convert arg" message (or code 1 when the failure is a CoreError and the operation can fail); the
// body then never runs. Otherwise the body runs on the pool with the decoded values, and its result is encoded
// there by the result's boundary type.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "frame/call.h"
#include "future/future.h"

namespace kestrove::ffi::future {

// The result kind that carries a boundary type.
template <class R>
struct KindOf {
  using type = KindBuffer;  // strings, byte arrays, optional values, sequences, records
};
template <>
struct KindOf<frame::Bool> {
  using type = KindI8;
};
template <>
struct KindOf<frame::Void> {
  using type = KindVoid;
};
template <class T>
struct KindOf<frame::Object<T>> {
  using type = KindU64;
};

// A finished body's outcome, encoded into its result kind.
template <class R, class V>
Settled<typename KindOf<R>::type> settle(frame::Outcome<V> outcome) {
  using K = typename KindOf<R>::type;
  if (!outcome) return Settled<K>::failure(std::move(outcome.error()));
  if constexpr (std::is_same_v<K, KindVoid>) {
    return Settled<K>::value(std::monostate{});
  } else if constexpr (std::is_same_v<K, KindU64>) {
    using Object = typename frame::Boundary<R>::Value::element_type;
    return Settled<K>::value(OwnedHandle{frame::Boundary<R>::lower(std::move(*outcome)), [](std::uint64_t handle) {
                                           handles::Ref<Object>::adopt(handle, "an unclaimed future result").reset();
                                         }});
  } else {
    return Settled<K>::value(frame::Boundary<R>::lower(std::move(*outcome)));
  }
}

template <class K>
class FailedOperation final : public Operation<K> {
 public:
  explicit FailedOperation(frame::Failure failure) : failure_(std::move(failure)) {}
  std::optional<Settled<K>> prepare() override { return Settled<K>::failure(std::move(failure_)); }
  Settled<K> run() override { return Settled<K>::fault(frame::kUnknownPanic); }  // never started

 private:
  frame::Failure failure_;
};

template <class R, class Body, class... Values>
class BodyOperation final : public Operation<typename KindOf<R>::type> {
 public:
  using K = typename KindOf<R>::type;
  BodyOperation(Body body, std::tuple<Values...> values) : body_(std::move(body)), values_(std::move(values)) {}
  Settled<K> run() override {
    return std::apply(
        [&](auto&... values) { return settle<R>(frame::detail::call_op(body_, std::move(values)...)); }, values_);
  }

 private:
  Body body_;
  std::tuple<Values...> values_;
};

namespace detail {

template <class R, class Body, class... H, std::size_t... I>
std::uint64_t start_indexed([[maybe_unused]] std::string_view site, [[maybe_unused]] frame::Fallible fallible,
                            Body body, std::index_sequence<I...>, H&... held) {
  using K = typename KindOf<R>::type;
  std::tuple<std::optional<typename H::Value>...> values;
  std::optional<frame::Failure> failure;
  const bool all = (... && frame::detail::lift_into(site, fallible, held, std::get<I>(values), failure));
  if (!all) return Future<K>::start(std::make_unique<FailedOperation<K>>(std::move(*failure)));
  using Operation = BodyOperation<R, Body, typename H::Value...>;
  return Future<K>::start(std::make_unique<Operation>(
      std::move(body), std::tuple<typename H::Value...>(std::move(*std::get<I>(values))...)));
}

}  // namespace detail

// Decodes the arguments and returns the new future's handle. Nothing is reported at the call.
template <class R, class Body, class... H>
std::uint64_t start(std::string_view site, frame::Fallible fallible, Body body, H&&... held) {
  return detail::start_indexed<R>(site, fallible, std::move(body), std::index_sequence_for<H...>{}, held...);
}

}  // namespace kestrove::ffi::future
