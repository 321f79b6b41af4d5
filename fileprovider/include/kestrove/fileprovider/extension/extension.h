// FileProviderExtension: the extension object the host of the synced folder calls for everything the user
// does there. It answers item lookups, listings and change batches (through the reader and the enumerators),
// fetches content into the host's temporary directory, and hands the change requests to the change entry
// points. Every request asks the bridge for the core first, runs on a task of its own and ends with exactly
// one completion.
//
// Creation comes in two halves, because the host that serves the domain needs its extension before it
// exists: the constructor takes the process's bridge, start() configures the bridge with the host's manager
// and temporary directory and starts opening the core in the background.
//
// Safe on every thread; the fetches in flight are the one structure under a lock of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/fileprovider/extension/app_hooks.h"
#include "kestrove/kern/cancel/cancel_token.h"
#include "kestrove/platform/provider/contract.h"
#include "kestrove/platform/provider/manager.h"

namespace kestrove::fileprovider::work {
class Tasks;
class BridgeSlot;
}  // namespace kestrove::fileprovider::work

namespace kestrove::fileprovider::extension {

class ChangeSide;

class FileProviderExtension final : public platform::provider::Extension,
                                    public std::enable_shared_from_this<FileProviderExtension> {
 public:
  explicit FileProviderExtension(std::shared_ptr<bridge::CoreBridge> bridge, AppHooks app = {});
  ~FileProviderExtension() override;
  FileProviderExtension(const FileProviderExtension&) = delete;
  FileProviderExtension& operator=(const FileProviderExtension&) = delete;

  // Configures the bridge with `manager` (signalling, resolution) and its temporary directory (none when
  // the manager cannot name one), then starts opening the core; returns at once.
  void start(platform::provider::Manager& manager);
  // Cancels every content fetch in flight; the bridge and the core stay.
  void invalidate();
  // Lets go of the bridge and with it the core (closing its state database): cancels the fetches, waits at
  // most `limit` for the requests in flight (the host's change calls on its own threads included), and
  // destroys the bridge. Every later request is "try again
  // later". True when nothing was still running at the limit.
  bool drop_core(std::chrono::milliseconds limit);

  // -- For the change entry points and the custom actions.
  // The bridge; none after drop_core().
  std::shared_ptr<bridge::CoreBridge> bridge() const;
  // The host's temporary directory recorded at start(); none before it or when the host named none.
  std::optional<std::filesystem::path> temp_dir() const;
  // Runs `job` on a task of its own, counted with the requests drop_core() waits for.
  void run_task(std::function<void()> job);
  std::size_t fetches_in_flight() const;

  // -- The host's requests.
  void item(std::string id, platform::provider::ItemDone done) override;
  std::expected<std::unique_ptr<platform::provider::Enumerator>, platform::provider::Error> enumerator(
      std::string container) override;
  platform::provider::ProgressPtr fetch_contents(std::string id, std::optional<platform::provider::ItemVersion> version,
                                                 platform::provider::FetchDone done) override;
  // The change requests: extension/change_entry.cpp.
  platform::provider::ProgressPtr create_item(platform::provider::Item tmpl, platform::provider::Fields fields,
                                              std::optional<std::filesystem::path> contents, std::uint32_t options,
                                              platform::provider::ChangeDone done) override;
  std::vector<platform::provider::ProgressPtr> create_items(std::vector<platform::provider::NewItem> items) override;
  platform::provider::ProgressPtr modify_item(platform::provider::Item item, platform::provider::ItemVersion base,
                                              platform::provider::Fields changed,
                                              std::optional<std::filesystem::path> contents, std::uint32_t options,
                                              platform::provider::ChangeDone done) override;
  platform::provider::ProgressPtr delete_item(std::string id, platform::provider::ItemVersion base,
                                              std::uint32_t options, platform::provider::ErrorDone done) override;
  void pending_items_changed(std::function<void()> done) override;
  void materialized_items_changed(std::function<void()> done) override;
  // The custom actions: extension/action_entry.cpp.
  void perform_action(std::string action, std::vector<std::string> ids, platform::provider::ErrorDone done) override;
  // The visible folder refused a change for an item of a folder this account may only view: the app shows its
  // notice ("Deze map kun je alleen bekijken. …"), told from a task of its own.
  void write_refused(std::string id) override;

 private:
  std::shared_ptr<work::BridgeSlot> slot_;
  std::shared_ptr<work::Tasks> tasks_;
  AppHooks app_;
  mutable std::mutex temp_mutex_;
  std::optional<std::filesystem::path> temp_dir_;  // Guarded by temp_mutex_.
  platform::provider::Manager* manager_ = nullptr;  // Guarded by temp_mutex_; the host's, recorded at start().
  // The writer and the change requests over the bridge in the slot (extension/change_entry.cpp).
  std::mutex change_mutex_;
  std::shared_ptr<ChangeSide> change_side_;            // Guarded by change_mutex_.
  const bridge::CoreBridge* change_side_bridge_ = nullptr;  // Guarded by change_mutex_.
  // The fetches in flight: a fresh id to the fetch's token.
  mutable std::mutex fetches_mutex_;
  std::map<std::string, std::shared_ptr<kern::cancel::CancelToken>> fetches_;  // Guarded by fetches_mutex_.

  // fetch/content_fetch.cpp
  void fetch_on_task(std::string id, std::string key, std::optional<std::uint64_t> version,
                     std::filesystem::path dir, std::shared_ptr<kern::cancel::CancelToken> token,
                     platform::provider::ProgressPtr progress, platform::provider::FetchDone done);
  void end_fetch(const std::string& key);
  // extension/change_entry.cpp: the change side of the bridge in the slot (none without a bridge), and the
  // caller's call counted with the requests drop_core() waits for while it holds them.
  struct HeldSide {
    std::shared_ptr<ChangeSide> side;
    std::shared_ptr<void> in_flight;
    explicit operator bool() const { return side != nullptr; }
    ChangeSide* operator->() const { return side.get(); }
  };
  HeldSide change_side();

};

}  // namespace kestrove::fileprovider::extension
