/*
 * Assembles the SharedFlowMaker the program runs with, building its session store and backend
 * once, so that the flows it makes share them.
 */
#include "account/kern_flow_maker.h"

#include "account/flow_adapters.h"
#include "kestrove/appshared/account/device.h"
#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/account/session_store.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/flows/kern_backend.h"

namespace kestrove::app::account {

std::unique_ptr<FlowMaker> kern_flow_maker(appshared::flows::FlowThreads threads, const platform::clock::Clock& clock,
                                           platform::keychain::SecretStore& secrets) {
  auto store = std::make_shared<appshared::account::KeychainSessionStore>(
      appshared::account::KeychainSessionStore::for_this_user(appshared::account::Keychain(secrets)));
  // Values follow the field order of Config. The clock is kept by reference. The layout is passed
  // as a function, so it is read when a flow is made and a failure shows up there, not here.
  return std::make_unique<SharedFlowMaker>(SharedFlowMaker::Config{
      threads, clock, std::make_shared<appshared::flows::KernBackend>(appshared::container::server::url()),
      std::move(store), appshared::account::device_names::device(), [] { return appshared::container::paths::layout(); }});
}

}  // namespace kestrove::app::account
