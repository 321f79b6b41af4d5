// The sign-out of this device without losing work the service has not received. Step by step the flow
// decides whether signing out is safe now, asks the user when unsent work remains, has the desktop's sync
// domain removed (the system preserves files it had not handed over), saves copies of unsent content when
// the user signs out anyway, logs the device out through the core and clears the keychain. When a step
// fails it puts the app back into normal signed-in syncing and says why in the outcome.
//
// The order of the effects: syncing stopped; domain removed and preserved files tidied; copies saved; core
// released; device logged out; sign-out mark written; keychain cleared; mark removed. The mark is written
// only once the server has ended the session: a mark the next start finds means "logged out, finish the
// keychain", never "perhaps logged out". Every exit before the end calls resume() exactly once; a
// successful run never calls it.
//
// Runs on the main loop; the environment's waits resume there. Keeps nothing between runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/appshared/signout/copies.h"
#include "kestrove/appshared/signout/open_work.h"
#include "kestrove/appshared/signout/outcome.h"
#include "kestrove/platform/loop/task.h"

namespace kestrove::appshared::signout {

enum class SignOutChoice : std::uint8_t { SendFirst, SignOutAnyway };

// What the sign-out needs of the app, the core and the desktop's sync service; the app's sign-out
// controller implements it. Members without a Task are called on the main loop and must not block long.
class SignOutEnvironment {
 public:
  virtual ~SignOutEnvironment() = default;
  // Stops syncing until resume().
  virtual platform::loop::Task<void> stop_sync() = 0;
  // Undoes what the run did so far: syncing restarts, a removed domain is registered again, a released core
  // is opened again.
  virtual platform::loop::Task<void> resume() = 0;
  // Waits a while for the sync service to settle its pending changes; false when the time ran out.
  virtual platform::loop::Task<bool> wait_for_stabilization() = 0;
  // The core's count of unsent changes; absent when unreadable. A read of the core's database, which may wait
  // on another process's write: off the main loop.
  virtual platform::loop::Task<std::optional<std::uint64_t>> unsent_count() = 0;
  // The core's queued operations of all folders; absent when unreadable. Off the main loop, as unsent_count.
  virtual platform::loop::Task<std::optional<std::vector<CorePendingOp>>> pending_ops() = 0;
  // The items the sync service still reports pending, as CorePendingOp::item ids; absent when unreadable.
  virtual platform::loop::Task<std::optional<std::vector<std::string>>> system_pending_items() = 0;
  // Absent when the service can be reached now, else why not.
  virtual platform::loop::Task<std::optional<CoreError>> check_connection() = 0;
  // Asks the user what to do with the open work (sign_out_text::question).
  virtual platform::loop::Task<SignOutChoice> ask(OpenWork work) = 0;
  // Saves copies of the operations' content (as save_copies does).
  virtual platform::loop::Task<StepResult<SavedCopies>> save_copies(std::vector<CorePendingOp> ops) = 0;
  // Removes the sync domain, asking the system to preserve what it had not handed over; returns the folder
  // of preserved files, absent when there is none.
  virtual platform::loop::Task<StepResult<std::optional<std::filesystem::path>>> remove_domain() = 0;
  // Tidies the preserved folder (as tidy_preserved does); the folder when anything is left in it.
  virtual platform::loop::Task<std::optional<std::filesystem::path>> tidy_preserved(std::filesystem::path folder) = 0;
  // True writes the sign-out mark, false removes it.
  virtual StepResult<void> set_signing_out(bool on) = 0;
  // Lets go of the app's reference to the core object before the logout.
  virtual void release_core() = 0;
  // Logs this device out through the core, discarding unsent changes only when asked. Busy(pending): not yet.
  virtual platform::loop::Task<StepResult<void>> logout(bool discard_pending) = 0;
  // Removes the keychain items of the signed-in account.
  virtual StepResult<void> clear_keychain() = 0;
  virtual platform::loop::Task<void> pause(double seconds) = 0;
};

namespace sign_out_flow {

// Logout retries after a Busy refusal: at most 91 calls, 2 s apart.
inline constexpr int kBusyRetries = 90;
inline constexpr double kBusyPauseSeconds = 2.0;

// One sign-out. Never fails: every failure is an outcome. Requires: called on the main loop.
platform::loop::Task<SignOutOutcome> run(std::shared_ptr<SignOutEnvironment> environment);

}  // namespace sign_out_flow

}  // namespace kestrove::appshared::signout
