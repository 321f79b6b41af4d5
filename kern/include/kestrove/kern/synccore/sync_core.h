// SyncCore: the application side's one object for the core's sync engine, in both programs. open() is the only
// way to a working one; it owns one reference to the core object, passes the core a fresh one with each call and
// gives its own back once, when the last holder lets go (see cancel::CancelToken, the model of every wrapper).
// A running call keeps the core object alive even when the last holder lets go meanwhile. Hold it by
// std::shared_ptr; not copyable; safe to use from any thread at once.
//
// SyncCoreProtocol declares the methods, so code above the bindings can depend on it and its tests can use a
// fake. Methods the core may refuse return Result<T>. open() is a waiting call: from a worker thread, never the
// main loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/kern/kern.h"
#include "kestrove/kern/records/engine.h"

namespace kestrove::kern::synccore {

class SyncCoreProtocol {
 public:
  virtual ~SyncCoreProtocol() = default;

  // The children of a folder, pending creates included.
  virtual Result<std::vector<records::CoreItem>> children(const std::string& parent_id) const = 0;
  // The root of the account's tree, when the core has one.
  virtual Result<std::optional<records::CoreItem>> root_item() const = 0;
};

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

  Result<std::vector<records::CoreItem>> children(const std::string& parent_id) const override;
  Result<std::optional<records::CoreItem>> root_item() const override;

 private:
  const std::uint64_t handle_;
};

}  // namespace kestrove::kern::synccore
