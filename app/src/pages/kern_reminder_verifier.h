// The program's test of a typed recovery code for the reminder: on a worker it reads the key-encryption key and
// the recovery check value from the keychain and asks the core whether the code matches, for the profile home of
// the container. Any failure on the way (no container, a keychain read that fails or finds nothing, an error of
// the core) is "could not test". The code never leaves the device. Linked only into programs that reach the core.
#pragma once

#include <functional>

#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/error.h"
#include "kestrove/platform/loop/main_loop.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "pages/recovery_reminder.h"

namespace kestrove::app::pages {

class KernReminderVerifier final : public ReminderVerifier {
 public:
  // `keychain` and the pool and loop outlive the verifier; `layout` gives the container (paths::layout in the
  // program).
  KernReminderVerifier(platform::loop::MainLoop& loop, platform::loop::WorkerPool& workers,
                       appshared::account::Keychain& keychain,
                       std::function<appshared::SharedResult<appshared::container::PathLayout>()> layout);

  // Reads the keychain on the calling thread (once per opening of the core).
  bool has_check() override;
  Task<std::optional<bool>> verify(std::string code) override;

 private:
  platform::loop::MainLoop& loop_;
  platform::loop::WorkerPool& workers_;
  appshared::account::Keychain& keychain_;
  std::function<appshared::SharedResult<appshared::container::PathLayout>()> layout_;
};

}  // namespace kestrove::app::pages
