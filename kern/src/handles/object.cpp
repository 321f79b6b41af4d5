/*
 * Runs a core object's clone and free exports inside a call frame and hands the outcome to or_die
 * with a label naming the object.
 */
#include "handles/object.h"

#include <string>

#include "call/call.h"

namespace kestrove::kern::handles {

std::uint64_t clone_or_die(std::uint64_t handle, CloneExport clone, std::string_view object) {
  // Unlike free_or_die, which returns for handle 0: an empty wrapper may be destroyed, but not
  // called.
  if (handle == 0) core::fatal("A wrapper without a core object was passed to the core");
  return call::or_die(call::make_core_call([&](CoreCallStatus* status) { return clone(handle, status); }),
                      std::string("cloning a ") + std::string(object));
}

void free_or_die(std::uint64_t handle, FreeExport free, std::string_view object) {
  if (handle == 0) return;
  call::or_die(call::make_core_call([&](CoreCallStatus* status) { free(handle, status); }),
               std::string("freeing a ") + std::string(object));
}

}  // namespace kestrove::kern::handles
