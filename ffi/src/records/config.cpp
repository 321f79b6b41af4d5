#include "records/config.h"

namespace kestrove::ffi::records {

coreapi::engine::CoreConfig into_config(ConfigArg arg) {
  coreapi::engine::CoreConfig config;
  config.home = std::move(arg.home);
  config.db_path = std::move(arg.db_path);
  config.temp_dir = std::move(arg.temp_dir);
  config.kek.assign(arg.kek.view().begin(), arg.kek.view().end());
  config.process_label = std::move(arg.process_label);
  config.default_always_local = arg.default_always_local;
  config.display_name = std::move(arg.display_name);
  return config;
}

}  // namespace kestrove::ffi::records

namespace kestrove::ffi::values {

namespace {
template <class T>
bool field(Reader& in, T& slot, std::string& failure) {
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
  const bool all = field(in, arg.home, failure) && field(in, arg.db_path, failure) &&
                   field(in, arg.temp_dir, failure) && field(in, arg.kek, failure) &&
                   field(in, arg.process_label, failure) && field(in, arg.default_always_local, failure) &&
                   field(in, arg.display_name, failure);
  if (!all) return std::unexpected(std::move(failure));
  return arg;
}

}  // namespace kestrove::ffi::values
