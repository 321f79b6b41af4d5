#include "kestrove/fileprovider/actions/command.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kestrove/platform/fuse/front.h"

namespace kestrove::fileprovider::actions {

int run_action_command(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.front().empty()) {
    std::fprintf(stderr, "gebruik: kestrove-fileprovider actie NAAM PAD...\n");
    return 64;
  }
  const std::string& name = args.front();
  const std::string attribute(platform::fuse::kActionAttribute);
  int status = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (::setxattr(args[i].c_str(), attribute.c_str(), name.data(), name.size(), 0) == 0) continue;
    const int e = errno;
    const char* why = e == ENOTSUP                            ? "niet ondersteund"
                      : e == platform::fuse::kActionLater ? "nu niet mogelijk, probeer het later opnieuw"
                                                          : std::strerror(e);
    std::fprintf(stderr, "kestrove-fileprovider actie %s: %s: %s\n", name.c_str(), args[i].c_str(), why);
    status = 1;
  }
  return status;
}

}  // namespace kestrove::fileprovider::actions
