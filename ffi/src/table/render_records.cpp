// Renders kern's records and enumerations from the records table (records/record_table.h): each field with its
// kern type, initialiser and comment, the field list the codecs read through, equality and hashing; each plain
// enumeration with its tags and its last tag; each enumeration with values as a variant of its cases.
#include <string>
#include <string_view>
#include <vector>

#include "records/record_table.h"
#include "table/table.h"

namespace kestrove::ffi::table {
namespace {

// One member as text. The four parts are views, so the table's strings must outlive them, as
// literals do. An empty initialiser or comment is left out of the output.
struct RecordField {
  std::string_view name;
  std::string_view type;
  std::string_view initialiser;
  std::string_view comment;
};

struct Record {
  std::string_view name;
  std::string_view what;
  // Kept in table order, which becomes both the order of the members and the order of the field
  // list.
  std::vector<RecordField> fields;
};

// An enumeration's case: `tag_type` names kern's tag of a case without a value; a case with values has fields.
struct EnumCase {
  std::string_view name;
  // Empty marks a case with values. render_valued tells the two sorts apart by this alone, not by
  // whether fields is empty.
  std::string_view tag_type;
  std::vector<RecordField> fields;
};

struct Enum {
  std::string_view name;
  std::string_view what;
  std::vector<EnumCase> cases;
};

// The record macros append to a variable that must be called records. A field goes to the record
// pushed last, so the table has to name a record before its fields.
#define KESTROVE_FFI_RENDER_RECORD(Type, what) records.push_back(Record{#Type, what, {}});
#define KESTROVE_FFI_RENDER_FIELD(field, kern_type, initialiser, what) \
  records.back().fields.push_back(RecordField{#field, #kern_type, initialiser, what});
// Nothing needs closing: a record is complete once the next one is pushed or the table ends.
#define KESTROVE_FFI_RENDER_END(Type)
// Wraps the table's statements in a lambda that is called at once, so the finished list can stand
// as an argument to render_records.
#define KESTROVE_FFI_RENDER_ALL(TABLE)                                                   \
  [] {                                                                                   \
    std::vector<Record> records;                                                         \
    TABLE(KESTROVE_FFI_RENDER_RECORD, KESTROVE_FFI_RENDER_FIELD, KESTROVE_FFI_RENDER_END) \
    return records;                                                                      \
  }()

#define KESTROVE_FFI_RENDER_ENUM(Type, what) enums.push_back(Enum{#Type, what, {}});
// The leading "" joins with the stringised rest: a case given TagX stores "TagX", and a case given
// nothing more stores an empty string. render_plain does not read tag_type, so that is harmless
// for plain enumerations.
#define KESTROVE_FFI_RENDER_CASE(Type, Case, ...) enums.back().cases.push_back(EnumCase{#Case, "" #__VA_ARGS__, {}});
#define KESTROVE_FFI_RENDER_VALUE(Type, Case) enums.back().cases.push_back(EnumCase{#Case, "", {}});
// Reaches through the last enumeration to its last case, so a case must be pushed before its
// fields.
#define KESTROVE_FFI_RENDER_CASE_FIELD(field, kern_type, initialiser, what) \
  enums.back().cases.back().fields.push_back(RecordField{#field, #kern_type, initialiser, what});
#define KESTROVE_FFI_RENDER_VALUE_END(Type, Case)
#define KESTROVE_FFI_RENDER_ENUM_END(Type)
// Expands to bare statements, unlike the lambda used for records, so several tables can add to one
// vector.
#define KESTROVE_FFI_RENDER_PLAIN(TABLE)                                                               \
  TABLE(KESTROVE_FFI_RENDER_ENUM, KESTROVE_FFI_RENDER_CASE, KESTROVE_FFI_RENDER_ENUM_END)

// Ends with an empty comment line, so the text a renderer adds next continues the same comment
// block.
constexpr std::string_view kGeneratedRecords =
    "// Generated from the records table (ffi/src/records/record_table.h) by ffi/src/table/render_records.cpp: do\n"
    "// not edit. Change the table and run build/ffi/kestrove_ffi_render; the ffi test Table.KernFilesAreRendered\n"
    "// keeps this file equal to the table.\n"
    "//\n";

// The fields of a record or of an enumeration's case, one a line, and the tie of their names.
void render_fields(std::string& out, const std::vector<RecordField>& fields, std::string& tie) {
  // For fields id and name the tie becomes "s.id, s.name". It is filled in the same loop as the
  // members, so the two cannot differ in order. The caller starts with an empty tie, since a
  // leftover one would carry another struct's names into this list.
  for (const auto& field : fields) {
    out.append("  ").append(field.type).append(" ").append(field.name);
    if (!field.initialiser.empty()) out.append(" = ").append(field.initialiser);
    out += ";";
    if (!field.comment.empty()) out.append("  // ").append(field.comment);
    out += "\n";
    if (!tie.empty()) tie += ", ";
    tie.append("s.").append(field.name);
  }
}

// Also writes the struct's closing brace, so it must be the last thing emitted for a struct.
// fields is a template on Self so that one list serves a mutable object, where std::tie gives
// references that can be assigned through, and a const one. The defaulted == compares the members
// directly, without going through the list.
void render_fields_and_equality(std::string& out, std::string_view name, std::string_view tie) {
  out.append("  template <class Self>\n  static auto fields(Self& s) {\n    return std::tie(").append(tie);
  out.append(");\n  }\n  friend bool operator==(const ").append(name).append("&, const ");
  out.append(name).append("&) = default;\n};\n");
}

// The file: `doc` (comment lines), the includes (`first_include` before the others when given), each record with
// its fields, field list and equality, then the hashing of each.
std::string render_records(std::string_view doc, bool secrets, const std::vector<Record>& records,
                           std::string_view first_include = {}) {
  std::string out(kGeneratedRecords);
  out.append(doc);
  out += "#pragma once\n\n#include <cstdint>\n#include <optional>\n#include <string>\n#include <tuple>\n#include <vector>\n\n";
  if (!first_include.empty()) out.append("#include \"").append(first_include).append("\"\n");
  out += "#include \"kestrove/kern/records/enums.h\"\n#include \"kestrove/kern/records/fields.h\"\n";
  if (secrets) out += "#include \"kestrove/kern/records/secret.h\"\n";
  out += "\nnamespace kestrove::kern::records {\n";
  for (const auto& record : records) {
    out.append("\n// ").append(record.what).append("\nstruct ").append(record.name).append(" {\n");
    std::string tie;
    render_fields(out, record.fields, tie);
    out += "\n";
    render_fields_and_equality(out, record.name, tie);
  }
  out += "\n}  // namespace kestrove::kern::records\n\n";
  // A second loop, after the namespace is closed: the macro gets fully qualified names, and each
  // record is complete by then.
  for (const auto& record : records) {
    out.append("KESTROVE_KERN_HASHABLE(kestrove::kern::records::").append(record.name).append(");\n");
  }
  return out;
}


// A plain enumeration: each case's value is its tag. On one line when it fits in 120 columns.
void render_plain(std::string& out, const Enum& e) {
  out.append("// ").append(e.what).append("\n");
  const std::string open = "enum class " + std::string(e.name) + " : std::int32_t {";
  // The one-line form is built apart from out, so it can be dropped when it turns out too long.
  std::string line = open;
  for (std::size_t i = 0; i < e.cases.size(); ++i) {
    // The position in the table is the tag: the third case gets 3. A case inserted in the middle
    // would shift the tags after it, so a new case has to go at the end to keep the old ones.
    line.append(i == 0 ? " " : ", ").append(e.cases[i].name).append(" = ").append(std::to_string(i + 1));
  }
  line += " };\n";
  // The limit counts the newline, so a line of exactly 120 characters still fits.
  if (line.size() <= 121) {
    out += line;
    return;
  }
  out += open + "\n";
  for (std::size_t i = 0; i < e.cases.size(); ++i) {
    out.append("  ").append(e.cases[i].name).append(" = ").append(std::to_string(i + 1)).append(",\n");
  }
  out += "};\n";
}

// An enumeration with values: its cases with values as structs of their own (named enumeration + case) at
// namespace scope, then the enumeration around the variant of its cases in tag order.
void render_valued(std::string& out, const Enum& e) {
  out += "\n";
  for (const auto& c : e.cases) {
    // A case without a value needs no struct of its own; it becomes a NoValue alias in the second
    // loop.
    if (!c.tag_type.empty()) continue;
    // An enumeration Shape with a case Circle gives struct ShapeCircle here, and the alias
    // Shape::Circle below refers to it.
    const std::string name = std::string(e.name) + std::string(c.name);
    out.append("struct ").append(name).append(" {\n");
    std::string tie;
    render_fields(out, c.fields, tie);
    render_fields_and_equality(out, name, tie);
  }
  out.append("\n// ").append(e.what).append("\nstruct ").append(e.name).append(" {\n");
  std::string alternatives;
  for (const auto& c : e.cases) {
    out.append("  using ").append(c.name).append(" = ");
    if (c.tag_type.empty()) {
      out.append(e.name).append(c.name).append(";\n");
    } else {
      // Writing struct before the tag declares it on the spot, so it needs no definition
      // elsewhere. A different tag for each case keeps the variant's alternatives distinct types.
      out.append("NoValue<struct ").append(c.tag_type).append(">;\n");
    }
    if (!alternatives.empty()) alternatives += ", ";
    // The alternatives are listed in table order, and that place is what fixes a case's tag;
    // reordering the table changes the tags.
    alternatives.append(c.name);
  }
  out.append("  using Value = std::variant<").append(alternatives).append(">;\n\n  Value value;\n\n");
  // Index 0 is tag 1, the same count that render_plain uses.
  out += "  std::int32_t tag() const { return static_cast<std::int32_t>(value.index()) + 1; }\n";
  // The variant is the only member, so it alone makes up the field list. The fields inside a case
  // are listed by that case's own struct.
  render_fields_and_equality(out, e.name, "s.value");
}

std::vector<Enum> plain_enums() {
  std::vector<Enum> enums;
  // Both tables append to the same vector, the engine's first. This settles only the order of the
  // definitions, as tags start again at 1 for each enumeration.
  KESTROVE_FFI_RENDER_PLAIN(KESTROVE_FFI_ENGINE_ENUMS)
  KESTROVE_FFI_RENDER_PLAIN(KESTROVE_FFI_SHARING_ENUMS)
  return enums;
}

// This table takes six macros because its cases come in two sorts: CASE for one without a value,
// and VALUE followed by its fields for one with values.
std::vector<Enum> value_enums() {
  std::vector<Enum> enums;
  KESTROVE_FFI_VALUE_ENUMS(KESTROVE_FFI_RENDER_ENUM, KESTROVE_FFI_RENDER_CASE, KESTROVE_FFI_RENDER_VALUE,
                           KESTROVE_FFI_RENDER_CASE_FIELD, KESTROVE_FFI_RENDER_VALUE_END, KESTROVE_FFI_RENDER_ENUM_END)
  return enums;
}

}  // namespace

std::string render_kern_enums() {
  std::string out(kGeneratedRecords);
  out += "// The core's enumerations as the application side holds them. The value of each case of a plain enumeration is\n"
         "// its wire tag (counted from 1, fixed by the core; never renumber). An enumeration whose cases carry values is a\n"
         "// struct around a std::variant of one struct per case, in tag order: the tag is the alternative's index + 1.\n"
         "// Its cases are named inside it (CoreOpResult::Done); those with values are defined before it, at namespace\n"
         "// scope, so they are complete types where the variant needs them.\n"
         "// All are plain values, equatable and hashable, safe to copy to any thread.\n"
         "#pragma once\n\n#include <cstdint>\n#include <optional>\n#include <string>\n#include <tuple>\n#include <variant>\n\n"
         "#include \"kestrove/kern/records/fields.h\"\n\nnamespace kestrove::kern::records {\n\n";
  // Kept in a variable because it is walked twice: once for the definitions and once for the last
  // tags, which name those types and so must follow them.
  const auto plain = plain_enums();
  for (const auto& e : plain) render_plain(out, e);
  out += "\n// The highest tag of each plain enumeration; a tag from 1 to this names a case.\n";
  for (const auto& e : plain) {
    out.append("template <>\ninline constexpr std::int32_t kLastTag<").append(e.name).append("> = ");
    // Tags run from 1 without gaps, so the number of cases is also the highest tag: three cases
    // give 3.
    out.append(std::to_string(e.cases.size())).append(";\n");
  }
  const auto valued = value_enums();
  // Written after the plain enumerations, so a field of a case can have one of them as its type.
  for (const auto& e : valued) render_valued(out, e);
  out += "\n}  // namespace kestrove::kern::records\n\n";
  // Plain enumerations are left out because std::hash already covers enumeration types.
  for (const auto& e : valued) {
    out.append("KESTROVE_KERN_HASHABLE(kestrove::kern::records::").append(e.name).append(");\n");
  }
  return out;
}

namespace {
}  // namespace

std::string render_kern_config() {
  // Passing engine_records.h as the first include means that a file including engine.h also gets
  // the records the core writes. The true flag adds secret.h for the types that hold secrets.
  return render_records(
      "// CoreConfig, the one record the application side writes (the argument of opening the core), and the records of\n"
      "// the sync engine's operations, which the core writes (engine_records.h).\n"
      "//\n"
      "// Each record: public fields in wire order (the order the core reads and writes them), aggregate construction,\n"
      "// defaulted ==, hashing over every field but secrets. Values: copy (or clone) them to any thread.\n",
      true, KESTROVE_FFI_RENDER_ALL(KESTROVE_FFI_CONFIG_RECORDS), "kestrove/kern/records/engine_records.h");
}

std::string render_kern_engine_records() {
  // The flag is false, so secret.h is not included; a field of a secret type added to this table
  // would call for true.
  return render_records(
      "// The records of the sync engine's operations, all written by the core. Each record: public fields in wire\n"
      "// order (the order the core writes them), aggregate construction, defaulted ==, hashing over every field.\n"
      "// Values: copy them to any thread.\n",
      false, KESTROVE_FFI_RENDER_ALL(KESTROVE_FFI_ENGINE_RECORDS));
}

std::string render_kern_sharing_records() {
  // No first include is given, so this header brings in only the shared enums.h, fields.h and
  // secret.h, and none of the engine's records.
  return render_records(
      "// The records of sharing, devices and re-authentication.\n"
      "//\n"
      "// Each record: public fields in wire order (the order the core reads and writes them), aggregate construction,\n"
      "// defaulted ==, hashing over every field but secrets. Values: copy (or clone) them to any thread.\n",
      true, KESTROVE_FFI_RENDER_ALL(KESTROVE_FFI_SHARING_RECORDS));
}

std::string render_kern_account_records() {
  // Differs from the sharing header only in its comment and its table, so a change to the layout
  // in render_records reaches both.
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
#undef KESTROVE_FFI_RENDER_PLAIN
#undef KESTROVE_FFI_RENDER_ENUM
#undef KESTROVE_FFI_RENDER_CASE
#undef KESTROVE_FFI_RENDER_VALUE
#undef KESTROVE_FFI_RENDER_CASE_FIELD
#undef KESTROVE_FFI_RENDER_VALUE_END
#undef KESTROVE_FFI_RENDER_ENUM_END

}  // namespace kestrove::ffi::table
