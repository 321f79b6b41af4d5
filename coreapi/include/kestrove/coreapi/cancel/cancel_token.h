// CancelToken: the core API's handle on a stop flag. A new token holds a new flag, not set; the flag is shared with
// every operation the token is handed to, and cancelling the token stops them all. The token never resets it.
// Every member is safe to call from any thread at any time.
#pragma once

#include <memory>

namespace kestrove::core {
class CancelFlag;
}  // namespace kestrove::core

namespace kestrove::coreapi::cancel {

class CancelToken {
 public:
  CancelToken();

  // Raises the flag and wakes every operation waiting on it; a second call changes nothing.
  void cancel();
  // True once any holder of the flag has raised it.
  bool is_cancelled() const;
  // The flag itself, for the operations that wait on it.
  const std::shared_ptr<core::CancelFlag>& flag() const { return flag_; }

 private:
  // Invariant: never null.
  std::shared_ptr<core::CancelFlag> flag_;
};

}  // namespace kestrove::coreapi::cancel
