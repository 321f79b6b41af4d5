// The records and enumerations of the sharing actions and the account objects, as the C surface writes them,
// with their codecs. Those of the actions the core API has (members, contact keys, roles, the changed key, the
// repair report, the devices and the revocation report) are its own values; the rest are plain values built by the
// operations that answer with them. Role is also read (the argument of share). Key material (a session's key, a
// share link, a recovery code) is held in wiping storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/coreapi/actions/records.h"
#include "kestrove/coreapi/engine/records.h"
#include "kestrove/core/secret.h"
#include "records/compose.h"

namespace kestrove::ffi::records {

enum class CoreLinkKind : std::uint8_t { Folder = 0, File = 1 };
enum class Factor : std::uint8_t { Totp = 0, WebAuthn = 1 };
// The sharing actions' records and the changed key are the core API's own values.
using coreapi::actions::CoreContactKey;
using coreapi::actions::CoreMember;
using coreapi::actions::Role;
// The repair, device and revocation records too.
using coreapi::actions::CoreDevice;
using coreapi::actions::CoreRepairReport;
using coreapi::actions::CoreRevokeReport;
using coreapi::engine::CoreChangedKey;

// A text that is a secret; written like any text.
struct SecretText {
  core::SecretBuffer bytes;
};

struct CoreLinkInfo {
  std::string link_id;
  CoreLinkKind kind = CoreLinkKind::Folder;
  std::optional<std::string> node_id;
  bool has_password = false;
  std::optional<std::int64_t> expires_at_ms;
  std::int64_t created_at_ms = 0;
  bool revoked = false;
  bool expired = false;
};

struct CoreLink {
  std::string link_id;
  SecretText url;  // carries the link's key
};

struct ReauthChallenge {
  std::vector<Factor> factors;
  std::optional<std::string> webauthn_request_json;
};

struct Session {
  std::string user_id;
  std::string writer_id;
  std::string email;
  core::SecretBuffer kek;  // 32 bytes
  bool new_device = false;
  std::optional<std::vector<std::uint8_t>> recovery_check;  // 32 bytes after an enrolment
};

struct Invitation {
  std::string user_id;
  std::string email;
  std::string role;
};

struct NewRecoveryCode {
  SecretText code;
  std::vector<std::uint8_t> check;  // 32 bytes
};

}  // namespace kestrove::ffi::records

namespace kestrove::ffi::values {

template <>
struct Codec<records::SecretText> {
  static constexpr std::uint32_t kSig = sig("secret string");
  static constexpr std::size_t kMinSize = 4;
  static void write(buffer::Sink& out, const records::SecretText& value) {
    write_count(out, value.bytes.size());
    out.append(value.bytes.view());
  }
};

#define KESTROVE_FFI_PLAIN_ENUM(Type, cases)                                                               \
  template <>                                                                                            \
  struct Codec<records::Type> {                                                                          \
    static constexpr std::uint32_t kSig = sig(#Type, cases);                                             \
    static constexpr std::size_t kMinSize = 4;                                                           \
    static void write(buffer::Sink& out, records::Type value) { records::put_plain(out, value); }        \
    static Read<records::Type> read(Reader& in) { return records::read_plain<records::Type>(in, #Type, cases); } \
  };
KESTROVE_FFI_PLAIN_ENUM(CoreLinkKind, 2)
KESTROVE_FFI_PLAIN_ENUM(Factor, 2)
KESTROVE_FFI_PLAIN_ENUM(Role, 2)
#undef KESTROVE_FFI_PLAIN_ENUM

#define KESTROVE_FFI_RECORD(Type, ...)                                                                     \
  template <>                                                                                            \
  struct Codec<records::Type> {                                                                          \
    static constexpr std::uint32_t kSig = sig(#Type);                                                    \
    static constexpr std::size_t kMinSize = 1;                                                           \
    static void write(buffer::Sink& out, const records::Type& v) { records::put_all(out, __VA_ARGS__); } \
  };
KESTROVE_FFI_RECORD(CoreChangedKey, v.user_id, v.email, v.fingerprint)
KESTROVE_FFI_RECORD(CoreMember, v.user_id, v.email, v.role, v.owner, v.fingerprint, v.verified, v.pseudo,
                    v.listed_email, v.me, v.deleted)
KESTROVE_FFI_RECORD(CoreDevice, v.writer_id, v.name, v.created_at_ms, v.last_seen_ms, v.this_device)
KESTROVE_FFI_RECORD(CoreLinkInfo, v.link_id, v.kind, v.node_id, v.has_password, v.expires_at_ms, v.created_at_ms,
                    v.revoked, v.expired)
KESTROVE_FFI_RECORD(CoreLink, v.link_id, v.url)
KESTROVE_FFI_RECORD(CoreContactKey, v.user_id, v.email, v.fingerprint, v.first_seen, v.changed)
KESTROVE_FFI_RECORD(CoreRepairReport, v.revoked_writers, v.added_writers, v.rotated, v.needs_confirmation)
KESTROVE_FFI_RECORD(CoreRevokeReport, v.failed_folders, v.unconfirmed_folders)
KESTROVE_FFI_RECORD(ReauthChallenge, v.factors, v.webauthn_request_json)
KESTROVE_FFI_RECORD(Session, v.user_id, v.writer_id, v.email, v.kek, v.new_device, v.recovery_check)
KESTROVE_FFI_RECORD(Invitation, v.user_id, v.email, v.role)
KESTROVE_FFI_RECORD(NewRecoveryCode, v.code, v.check)
#undef KESTROVE_FFI_RECORD

}  // namespace kestrove::ffi::values
