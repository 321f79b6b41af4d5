// The opening configuration as the application writes it, read field by field. The key goes straight into
// wiping storage; it becomes the engine object's configuration only at the moment of opening.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kestrove/core/secret.h"
#include "kestrove/coreapi/engine/core_config.h"
#include "records/compose.h"

namespace kestrove::ffi::records {

struct ConfigArg {
  std::string home;
  std::string db_path;
  std::string temp_dir;
  core::SecretBuffer kek;
  std::string process_label;
  bool default_always_local = false;
  std::string display_name;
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
