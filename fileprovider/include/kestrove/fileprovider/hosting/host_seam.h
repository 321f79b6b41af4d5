// Where the extension meets our host (platform/provider): the identifiers of the three containers as each
// side writes them, and the bridge's DomainManager over the host's Manager (signal an enumerator, signal an
// error resolved), with the extension's HostError turned into the host's Error of the same domain and code.
//
// Plain functions and a stateless adapter; safe on every thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/appshared/provider/item_ref.h"
#include "kestrove/fileprovider/bridge/bridge_core.h"
#include "kestrove/fileprovider/errors/provider_errors.h"
#include "kestrove/platform/provider/contract.h"
#include "kestrove/platform/provider/manager.h"

namespace kestrove::fileprovider::hosting {

// The host's identifier of a reference: its container names for the containers, the id of an item.
std::string host_id(const appshared::provider::ItemRef& ref);
// The reference of a host identifier (the extension's raw identifiers of containers are read too).
appshared::provider::ItemRef ref_of(std::string_view host_id);

platform::provider::Error to_host(const errors::HostError& error);
errors::HostError from_host(const platform::provider::Error& error);

class HostManager final : public bridge::DomainManager {
 public:
  explicit HostManager(platform::provider::Manager& manager) : manager_(manager) {}
  std::optional<errors::HostError> signal_enumerator(std::string_view container) override;
  std::optional<errors::HostError> signal_error_resolved(const errors::HostError& error) override;

 private:
  platform::provider::Manager& manager_;
};

}  // namespace kestrove::fileprovider::hosting
