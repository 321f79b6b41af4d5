/*
 * Lists, creates, changes and revokes the links and app keys of a folder through the Api object.
 * Each call builds its path from the folder's id, and those that send data take their body from a
 * to_json method. The lists come back wrapped in an object with one named member, whose elements
 * go through read_link_info or read_app_key_info. Creating an app key is the one call here that
 * returns a secret, so its reply takes a route of its own.
 */
#include "kestrove/client/api/links.h"

#include <array>
#include <limits>

#include "kestrove/client/api/folders.h"

#include "endpoint_internal.h"

namespace kestrove::client::api {
namespace {

using nlohmann::json;

// Positions here are the indexes used in read_link_info, for example 5 for owner_copy; a key moved
// or inserted means renumbering there.
constexpr std::array<std::string_view, 11> kLinkInfoKeys = {
    "link_id",    "kind",       "node_id", "key_generation", "current_key_generation", "owner_copy", "kdf_params",
    "expires_at", "created_at", "revoked", "expired"};
// Tied in the same way to the indexes in read_app_key_info, from 0 for app_key_id to 7 for
// revoked.
constexpr std::array<std::string_view, 8> kAppKeyInfoKeys = {"app_key_id",  "name",       "scope",        "writer_id",
                                                             "parent_node", "created_at", "last_used_at", "revoked"};
constexpr detail::Key kLinksKey = {"links"};
constexpr detail::Key kAppKeysKey = {"app_keys"};
constexpr detail::Key kTokenKey = {"token"};

std::string links_path(const core::Id16& folder) { return folder_path(folder) + "/links"; }
std::string app_keys_path(const core::Id16& folder) { return folder_path(folder) + "/app-keys"; }

}  // namespace

core::JsonResult<std::uint32_t> read_u32(const core::JsonDocument& document, const json& value) {
  auto number = core::read_u64(document, value);
  if (!number) return std::unexpected(std::move(number.error()));
  // Checked before the cast, which would wrap: 4294967296 would become 0. Negative numbers and
  // other types have already failed in read_u64.
  if (*number > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(core::JsonError{"integer out of the u32 range"});
  }
  return static_cast<std::uint32_t>(*number);
}

core::JsonResult<std::optional<std::uint32_t>> read_optional_u32(const core::JsonDocument& document,
                                                                 const json& value) {
  // Null gives an empty optional, not an error; a value of the wrong type or range still fails.
  if (value.is_null()) return std::optional<std::uint32_t>{};
  auto number = read_u32(document, value);
  if (!number) return std::unexpected(std::move(number.error()));
  return std::optional<std::uint32_t>(*number);
}

// Three members are always written; an optional one that is unset is left out, not sent as null.
// The order of assignment does not matter, since this json type sorts its keys.
json NewLink::to_json() const {
  json out = json::object();
  out["link_id"] = detail::uuid(link_id);
  out["kind"] = kind;
  out["owner_copy"] = detail::bytes(owner_copy);
  if (node_id) out["node_id"] = detail::uuid(*node_id);
  if (account_public_keys) out["account_public_keys"] = detail::bytes(*account_public_keys);
  if (link_blob) out["link_blob"] = detail::bytes(*link_blob);
  if (key_generation) out["key_generation"] = *key_generation;
  if (kdf_params) out["kdf_params"] = detail::bytes(*kdf_params);
  if (expires_at) out["expires_at"] = write_datetime(*expires_at);
  return out;
}

json LinkUpdate::to_json() const {
  // Starts as an explicit object, so an update with nothing set is sent as {} and not as null.
  json out = json::object();
  if (link_blob) out["link_blob"] = detail::bytes(*link_blob);
  if (key_generation) out["key_generation"] = *key_generation;
  if (owner_copy) out["owner_copy"] = detail::bytes(*owner_copy);
  return out;
}

// The id, name and scope are always present; the certificate, public keys and parent node appear
// only when set.
json NewAppKey::to_json() const {
  json out = json::object();
  out["app_key_id"] = detail::uuid(app_key_id);
  out["name"] = name;
  out["scope"] = scope;
  if (writer_cert) out["writer_cert"] = detail::bytes(*writer_cert);
  if (pseudo_public_keys) out["pseudo_public_keys"] = detail::bytes(*pseudo_public_keys);
  if (parent_node) out["parent_node"] = detail::uuid(*parent_node);
  return out;
}

core::JsonResult<LinkInfo> read_link_info(const core::JsonDocument& document, const json& value) {
  LinkInfo info;
  core::RecordReader in(document, value, "LinkInfo", kLinkInfoKeys);
  in.required(0, info.link_id, core::read_uuid);
  in.required(1, info.kind, core::read_text);
  in.absent_default(2, info.node_id, detail::read_optional_uuid);
  in.absent_default(3, info.key_generation, read_optional_u32);
  in.absent_default(4, info.current_key_generation, read_optional_u32);
  in.required(5, info.owner_copy, core::read_bytes);
  in.absent_default(6, info.kdf_params, core::read_optional_bytes);
  in.absent_default(7, info.expires_at, read_optional_datetime);
  in.required(8, info.created_at, read_datetime);
  in.required(9, info.revoked, core::read_bool);
  in.required(10, info.expired, core::read_bool);
  // The reads above report nothing themselves, so info may be partly filled until finish()
  // succeeds, and must not be returned before that.
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return info;
}

core::JsonResult<AppKeyInfo> read_app_key_info(const core::JsonDocument& document, const json& value) {
  AppKeyInfo info;
  core::RecordReader in(document, value, "AppKeyInfo", kAppKeyInfoKeys);
  in.required(0, info.app_key_id, core::read_uuid);
  in.required(1, info.name, core::read_text);
  in.required(2, info.scope, core::read_text);
  in.absent_default(3, info.writer_id, detail::read_optional_uuid);
  in.absent_default(4, info.parent_node, detail::read_optional_uuid);
  in.required(5, info.created_at, read_datetime);
  in.absent_default(6, info.last_used_at, read_optional_datetime);
  in.required(7, info.revoked, core::read_bool);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return info;
}

ApiResult<std::vector<LinkInfo>> links(Api& api, const core::Id16& folder) {
  // A GET sends no body, hence nullopt. The callback unwraps the "links" member and reads its
  // array element by element.
  return api.call(Method::Get, links_path(folder), std::nullopt,
                  [](const core::JsonDocument& document, const json& value) {
                    return detail::read_single(document, value, "R", kLinksKey, core::list_of(read_link_info));
                  });
}

ApiResult<void> create_link(Api& api, const core::Id16& folder, const NewLink& link) {
  return api.call_empty(Method::Post, links_path(folder), link.to_json());
}

ApiResult<void> update_link(Api& api, const core::Id16& folder, const core::Id16& link, const LinkUpdate& update) {
  // The link is named by the path alone; the body carries just the fields to change.
  return api.call_empty(Method::Put, links_path(folder) + "/" + detail::uuid(link), update.to_json());
}

ApiResult<void> revoke_link(Api& api, const core::Id16& folder, const core::Id16& link) {
  // Takes no body: the folder and link ids in the path say what to revoke.
  return api.call_empty(Method::Delete, links_path(folder) + "/" + detail::uuid(link));
}

ApiResult<std::vector<AppKeyInfo>> app_keys(Api& api, const core::Id16& folder) {
  return api.call(Method::Get, app_keys_path(folder), std::nullopt,
                  [](const core::JsonDocument& document, const json& value) {
                    return detail::read_single(document, value, "R", kAppKeysKey, core::list_of(read_app_key_info));
                  });
}

// The token comes back in a SecretBuffer, read by read_secret_text and not by the plain text
// reader. kTokenKey is given twice, to the callback and to secret_reply, and both must name the
// same member.
ApiResult<core::SecretBuffer> create_app_key(Api& api, const core::Id16& folder, const NewAppKey& key) {
  return api.call(
      Method::Post, app_keys_path(folder), key.to_json(),
      [](const core::JsonDocument& document, const json& value) {
        return detail::read_single(document, value, "R", kTokenKey, detail::read_secret_text);
      },
      detail::secret_reply(kTokenKey));
}

ApiResult<void> revoke_app_key(Api& api, const core::Id16& folder, const core::Id16& key) {
  // Uses the key's id, the app_key_id of the list, and not the token that create_app_key returned.
  return api.call_empty(Method::Delete, app_keys_path(folder) + "/" + detail::uuid(key));
}

}  // namespace kestrove::client::api
