// Renders kern's records from the records table (records/record_table.h): each
// field with its kern type, initialiser and comment, the field list the codecs read through, equality and hashing.
#include <string>
#include <string_view>
#include <vector>

#include "records/record_table.h"
#include "table/table.h"

namespace kestrove::ffi::table {
namespace {

struct RecordField {
  std::string_view name;
  std::string_view type;
  std::string_view initialiser;
  std::string_view comment;
};

struct Record {
  std::string_view name;
  std::string_view what;
  std::vector<RecordField> fields;
};

#define KESTROVE_FFI_RENDER_RECORD(Type, what) records.push_back(Record{#Type, what, {}});
#define KESTROVE_FFI_RENDER_FIELD(field, kern_type, initialiser, what) \
  records.back().fields.push_back(RecordField{#field, #kern_type, initialiser, what});
#define KESTROVE_FFI_RENDER_END(Type)
#define KESTROVE_FFI_RENDER_ALL(TABLE)                                                   \
  [] {                                                                                   \
    std::vector<Record> records;                                                         \
    TABLE(KESTROVE_FFI_RENDER_RECORD, KESTROVE_FFI_RENDER_FIELD, KESTROVE_FFI_RENDER_END) \
    return records;                                                                      \
  }()

constexpr std::string_view kGeneratedRecords =
    "// Generated from the records table (ffi/src/records/record_table.h) by ffi/src/table/render_records.cpp: do\n"
    "// not edit. Change the table and run build/ffi/kestrove_ffi_render; the ffi test Table.KernFilesAreRendered\n"
    "// keeps this file equal to the table.\n"
    "//\n";

// The file: `doc` (comment lines), the includes, each record with its fields, field list and equality, then the
// hashing of each.
std::string render_records(std::string_view doc, bool secrets, const std::vector<Record>& records) {
  std::string out(kGeneratedRecords);
  out.append(doc);
  out += "#pragma once\n\n#include <cstdint>\n#include <optional>\n#include <string>\n#include <tuple>\n#include <vector>\n\n"
         "#include \"kestrove/kern/records/enums.h\"\n#include \"kestrove/kern/records/fields.h\"\n";
  if (secrets) out += "#include \"kestrove/kern/records/secret.h\"\n";
  out += "\nnamespace kestrove::kern::records {\n";
  for (const auto& record : records) {
    out.append("\n// ").append(record.what).append("\nstruct ").append(record.name).append(" {\n");
    std::string tie;
    for (const auto& field : record.fields) {
      out.append("  ").append(field.type).append(" ").append(field.name);
      if (!field.initialiser.empty()) out.append(" = ").append(field.initialiser);
      out += ";";
      if (!field.comment.empty()) out.append("  // ").append(field.comment);
      out += "\n";
      if (!tie.empty()) tie += ", ";
      tie.append("s.").append(field.name);
    }
    out.append("\n  template <class Self>\n  static auto fields(Self& s) {\n    return std::tie(").append(tie);
    out.append(");\n  }\n  friend bool operator==(const ").append(record.name).append("&, const ");
    out.append(record.name).append("&) = default;\n};\n");
  }
  out += "\n}  // namespace kestrove::kern::records\n\n";
  for (const auto& record : records) {
    out.append("KESTROVE_KERN_HASHABLE(kestrove::kern::records::").append(record.name).append(");\n");
  }
  return out;
}

}  // namespace

std::string render_kern_engine_records() {
  return render_records(
      "// The records of the sync engine's operations, all written by the core. Each record: public fields in wire\n"
      "// order (the order the core writes them), aggregate construction, defaulted ==, hashing over every field.\n"
      "// Values: copy them to any thread.\n",
      false, KESTROVE_FFI_RENDER_ALL(KESTROVE_FFI_ENGINE_RECORDS));
}

std::string render_kern_sharing_records() {
  return render_records(
      "// The records of sharing, devices and re-authentication.\n"
      "//\n"
      "// Each record: public fields in wire order (the order the core reads and writes them), aggregate construction,\n"
      "// defaulted ==, hashing over every field but secrets. Values: copy (or clone) them to any thread.\n",
      true, KESTROVE_FFI_RENDER_ALL(KESTROVE_FFI_SHARING_RECORDS));
}

std::string render_kern_account_records() {
  return render_records(
      "// The records of the account objects and free functions. Those that carry key material or a code hold it in a\n"
      "// Secret or SecretText: they move, compare and hash like the others, and copy with records::clone().\n"
      "//\n"
      "// Each record: public fields in wire order (the order the core reads and writes them), aggregate construction,\n"
      "// defaulted ==, hashing over every field but secrets. Values: copy (or clone) them to any thread.\n",
      true, KESTROVE_FFI_RENDER_ALL(KESTROVE_FFI_ACCOUNT_RECORDS));
}

#undef KESTROVE_FFI_RENDER_ALL
#undef KESTROVE_FFI_RENDER_RECORD
#undef KESTROVE_FFI_RENDER_FIELD
#undef KESTROVE_FFI_RENDER_END

}  // namespace kestrove::ffi::table
