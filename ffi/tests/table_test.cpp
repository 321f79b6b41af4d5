// The declaration table: the checked-in header matches it, and its checksums follow the rows' signatures.
#include "table/table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kestrove_ffi.h"

namespace kestrove::ffi::table {
namespace {

// The layout every caller relies on (the C test asserts the same numbers).
static_assert(sizeof(CoreBuffer) == 24 && offsetof(CoreBuffer, capacity) == 0 && offsetof(CoreBuffer, len) == 8 &&
              offsetof(CoreBuffer, data) == 16);
static_assert(sizeof(CoreBytes) == 16 && offsetof(CoreBytes, len) == 0 && offsetof(CoreBytes, data) == 8);
static_assert(sizeof(CoreCallStatus) == 32 && offsetof(CoreCallStatus, code) == 0 &&
              offsetof(CoreCallStatus, error_buf) == 8);

std::string generated_section() {
  std::ifstream in(KESTROVE_FFI_HEADER);
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  const std::string begin = "/* BEGIN GENERATED OPERATIONS */\n";
  const std::string end = "/* END GENERATED OPERATIONS */";
  const auto from = header.find(begin);
  const auto to = header.find(end);
  if (from == std::string::npos || to == std::string::npos) return "(markers missing)";
  return header.substr(from + begin.size(), to - from - begin.size());
}

TEST(Table, TheCheckedInHeaderDeclaresWhatTheTableHas) {
  const std::string rendered = render_operations();
  EXPECT_EQ(generated_section(), rendered) << "Replace the generated section of kestrove_ffi.h with:\n" << rendered;
}

TEST(Table, ChecksumsArePinnedOrFollowTheSignature) {
  std::set<std::uint16_t> seen;
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.export_name());
    EXPECT_NE(row.checksum, 0);
    EXPECT_TRUE(seen.insert(row.checksum).second) << "two rows share a checksum";
  }
  EXPECT_EQ(kestrove_ffi_checksum_func_core_version(), 21535);

  // Any part of a signature changes the fingerprint.
  const auto base = fingerprint("method", "canceltoken", "cancel", {{"self", 1}}, 2, "Sync", false);
  EXPECT_NE(base, fingerprint("method", "canceltoken", "cancel", {{"self", 1}}, 2, "Sync", true));
  EXPECT_NE(base, fingerprint("method", "canceltoken", "cancel", {{"self", 1}, {"x", 3}}, 2, "Sync", false));
  EXPECT_NE(base, fingerprint("method", "canceltoken", "cancel", {{"this", 1}}, 2, "Sync", false));
  EXPECT_NE(base, fingerprint("method", "canceltoken", "cancel", {{"self", 1}}, 3, "Sync", false));
  EXPECT_NE(base, fingerprint("method", "canceltoken", "cancel", {{"self", 1}}, 2, "Async", false));
  EXPECT_NE(base, fingerprint("method", "canceltoke", "ncancel", {{"self", 1}}, 2, "Sync", false));
  EXPECT_EQ(checksum(Pin{}, base), checksum(Pin{}, base));
  EXPECT_EQ(checksum(Pin{123, base}, base), 123);
}

}  // namespace
}  // namespace kestrove::ffi::table
