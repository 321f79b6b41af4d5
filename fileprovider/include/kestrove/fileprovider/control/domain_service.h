// What the extension process answers on its control socket (the requests of the app's DomainClient): the
// domain registry, the on/off switch, the running version, and the host's manager calls (signal the working
// set, the pending items in pages, wait for stabilization, the visible path of an item, remove the domain).
//
// Removing the domain: the process first drops its core (closing the state database), then the host removes
// the domain, keeping what the mode says under "Bewaard", the registry forgets the domain, and only then the
// answer goes out, naming the kept folder; the process stops once it is written.
//
// Threads: handle() is safe from several connections at once.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrove/fileprovider/control/control_server.h"
#include "kestrove/platform/provider/manager.h"

namespace kestrove::fileprovider::control {

struct ServiceEnv {
  std::filesystem::path container;
  std::string version;
  platform::provider::Manager* manager = nullptr;
  // Drops the extension's core before the domain is removed.
  std::function<void()> drop_core;
  // Asks the process to stop; runs after the removal's answer was written.
  std::function<void()> stop;
};

class DomainService {
 public:
  explicit DomainService(ServiceEnv env) : env_(std::move(env)) {}
  Reply handle(const nlohmann::json& request);

 private:
  ServiceEnv env_;
  std::mutex mutex_;  // one registry change or removal at a time
  bool removed_ = false;  // Guarded by mutex_.
};

}  // namespace kestrove::fileprovider::control
