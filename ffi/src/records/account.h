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
#include "records/record_table.h"

namespace kestrove::ffi::records {

KESTROVE_FFI_SHARING_ENUMS(KESTROVE_FFI_TAGS_BEGIN, KESTROVE_FFI_TAGS_CASE, KESTROVE_FFI_TAGS_END)

// The C side's own enumerations of sharing and the account objects (their values count from 0 in tag order).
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

// Plain enumerations, from their rows of records/record_table.h.
#define KESTROVE_FFI_SHARING_ENUM(Type, what) KESTROVE_FFI_PLAIN_CODEC(records, Type)
#define KESTROVE_FFI_SHARING_CASE(Type, Case) KESTROVE_FFI_PLAIN_CHECK(records, Type, Case)
KESTROVE_FFI_SHARING_ENUMS(KESTROVE_FFI_SHARING_ENUM, KESTROVE_FFI_SHARING_CASE, KESTROVE_FFI_NO_ROW)
#undef KESTROVE_FFI_SHARING_ENUM
#undef KESTROVE_FFI_SHARING_CASE

// Records: written only, each field in the order the table gives (records/record_table.h).
#define KESTROVE_FFI_RECORD_BEGIN(Type, what) KESTROVE_FFI_RECORD_CODEC(records, Type)
KESTROVE_FFI_SHARING_RECORDS(KESTROVE_FFI_RECORD_BEGIN, KESTROVE_FFI_RECORD_FIELD, KESTROVE_FFI_RECORD_END)
KESTROVE_FFI_ACCOUNT_RECORDS(KESTROVE_FFI_RECORD_BEGIN, KESTROVE_FFI_RECORD_FIELD, KESTROVE_FFI_RECORD_END)
#undef KESTROVE_FFI_RECORD_BEGIN

}  // namespace kestrove::ffi::values
