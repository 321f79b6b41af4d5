// The account's devices, push registration, contact lookup and re-authentication on the server interface,
// with the records they exchange (PushRegistration, OwnDevice, ContactInfo, ContactDevice, ReauthStart).
//
// Each operation is one request over the given Api; nothing is retried here. Plain functions and values; any
// thread that may use the Api.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/auth.h"
#include "kestrove/client/api/datetime.h"
#include "kestrove/client/api/folder_records.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/secret.h"

namespace kestrove::client::api {

// A push registration, sent as given (the layer above checks the values).
struct PushRegistration {
  std::string token;        // hexadecimal push token
  std::string environment;  // "production" or "sandbox"
  std::string kind;         // "app" or "fileprovider"
  std::string app;          // "mac" or "mobiel"
  nlohmann::json to_json() const;
};

// One device of the signed-in account.
struct OwnDevice {
  core::Id16 writer_id;               // required
  std::string name;                   // required
  bool current = false;               // absent: false; null refused
  std::optional<UtcTime> created_at;  // absent or null: none
  Bytes writer_cert;                  // required
  friend bool operator==(const OwnDevice&, const OwnDevice&) = default;
};

struct ContactDevice {
  core::Id16 writer_id;  // required
  Bytes writer_cert;     // required
  friend bool operator==(const ContactDevice&, const ContactDevice&) = default;
};

struct ContactInfo {
  core::Id16 user_id;                  // required
  Bytes account_public_keys;           // required
  std::vector<ContactDevice> devices;  // absent: empty; null refused
  friend bool operator==(const ContactInfo&, const ContactInfo&) = default;
};

struct ReauthStart {
  core::SecretBuffer challenge_token;              // required
  std::vector<std::string> factors;                // required
  std::optional<nlohmann::json> webauthn_options;  // absent or null: none
};

// POST /api/v1/contacts/lookup with {"email": address unchanged}.
[[nodiscard]] ApiResult<ContactInfo> lookup_contact(Api& api, std::string_view email);
// GET /api/v1/devices: the reply's "devices" in server order.
[[nodiscard]] ApiResult<std::vector<OwnDevice>> devices(Api& api);
// DELETE /api/v1/devices/{device} with "{}".
[[nodiscard]] ApiResult<void> revoke_device(Api& api, const core::Id16& device);
// PUT /api/v1/devices/{device}/push.
[[nodiscard]] ApiResult<void> register_push(Api& api, const core::Id16& device, const PushRegistration& registration);
// DELETE /api/v1/devices/{device}/push with "{}".
[[nodiscard]] ApiResult<void> unregister_push(Api& api, const core::Id16& device);
// POST /api/v1/auth/reauth/start with "{}".
[[nodiscard]] ApiResult<ReauthStart> reauth_start(Api& api);
// POST /api/v1/auth/reauth/finish with the proof's body for the challenge token; any 2xx succeeds.
[[nodiscard]] ApiResult<void> reauth_finish(Api& api, std::string_view challenge_token, const SecondFactorProof& proof);

[[nodiscard]] core::JsonResult<OwnDevice> read_own_device(const core::JsonDocument& document,
                                                          const nlohmann::json& value);
[[nodiscard]] core::JsonResult<ContactInfo> read_contact_info(const core::JsonDocument& document,
                                                              const nlohmann::json& value);
[[nodiscard]] core::JsonResult<ReauthStart> read_reauth_start(const core::JsonDocument& document,
                                                              const nlohmann::json& value);

}  // namespace kestrove::client::api
