/*
 * Takes the serialised opening configuration and makes from it the value the engine opens with.
 * The read fills a ConfigArg field by field and passes back the failing codec's own text if one
 * cannot be read. A complete ConfigArg is then consumed by into_config, which moves its strings
 * across and copies its key. The contents of the fields are not judged in either step.
 */
#include "records/config.h"

namespace kestrove::ffi::records {

coreapi::engine::CoreConfig into_config(ConfigArg arg) {
  coreapi::engine::CoreConfig config;
  config.home = std::move(arg.home);
  config.db_path = std::move(arg.db_path);
  config.temp_dir = std::move(arg.temp_dir);
  // The key keeps the length it came with: 32 bytes in give 32 bytes out, and an empty key stays
  // empty.
  config.kek.assign(arg.kek.view().begin(), arg.kek.view().end());
  config.process_label = std::move(arg.process_label);
  config.default_always_local = arg.default_always_local;
  config.display_name = std::move(arg.display_name);
  return config;
}

}  // namespace kestrove::ffi::records

namespace kestrove::ffi::values {

namespace {
// T is deduced from the slot, so a field's type in ConfigArg picks the codec that reads it. On
// failure the slot keeps its former value and only `failure` is set, which lets one string serve
// all the fields.
template <class T>
bool read_into(Reader& in, T& slot, std::string& failure) {
  auto value = Codec<T>::read(in);
  if (!value) {
    failure = std::move(value.error());
    return false;
  }
  slot = std::move(*value);
  return true;
}
}  // namespace

Read<records::ConfigArg> Codec<records::ConfigArg>::read(Reader& in) {
  records::ConfigArg arg;
  std::string failure;
  // Each field in the table's order; the first that fails ends the read.
#define KESTROVE_FFI_CONFIG_READ(field, kern_type, initialiser, what) read_into(in, arg.field, failure) &&
  // Each FIELD row expands to a call followed by &&, and the closing `true` gives the last && its
  // right operand. The && fixes the order from left to right and stops early: if db_path fails,
  // home is already filled and temp_dir and the rows after it are not attempted. Reading on would
  // take bytes from the wrong position.
  const bool all = KESTROVE_FFI_CONFIG_RECORDS(KESTROVE_FFI_NO_ROW, KESTROVE_FFI_CONFIG_READ, KESTROVE_FFI_NO_ROW) true;
#undef KESTROVE_FFI_CONFIG_READ
  // A partly read arg is dropped whole, so a failure at process_label, after kek was read, still
  // returns no configuration.
  if (!all) return std::unexpected(std::move(failure));
  return arg;
}

}  // namespace kestrove::ffi::values
