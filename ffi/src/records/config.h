// The opening configuration as the application writes it, read field by field. The key goes straight into
// wiping storage; it becomes the engine object's configuration only at the moment of opening.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kestrove/core/secret.h"
#include "kestrove/coreapi/engine/core_config.h"
#include "records/compose.h"
#include "records/record_table.h"

namespace kestrove::ffi::records {

// The fields of CoreConfig's rows of records/record_table.h, in their order; kern's Secret is a wiping buffer here.
struct ConfigArg {
  using Secret = core::SecretBuffer;
#define KESTROVE_FFI_CONFIG_FIELD(field, kern_type, initialiser, what) kern_type field{};
  KESTROVE_FFI_CONFIG_RECORDS(KESTROVE_FFI_NO_ROW, KESTROVE_FFI_CONFIG_FIELD, KESTROVE_FFI_NO_ROW)
#undef KESTROVE_FFI_CONFIG_FIELD
};

// The engine object's configuration; the key is copied into the one buffer that opening wipes, and ours is
// wiped when `arg` goes.
coreapi::engine::CoreConfig into_config(ConfigArg arg);

}  // namespace kestrove::ffi::records

namespace kestrove::ffi::values {

template <>
struct Codec<records::ConfigArg> {
  static constexpr std::uint32_t kSig = sig("CoreConfig");
  static constexpr std::size_t kMinSize = 1;
  static Read<records::ConfigArg> read(Reader& in);
};

}  // namespace kestrove::ffi::values
