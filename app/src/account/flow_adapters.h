// The shared account flows behind the controller's ports, and FlowMaker over them: the production road
// (KernFlowMaker, in kern_flow_maker.h, adds the backend over the core). Each adapter holds its flow shared and
// keeps it alive in every Task it returns. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "account/flow_ports.h"
#include "kestrove/appshared/account/session_store.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/flows/backend.h"
#include "kestrove/platform/clock/clock.h"

namespace kestrove::app::account {

std::shared_ptr<SignUpPort> adapt(std::shared_ptr<appshared::flows::SignUpFlow> flow);
std::shared_ptr<LoginPort> adapt(std::shared_ptr<appshared::flows::LoginFlow> flow);
std::shared_ptr<RecoveryPort> adapt(std::shared_ptr<appshared::flows::RecoveryFlow> flow);

// Creates each flow over the profile home of the container: reads the layout (a failure: no flow), prepares the
// container's folders (a failure: no flow), then makes the flow with the backend, the store and the device name.
class SharedFlowMaker final : public FlowMaker {
 public:
  struct Config {
    appshared::flows::FlowThreads threads;
    const platform::clock::Clock& clock;
    std::shared_ptr<appshared::flows::AccountBackend> backend;
    std::shared_ptr<appshared::account::SessionStore> store;
    std::string device_name;
    // The container's layout; container::paths::layout in the program.
    std::function<appshared::SharedResult<appshared::container::PathLayout>()> layout;
  };
  explicit SharedFlowMaker(Config config) : config_(std::move(config)) {}

  FlowResult<std::shared_ptr<SignUpPort>> sign_up() override;
  FlowResult<std::shared_ptr<LoginPort>> login() override;
  FlowResult<std::shared_ptr<RecoveryPort>> recovery() override;

 private:
  FlowResult<std::filesystem::path> home() const;
  Config config_;
};

}  // namespace kestrove::app::account
