// The change requests of the host: create, modify, delete, and the notices that the pending and the
// materialized sets changed. The change requests are handled here, by the writer's entry points; until
// they are wired, every change is "try again later" (it waits in the host's replica, nothing is lost) and
// the notices are taken note of.
#include "kestrove/fileprovider/extension/extension.h"

namespace kestrove::fileprovider::extension {

namespace provider = platform::provider;

provider::ProgressPtr FileProviderExtension::create_item(provider::Item, provider::Fields,
                                                         std::optional<std::filesystem::path>, std::uint32_t,
                                                         provider::ChangeDone done) {
  done(std::unexpected(provider::Error::retry_later()));
  return nullptr;
}

provider::ProgressPtr FileProviderExtension::modify_item(provider::Item, provider::ItemVersion, provider::Fields,
                                                         std::optional<std::filesystem::path>, std::uint32_t,
                                                         provider::ChangeDone done) {
  done(std::unexpected(provider::Error::retry_later()));
  return nullptr;
}

provider::ProgressPtr FileProviderExtension::delete_item(std::string, provider::ItemVersion, std::uint32_t,
                                                         provider::ErrorDone done) {
  done(provider::Error::retry_later());
  return nullptr;
}

void FileProviderExtension::pending_items_changed(std::function<void()> done) { done(); }

void FileProviderExtension::materialized_items_changed(std::function<void()> done) { done(); }

}  // namespace kestrove::fileprovider::extension
