// An extension for tests of the change requests behind our host: the five change requests forwarded to a
// ChangeRequests, an empty working set with a fixed anchor, and "try again later" for everything else.
#pragma once

#include <memory>

#include "kestrove/fileprovider/changes/change_requests.h"
#include "kestrove/platform/provider/contract.h"

namespace kestrove::fileprovider::changes::fakes {

namespace host = platform::provider;

// An empty working set with a fixed anchor.
class EmptyWorkingSet final : public host::Enumerator {
 public:
  void enumerate_items(std::shared_ptr<host::ListObserver> observer, std::string) override {
    observer->finish(std::nullopt);
  }
  void enumerate_changes(std::shared_ptr<host::ChangeObserver> observer, std::string) override {
    observer->finish_changes("a1", false);
  }
  void current_anchor(std::function<void(std::optional<std::string>)> done) override { done("a1"); }
};

// The extension as far as this test needs it: the change requests, and an empty listing.
class ChangesOnlyExtension final : public host::RetryLaterExtension {
 public:
  ChangeRequests* requests = nullptr;
  std::expected<std::unique_ptr<host::Enumerator>, host::Error> enumerator(std::string) override {
    return std::make_unique<EmptyWorkingSet>();
  }
  host::ProgressPtr create_item(host::Item tmpl, host::Fields fields, std::optional<std::filesystem::path> contents,
                                std::uint32_t options, host::ChangeDone done) override {
    return requests->create_item(std::move(tmpl), fields, std::move(contents), options, std::move(done));
  }
  host::ProgressPtr modify_item(host::Item item, host::ItemVersion base, host::Fields changed,
                                std::optional<std::filesystem::path> contents, std::uint32_t options,
                                host::ChangeDone done) override {
    return requests->modify_item(std::move(item), std::move(base), changed, std::move(contents), options,
                                 std::move(done));
  }
  host::ProgressPtr delete_item(std::string id, host::ItemVersion base, std::uint32_t options,
                                host::ErrorDone done) override {
    return requests->delete_item(std::move(id), std::move(base), options, std::move(done));
  }
  void pending_items_changed(std::function<void()> done) override { requests->pending_items_changed(std::move(done)); }
  void materialized_items_changed(std::function<void()> done) override {
    requests->materialized_items_changed(std::move(done));
  }
};

}  // namespace kestrove::fileprovider::changes::fakes
