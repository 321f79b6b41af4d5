// The core's sharing calls over the bindings' engine object, in the form the share backends take (SharingCore,
// backends.h): each call blocks on the core and answers its value unchanged, the core's refusal as its CoreError.
// A fault of the bindings themselves carries no CoreError to pass on: it becomes Internal "bindings", which the
// queue and the share flow treat as any unexpected failure (and the fault's text goes to the log line the caller
// writes for Internal, never to the user).
//
// Safe from any thread at once, as the engine object is.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kestrove/appshared/sharing/backends.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/sharing.h"
#include "kestrove/kern/synccore/sync_core.h"

namespace kestrove::appshared::sharing {

// The kind text of a bindings fault, as Internal carries it.
inline constexpr const char* kBindingsFault = "bindings";

class BindingsSharingCore {
 public:
  // Requires: `core` is not null.
  explicit BindingsSharingCore(std::shared_ptr<const kern::synccore::SyncCoreProtocol> core);

  CoreResult<std::string> make_shareable(const std::string& item_id);
  CoreResult<std::optional<kern::records::CoreSplitState>> split_state(const std::string& unit_id);
  CoreResult<std::optional<std::string>> split_unit_of(const std::string& item_id);
  CoreResult<kern::records::CoreContactKey> contact_fingerprint(const std::string& email);
  CoreResult<void> share(const std::string& folder_id, const std::string& email, kern::records::Role role,
                         const std::string& confirmed_fingerprint);
  CoreResult<kern::records::CoreRepairReport> repair_unit(const std::string& folder_id);

 private:
  std::shared_ptr<const kern::synccore::SyncCoreProtocol> core_;
};

static_assert(SharingCore<BindingsSharingCore>);

// The backends of the queue and of the share flow over an opened engine object.
using BindingsShareJobBackend = KernShareJobBackend<BindingsSharingCore>;
using BindingsShareBackend = KernShareBackend<BindingsSharingCore>;

}  // namespace kestrove::appshared::sharing
