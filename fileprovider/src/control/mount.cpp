#include "kestrove/fileprovider/control/mount.h"

#include "kestrove/platform/fuse/front.h"
#include "kestrove/platform/log/log.h"

namespace kestrove::fileprovider::control {

bool mount_folder(platform::provider::Host& host, const std::filesystem::path& visible_root) {
  static const platform::log::Log log("extensie");
  auto front = platform::fuse::Front::mount(host, {.mountpoint = visible_root});
  if (!front) {
    log.error("map niet zichtbaar: " + front.error());
    host.set_visible(false);
    return false;
  }
  log.info("map aangekoppeld op " + visible_root.string());
  host.attach(std::move(*front));
  return true;
}

}  // namespace kestrove::fileprovider::control
