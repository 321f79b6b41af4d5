// CancelToken: a cancellation flag that lives in the core and stops the operations it is handed to (a content
// fetch, a move between units) at their next check. The model of every wrapper of a core object: it owns one
// reference to the core object, passes a fresh one with each call, and gives its own back when the last holder
// lets go. Hold it by std::shared_ptr; not copyable. Safe to use from any thread at once.
// None of its calls can fail: a failure is a broken contract and stops the process.
#pragma once

#include <cstdint>
#include <memory>

namespace kestrove::kern::cancel {

class CancelToken {
 public:
  struct UnsafeFromHandle {};
  struct NoHandle {};

  // A new token in the core, not cancelled.
  static std::shared_ptr<CancelToken> create();

  // Takes over one reference the core handed out.
  CancelToken(UnsafeFromHandle, std::uint64_t handle) : handle_(handle) {}
  // Owns no core object; gives nothing back and must never be passed to the core.
  explicit CancelToken(NoHandle) : handle_(0) {}
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // One more reference, for the core to consume.
  std::uint64_t clone_handle() const;

  // Sets the flag; every operation holding the token stops at its next check. Stays set.
  void cancel() const;
  bool is_cancelled() const;

 private:
  const std::uint64_t handle_;
};

}  // namespace kestrove::kern::cancel
