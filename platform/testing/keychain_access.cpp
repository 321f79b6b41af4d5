#include <libsecret/secret.h>

#include "kestrove/platform/keychain/test_access.h"

namespace kestrove::platform::keychain {

void disconnect_secret_service() {
  secret_service_disconnect();
  // GLib keeps one session-bus connection per process while anything still holds it, and the Secret Service's
  // last references go on GLib's own threads and the default context. Wait (bounded) until that connection is
  // gone, so the next call connects to the bus DBUS_SESSION_BUS_ADDRESS names now, not to the one before.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  gpointer watch = bus;
  g_object_add_weak_pointer(G_OBJECT(bus), &watch);
  g_object_unref(bus);
  for (int round = 0; round < 300 && watch != nullptr; ++round) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (watch != nullptr) g_usleep(10000);
  }
  if (watch != nullptr) g_object_remove_weak_pointer(G_OBJECT(watch), &watch);
}

}  // namespace kestrove::platform::keychain
