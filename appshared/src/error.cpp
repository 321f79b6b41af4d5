/*
 * Renders a SharedError as short text, with the storage kind in parentheses for storage failures.
 */
#include "kestrove/appshared/error.h"

namespace kestrove::appshared {

std::string SharedError::describe() const {
  switch (kind_) {
    case Kind::Storage: return "Storage(" + storage_kind_ + ")";
    case Kind::NotLoggedIn: return "NotLoggedIn";
  }
  return "?";
}

}  // namespace kestrove::appshared
