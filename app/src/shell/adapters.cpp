#include "shell/adapters.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::shell {

Task<std::expected<bool, std::string>> DomainPortOver::exists_task() {
  auto asking = domain_.current();
  auto current = co_await asking;
  if (!current) co_return std::unexpected(current.error().domain + "/" + std::to_string(current.error().code));
  co_return current->has_value();
}

Task<std::expected<std::optional<std::filesystem::path>, std::string>> DomainPortOver::remove_task() {
  auto removing = domain_.remove_domain(platform::provider::RemoveMode::PreserveDownloaded);
  auto removed = co_await removing;
  if (!removed) co_return std::unexpected(removed.error().domain + "/" + std::to_string(removed.error().code));
  co_return *removed;
}

}  // namespace kestrove::app::shell

#pragma GCC diagnostic pop
