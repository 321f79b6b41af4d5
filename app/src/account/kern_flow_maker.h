// The program's FlowMaker: the shared flows over the core's account objects (KernBackend) for the service's
// address, this user's keychain, this machine's device name and the container's layout. In a source file of its
// own, so that only a program that makes one links the core.
#pragma once

#include <memory>

#include "account/flow_ports.h"
#include "kestrove/appshared/flows/backend.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/keychain/secret_store.h"

namespace kestrove::app::account {

// Requires: `secrets`, `clock` and the threads outlive the maker and every flow it makes.
std::unique_ptr<FlowMaker> kern_flow_maker(appshared::flows::FlowThreads threads, const platform::clock::Clock& clock,
                                           platform::keychain::SecretStore& secrets);

}  // namespace kestrove::app::account
