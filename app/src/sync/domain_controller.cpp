/*
 * Runs the blocking calls of the domain service on workers and resumes the waiting coroutines with
 * the results. Making the domain usable follows a fixed order: start the extension, look the
 * domain up, add it when it is missing, look again and judge its switch. Opening and revealing
 * first resolve an item to a path and then turn to the desktop. Depending on the caller, a service
 * error is passed on or reduced to a state, an empty optional or false. Working-set signals run
 * outside the coroutines and share a mutex and a flag with the controller, so that its destructor
 * can wait for them.
 */
#include "sync/domain_controller.h"

#include <unistd.h>

#include <system_error>

#include "kestrove/platform/log/log.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::sync {
namespace {

using platform::loop::on_worker;
using platform::provider::Error;

const platform::log::Log kLog("app");

std::string error_text(const ServiceError& error) { return error.domain + "/" + std::to_string(error.code); }

// The domain's own switch is checked first, so folder_down is asked only for an enabled domain. A
// folder that is down gives the same ExtensionOff as a switch that is off; only the log line tells
// the two apart.
model::DomainState state_by_switch(const DomainRecord& domain, DomainService& service) {
  if (!domain.enabled) return model::DomainState::ExtensionOff;
  if (service.folder_down()) {
    kLog.error("de map is niet aangekoppeld");
    return model::DomainState::ExtensionOff;
  }
  return model::DomainState::Ready;
}

}  // namespace

// Both the error domain and the code must match: the same number from another domain gives
// Unknown.
model::DomainState DomainController::state_of(const ServiceError& error) {
  if (error.domain == platform::provider::kProviderDomain &&
      error.code == platform::provider::code::kOlderExtensionRunning) {
    kLog.error("een oudere extensie draait nog");
    return model::DomainState::OlderExtension;
  }
  kLog.error("domein: " + error_text(error));
  return model::DomainState::Unknown;
}

// Fetches the whole list on a worker and picks the record with kDomainId. An empty optional inside
// a success means that the list was read and lacks the domain; callers must keep that apart from
// an error, because ensure_domain_once adds the domain only in the first case.
platform::loop::Task<ServiceResult<std::optional<DomainRecord>>> DomainController::current() {
  auto listing = on_worker(pool_, loop_, [this] { return service_.list(); });
  auto listed = co_await listing;
  if (!listed) co_return std::unexpected(listed.error());
  for (auto& record : *listed) {
    if (record.id == platform::provider::kDomainId) co_return std::optional<DomainRecord>(std::move(record));
  }
  co_return std::optional<DomainRecord>();
}

ServiceResult<void> ClientDomainService::ensure_running() {
  // Without an extension program there is nothing to start, so this succeeds without asking
  // whether anybody answers.
  if (!extension_) return {};
  auto running = client_.ensure_running(*extension_, kStartLimit);
  if (!running) return std::unexpected(running.error());
  // Started here a moment ago, it may end before the supervisor's first look: it is watched from now on.
  if (supervisor_ != nullptr) supervisor_->saw_running();
  return {};
}

// The first candidate that fits wins. For an app at "build/app/prog" the process name is looked
// for in "build/app" and then in "build/fileprovider".
std::optional<std::filesystem::path> extension_beside(const std::filesystem::path& app_program) {
  const auto folder = app_program.parent_path();
  const auto name = std::string(platform::provider::kProcessName);
  for (const auto& candidate : {folder / name, folder.parent_path() / "fileprovider" / name}) {
    std::error_code error;
    // The error_code overload makes a candidate that cannot be examined count as unfit instead of
    // throwing. The execute permission is tested separately, since a regular file need not be
    // runnable.
    if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Each failing step ends the attempt with the state that state_of gives its error. A domain found
// by the first lookup is judged at once and not added again, so repeated calls are harmless to an
// existing registration.
platform::loop::Task<model::DomainState> DomainController::ensure_domain_once() {
  // The extension ends after the domain was removed (a sign-out, a suspend): whoever adds it again starts it.
  auto starting = on_worker(pool_, loop_, [this] { return service_.ensure_running(); });
  auto started = co_await starting;
  if (!started) co_return state_of(started.error());
  auto looking = current();
  auto found = co_await looking;
  if (!found) co_return state_of(found.error());
  if (*found) co_return state_by_switch(**found, service_);
  auto adding = on_worker(pool_, loop_, [this] { return service_.add(domain()); });
  auto added = co_await adding;
  if (!added) co_return state_of(added.error());
  kLog.info("domein toegevoegd");
  // The add returns no record, so the domain is read back and its switch is judged from what the
  // service holds, not from what was sent. A domain still missing after a successful add gives
  // Unknown.
  auto again = current();
  auto after = co_await again;
  if (!after) co_return state_of(after.error());
  if (!*after) co_return model::DomainState::Unknown;
  co_return state_by_switch(**after, service_);
}

platform::loop::Task<ServiceResult<std::optional<std::filesystem::path>>> DomainController::remove_domain(
    RemoveMode mode) {
  auto removing = on_worker(pool_, loop_, [this, mode] { return service_.remove(mode); });
  auto removed = co_await removing;
  co_return removed;
}

platform::loop::Task<bool> DomainController::switch_on() {
  auto switching = on_worker(pool_, loop_, [this] { return service_.set_enabled(true); });
  auto switched = co_await switching;
  if (!switched) kLog.error("domein aanzetten: " + error_text(switched.error()));
  co_return switched.has_value();
}

// The flag is set before the mutex is requested: a signal that gets the mutex later finds it set
// and leaves. Taking the mutex waits for a signal already inside the service; without that wait
// the controller could be gone while a worker still uses service_.
DomainController::~DomainController() {
  signals_->closed = true;
  std::scoped_lock running(signals_->mutex);
}

void DomainController::signal_working_set() {
  // The lambda holds its own share of the block, so the mutex and the flag stay valid even when it
  // runs after the controller's end. It may touch `this` only after finding the flag clear under
  // the lock.
  pool_.submit([this, signals = signals_] {
    std::scoped_lock lock(signals->mutex);
    if (signals->closed) return;
    if (auto signalled = service_.signal_working_set(); !signalled) {
      kLog.info("signalEnumerator: " + error_text(signalled.error()));
    }
  });
}

// The id is taken by value, so the coroutine keeps its own string while suspended, and the
// worker's lambda gets a copy of that.
platform::loop::Task<std::optional<std::filesystem::path>> DomainController::visible_path(std::string id) {
  auto resolving = on_worker(pool_, loop_, [this, id] { return service_.visible_path(id); });
  auto resolved = co_await resolving;
  if (!resolved) {
    kLog.error("getUserVisibleURL: " + error_text(resolved.error()));
    co_return std::nullopt;
  }
  co_return std::move(*resolved);
}

platform::loop::Task<bool> DomainController::open_item(std::string id) {
  auto resolving = visible_path(std::move(id));
  const auto path = co_await resolving;
  if (!path) co_return false;
  if (opener_.open(*path)) co_return true;
  kLog.error("map openen: " + path->filename().string() + " ging niet open");
  // Nothing on this desktop opens a folder: the caller tells the user as for a folder that is not there.
  co_return opener_.show_items({*path});
}

// Tries the desktop in the opposite order to open_item: selecting the item comes first, and
// opening the parent folder is the fallback. The fallback's own result is not passed on.
platform::loop::Task<bool> DomainController::reveal_item(std::string id) {
  auto resolving = visible_path(std::move(id));
  const auto path = co_await resolving;
  if (!path) co_return false;
  if (!opener_.show_items({*path})) opener_.open(path->parent_path());
  co_return true;
}

// Has three answers: nullopt when the service gave an error, false when it answered without this
// domain, true when the domain is there.
platform::loop::Task<std::optional<bool>> DomainController::registered() {
  auto looking = current();
  auto found = co_await looking;
  if (!found) co_return std::nullopt;
  co_return found->has_value();
}

// The inner bool is the service's own answer; nullopt means that the call itself failed.
platform::loop::Task<std::optional<bool>> DomainController::wait_for_stabilization(std::chrono::seconds limit) {
  auto waiting = on_worker(pool_, loop_, [this, limit] {
    return service_.wait_for_stabilization(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  });
  auto settled = co_await waiting;
  if (!settled) co_return std::nullopt;
  co_return *settled;
}

platform::loop::Task<std::optional<std::vector<std::string>>> DomainController::pending_items(
    std::chrono::seconds limit) {
  // Page by page within the time limit; an error or running out of time leaves no usable answer.
  auto collecting = on_worker(pool_, loop_, [this, limit]() -> std::optional<std::vector<std::string>> {
    // Set on the worker, so time spent waiting in the pool's queue does not count. The one
    // deadline covers all pages together.
    const auto deadline = clock_.continuous_now() + limit;
    std::vector<std::string> ids;
    std::string page;
    while (true) {
      // Checked before each request. With a limit of 10 seconds and a page that arrives after 11
      // with another to follow, the next pass returns nullopt and drops the ids gathered so far,
      // so a partial list is not mistaken for a full one.
      if (clock_.continuous_now() >= deadline) return std::nullopt;
      auto listed = service_.pending(page);
      if (!listed) return std::nullopt;
      for (auto& item : listed->items) ids.push_back(std::move(item.id));
      if (!listed->next_page) break;
      page = std::move(*listed->next_page);
    }
    // The last page leaves the loop without passing the check at its top, so a late final answer
    // is caught here. Finishing exactly on the deadline still counts.
    if (clock_.continuous_now() > deadline) return std::nullopt;
    return ids;
  });
  auto collected = co_await collecting;
  co_return collected;
}

platform::loop::Task<appshared::signout::StepResult<std::optional<std::filesystem::path>>>
DomainController::remove_keeping_changes() {
  auto removing = remove_domain(RemoveMode::PreserveDirty);
  auto removed = co_await removing;
  if (!removed) {
    co_return std::unexpected(appshared::signout::StepFailure::other("domein weghalen: " + error_text(removed.error())));
  }
  co_return std::move(*removed);
}

}  // namespace kestrove::app::sync

#pragma GCC diagnostic pop
