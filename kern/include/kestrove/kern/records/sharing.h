// Generated from the records table (ffi/src/records/record_table.h) by ffi/src/table/render_records.cpp: do
// not edit. Change the table and run build/ffi/kestrove_ffi_render; the ffi test Table.KernFilesAreRendered
// keeps this file equal to the table.
//
// The records of sharing, devices and re-authentication.
//
// Each record: public fields in wire order (the order the core reads and writes them), aggregate construction,
// defaulted ==, hashing over every field but secrets. Values: copy (or clone) them to any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/fields.h"
#include "kestrove/kern/records/secret.h"

namespace kestrove::kern::records {

// One member of a shared folder.
struct CoreMember {
  std::string user_id;  // the member's account id
  std::string email;  // the member's address
  Role role = Role::View;  // view or edit
  bool owner = false;  // the member owns the unit
  std::string fingerprint;  // fingerprint of the member's key
  bool verified = false;  // the fingerprint has been confirmed
  bool pseudo = false;  // the member stands for a share link rather than an account
  std::optional<std::string> listed_email;
  bool me = false;  // the member is this account
  bool deleted = false;  // the member's account is deleted

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.user_id, s.email, s.role, s.owner, s.fingerprint, s.verified, s.pseudo, s.listed_email, s.me, s.deleted);
  }
  friend bool operator==(const CoreMember&, const CoreMember&) = default;
};

// One device of the account.
struct CoreDevice {
  std::string writer_id;
  std::string name;
  std::int64_t created_at_ms = 0;
  std::optional<std::int64_t> last_seen_ms;  // absent when the core has no such time
  bool this_device = false;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.writer_id, s.name, s.created_at_ms, s.last_seen_ms, s.this_device);
  }
  friend bool operator==(const CoreDevice&, const CoreDevice&) = default;
};

// A share link just made. Its text carries the key that opens the link, so it is a SecretText.
struct CoreLink {
  std::string link_id;
  SecretText url;  // the link to hand out

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.link_id, s.url);
  }
  friend bool operator==(const CoreLink&, const CoreLink&) = default;
};

// One share link of a folder.
struct CoreLinkInfo {
  std::string link_id;  // the link's id
  CoreLinkKind kind = CoreLinkKind::Folder;  // link to the folder or to one file
  std::optional<std::string> node_id;  // the file a file link points to
  bool has_password = false;  // the link asks for a password
  std::optional<std::int64_t> expires_at_ms;  // expiry time; absent when the link does not expire
  std::int64_t created_at_ms = 0;  // creation time
  bool revoked = false;  // the link was revoked
  bool expired = false;  // the expiry time has passed

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.link_id, s.kind, s.node_id, s.has_password, s.expires_at_ms, s.created_at_ms, s.revoked, s.expired);
  }
  friend bool operator==(const CoreLinkInfo&, const CoreLinkInfo&) = default;
};

// What repairing a unit did.
struct CoreRepairReport {
  std::uint32_t revoked_writers = 0;
  std::uint32_t added_writers = 0;
  bool rotated = false;  // the unit's key was rotated
  bool needs_confirmation = false;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.revoked_writers, s.added_writers, s.rotated, s.needs_confirmation);
  }
  friend bool operator==(const CoreRepairReport&, const CoreRepairReport&) = default;
};

// What signing off a device left undone; unit ids.
struct CoreRevokeReport {
  std::vector<std::string> failed_folders;
  std::vector<std::string> unconfirmed_folders;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.failed_folders, s.unconfirmed_folders);
  }
  friend bool operator==(const CoreRevokeReport&, const CoreRevokeReport&) = default;
};

// A contact's key as this device knows it.
struct CoreContactKey {
  std::string user_id;
  std::string email;
  std::string fingerprint;
  bool first_seen = false;
  bool changed = false;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.user_id, s.email, s.fingerprint, s.first_seen, s.changed);
  }
  friend bool operator==(const CoreContactKey&, const CoreContactKey&) = default;
};

// A member whose key changed.
struct CoreChangedKey {
  std::string user_id;
  std::optional<std::string> email;
  std::string fingerprint;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.user_id, s.email, s.fingerprint);
  }
  friend bool operator==(const CoreChangedKey&, const CoreChangedKey&) = default;
};

// The start of a re-authentication.
struct ReauthChallenge {
  std::vector<Factor> factors;  // the second factors offered
  std::optional<std::string> webauthn_request_json;  // WebAuthn request options as JSON text; absent when none

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.factors, s.webauthn_request_json);
  }
  friend bool operator==(const ReauthChallenge&, const ReauthChallenge&) = default;
};

}  // namespace kestrove::kern::records

KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreMember);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreDevice);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreLink);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreLinkInfo);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreRepairReport);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreRevokeReport);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreContactKey);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreChangedKey);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::ReauthChallenge);
