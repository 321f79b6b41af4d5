// SyncCore: the application side's one object for the core's sync engine, in both programs. open() is the only
// way to a working one; it owns one reference to the core object, passes the core a fresh one with each call and
// gives its own back once, when the last holder lets go (see cancel::CancelToken, the model of every wrapper).
// A running call keeps the core object alive even when the last holder lets go meanwhile. Hold it by
// std::shared_ptr; not copyable; safe to use from any thread at once.
//
// SyncCoreProtocol (sync_core_protocol.h, rendered from the core's declaration table) declares the methods, so
// code above the bindings can depend on it and its tests can derive a fake from fake::RefusingSyncCore. They are the engine's operations on the state database, in the order of the core's names (`delete` is
// delete_item here); each runs on the calling thread and returns the core's refusal as Result. Ids are the core's
// texts, passed back unchanged. open() is a waiting call: from a worker thread, never the main loop. So are the sync
// calls, the splits and moves, the mount retry and the key decisions, which may reach the server: each waits for
// the core's future and answers its result or refusal. The sharing actions too: each works on one unit under
// its lease (Busy while another process holds it), a fingerprint not yet compared is NeedsConfirmation. So are the
// unit repair, the device list and a device's revocation, the re-authentication (the core keeps the challenge for
// one finish) and push registration.
#pragma once

#include <cstdint>
#include <memory>

#include "kestrove/kern/kern.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/synccore/sync_core_protocol.h"

namespace kestrove::kern::synccore {

class SyncCore final : public SyncCoreProtocol {
 public:
  struct UnsafeFromHandle {};
  struct NoHandle {};

  // Opens the core for the profile the configuration names. The core's refusal (a wrong key, a missing or
  // damaged profile, a database it cannot use) arrives unchanged.
  static Result<std::shared_ptr<SyncCore>> open(const records::CoreConfig& config);

  // Takes over one reference the core handed out.
  SyncCore(UnsafeFromHandle, std::uint64_t handle) : handle_(handle) {}
  // Owns no core object; gives nothing back and must never be passed to the core.
  explicit SyncCore(NoHandle) : handle_(0) {}
  ~SyncCore() override;
  SyncCore(const SyncCore&) = delete;
  SyncCore& operator=(const SyncCore&) = delete;

  // One more reference, for the core to consume.
  std::uint64_t clone_handle() const;

  // The engine's operations, one per row of the declaration table (sync_core_stubs.cpp defines them).
#include "kestrove/kern/synccore/sync_core_overrides.inc"

 private:
  const std::uint64_t handle_;
};

}  // namespace kestrove::kern::synccore
