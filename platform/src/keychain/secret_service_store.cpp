// The Secret Service backend: libsecret's password calls with our own schema. A value crosses from
// libsecret's SecretValue (its own non-pageable memory) straight into a SecretBuffer, and the SecretValue is
// released at once.
#include <cstring>
#include <mutex>

#include <libsecret/secret.h>

#include "kestrove/platform/keychain/secret_store.h"

namespace kestrove::platform::keychain {
namespace {

// Items go to the login collection: it is unlocked with the user's session and never leaves the machine.
constexpr const char* kCollection = "login";

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "nl.kestrove.Geheim",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Which failures mean "nobody answers": the bus cannot be reached, or no one owns the Secret Service name
// on it. Told apart by the error's domain and code, never by its text.
bool is_unavailable(const GError* error) {
  if (error->domain == G_IO_ERROR) {
    return error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_FAILED ||
           error->code == G_IO_ERROR_CONNECTION_REFUSED || error->code == G_IO_ERROR_CLOSED ||
           error->code == G_IO_ERROR_NOT_CONNECTED || error->code == G_IO_ERROR_INVALID_ARGUMENT;
  }
  if (error->domain == G_DBUS_ERROR) {
    return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
           error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED || error->code == G_DBUS_ERROR_NO_SERVER ||
           error->code == G_DBUS_ERROR_DISCONNECTED || error->code == G_DBUS_ERROR_FILE_NOT_FOUND;
  }
  return false;
}

KeychainError take_error(GError* error, std::string_view doing) {
  std::string detail = std::string(doing) + ": " + g_quark_to_string(error->domain) + " " + std::to_string(error->code);
  const auto kind = is_unavailable(error) ? KeychainError::Kind::Unavailable : KeychainError::Kind::Failed;
  g_error_free(error);
  return KeychainError(kind, std::move(detail));
}

class SecretServiceStore : public SecretStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  KeychainResult<std::optional<core::SecretBuffer>> load(std::string_view account) override {
    const std::string name(account);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                            "account", name.c_str(), nullptr);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return std::unexpected(take_error(error, "opzoeken"));
    }
    if (value == nullptr) return std::optional<core::SecretBuffer>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    core::SecretBuffer out(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length));
    secret_value_unref(value);
    return std::optional<core::SecretBuffer>(std::move(out));
  }

  KeychainResult<void> save(std::string_view account, std::span<const std::uint8_t> bytes) override {
    const std::string name(account);
    const std::string label = "Kestrove (" + name + ")";
    // secret_value_new copies the bytes into libsecret's own memory; ours stay where they are.
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                          static_cast<gssize>(bytes.size()), "application/octet-stream");
    GError* error = nullptr;
    // Storing under the same attributes replaces the item's value: add and update are one call.
    const gboolean stored = secret_password_store_binary_sync(schema(), kCollection, label.c_str(), value, nullptr,
                                                              &error, "service", service_.c_str(), "account",
                                                              name.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) return std::unexpected(take_error(error, "bewaren"));
    if (!stored) return std::unexpected(KeychainError(KeychainError::Kind::Failed, "bewaren: geweigerd"));
    return {};
  }

  KeychainResult<void> remove(std::string_view account) override {
    const std::string name(account);
    GError* error = nullptr;
    // FALSE without an error means there was nothing to remove: that is success.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account", name.c_str(),
                               nullptr);
    if (error != nullptr) return std::unexpected(take_error(error, "verwijderen"));
    return {};
  }

 private:
  const std::string service_;
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_service_store(std::string service) {
  return std::make_unique<SecretServiceStore>(std::move(service));
}

}  // namespace kestrove::platform::keychain
