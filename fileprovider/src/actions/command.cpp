/*
 * Asks for one action on paths from the command line by writing the action's name as an extended
 * attribute on each path, so the file system behind the path is what acts and this process only
 * reports. Paths go one by one; a failure is printed and the later paths still get their turn.
 */
#include "kestrove/fileprovider/actions/command.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kestrove/platform/fuse/front.h"

namespace kestrove::fileprovider::actions {

namespace {

constexpr const char* kUsage = "gebruik: kestrove-fileprovider actie NAAM PAD...\n";

constexpr const char* kHelp =
    "kestrove-fileprovider actie NAAM PAD...\n"
    "  Voert een actie van Kestrove uit op onderdelen van je Kestrove-map (de bestandsbeheerder biedt dezelfde\n"
    "  acties in zijn menu aan). NAAM is een van:\n"
    "    delen        Delen: opent het deelvenster van Kestrove voor het eerste PAD\n"
    "    lokaal       Altijd lokaal bewaren: de inhoud blijft op dit systeem, ook zonder verbinding\n"
    "    online       Alleen online: de inhoud gaat van dit systeem af en komt terug als je hem opent\n"
    "    terugzetten  Terugzetten: zet onderdelen uit de prullenbak terug\n"
    "  Afsluitstatus: 0 als elk PAD de actie kreeg, 1 als er een mislukte (een regel per PAD op de\n"
    "  foutuitvoer), 64 bij een verkeerde aanroep.\n";

}  // namespace

int run_action_command(const std::vector<std::string>& args) {
  // Tested before the number of arguments: --help may stand alone and would otherwise end as a
  // wrong call, with status 64.
  if (!args.empty() && (args.front() == "--help" || args.front() == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (args.size() < 2 || args.front().empty()) {
    std::fputs(kUsage, stderr);
    std::fputs(kHelp, stderr);
    return 64;
  }
  const std::string& name = args.front();
  const std::string attribute(platform::fuse::kActionAttribute);
  int status = 0;
  // Index 0 is the action's name. With paths a, b and c where only b fails, one line is printed,
  // for b, c is still tried and the status is 1.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (::setxattr(args[i].c_str(), attribute.c_str(), name.data(), name.size(), 0) == 0) continue;
    // Kept at once, because later calls may change errno before the message is printed.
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
