// The share-link and app-key operations of one folder on the server interface, with the records they send
// (NewLink, LinkUpdate, NewAppKey) and read (LinkInfo, AppKeyInfo). The byte fields carry the core's records
// (sealed link keys, account public keys, key-derivation parameters, writer certificates) as opaque bytes.
//
// Each operation is one request over the given Api; nothing is retried here. Plain functions and values; any
// thread that may use the Api.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/datetime.h"
#include "kestrove/client/api/folder_records.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/secret.h"

namespace kestrove::client::api {

// What creating a link sends; the optional fields are left out of the body when unset.
struct NewLink {
  core::Id16 link_id;                           // a fresh random id chosen by the client
  std::string kind;                             // "folder" or "file"
  Bytes owner_copy;                             // the link key sealed to the owner's account
  std::optional<core::Id16> node_id;            // file links
  std::optional<Bytes> account_public_keys;     // folder links: the pseudo member's keys
  std::optional<Bytes> link_blob;               // file links
  std::optional<std::uint32_t> key_generation;  // file links: the generation link_blob is wrapped to
  std::optional<Bytes> kdf_params;              // links with a password
  std::optional<UtcTime> expires_at;

  nlohmann::json to_json() const;
};

// What changing a link sends; with nothing set the body is "{}".
struct LinkUpdate {
  std::optional<Bytes> link_blob;
  std::optional<std::uint32_t> key_generation;
  std::optional<Bytes> owner_copy;

  nlohmann::json to_json() const;
};

struct NewAppKey {
  core::Id16 app_key_id;
  std::string name;
  std::string scope;  // passed through unchanged
  std::optional<Bytes> writer_cert;
  std::optional<Bytes> pseudo_public_keys;
  std::optional<core::Id16> parent_node;

  nlohmann::json to_json() const;
};

// One link as the server lists it. Optional fields read absent and null as none.
struct LinkInfo {
  core::Id16 link_id;  // required
  std::string kind;    // required
  std::optional<core::Id16> node_id;
  std::optional<std::uint32_t> key_generation;
  std::optional<std::uint32_t> current_key_generation;
  Bytes owner_copy;  // required
  std::optional<Bytes> kdf_params;
  std::optional<UtcTime> expires_at;
  UtcTime created_at;    // required
  bool revoked = false;  // required
  bool expired = false;  // required
  friend bool operator==(const LinkInfo&, const LinkInfo&) = default;
};

struct AppKeyInfo {
  core::Id16 app_key_id;  // required
  std::string name;       // required
  std::string scope;      // required
  std::optional<core::Id16> writer_id;
  std::optional<core::Id16> parent_node;
  UtcTime created_at;  // required
  std::optional<UtcTime> last_used_at;
  bool revoked = false;  // required
  friend bool operator==(const AppKeyInfo&, const AppKeyInfo&) = default;
};

// GET /api/v1/folders/{folder}/links: the reply's "links" in server order.
[[nodiscard]] ApiResult<std::vector<LinkInfo>> links(Api& api, const core::Id16& folder);
// POST /api/v1/folders/{folder}/links.
[[nodiscard]] ApiResult<void> create_link(Api& api, const core::Id16& folder, const NewLink& link);
// PUT /api/v1/folders/{folder}/links/{link}.
[[nodiscard]] ApiResult<void> update_link(Api& api, const core::Id16& folder, const core::Id16& link,
                                          const LinkUpdate& update);
// DELETE /api/v1/folders/{folder}/links/{link} with "{}".
[[nodiscard]] ApiResult<void> revoke_link(Api& api, const core::Id16& folder, const core::Id16& link);
// GET /api/v1/folders/{folder}/app-keys: the reply's "app_keys" in server order.
[[nodiscard]] ApiResult<std::vector<AppKeyInfo>> app_keys(Api& api, const core::Id16& folder);
// POST /api/v1/folders/{folder}/app-keys: the reply's "token", the app key's credential (kept in wiping memory).
[[nodiscard]] ApiResult<core::SecretBuffer> create_app_key(Api& api, const core::Id16& folder, const NewAppKey& key);
// DELETE /api/v1/folders/{folder}/app-keys/{key} with "{}".
[[nodiscard]] ApiResult<void> revoke_app_key(Api& api, const core::Id16& folder, const core::Id16& key);

[[nodiscard]] core::JsonResult<LinkInfo> read_link_info(const core::JsonDocument& document,
                                                        const nlohmann::json& value);
[[nodiscard]] core::JsonResult<AppKeyInfo> read_app_key_info(const core::JsonDocument& document,
                                                             const nlohmann::json& value);
// A JSON integer from 0 to 2^32 - 1, and its optional form (null: none).
[[nodiscard]] core::JsonResult<std::uint32_t> read_u32(const core::JsonDocument& document, const nlohmann::json& value);
[[nodiscard]] core::JsonResult<std::optional<std::uint32_t>> read_optional_u32(const core::JsonDocument& document,
                                                                               const nlohmann::json& value);

}  // namespace kestrove::client::api
