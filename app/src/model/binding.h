// A two-way bound value owned by the caller: a component reads it to draw and writes it when the user acts.
// The components keep no state of their own beyond it. Main thread only, like the views that use it.
#pragma once

#include <functional>
#include <utility>

namespace kestrove::app::model {

template <class T>
struct Binding {
  std::function<T()> get;
  std::function<void(T)> set;

  // Bound to a variable that outlives every component reading it.
  static Binding to(T& value) {
    return {[&value] { return value; }, [&value](T next) { value = std::move(next); }};
  }
};

}  // namespace kestrove::app::model
