// The app's one gateway to the extension process's domain service for its synced folder: registers the
// domain "kestrove" ("Kestrove"), reports whether it is usable, removes it (on suspend and on sign-out),
// tells the extension that the working set changed, resolves an item to its path under the mount and opens or
// shows it in the file manager. It keeps no state of its own but the signals it still has queued.
//
// DomainService is what it asks of the service (DomainClient's calls, one to one); ClientDomainService is the
// real one. Every call blocks on the socket, so the controller runs it on a worker and resumes on the main
// loop. Opener is the desktop's side of opening (the default opener, the file manager's "show items").
// Main thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/platform/loop/task.h"
#include "kestrove/platform/provider/domain_service.h"
#include "kestrove/platform/provider/supervisor.h"
#include "model/status_records.h"
#include "settings/sign_out_controller.h"

namespace kestrove::app::sync {

using platform::provider::DomainRecord;
using platform::provider::RemoveMode;
using ServiceError = platform::provider::Error;
template <class T>
using ServiceResult = std::expected<T, ServiceError>;

class DomainService {
 public:
  virtual ~DomainService() = default;
  virtual ServiceResult<std::vector<DomainRecord>> list() = 0;
  virtual ServiceResult<void> add(const DomainRecord& domain) = 0;
  virtual ServiceResult<std::optional<std::filesystem::path>> remove(RemoveMode mode) = 0;
  virtual ServiceResult<void> set_enabled(bool enabled) = 0;
  virtual ServiceResult<void> signal_working_set() = 0;
  virtual ServiceResult<platform::provider::PendingPage> pending(std::string page) = 0;
  virtual ServiceResult<bool> wait_for_stabilization(std::chrono::milliseconds limit) = 0;
  virtual ServiceResult<std::filesystem::path> visible_path(std::string_view id) = 0;
  // Makes sure the extension process answers, starting it when nobody does (it ends itself after the domain's
  // removal, so a later sign-in needs it started again); the start's or the wait's error.
  virtual ServiceResult<void> ensure_running() { return {}; }
  // The synced folder has not been mounted for a while (the process crashed and is not back yet, or cannot
  // mount): the domain is then not usable, whatever the registry says.
  virtual bool folder_down() { return false; }
};

class ClientDomainService final : public DomainService {
 public:
  // `extension` is the extension program the app starts when nobody answers on the socket (none: never).
  // `supervisor` (none: the folder is never judged down) outlives the service; it hears of each start made here.
  explicit ClientDomainService(platform::provider::DomainClient client,
                               std::optional<std::filesystem::path> extension = std::nullopt,
                               platform::provider::Supervisor* supervisor = nullptr)
      : client_(std::move(client)), extension_(std::move(extension)), supervisor_(supervisor) {}
  ServiceResult<std::vector<DomainRecord>> list() override { return client_.list(); }
  ServiceResult<void> add(const DomainRecord& domain) override { return client_.add(domain); }
  ServiceResult<std::optional<std::filesystem::path>> remove(RemoveMode mode) override { return client_.remove(mode); }
  ServiceResult<void> set_enabled(bool enabled) override { return client_.set_enabled(enabled); }
  ServiceResult<void> signal_working_set() override { return client_.signal_working_set(); }
  ServiceResult<platform::provider::PendingPage> pending(std::string page) override {
    return client_.pending(std::move(page));
  }
  ServiceResult<bool> wait_for_stabilization(std::chrono::milliseconds limit) override {
    return client_.wait_for_stabilization(limit);
  }
  ServiceResult<std::filesystem::path> visible_path(std::string_view id) override { return client_.visible_path(id); }
  ServiceResult<void> ensure_running() override;
  bool folder_down() override { return supervisor_ != nullptr && supervisor_->folder_down(); }

  // How long a started extension may take to answer.
  static constexpr std::chrono::seconds kStartLimit{10};

 private:
  platform::provider::DomainClient client_;
  std::optional<std::filesystem::path> extension_;
  platform::provider::Supervisor* supervisor_;
};

// The extension program for the app at `app_program`: beside it (installed), else in the build tree's
// "fileprovider" folder next to the app's; none when neither is an executable file.
std::optional<std::filesystem::path> extension_beside(const std::filesystem::path& app_program);

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens the folder or file with the desktop's default opener; false when that failed.
  virtual bool open(const std::filesystem::path& path) = 0;
  // Selects the items in a file-manager window; false when no file manager answered.
  virtual bool show_items(const std::vector<std::filesystem::path>& paths) = 0;
};

class DomainController final : public settings::SignOutDomain {
 public:
  // All outlive the controller; `service` is used from workers one call at a time per caller.
  DomainController(DomainService& service, Opener& opener, platform::loop::MainLoop& loop,
                   platform::loop::WorkerPool& pool, const platform::clock::Clock& clock)
      : service_(service), opener_(opener), loop_(loop), pool_(pool), clock_(clock) {}
  // A signal still queued does not run; one that runs is waited for (it calls the service, which may go next).
  ~DomainController() override;
  DomainController(const DomainController&) = delete;
  DomainController& operator=(const DomainController&) = delete;

  static DomainRecord domain() { return {std::string(platform::provider::kDomainId),
                                         std::string(platform::provider::kDomainDisplayName), true}; }

  // The registered domain, none when there is none; the service's error unchanged.
  platform::loop::Task<ServiceResult<std::optional<DomainRecord>>> current();
  // Makes sure the extension runs and the domain exists, and says whether it can be used; one attempt; never
  // fails.
  platform::loop::Task<model::DomainState> ensure_domain_once();
  // While it says OlderExtension (an extension still starting), a round asks again this often, this far apart.
  static constexpr int kDomainAttempts = 10;
  static constexpr std::chrono::seconds kDomainPause{3};
  // Removes the domain; the folder of the data kept as `mode` says.
  platform::loop::Task<ServiceResult<std::optional<std::filesystem::path>>> remove_domain(RemoveMode mode);
  // Switches the synced folder on (the desktop has no settings pane for it: the app does it itself).
  platform::loop::Task<bool> switch_on();
  // Fire and forget: the extension enumerates its working set again.
  void signal_working_set();
  // The item's path under the mount; none on any failure.
  platform::loop::Task<std::optional<std::filesystem::path>> visible_path(std::string id);
  // Opens the item (the root container: the synced folder). A failed open falls back to showing it in the file
  // manager; false when its path is not known or nothing on the desktop opened or showed it.
  platform::loop::Task<bool> open_item(std::string id);
  // Shows the item in the file manager, or opens its parent folder when no file manager answers; false only
  // when its path is not known.
  platform::loop::Task<bool> reveal_item(std::string id);

  // The sign-out's view of the domain.
  platform::loop::Task<std::optional<bool>> registered() override;
  platform::loop::Task<model::DomainState> ensure_once() override { return ensure_domain_once(); }
  platform::loop::Task<std::optional<bool>> wait_for_stabilization(std::chrono::seconds limit) override;
  platform::loop::Task<std::optional<std::vector<std::string>>> pending_items(std::chrono::seconds limit) override;
  platform::loop::Task<appshared::signout::StepResult<std::optional<std::filesystem::path>>> remove_keeping_changes()
      override;

  // The state an error of the service stands for (logged): OlderExtension for -2003 of the host's domain,
  // Unknown for anything else.
  static model::DomainState state_of(const ServiceError& error);

 private:
  DomainService& service_;
  Opener& opener_;
  platform::loop::MainLoop& loop_;
  platform::loop::WorkerPool& pool_;
  const platform::clock::Clock& clock_;
  // Held by each signal while it calls the service; closed by the controller's end before it waits for the
  // mutex, so a signal that takes the mutex after a running one sees it closed.
  struct Signals {
    std::mutex mutex;
    std::atomic<bool> closed{false};
  };
  std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();
};

}  // namespace kestrove::app::sync
