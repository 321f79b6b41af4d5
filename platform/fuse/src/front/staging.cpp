#include "front/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kestrove::platform::fuse {

std::expected<std::shared_ptr<Staging>, int> Staging::make(const std::filesystem::path& dir, provider::NodeId node,
                                                          const std::optional<std::filesystem::path>& from) {
  auto staged = std::make_shared<Staging>();
  std::string pattern = (dir / ("fuse-" + std::to_string(node) + "-XXXXXX")).string();
  staged->fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (staged->fd < 0) return std::unexpected(errno);
  staged->path = pattern;
  ::fchmod(staged->fd, 0600);
  if (from) {
    const int in = ::open(from->c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(errno);
    for (;;) {
      const ssize_t n = ::copy_file_range(in, nullptr, staged->fd, nullptr, std::size_t{1} << 30, 0);
      if (n == 0) break;
      if (n < 0) {
        const int e = errno;
        ::close(in);
        return std::unexpected(e);
      }
    }
    ::close(in);
  }
  return staged;
}

void Staging::discard() {
  if (!taken.exchange(true)) ::unlink(path.c_str());
}

Staging::~Staging() {
  if (!taken) ::unlink(path.c_str());
  if (fd >= 0) ::close(fd);
}

}  // namespace kestrove::platform::fuse
