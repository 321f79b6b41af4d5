// A core for tests whose every call is refused with NotFound (kern's generated RefusingSyncCore); a test derives
// from it and overrides the calls it scripts, answering refuse() where it refuses too: the refusal converts to
// any result of the bindings.
#pragma once

#include "kestrove/kern/fake/refusing_sync_core.h"

namespace kestrove::app::testing {

// Converts to the error of any Result.
struct Refusal {
  template <class T>
  operator kern::Result<T>() const {  // NOLINT: the point of it
    return std::unexpected(kern::Error(kern::error::CoreError::of(kern::error::CoreError::Kind::NotFound)));
  }
};

class UnscriptedCore : public kern::fake::RefusingSyncCore {
 public:
  UnscriptedCore() : RefusingSyncCore(kern::error::CoreError::of(kern::error::CoreError::Kind::NotFound)) {}
  static Refusal refuse() { return {}; }
};

}  // namespace kestrove::app::testing
