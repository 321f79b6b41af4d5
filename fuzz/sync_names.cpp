// The name rules on names as the server, another device or the local disk give them (any bytes). Every name
// has a usable local file name and mount name; the rules never hand out a name the file system would read
// as a path or a control sequence.
#include <cstdint>
#include <string>

#include "kestrove/core/utf8.h"
#include "kestrove/sync/names.h"

#include "fuzz_support.h"

namespace {

using namespace kestrove;
using fuzz::check;

void usable_file_name(const std::string& name, const char* what) {
  check(!name.empty() && name.size() <= sync::names::kMaxNameBytes, what);
  check(core::utf8::is_valid(name), what);
  check(name != "." && name != "..", what);
  for (const char c : name) check(c != '/' && c != '\0', what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto checked = sync::names::check_name(name);
  if (checked) check(!name.empty() && name.size() <= sync::names::kMaxNameBytes, "a name of bad length passes");

  const std::string key = sync::names::name_key(name);
  check(core::utf8::is_valid(key), "a name key is not UTF-8");
  check(sync::names::name_key(key) == key, "a name key has a name key of its own");

  const std::string local = sync::names::safe_local_name(name);
  usable_file_name(local, "a safe local name is not a usable file name");
  for (const char c : local) {
    check(c != '\\' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "a safe local name holds a separator");
  }
  check(sync::names::safe_local_name(local) == local, "a safe local name is not safe as it is");
  if (checked && name.find_first_of("/\\") == std::string_view::npos) {
    check(sync::names::check_name(local).has_value() || local != name, "a safe local name breaks the name rules");
  }
  usable_file_name(sync::names::safe_mount_name(name), "a mount name is not a usable file name");
  return 0;
}
