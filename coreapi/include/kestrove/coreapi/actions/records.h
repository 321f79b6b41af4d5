// The records the sharing, device and re-authentication actions answer with, fields in their order on the C
// surface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/coreapi/account/session.h"

#include "kestrove/core/secret.h"

namespace kestrove::coreapi::actions {

// A member's role: `view` reads only; `edit` writes (the owner's role too).
enum class Role : std::uint8_t { View = 0, Edit = 1 };

// One account of a unit's verified membership, as the sharing window shows it.
struct CoreMember {
  std::string user_id;
  // The address of this account's pin for the member; empty without one.
  std::string email;
  Role role = Role::View;
  bool owner = false;
  // Of the keys this account trusts for the member (its own, or the pinned ones); empty without them.
  std::string fingerprint;
  // This account, or a confirmed pin whose keys the chain records for the member.
  bool verified = false;
  // The account behind a share link or an app key.
  bool pseudo = false;
  // The address the server lists; never for this account or a pseudo member.
  std::optional<std::string> listed_email;
  bool me = false;
  bool deleted = false;
  friend bool operator==(const CoreMember&, const CoreMember&) = default;
};

// A contact as looked up by address, with how its keys stand to this account's pin.
struct CoreContactKey {
  std::string user_id;
  // The address as looked up: trimmed and lower-cased.
  std::string email;
  std::string fingerprint;
  // No pin yet, or a pin of these keys not confirmed for this address.
  bool first_seen = false;
  // The pin holds other keys than the server now gives.
  bool changed = false;
  friend bool operator==(const CoreContactKey&, const CoreContactKey&) = default;
};

// What a unit repair did: the writers revoked and added (each count at most 4294967295), whether the unit key
// turned, and whether a member's device waits for this account to confirm that member's fingerprint.
struct CoreRepairReport {
  std::uint32_t revoked_writers = 0;
  std::uint32_t added_writers = 0;
  bool rotated = false;
  bool needs_confirmation = false;
  friend bool operator==(const CoreRepairReport&, const CoreRepairReport&) = default;
};

// One device of this account, as the server lists it.
struct CoreDevice {
  std::string writer_id;
  // Made safe to show: control, bidirectional and invisible characters are "?".
  std::string name;
  std::int64_t created_at_ms = 0;
  // The server's list carries no last-seen time: always absent, kept for the wire.
  std::optional<std::int64_t> last_seen_ms;
  bool this_device = false;
  friend bool operator==(const CoreDevice&, const CoreDevice&) = default;
};

// The units a device revocation could not finish, in the order they were worked on: failed, or waiting for a
// fingerprint the user must compare.
struct CoreRevokeReport {
  std::vector<std::string> failed_folders;
  std::vector<std::string> unconfirmed_folders;
  friend bool operator==(const CoreRevokeReport&, const CoreRevokeReport&) = default;
};

// The start of a re-authentication: the second factors the server offers, in its order, and its passkey request
// options as compact JSON (absent when it sends none).
struct ReauthChallenge {
  std::vector<account::Factor> factors;
  std::optional<std::string> webauthn_request_json;
  friend bool operator==(const ReauthChallenge&, const ReauthChallenge&) = default;
};

// --- Share links ---

enum class CoreLinkKind : std::uint8_t { Folder = 0, File = 1 };

// One share link of a unit as the server lists it.
struct CoreLinkInfo {
  std::string link_id;
  CoreLinkKind kind = CoreLinkKind::Folder;
  std::optional<std::string> node_id;  // a file link's file
  bool has_password = false;
  std::optional<std::int64_t> expires_at_ms;
  std::int64_t created_at_ms = 0;
  bool revoked = false;
  bool expired = false;
  friend bool operator==(const CoreLinkInfo&, const CoreLinkInfo&) = default;
};

// A link just made. Its address carries the link key: the only copy of it, in a buffer wiped when dropped.
struct CoreLink {
  std::string link_id;
  core::SecretBuffer url;
};

}  // namespace kestrove::coreapi::actions
