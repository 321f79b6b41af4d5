/*
 * Turns the operations table into rows that describe the exported C functions, and prints those
 * rows as declarations for a C header. The table is expanded through three macros, one for each
 * kind of operation, into a list that is built on first use and then shared by reference.
 * render_operations walks that list twice: first for the prototypes and checksum constants, then
 * for the checksum list, which refers to the constants of the first pass. Both passes build their
 * names through the same helper, so an export, its checksum function and its constant stay in
 * step.
 */
#include <cctype>
#include <string>

#include "table/expand.h"
#include "table/operations.h"
#include "table/table.h"

namespace kestrove::ffi::table {
namespace names {
namespace {

// The fingerprint is expanded twice with the same arguments: one copy goes with the pin to make
// the checksum, the other is stored in the row. Change both together, or the checksum no longer
// describes the stored fingerprint. A free function has no object and no receiver, hence the empty
// string and the empty macro argument.
#define KESTROVE_FFI_ROW_FUNC(name, shape, R, fallible, pin, args)                                              \
  Row{"func", "", #name, #shape, Boundary<R>::kCType, KESTROVE_FFI_IS_FALLIBLE(fallible),                      \
      {KESTROVE_FFI_EACH_ARG(KESTROVE_FFI_ARG_C, args)},                                                       \
      KESTROVE_FFI_ROW_CHECKSUM(pin, KESTROVE_FFI_ROW_FINGERPRINT("func", "", #name, , shape, R, fallible, args)), \
      KESTROVE_FFI_ROW_FINGERPRINT("func", "", #name, , shape, R, fallible, args)},
#define KESTROVE_FFI_ROW_CONSTRUCTOR(object, Type, name, shape, R, fallible, pin, args)                         \
  Row{"constructor", #object, #name, #shape, Boundary<R>::kCType, KESTROVE_FFI_IS_FALLIBLE(fallible),          \
      {KESTROVE_FFI_EACH_ARG(KESTROVE_FFI_ARG_C, args)},                                                       \
      KESTROVE_FFI_ROW_CHECKSUM(pin, KESTROVE_FFI_ROW_FINGERPRINT("constructor", #object, #name, , shape, R,   \
                                                                  fallible, args)),                            \
      KESTROVE_FFI_ROW_FINGERPRINT("constructor", #object, #name, , shape, R, fallible, args)},
// The receiver becomes a leading uint64_t argument named self, and enters the fingerprint through
// the self signature.
#define KESTROVE_FFI_ROW_METHOD(object, Type, name, shape, R, fallible, pin, args)                              \
  Row{"method", #object, #name, #shape, Boundary<R>::kCType, KESTROVE_FFI_IS_FALLIBLE(fallible),               \
      {Arg{"uint64_t", "self"}, KESTROVE_FFI_EACH_ARG(KESTROVE_FFI_ARG_C, args)},                              \
      KESTROVE_FFI_ROW_CHECKSUM(pin, KESTROVE_FFI_ROW_FINGERPRINT("method", #object, #name,                    \
                                                                  KESTROVE_FFI_SELF_SIG(Type), shape, R,       \
                                                                  fallible, args)),                            \
      KESTROVE_FFI_ROW_FINGERPRINT("method", #object, #name, KESTROVE_FFI_SELF_SIG(Type), shape, R, fallible,  \
                                   args)},
#define KESTROVE_FFI_OBJECT_NAME(object, Type) std::string_view{#object},

}  // namespace

const std::vector<Row>& all_rows() {
  // A local static is initialised once, even when threads race to the first call, so callers may
  // keep the reference.
  static const std::vector<Row> rows = {
      KESTROVE_FFI_OPERATIONS(KESTROVE_FFI_ROW_FUNC, KESTROVE_FFI_ROW_CONSTRUCTOR, KESTROVE_FFI_ROW_METHOD)};
  return rows;
}

const std::vector<std::string_view>& all_objects() {
  static const std::vector<std::string_view> objects = {KESTROVE_FFI_OBJECTS(KESTROVE_FFI_OBJECT_NAME)};
  return objects;
}

}  // namespace names

namespace {

// A method "stop" of an object "watch" gives method_watch_stop; a row without an object skips that
// part, as in func_stop.
std::string qualified(const Row& row) {
  std::string out(row.kind);
  out.append("_");
  if (!row.object.empty()) out.append(row.object).append("_");
  out.append(row.name);
  return out;
}

// The future protocol's kind that carries a result of this C type (convention 8).
std::string_view future_kind(std::string_view c_type) {
  if (c_type == "int8_t") return "i8";
  if (c_type == "uint64_t") return "u64";
  if (c_type == "void") return "void";
  // A C type not listed above lands here, so a new scalar result type needs its own line.
  return "buffer";
}

std::string upper(std::string text) {
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string Row::export_name() const { return "kestrove_ffi_fn_" + qualified(*this); }
std::string Row::checksum_name() const { return "kestrove_ffi_checksum_" + qualified(*this); }

const std::vector<Row>& rows() { return names::all_rows(); }
const std::vector<std::string_view>& objects() { return names::all_objects(); }

std::string render_operations() {
  std::string out;
  out += "\n/* Operations. Each is synchronous (convention 10) unless marked asynchronous (convention 8); each may fail\n * as convention 5 says unless marked \"cannot fail\". */\n";
  for (const auto& row : rows()) {
    const bool async = row.shape == "Async";
    out += "\n/* ";
    out.append(row.kind).append(" ");
    if (!row.object.empty()) out.append(row.object).append(".");
    out.append(row.name).append(": ");
    if (async) out.append("asynchronous, future ").append(future_kind(row.result_c_type)).append("; ");
    out.append(row.fallible ? "may end with a CoreError (code 1)" : "cannot fail").append(" */\n");
    // An asynchronous export returns uint64_t whatever its result type, which shows only as the
    // future kind in the comment above it.
    out.append(async ? "uint64_t" : row.result_c_type).append(" ").append(row.export_name()).append("(");
    std::string params;
    for (const auto& arg : row.args) {
      if (!params.empty()) params += ", ";
      params.append(arg.c_type).append(" ").append(arg.name);
    }
    // The status comes last, and only for synchronous exports. Without arguments an asynchronous
    // export prints (void), a synchronous one (CoreCallStatus* status).
    if (!async) params += params.empty() ? "CoreCallStatus* status" : ", CoreCallStatus* status";
    out.append(params.empty() ? "void" : params).append(") KESTROVE_FFI_NOEXCEPT;\n");
    out.append("uint16_t ").append(row.checksum_name()).append("(void) KESTROVE_FFI_NOEXCEPT;\n");
    out.append("#define KESTROVE_FFI_CHECKSUM_").append(upper(qualified(row))).append(" ");
    out.append(std::to_string(row.checksum)).append("\n");
  }
  out += "\n/* Handles: clone adds a reference and returns the same handle; free gives one back (convention 3). */\n";
  for (const auto object : objects()) {
    const std::string name(object);
    out += "uint64_t kestrove_ffi_fn_clone_" + name + "(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;\n";
    out += "void kestrove_ffi_fn_free_" + name + "(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;\n";
  }
  // For a caller in C, the handshake of convention 7 as a list: X(checksum export, its number), in table order.
  out += "\n/* Every checksum export with its number, in table order, for the handshake (convention 7): X(export, number). */\n";
  out += "#define KESTROVE_FFI_OPERATION_COUNT " + std::to_string(rows().size()) + "\n";
  out += "#define KESTROVE_FFI_CHECKSUMS(X)";
  for (const auto& row : rows()) {
    // Each entry opens with the backslash and newline that continue the line before it, so the
    // last entry leaves no dangling continuation.
    out.append(" \\\n  X(").append(row.checksum_name()).append(", KESTROVE_FFI_CHECKSUM_").append(upper(qualified(row))).append(")");
  }
  out += "\n";
  return out;
}

}  // namespace kestrove::ffi::table
