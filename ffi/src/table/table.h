// What the declaration table says about each operation, as data: for rendering the C header and for the
// checksums. The checksum of an operation is derived from its signature's fingerprint unless the row pins one.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "values/signature.h"

namespace kestrove::ffi::table {

struct ArgSig {
  std::string_view name;
  std::uint32_t sig;
};

struct Pin {
  std::uint16_t number = 0;  // 0: not pinned
  std::uint32_t fingerprint = 0;
};

// The fingerprint of a signature: kind ("func", "constructor", "method"), object, name, each argument (name and
// boundary type), result, shape and whether it can fail.
constexpr std::uint32_t fingerprint(std::string_view kind, std::string_view object, std::string_view name,
                                    std::initializer_list<ArgSig> args, std::uint32_t result, std::string_view shape,
                                    bool fallible) {
  std::uint32_t hash = values::fnv(values::kFnvOffset, kind);
  hash = values::fnv(hash, object);
  hash = values::fnv(hash, name);
  for (const auto& arg : args) hash = values::fnv(values::fnv(hash, arg.name), arg.sig);
  hash = values::fnv(hash, result);
  hash = values::fnv(hash, shape);
  return values::fnv(hash, fallible ? "fallible" : "infallible");
}

// The checksum of a row: its pin, or the fingerprint folded to 16 bits (never 0).
constexpr std::uint16_t checksum(Pin pin, std::uint32_t fingerprint) {
  if (pin.number != 0) return pin.number;
  const auto folded = static_cast<std::uint16_t>((fingerprint >> 16) ^ (fingerprint & 0xFFFFu));
  return folded == 0 ? 1 : folded;
}

// A pinned checksum is only valid for the signature it was pinned for.
constexpr bool pin_holds(Pin pin, std::uint32_t fingerprint) {
  return pin.number == 0 || pin.fingerprint == fingerprint;
}

struct Arg {
  std::string_view c_type;
  std::string_view name;
};

struct Row {
  std::string_view kind;    // "func", "constructor", "method"
  std::string_view object;  // empty for a free function
  std::string_view name;
  std::string_view shape;  // "Sync"
  std::string_view result_c_type;
  bool fallible = false;
  std::vector<Arg> args;  // the receiver of a method first
  std::uint16_t checksum = 0;
  std::uint32_t fingerprint = 0;

  std::string export_name() const;    // kestrove_ffi_fn_<kind>_[<object>_]<name>
  std::string checksum_name() const;  // kestrove_ffi_checksum_<kind>_[<object>_]<name>
};

// Every operation, in table order.
const std::vector<Row>& rows();
// Every object's export name (lower case), in table order.
const std::vector<std::string_view>& objects();

// The declarations of the C header between its generated-section markers, as the table has them.
std::string render_operations();

// The application side's generated files of the engine object (render_kern.cpp), each as a whole file.
struct RenderedFile {
  std::string_view path;  // from the repository's root
  std::string text;
};
std::string render_kern_protocol();
std::string render_kern_overrides();
std::string render_kern_stubs();
std::string render_kern_refusing();
// kern's records and enumerations (render_records.cpp, from records/record_table.h): the opening configuration,
// the records of the engine object's operations, of sharing and devices, of the account objects; the enumerations.
std::string render_kern_config();
std::string render_kern_engine_records();
std::string render_kern_sharing_records();
std::string render_kern_account_records();
std::string render_kern_enums();
// All nine with their paths.
std::vector<RenderedFile> render_kern_files();

}  // namespace kestrove::ffi::table
