// AppHooks: what the extension's custom actions need of the app, given to the extension object and handed on to
// its change side. Plain values.
#pragma once

#include <functional>

namespace kestrove::fileprovider::extension {

// What the custom actions need of the app beyond the bridge: whether it runs, the signal that a request
// waits for it, and its start. An empty function: the app is taken as not running, nothing is posted, it is
// not started.
struct AppHooks {
  std::function<bool()> app_running;
  std::function<void()> notify_app;
  std::function<void()> open_app;
};

}  // namespace kestrove::fileprovider::extension
