// The extension's four custom actions on items of the synced folder: restore from the trash, keep on this
// device, keep online only, and share. The host hands a chosen action (through the FUSE front's attribute
// "user.kestrove.actie", the command `kestrove-fileprovider actie`, or any other front) to the extension
// object, which hands it here.
//
// perform() returns at once; the action runs on a thread of its own and ends with exactly one call of
// `done` (none: success). An unknown action answers the general file domain's 3328 (not supported) at
// once, and nothing else happens. Every action logs "actie <id>: <n> onderdelen" in the action log; a
// failure logs "actie <id>: <kind>" and answers what `failure` makes of it.
//
// What the actions need of the rest of the extension are functions in ActionEnv: the bridge's core, the
// writer's restore and failure mapping, the keep-local policy's apply, the request channel to the app, the
// app's presence and its start, and where the work runs. The extension object builds one over its writer
// (extension/change_side.h). Safe on every thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/appshared/error.h"
#include "kestrove/appshared/requests/requests.h"
#include "kestrove/fileprovider/bridge/bridge_core.h"
#include "kestrove/fileprovider/errors/provider_errors.h"
#include "kestrove/fileprovider/writer/writer.h"
#include "kestrove/kern/records/enums.h"

namespace kestrove::fileprovider::actions {

inline constexpr std::string_view kRestore = "nl.kestrove.actie.terugzetten";
inline constexpr std::string_view kKeepLocal = "nl.kestrove.actie.lokaal";
inline constexpr std::string_view kOnlineOnly = "nl.kestrove.actie.online";
inline constexpr std::string_view kShare = "nl.kestrove.actie.delen";
// The general file domain's "feature unsupported".
inline constexpr std::int64_t kFeatureUnsupported = 3328;
// The app program beside the extension's own.
inline constexpr std::string_view kAppProgram = "kestrove";

struct ActionEnv {
  // The bridge's core (CoreBridge::core()).
  std::function<bridge::CoreResult<std::shared_ptr<bridge::BridgeCore>>()> core;
  // The writer's restore of a trashed item, by id.
  std::function<writer::WriterResult<void>(const std::string& id)> restore;
  // The writer's failure mapping: the error the host is answered with (and what it tells the app).
  std::function<errors::HostError(const writer::WriterError& error)> failure;
  // The keep-local policy on these ids (its outcome is not used).
  std::function<void(kern::records::Policy policy, const std::vector<std::string>& ids)> apply_policy;
  std::function<appshared::SharedResult<void>(const appshared::requests::FinderRequest& request)> write_request;
  std::function<void()> notify_app;
  std::function<bool()> app_running;
  std::function<void()> open_app;
  // Runs an action's work; empty: a thread of its own.
  std::function<void(std::function<void()>)> run;
};

using ActionDone = std::function<void(std::optional<errors::HostError>)>;

// One of the four action identifiers.
bool is_known_action(std::string_view action);
// The answer to any other: the general file domain's 3328, no user info.
errors::HostError unsupported_action();

class CustomActions {
 public:
  explicit CustomActions(ActionEnv env);
  ~CustomActions();
  CustomActions(const CustomActions&) = delete;
  CustomActions& operator=(const CustomActions&) = delete;

  // Runs the action on the items (the host's identifiers: an item's id or one of the three containers).
  void perform(std::string_view action, std::vector<std::string> ids, ActionDone done);
  // Blocks until every action started so far has ended (for tests and the process's stop).
  void wait_idle();

 private:
  struct State;
  std::shared_ptr<State> state_;
  ActionEnv env_;
};

// The core ids of the host's identifiers, in order: the root container is the core's root item (nothing
// while it has none), the trash and the working set are nothing, an item is its id. The core's error when
// reading the root item fails.
[[nodiscard]] bridge::CoreResult<std::vector<std::string>> resolve_ids(const std::vector<std::string>& ids,
                                                                       bridge::BridgeCore& core);

// The app program beside `extension_program` (the running program's own path); none when it is not there.
std::optional<std::filesystem::path> app_beside(const std::filesystem::path& extension_program);

// Starts the app beside `extension_program`, detached; logs when it cannot (false then).
bool open_app_beside(const std::filesystem::path& extension_program);
// The same beside the running program.
void open_app_beside_this_program();

}  // namespace kestrove::fileprovider::actions
