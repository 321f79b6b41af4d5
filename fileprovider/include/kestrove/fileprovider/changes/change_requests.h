// ChangeRequests: the five requests by which the host tells the extension that the synced folder changed:
// a new item, a changed item, a deleted item, and that its sets of items with changes still waiting
// (pending) and with content here (materialized) changed. Each has the signature of the host's contract
// (platform/provider/contract.h), so the extension object forwards the host's calls unchanged.
//
// Each returns at once; its work runs on a thread of its own (ChangeEnv::run's when given), which calls
// `done` exactly once. Create and
// modify need the host's temporary directory and answer "try again later" without one. A modify of
// content, name or parent can be cancelled through its progress (one unit, completed on success only); that
// stops a move into another unit. Deleting a container is answered as done. A failure reaches the host as
// the error Writer::failure gives, and one log line names its kind.
//
// The destructor waits for the requests still running on its own threads; with ChangeEnv::run the owner
// keeps the ChangeRequests alive while they run. Safe on every thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/fileprovider/writer/writer.h"
#include "kestrove/platform/provider/contract.h"
#include "kestrove/platform/provider/manager.h"

namespace kestrove::fileprovider::changes {

struct ChangeEnv {
  const writer::Writer& writer;
  bridge::CoreBridge& bridge;
  // The host's temporary directory; none while the extension has none.
  std::function<std::optional<std::filesystem::path>()> temp_dir;
  // The host's manager of the domain; none when there is none (the materialized set then changes nothing).
  std::function<platform::provider::Manager*()> manager;
  // Runs a request's work on a thread of its owner's (the extension's tasks, which removing the domain
  // waits for); empty: a thread of the ChangeRequests' own, joined by its destructor.
  std::function<void(std::function<void()>)> run;
};

class ChangeRequests {
 public:
  explicit ChangeRequests(ChangeEnv env);
  ~ChangeRequests();
  ChangeRequests(const ChangeRequests&) = delete;
  ChangeRequests& operator=(const ChangeRequests&) = delete;

  platform::provider::ProgressPtr create_item(platform::provider::Item tmpl, platform::provider::Fields fields,
                                              std::optional<std::filesystem::path> contents, std::uint32_t options,
                                              platform::provider::ChangeDone done);
  // A group of creates on one thread, through the writer's group (the core takes the plain new files in
  // together); each ends with its own `done`, as create_item would end it.
  std::vector<platform::provider::ProgressPtr> create_items(std::vector<platform::provider::NewItem> items);
  platform::provider::ProgressPtr modify_item(platform::provider::Item item, platform::provider::ItemVersion base,
                                              platform::provider::Fields changed,
                                              std::optional<std::filesystem::path> contents, std::uint32_t options,
                                              platform::provider::ChangeDone done);
  platform::provider::ProgressPtr delete_item(std::string id, platform::provider::ItemVersion base,
                                              std::uint32_t options, platform::provider::ErrorDone done);
  void pending_items_changed(std::function<void()> done);
  void materialized_items_changed(std::function<void()> done);

  class Tasks;

 private:
  void spawn(std::function<void()> work);
  static writer::CreateRequest create_request(const platform::provider::Item& tmpl, platform::provider::Fields fields,
                                              std::optional<std::filesystem::path> contents, std::uint32_t options);
  // Ends a create with the writer's answer, mapped as the host takes it.
  void answer_create(writer::WriterResult<writer::Answer> answer, const platform::provider::ChangeDone& done) const;
  ChangeEnv env_;
  std::unique_ptr<Tasks> tasks_;
};

// Reads a listing of items page by page: the core ids of every item it names (the containers left out), or
// none when any page fails or a page does not end within `page_wait`.
std::optional<std::set<std::string>> collect_materialized(
    platform::provider::Enumerator& enumerator,
    std::chrono::milliseconds page_wait = std::chrono::milliseconds(60'000));

// The host's item for an item of the writer, and for an unchanged one.
platform::provider::Item host_item(const appshared::provider::ItemProps& props);
platform::provider::Item host_item(const writer::UnchangedItem& unchanged);

}  // namespace kestrove::fileprovider::changes
