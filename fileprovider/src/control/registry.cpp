#include "kestrove/fileprovider/control/registry.h"

#include <cstdio>

#include "kestrove/appshared/container/paths.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/log/log.h"

namespace kestrove::fileprovider::control {

namespace provider = platform::provider;

std::expected<std::vector<provider::DomainRecord>, provider::Error> load_or_rebuild_registry(
    const std::filesystem::path& container) {
  static const platform::log::Log log("extensie");
  auto loaded = provider::load_registry(container);
  if (loaded) return loaded;
  const auto file = container / provider::kRegistryFile;
  const auto aside = std::filesystem::path(file.string() + std::string(kDamagedRegistrySuffix));
  // rename moves what stands there (a link itself, a FIFO, a file), never what it points to.
  if (std::rename(file.c_str(), aside.c_str()) != 0) {
    if (auto removed = platform::files::remove_entry(file); !removed) {
      return std::unexpected(provider::Error{std::string(provider::kPosixDomain), removed.error().code,
                                             "register: " + removed.error().describe()});
    }
  }
  const appshared::container::PathLayout layout(container);
  std::vector<provider::DomainRecord> domains;
  // An account signed in on this device (its profile in the container's home) or a replica of the folder.
  const auto profile = platform::files::list_directory(layout.home());
  if ((profile && !profile->empty()) || platform::files::exists(container / kReplicaFolder)) {
    domains.push_back({std::string(provider::kDomainId), std::string(provider::kDomainDisplayName), true});
  }
  if (auto saved = provider::save_registry(container, domains); !saved) return std::unexpected(saved.error());
  log.error("register beschadigd (" + loaded.error().description + "): opzij gezet als " + aside.filename().string() +
            ", opnieuw opgebouwd met " + std::to_string(domains.size()) + " domein(en)");
  return domains;
}

}  // namespace kestrove::fileprovider::control
