// The declaration table: the checked-in header matches it, and its checksums follow the rows' signatures.
#include "table/table.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstddef>
#include <map>
#include <regex>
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
// The sizes rest on 8-byte pointers: the data pointer is aligned to offset 8 and ends at 16.
static_assert(sizeof(CoreBytes) == 16 && offsetof(CoreBytes, len) == 0 && offsetof(CoreBytes, data) == 8);
// The code is padded to 8 bytes and the 24-byte CoreBuffer follows it, which gives 32.
static_assert(sizeof(CoreCallStatus) == 32 && offsetof(CoreCallStatus, code) == 0 &&
              offsetof(CoreCallStatus, error_buf) == 8);

// Returns the text strictly between the two markers. The begin marker includes its newline, 33
// characters in all, so with markers found at 100 and 500 the section starts at 133 and is 367
// long. A header that cannot be opened reads as empty text and so also ends in "(markers
// missing)".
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
  // The rendered text is repeated in the message so that it can be pasted into the header when a
  // row changes.
  EXPECT_EQ(generated_section(), rendered) << "Replace the generated section of kestrove_ffi.h with:\n" << rendered;
}

TEST(Table, KernFilesAreRendered) {
  for (const auto& file : render_kern_files()) {
    SCOPED_TRACE(file.path);
    // Binary mode, so line endings are compared byte for byte. A file that cannot be opened reads
    // as empty and fails the comparison with its rendered text.
    std::ifstream in(std::string(KESTROVE_SOURCE_ROOT) + "/" + std::string(file.path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), file.text) << "Run build/ffi/kestrove_ffi_render with the repository's root to write it again";
    // Looks in the freshly rendered text and not in the file, so writing the file again does not
    // make this failure go away.
    EXPECT_EQ(file.text.find("UNSPELLED"), std::string::npos) << "a boundary type kern/ has no spelling for (kern_side.h)";
  }
}

TEST(Table, ChecksumsArePinnedOrFollowTheSignature) {
  std::set<std::uint16_t> seen;
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.export_name());
    EXPECT_NE(row.checksum, 0);
    // insert returns false in `second` when the value is already in the set, which is how a
    // checksum shared by two rows is found.
    EXPECT_TRUE(seen.insert(row.checksum).second) << "two rows share a checksum";
  }
  // Goes through the export itself, so it covers what a caller gets and not only what the row
  // holds.
  EXPECT_EQ(kestrove_ffi_checksum_func_core_version(), 21535);

  // Any part of a signature changes the fingerprint.
  const auto base = fingerprint("method", "canceltoken", "cancel", {{"self", 1}}, 2, "Sync", false);
  // From here each line changes one part of the base signature and leaves the others alone, so a
  // failure points at the part that the fingerprint ignores.
  EXPECT_NE(base, fingerprint("method", "canceltoken", "cancel", {{"self", 1}}, 2, "Sync", true));
  EXPECT_NE(base, fingerprint("method", "canceltoken", "cancel", {{"self", 1}, {"x", 3}}, 2, "Sync", false));
  // The argument's name counts as well as its type number: renaming `self` is a different
  // signature.
  EXPECT_NE(base, fingerprint("method", "canceltoken", "cancel", {{"this", 1}}, 2, "Sync", false));
  EXPECT_NE(base, fingerprint("method", "canceltoken", "cancel", {{"self", 1}}, 3, "Sync", false));
  EXPECT_NE(base, fingerprint("method", "canceltoken", "cancel", {{"self", 1}}, 2, "Async", false));
  // Both pairs join to the same letters, "canceltokencancel". The fingerprint must therefore mark
  // where the object's name ends and the method's begins.
  EXPECT_NE(base, fingerprint("method", "canceltoke", "ncancel", {{"self", 1}}, 2, "Sync", false));
  EXPECT_EQ(checksum(Pin{}, base), checksum(Pin{}, base));
  // A pin that carries the row's current fingerprint gives its own number, 123, in place of a
  // computed one.
  EXPECT_EQ(checksum(Pin{123, base}, base), 123);
}

std::string header_text() {
  std::ifstream in(KESTROVE_FFI_HEADER);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every function the header declares, by name.
std::set<std::string> declared_functions() {
  // Has to be a named local: the regex iterators point into this string for the whole loop, so a
  // temporary would leave them dangling.
  const std::string header = header_text();
  const std::regex declaration(R"(\b(kestrove_ffi_\w+)\()");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration); it != std::sregex_iterator(); ++it) {
    // Group 1 is the name without the parenthesis that the pattern needs after it. The set keeps a
    // name once even if the header mentions it several times.
    names.insert((*it)[1]);
  }
  return names;
}

// The header declares what the table has, and this program (linked with its symbols exported) finds a
// definition for every declaration. The counts are those of the surface as built so far.
TEST(Table, EveryDeclaredExportIsDefinedAndEveryOperationHasItsChecksum) {
  const auto declared = declared_functions();
  std::map<std::string, std::size_t> families;
  for (const auto& name : declared) {
    SCOPED_TRACE(name);
    // The lookup uses the plain name, so a definition compiled without C linkage would have a
    // mangled symbol and come back null.
    EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), nullptr) << "declared but not defined";
    static const std::vector<std::string> prefixes = {
        "kestrove_ffi_fn_method_", "kestrove_ffi_fn_constructor_", "kestrove_ffi_fn_func_",
        "kestrove_ffi_fn_clone_", "kestrove_ffi_fn_free_", "kestrove_ffi_fn_init_callback_vtable_",
        "kestrove_ffi_checksum_", "kestrove_ffi_future_", "kestrove_ffi_buffer_", "kestrove_ffi_contract_version"};
    bool known = false;
    for (const auto& prefix : prefixes) {
      if (name.starts_with(prefix)) {
        // Stops at the first prefix that fits, so a name adds to one family only. A name that fits
        // none fails below, which makes a new kind of export add its prefix here.
        ++families[prefix];
        known = true;
        break;
      }
    }
    EXPECT_TRUE(known) << "an export of no family";
  }

  std::map<std::string, std::size_t> rows_of;
  for (const auto& row : rows()) {
    // Counted by the row's own kind, to be set against the prefix counts taken from the header.
    ++rows_of[std::string(row.kind)];
    EXPECT_TRUE(declared.contains(row.export_name())) << row.export_name();
    EXPECT_TRUE(declared.contains(row.checksum_name())) << row.checksum_name();
  }
  for (const auto object : objects()) {
    EXPECT_TRUE(declared.contains("kestrove_ffi_fn_clone_" + std::string(object))) << object;
    EXPECT_TRUE(declared.contains("kestrove_ffi_fn_free_" + std::string(object))) << object;
  }
  // The loops above showed that each row's export is declared; equal counts now show the other
  // direction, that the header declares no further operation of that kind.
  EXPECT_EQ(families["kestrove_ffi_fn_method_"], rows_of["method"]);
  EXPECT_EQ(families["kestrove_ffi_fn_constructor_"], rows_of["constructor"]);
  EXPECT_EQ(families["kestrove_ffi_fn_func_"], rows_of["func"]);
  EXPECT_EQ(families["kestrove_ffi_checksum_"], rows().size());
  EXPECT_EQ(families["kestrove_ffi_fn_clone_"], objects().size());
  EXPECT_EQ(families["kestrove_ffi_fn_free_"], objects().size());
  // The callback tables, futures, buffers and contract version are not compared with rows or
  // objects, so their counts are written out as numbers.
  EXPECT_EQ(families["kestrove_ffi_fn_init_callback_vtable_"], 2u);
  EXPECT_EQ(families["kestrove_ffi_future_"], 12u);
  EXPECT_EQ(families["kestrove_ffi_buffer_"], 2u);
  EXPECT_EQ(families["kestrove_ffi_contract_version"], 1u);

  // Every object crosses with its clone and free; every constructor and free function is there.
  EXPECT_EQ(rows_of["constructor"], 7u);
  // Fixed numbers catch an operation removed from the table and the header together, which the
  // comparisons above would accept.
  EXPECT_EQ(rows_of["func"], 8u);
  EXPECT_EQ(objects().size(), 10u);
}

// The surface as the bindings were generated for: 116 methods, 7 constructors, 8 free functions, the clone and free
// of 10 objects, 2 callback tables, one checksum per operation (131), 12 future exports, 2 buffer exports and the
// contract version. Counted from the header, whose declarations the test above holds to the table.
TEST(Table, TheHeaderHasTheSurfacesCounts) {
  std::map<std::string, std::size_t> families;
  for (const auto& name : declared_functions()) {
    for (const std::string prefix :
         {"kestrove_ffi_fn_method_", "kestrove_ffi_fn_constructor_", "kestrove_ffi_fn_func_", "kestrove_ffi_fn_clone_",
          "kestrove_ffi_fn_free_", "kestrove_ffi_fn_init_callback_vtable_", "kestrove_ffi_checksum_",
          "kestrove_ffi_future_", "kestrove_ffi_buffer_", "kestrove_ffi_contract_version"}) {
      if (name.starts_with(prefix)) ++families[prefix];
    }
  }
  // These two counts come from the table's rows, since a header name alone does not say where the
  // object's part ends.
  std::size_t synccore = 0;
  std::size_t watchhandle = 0;
  for (const auto& row : rows()) {
    if (row.kind == "method" && row.object == "synccore") ++synccore;
    if (row.kind == "method" && row.object == "watchhandle") ++watchhandle;
  }
  EXPECT_EQ(families["kestrove_ffi_fn_constructor_"], 7u);
  EXPECT_EQ(families["kestrove_ffi_fn_func_"], 8u);
  EXPECT_EQ(families["kestrove_ffi_fn_clone_"], 10u);
  EXPECT_EQ(families["kestrove_ffi_fn_free_"], 10u);
  EXPECT_EQ(families["kestrove_ffi_fn_init_callback_vtable_"], 2u);
  EXPECT_EQ(families["kestrove_ffi_future_"], 12u);
  EXPECT_EQ(families["kestrove_ffi_buffer_"], 2u);
  EXPECT_EQ(families["kestrove_ffi_contract_version"], 1u);
  EXPECT_EQ(watchhandle, 1u);
  EXPECT_EQ(families["kestrove_ffi_fn_method_"], 116u);
  // One for each operation: 116 methods + 7 constructors + 8 functions = 131. Adding an operation
  // has to move two of these numbers together.
  EXPECT_EQ(families["kestrove_ffi_checksum_"], 131u);
  EXPECT_EQ(synccore, 85u);  // the engine object's share of the methods
}

// The six numbers the bindings were generated with.
TEST(Table, TheKnownChecksumsHold) {
  // These call the exports and compare with literals, so a signature change that moves a computed
  // checksum shows here even when the header has been rendered again to match the table.
  EXPECT_EQ(kestrove_ffi_checksum_func_core_version(), 21535);
  EXPECT_EQ(kestrove_ffi_checksum_constructor_synccore_open(), 6994);
  EXPECT_EQ(kestrove_ffi_checksum_method_synccore_item(), 28895);
  EXPECT_EQ(kestrove_ffi_checksum_method_synccore_enumerate_changes(), 38518);
  EXPECT_EQ(kestrove_ffi_checksum_method_changelistener_changed(), 48589);
  EXPECT_EQ(kestrove_ffi_checksum_method_fetchprogress_progressed(), 48128);
}

}  // namespace
}  // namespace kestrove::ffi::table
