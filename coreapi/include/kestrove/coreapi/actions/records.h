// The records the sharing actions answer with, fields in their order on the C surface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
