// Generated from the records table (ffi/src/records/record_table.h) by ffi/src/table/render_records.cpp: do
// not edit. Change the table and run build/ffi/kestrove_ffi_render; the ffi test Table.KernFilesAreRendered
// keeps this file equal to the table.
//
// The records of the account objects and free functions. Those that carry key material or a code hold it in a
// Secret or SecretText: they move, compare and hash like the others, and copy with records::clone().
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

// A finished login or enrolment.
struct Session {
  std::string user_id;  // the account id
  std::string writer_id;  // this device's writer id
  std::string email;  // the account address
  Secret kek;  // the key-encryption key for this device, which the application keeps in the keychain
  bool new_device = false;
  std::optional<Bytes> recovery_check;  // check value of the recovery code; absent when there is none

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.user_id, s.writer_id, s.email, s.kek, s.new_device, s.recovery_check);
  }
  friend bool operator==(const Session&, const Session&) = default;
};

// An invitation looked up by its link.
struct Invitation {
  std::string user_id;
  std::string email;
  std::string role;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.user_id, s.email, s.role);
  }
  friend bool operator==(const Invitation&, const Invitation&) = default;
};

// A new recovery code.
struct NewRecoveryCode {
  SecretText code;  // the new recovery code to show
  Bytes check;  // its check value

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.code, s.check);
  }
  friend bool operator==(const NewRecoveryCode&, const NewRecoveryCode&) = default;
};

}  // namespace kestrove::kern::records

KESTROVE_KERN_HASHABLE(kestrove::kern::records::Session);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::Invitation);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::NewRecoveryCode);
