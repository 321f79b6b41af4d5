// Generated from the records table (ffi/src/records/record_table.h) by ffi/src/table/render_records.cpp: do
// not edit. Change the table and run build/ffi/kestrove_ffi_render; the ffi test Table.KernFilesAreRendered
// keeps this file equal to the table.
//
// CoreConfig, the one record the application side writes (the argument of opening the core), and the records of
// the sync engine's operations, which the core writes (engine_records.h).
//
// Each record: public fields in wire order (the order the core reads and writes them), aggregate construction,
// defaulted ==, hashing over every field but secrets. Values: copy (or clone) them to any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kestrove/kern/records/engine_records.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/fields.h"
#include "kestrove/kern/records/secret.h"

namespace kestrove::kern::records {

// The configuration the core opens with.
struct CoreConfig {
  std::string home;  // absolute path of the profile home folder
  std::string db_path;  // absolute path of the state database file
  std::string temp_dir;  // folder for temporary files
  Secret kek;  // the key-encryption key; the core accepts exactly 32 bytes
  std::string process_label;  // label of this process, in the core's lease holder and client identity
  bool default_always_local = false;  // keep-local default handed to the engine
  std::string display_name;  // display name handed to the core

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.home, s.db_path, s.temp_dir, s.kek, s.process_label, s.default_always_local, s.display_name);
  }
  friend bool operator==(const CoreConfig&, const CoreConfig&) = default;
};

}  // namespace kestrove::kern::records

KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreConfig);
