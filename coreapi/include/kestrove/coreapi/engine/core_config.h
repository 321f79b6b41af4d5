// What an engine object is opened from; the record the C surface decodes for SyncCore::open, fields in their
// surface order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrove::coreapi::engine {

struct CoreConfig {
  std::string home;       // absolute path of the profile directory
  std::string db_path;    // absolute path of the state database; its directory is made when missing
  std::string temp_dir;   // absolute path of the directory for temporary files; made when missing
  // The profile's key-encryption key, exactly 32 bytes. Opening takes it over: the buffer is wiped in full
  // (its whole capacity) whatever the outcome.
  std::vector<std::uint8_t> kek;
  std::string process_label;  // first part of the core's identity text ("app" gives "app-812")
  bool default_always_local = false;  // the content policy of a database that has none yet
  std::string display_name;   // the device name; blank: the name from the profile's e-mail address
};

}  // namespace kestrove::coreapi::engine
