// For tests only: drops this process's cached connection to the Secret Service, so the next call connects
// anew to the session bus that DBUS_SESSION_BUS_ADDRESS then names (a fixture's private bus, or none).
#pragma once

namespace kestrove::platform::keychain {
void disconnect_secret_service();
}
