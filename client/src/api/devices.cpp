/*
 * Covers an account's own devices, the devices of a contact, push registration and the fresh
 * second-factor check. Replies are read through key tables into records, with lists read element
 * by element, and the operations pair each request with its reader and its size limits. A
 * reauthentication takes two calls: reauth_start yields a challenge token, which reauth_finish
 * sends back with a proof.
 */
#include "kestrove/client/api/devices.h"

#include <array>

#include "endpoint_internal.h"

namespace kestrove::client::api {
namespace {

using nlohmann::json;

// As in the sign-in replies, the readers refer to these keys by index, so a table and its reader
// must change together.
constexpr std::array<std::string_view, 5> kOwnDeviceKeys = {"writer_id", "name", "current", "created_at",
                                                            "writer_cert"};
constexpr std::array<std::string_view, 2> kContactDeviceKeys = {"writer_id", "writer_cert"};
constexpr std::array<std::string_view, 3> kContactKeys = {"user_id", "account_public_keys", "devices"};
constexpr std::array<std::string_view, 3> kReauthKeys = {"challenge_token", "factors", "webauthn_options"};
constexpr detail::Key kDevicesKey = {"devices"};
constexpr std::array<std::string_view, 1> kReauthSecrets = {"challenge_token"};

// Reads one element of a contact's device list. Both keys are required, as a device without its
// certificate is refused.
core::JsonResult<ContactDevice> read_contact_device(const core::JsonDocument& document, const json& value) {
  ContactDevice device;
  core::RecordReader in(document, value, "ContactDevice", kContactDeviceKeys);
  in.required(0, device.writer_id, core::read_uuid);
  in.required(1, device.writer_cert, core::read_bytes);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return device;
}

// The common stem of the device paths: revoke_device uses it as it is, the push calls append
// "/push".
std::string device_path(const core::Id16& device) { return "/api/v1/devices/" + detail::uuid(device); }

}  // namespace

json PushRegistration::to_json() const {
  json out = json::object();
  out["token"] = token;
  out["environment"] = environment;
  out["kind"] = kind;
  out["app"] = app;
  return out;
}

core::JsonResult<OwnDevice> read_own_device(const core::JsonDocument& document, const json& value) {
  OwnDevice device;
  core::RecordReader in(document, value, "OwnDevice", kOwnDeviceKeys);
  in.required(0, device.writer_id, core::read_uuid);
  in.required(1, device.name, core::read_text);
  // These two keys may be missing without failing the device, and a null creation time reads as
  // none. The id, name and certificate may not.
  in.absent_default(2, device.current, core::read_bool);
  in.absent_default(3, device.created_at, read_optional_datetime);
  in.required(4, device.writer_cert, core::read_bytes);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return device;
}

core::JsonResult<ContactInfo> read_contact_info(const core::JsonDocument& document, const json& value) {
  ContactInfo contact;
  core::RecordReader in(document, value, "ContactInfo", kContactKeys);
  in.required(0, contact.user_id, core::read_uuid);
  in.required(1, contact.account_public_keys, core::read_bytes);
  // A contact without this key is still read, so callers must be ready for an empty device list.
  in.absent_default(2, contact.devices, core::list_of(read_contact_device));
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return contact;
}

// Takes the same three keys as the password reply but fills a record of its own; a change to one
// reply does not carry over to the other.
core::JsonResult<ReauthStart> read_reauth_start(const core::JsonDocument& document, const json& value) {
  ReauthStart start;
  core::RecordReader in(document, value, "ReauthStart", kReauthKeys);
  in.required(0, start.challenge_token, detail::read_token);
  in.required(1, start.factors, core::list_of(core::read_text));
  in.absent_default(2, start.webauthn_options, detail::read_optional_any);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return start;
}

// The email goes in the JSON body, so it needs no URL escaping and does not show up in the path.
ApiResult<ContactInfo> lookup_contact(Api& api, std::string_view email) {
  json body = json::object();
  body["email"] = std::string(email);
  return api.call(Method::Post, "/api/v1/contacts/lookup", body, read_contact_info, detail::device_list_reply());
}

// A GET without a body. The list limits are used because many certificates can outgrow the limits
// for one small record.
ApiResult<std::vector<OwnDevice>> devices(Api& api) {
  return api.call(
      Method::Get, "/api/v1/devices", std::nullopt,
      [](const core::JsonDocument& document, const json& value) {
        return detail::read_single(document, value, "R", kDevicesKey, core::list_of(read_own_device));
      },
      detail::device_list_reply());
}

ApiResult<void> revoke_device(Api& api, const core::Id16& device) {
  return api.call_empty(Method::Delete, device_path(device));
}

// Registering and unregistering act on the same path with PUT and DELETE, so the device id alone
// names the registration.
ApiResult<void> register_push(Api& api, const core::Id16& device, const PushRegistration& registration) {
  return api.call_empty(Method::Put, device_path(device) + "/push", registration.to_json());
}

ApiResult<void> unregister_push(Api& api, const core::Id16& device) {
  return api.call_empty(Method::Delete, device_path(device) + "/push");
}

ApiResult<ReauthStart> reauth_start(Api& api) {
  // Sends an empty object as the body, unlike the GET above, which sends none.
  return api.call(Method::Post, "/api/v1/auth/reauth/start", json::object(), read_reauth_start,
                  detail::secret_reply(kReauthSecrets));
}

// Builds the proof without a device, as second_factor does, but success brings no value back: no
// new tokens are read here.
ApiResult<void> reauth_finish(Api& api, std::string_view challenge_token, const SecondFactorProof& proof) {
  auto body = proof.body(challenge_token);
  if (!body) return std::unexpected(std::move(body.error()));
  return api.call_empty(Method::Post, "/api/v1/auth/reauth/finish", *body);
}

}  // namespace kestrove::client::api
