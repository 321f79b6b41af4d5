// The sharing routes of the behaving server: links, app keys, contacts, own devices and push registration.
#include "behaving_internal.h"

namespace kestrove::testserver::behaving {

void install_sharing_routes(ServerState& server, const AddRoute& add) {
  ServerState* s = &server;
  (void)s;
  (void)add;
}

}  // namespace kestrove::testserver::behaving
