// The synchronous call frame that wraps the body of every synchronous export.
//
//   run<R>(status, site, body): the failure barrier. Runs `body` (which yields Outcome<Value of R>), lowers a
//     success into R's C form, writes a failure into the status (code 1 with the encoded CoreError, code 2 with a
//     message), and catches everything: an exception's own text, or "Unknown panic!", becomes code 2. It takes no
//     lock and writes no log line.
//   invoke(site, fallible, op, args...): takes every C argument over at once (Held), lifts them in declaration
//     order, stops at the first that fails (releasing the ones lifted and the ones not reached), and calls `op`
//     with the values. An operation returns its value, std::expected<value, CoreError> when it can fail, or an
//     Outcome when it may end with an unexpected failure of its own (code 2).
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "frame/boundary.h"
#include "handles/contract.h"
#include "frame/failure.h"

namespace kestrove::ffi::frame {

enum class Fallible : bool { No, Yes };

// A C argument taken over by the frame: released when it goes unless it was lifted.
template <class B>
class Held {
 public:
  using CType = typename Boundary<B>::CType;
  using Value = typename Boundary<B>::Value;

  Held(CType raw, std::string_view name) : raw_(raw), name_(name) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (!lifted_) Boundary<B>::drop(raw_, name_);
  }

  std::string_view name() const { return name_; }
  Lifted<Value> lift(std::string_view site) {
    lifted_ = true;
    return Boundary<B>::lift(raw_, site);
  }

 private:
  CType raw_;
  std::string_view name_;
  bool lifted_ = false;
};

namespace detail {

template <class T>
struct IsExpected : std::false_type {};
template <class V, class E>
struct IsExpected<std::expected<V, E>> : std::true_type {};

template <class R>
Outcome<R> normalise(R&& value) {
  return Outcome<R>(std::forward<R>(value));
}

// The operation's own result as an Outcome.
template <class Op, class... Values>
auto call_op(Op& op, Values&&... values) {
  using Returned = std::invoke_result_t<Op&, Values&&...>;
  if constexpr (std::is_void_v<Returned>) {
    op(std::forward<Values>(values)...);
    return Outcome<std::monostate>(std::monostate{});
  } else if constexpr (IsExpected<Returned>::value) {
    using V = typename Returned::value_type;
    auto result = op(std::forward<Values>(values)...);
    if constexpr (std::is_same_v<typename Returned::error_type, Failure>) {
      return result;  // the operation's own Outcome (an unexpected failure it chose to end with)
    } else if constexpr (std::is_void_v<V>) {
      if (!result) return Outcome<std::monostate>(std::unexpected(Failure::error(std::move(result.error()))));
      return Outcome<std::monostate>(std::monostate{});
    } else {
      if (!result) return Outcome<V>(std::unexpected(Failure::error(std::move(result.error()))));
      return Outcome<V>(std::move(*result));
    }
  } else {
    return Outcome<Returned>(op(std::forward<Values>(values)...));
  }
}

template <class H>
bool lift_into(std::string_view site, Fallible fallible, H& held, std::optional<typename H::Value>& slot,
               std::optional<Failure>& failure) {
  auto value = held.lift(site);
  if (value) {
    slot.emplace(std::move(*value));
    return true;
  }
  auto& decode = value.error();
  if (decode.error && fallible == Fallible::Yes) {
    failure = Failure::error(std::move(*decode.error));
  } else {
    failure = Failure::message(convert_failure(held.name(), decode.reason));
  }
  return false;
}

template <class Op, class... H, std::size_t... I>
auto invoke_indexed([[maybe_unused]] std::string_view site, [[maybe_unused]] Fallible fallible, Op& op,
                    std::index_sequence<I...>, H&... held) {
  using Result = decltype(call_op(op, std::declval<typename H::Value>()...));
  std::tuple<std::optional<typename H::Value>...> values;
  std::optional<Failure> failure;
  // Left to right, stopping at the first failure; what is not lifted is released by its Held.
  const bool all = (... && lift_into(site, fallible, held, std::get<I>(values), failure));
  if (!all) return Result(std::unexpected(std::move(*failure)));
  return call_op(op, std::move(*std::get<I>(values))...);
}

}  // namespace detail

template <class Op, class... H>
auto invoke(std::string_view site, Fallible fallible, Op&& op, H&&... held) {
  return detail::invoke_indexed(site, fallible, op, std::index_sequence_for<H...>{}, held...);
}

template <class R, class Body>
typename Boundary<R>::CType run(CoreCallStatus* status, std::string_view site, Body&& body) noexcept {
  if (status == nullptr) contract_violation(site, "no status pointer");
  try {
    auto outcome = body();
    if (outcome) {
      if constexpr (std::is_void_v<typename Boundary<R>::CType>) {
        return;
      } else {
        return Boundary<R>::lower(std::move(*outcome));
      }
    }
    report(*status, std::move(outcome.error()));
  } catch (const std::exception& e) {
    report_message(*status, e.what());
  } catch (...) {
    report_message(*status, kUnknownPanic);
  }
  if constexpr (!std::is_void_v<typename Boundary<R>::CType>) return Boundary<R>::zero();
}

}  // namespace kestrove::ffi::frame
