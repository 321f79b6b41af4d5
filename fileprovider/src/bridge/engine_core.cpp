// The bridge's calls over the whole core (the bindings' SyncCore in the program, a fake in tests) and the road
// to the real core.
#include <utility>

#include "kestrove/appshared/container/core_opener.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"

#include "bridge/bridge_impl.h"

namespace kestrove::fileprovider::bridge {

namespace {

using kern::error::CoreError;
namespace records = kern::records;

// Adapts the engine to the bridge's interface: each call goes straight to the engine, and lifted()
// turns its result into a CoreResult. It keeps no state besides the engine pointer, so order and
// threading are up to the caller and the engine.
class EngineCore final : public BridgeCore {
 public:
  explicit EngineCore(std::shared_ptr<const kern::synccore::SyncCoreProtocol> engine) : engine_(std::move(engine)) {}

  CoreResult<std::optional<records::CoreItem>> root_item() override { return lifted(engine_->root_item()); }
  CoreResult<records::CoreSyncReport> sync_all() override { return lifted(engine_->sync_all()); }
  CoreResult<std::vector<records::CoreFolder>> folders() override { return lifted(engine_->folders()); }
  CoreResult<records::CorePullReport> pull_now(std::string_view unit) override {
    return lifted(engine_->pull_now(std::string(unit)));
  }
  CoreResult<records::CorePushReport> push_now(std::string_view unit) override {
    return lifted(engine_->push_now(std::string(unit)));
  }
  CoreResult<std::vector<records::CorePendingOp>> pending_ops(std::optional<std::string_view> unit) override {
    // No unit stays no unit and is not turned into an empty name; a given one is copied into a
    // string of its own for the engine.
    std::optional<std::string> named;
    if (unit) named = std::string(*unit);
    return lifted(engine_->pending_ops(named));
  }
  CoreResult<records::CoreFolderStatus> folder_status(std::string_view unit) override {
    return lifted(engine_->folder_status(std::string(unit)));
  }
  CoreResult<bool> folder_read_only(std::string_view unit) override {
    return lifted(engine_->folder_read_only(std::string(unit)));
  }
  CoreResult<std::vector<records::CoreItem>> trash_all() override { return lifted(engine_->trash_all()); }
  CoreResult<void> mark_materialized(std::string_view id, bool present) override {
    return lifted(engine_->mark_materialized(std::string(id), present));
  }
  // Shares ownership, so the engine stays alive for a holder even after this object is gone.
  std::shared_ptr<const kern::synccore::SyncCoreProtocol> engine() const override { return engine_; }

 private:
  const std::shared_ptr<const kern::synccore::SyncCoreProtocol> engine_;
};

}  // namespace

// An error that carries a core error is passed on unchanged, so its kind survives; any other
// failure of the bindings becomes an internal error marked "binding".
CoreError core_error_of(const kern::Error& error) {
  if (const auto* refusal = error.core()) return *refusal;
  return CoreError::internal("binding");
}

// A null engine gives a null core instead of an object that would fail at its first call. On the
// opening road, start_opening_on turns that null into an internal error.
std::shared_ptr<BridgeCore> bridge_core_over(std::shared_ptr<const kern::synccore::SyncCoreProtocol> engine) {
  if (!engine) return nullptr;
  return std::make_shared<EngineCore>(std::move(engine));
}

OpenCoreFn open_through_bindings() {
  return [](appshared::container::CoreConfig config) -> CoreResult<std::shared_ptr<BridgeCore>> {
    auto opened = kern::synccore::SyncCore::open(appshared::container::core_record_of(std::move(config)));
    // The bindings' error type ends here; callers of the opener see just CoreError.
    if (!opened) return std::unexpected(core_error_of(opened.error()));
    return bridge_core_over(std::move(*opened));
  };
}

}  // namespace kestrove::fileprovider::bridge
