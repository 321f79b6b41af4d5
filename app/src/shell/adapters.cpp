#include "shell/adapters.h"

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
