/*
 * Gathers the paths, label, display name and key for one core opening into a single CoreConfig,
 * with each path in one plain spelling.
 */
#include "kestrove/appshared/container/core_opener.h"

namespace kestrove::appshared::container {

CoreConfig make_core_config(const PathLayout& layout, std::string_view label, const std::filesystem::path& temp_dir,
                            std::string_view display_name, core::SecretBuffer kek) {
  auto plain = [](const std::filesystem::path& path) {
    // Normalizing turns "/a/b/../c/" into "/a/c/", and the loop then drops the end slash; the size
    // test keeps "/" itself intact.
    auto text = path.lexically_normal().string();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
  };
  CoreConfig config;
  config.home = plain(layout.home());
  config.db_path = plain(layout.db());
  config.temp_dir = plain(temp_dir);
  config.kek = std::move(kek);
  config.process_label = std::string(label);
  config.default_always_local = kDefaultAlwaysLocal;
  config.display_name = std::string(display_name);
  return config;
}

}  // namespace kestrove::appshared::container
