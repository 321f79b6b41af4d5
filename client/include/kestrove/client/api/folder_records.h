// The JSON records that describe one shared unit on the server interface, and the request record that creates
// one. FolderInfo is also the stored form: its writer output goes into the state database and is read back,
// so the writer emits the declared key order and the same record always gives the same text.
//
// Each record has its own rules for absent keys and null (see the field comments): "absent: X" means a
// missing key reads as X; null is accepted only for the optional types. Byte strings are base64url text
// (core/b64.h) and stay undecoded here: they are records of the core, read by the layers that use them.
// Plain values; copies are deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove/client/api/head_json.h"
#include "kestrove/core/json.h"
#include "kestrove/core/id16.h"

namespace kestrove::client::api {

using Bytes = std::vector<std::uint8_t>;

struct DeviceInfo {
  core::Id16 writer_id;     // required
  Bytes writer_cert;        // required
  bool registered = false;  // required
  bool revoked = false;     // required
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct MemberInfo {
  core::Id16 user_id;                // required
  std::string role;                  // required
  Bytes account_public_keys;         // required
  bool deleted = false;              // absent: false
  std::optional<std::string> email;  // absent or null: none. Read, never written.
  std::vector<DeviceInfo> devices;   // absent: empty
  friend bool operator==(const MemberInfo&, const MemberInfo&) = default;
};

struct PseudoMemberInfo {
  core::Id16 id;              // required
  std::string kind;           // required
  Bytes account_public_keys;  // required
  bool member = false;        // absent: false
  bool revoked = false;       // absent: false
  friend bool operator==(const PseudoMemberInfo&, const PseudoMemberInfo&) = default;
};

struct ChainKey {
  core::Id16 user_id;         // required
  Bytes account_public_keys;  // required
  friend bool operator==(const ChainKey&, const ChainKey&) = default;
};

struct FolderInfo {
  core::Id16 folder_id;                          // required
  core::Id16 owner_id;                           // required
  std::string role;                              // required
  HeadJson head;                                 // required
  std::int64_t generation = 0;                   // required
  bool rotation_required = false;                // required
  Bytes ring_blob;                               // absent: empty
  std::optional<Bytes> owner_grant;              // absent or null: none
  std::vector<MemberInfo> members;               // required
  std::vector<ChainKey> chain_keys;              // absent: empty
  std::vector<PseudoMemberInfo> pseudo_members;  // absent: empty
  friend bool operator==(const FolderInfo&, const FolderInfo&) = default;
};

// One element of the server's list of the account's units. Read only.
struct FolderSummary {
  core::Id16 folder_id;                    // required
  std::string role;                        // required
  bool is_root = false;                    // required
  core::Id16 owner_id;                     // required
  HeadJson head;                           // required
  std::int64_t generation = 0;             // required
  bool rotation_required = false;          // required
  std::optional<std::int64_t> used_bytes;  // absent or null: none
  std::optional<std::string> owner_email;  // absent or null: none
  friend bool operator==(const FolderSummary&, const FolderSummary&) = default;
};

// What creating a unit sends. Never read from JSON.
struct NewFolder {
  Bytes signed_change;  // the unit's first change, an encoded SignedChange
  Bytes payload;        // its encoded GenesisPayload
  Bytes ring_blob;      // the sealed FolderKeyRing
  Bytes owner_grant;    // the encoded ShareGrant of the folder key to the creating account
  bool root = false;    // the unit is the account's root folder
  friend bool operator==(const NewFolder&, const NewFolder&) = default;

  // The request body: every field under its name, keys in ascending order.
  nlohmann::json to_json() const;
};

[[nodiscard]] core::JsonResult<DeviceInfo> read_device_info(const core::JsonDocument& document,
                                                            const nlohmann::json& value);
[[nodiscard]] core::JsonResult<MemberInfo> read_member_info(const core::JsonDocument& document,
                                                            const nlohmann::json& value);
[[nodiscard]] core::JsonResult<PseudoMemberInfo> read_pseudo_member_info(const core::JsonDocument& document,
                                                                         const nlohmann::json& value);
[[nodiscard]] core::JsonResult<ChainKey> read_chain_key(const core::JsonDocument& document,
                                                        const nlohmann::json& value);
[[nodiscard]] core::JsonResult<FolderInfo> read_folder_info(const core::JsonDocument& document,
                                                            const nlohmann::json& value);
[[nodiscard]] core::JsonResult<FolderSummary> read_folder_summary(const core::JsonDocument& document,
                                                                  const nlohmann::json& value);

// Reads a FolderInfo from a reply body or from its stored text.
[[nodiscard]] core::JsonResult<FolderInfo> parse_folder_info(std::string_view text);

// The stored form: compact, keys in declared order, member e-mail addresses left out, an absent grant as null.
std::string write_folder_info(const FolderInfo& info);

}  // namespace kestrove::client::api
