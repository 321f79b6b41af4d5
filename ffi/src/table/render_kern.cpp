// Renders the application side's generated bindings of the engine object from the declaration table: the
// protocol class, the overrides SyncCore declares, their definitions (a clone of the receiver's handle, each
// argument lowered in order, the export, the result lifted) and the refusing fake tests derive from.
#include <string>
#include <vector>

#include "table/expand.h"
#include "table/kern_side.h"
#include "table/operations.h"
#include "table/table.h"

namespace kestrove::ffi::table {
namespace names {
namespace {

// One argument as the generated code spells it: the C++ parameter type, an expression template in
// which $ stands for the parameter, and the parameter's name.
struct KernArg {
  std::string param;
  std::string lower;
  std::string_view name;
};

// The views point at string literals the macros make, so rows can be copied freely. value is the
// type inside Result, or the whole return type for a watch handle.
struct KernRow {
  std::string_view object;
  std::string_view name;
  std::string_view shape;
  std::string value;
  KernFamily family;
  std::vector<KernArg> args;
};

#define KESTROVE_FFI_KERN_ARG(B, arg) KernArg{Kern<B>::param(), Kern<B>::lower(), #arg},
#define KESTROVE_FFI_KERN_FUNC(name, shape, R, fallible, pin, args) \
  KernRow{"", #name, #shape, Kern<R>::value(), Kern<R>::kFamily, {KESTROVE_FFI_EACH_ARG(KESTROVE_FFI_KERN_ARG, args)}},
// A constructor leaves a blank row, whose empty object makes engine_rows drop it. Its result and
// argument types are not passed to Kern, so they need no Kern form.
#define KESTROVE_FFI_KERN_CONSTRUCTOR(object, Type, name, shape, R, fallible, pin, args) \
  KernRow{"", "", "", "", KernFamily::Unknown, {}},
#define KESTROVE_FFI_KERN_METHOD(object, Type, name, shape, R, fallible, pin, args)                          \
  KernRow{#object, #name, #shape, Kern<R>::value(), Kern<R>::kFamily,                                       \
          {KESTROVE_FFI_EACH_ARG(KESTROVE_FFI_KERN_ARG, args)}},

// The engine object's methods, in table order.
std::vector<KernRow> engine_rows() {
  // The whole table is expanded before it is filtered, so the types of free functions and of other
  // objects' methods must have a Kern form too, although their rows are not kept.
  const std::vector<KernRow> all = {
      KESTROVE_FFI_OPERATIONS(KESTROVE_FFI_KERN_FUNC, KESTROVE_FFI_KERN_CONSTRUCTOR, KESTROVE_FFI_KERN_METHOD)};
  std::vector<KernRow> rows;
  for (const auto& row : all) {
    if (row.object == "synccore") rows.push_back(row);
  }
  return rows;
}

}  // namespace
}  // namespace names

namespace {

using names::KernArg;
using names::KernFamily;
using names::KernRow;

constexpr std::string_view kGenerated =
    "// Generated from the declaration table (ffi/src/table/operations.h) by ffi/src/table/render_kern.cpp: do not\n"
    "// edit. Change the table and run build/ffi/kestrove_ffi_render; the ffi test Table.KernFilesAreRendered keeps\n"
    "// this file equal to the table.\n";

// `delete` is a keyword in C++.
std::string method_name(const KernRow& row) {
  // Only the C++ name changes: the stubs build the export's name from row.name, so delete_item
  // still calls the export that ends in _delete.
  return row.name == "delete" ? std::string("delete_item") : std::string(row.name);
}

// A watch handle is returned bare, with no room for a refusal. Other results are wrapped, so a
// value of bool gives Result<bool>.
std::string result_type(const KernRow& row) {
  if (row.family == KernFamily::WatchHandle) return row.value;
  return "Result<" + row.value + ">";
}

// With named false only the types are listed. The fake uses that form, as its bodies read no
// argument and named ones could draw unused-parameter warnings.
std::string params(const KernRow& row, bool named) {
  std::string out;
  for (const auto& arg : row.args) {
    if (!out.empty()) out += ", ";
    out += arg.param;
    if (named) out.append(" ").append(arg.name);
  }
  return out;
}

// The protocol, the overrides, the stubs and the fake take their signatures from here, which keeps
// each override matching its pure virtual. owner brings its own "::", as in "SyncCore::", and is
// empty for a declaration inside a class.
std::string signature(const KernRow& row, std::string_view owner, bool named) {
  return result_type(row) + " " + std::string(owner) + method_name(row) + "(" + params(row, named) + ") const";
}

// Puts the argument's name in place of each $: the template f($) with the name id gives f(id).
// There is no escape, so a template cannot hold a literal dollar sign.
std::string lowered(const KernArg& arg) {
  std::string out;
  for (const char c : arg.lower) {
    if (c == '$') {
      out.append(arg.name);
    } else {
      out += c;
    }
  }
  return out;
}

// Chooses the calls:: function that runs the export: an asynchronous row with a Bool result gives
// calls::async_bool. Lifted also names its type as a template argument, because the family alone
// does not say what to lift.
std::string helper(const KernRow& row) {
  const std::string prefix = row.shape == "Async" ? "calls::async_" : "calls::sync_";
  switch (row.family) {
    case KernFamily::Void: return prefix + "void";
    case KernFamily::Bool: return prefix + "bool";
    case KernFamily::Plain: return prefix + "plain";
    case KernFamily::Text: return prefix + "text";
    case KernFamily::Lifted: return prefix + "lifted<" + row.value + ">";
    case KernFamily::WatchHandle: return prefix + "watch_handle";
    // With no default label, a compiler that checks switches over enumerations can point out a
    // family added without a case here.
    case KernFamily::Unknown: break;
  }
  return "UNSPELLED";
}

std::string engine_includes() {
  return "#include <cstdint>\n#include <memory>\n#include <optional>\n#include <string>\n#include <vector>\n\n"
         "#include \"kestrove/kern/callback/callbacks.h\"\n#include \"kestrove/kern/cancel/cancel_token.h\"\n"
         "#include \"kestrove/kern/kern.h\"\n#include \"kestrove/kern/records/engine.h\"\n"
         "#include \"kestrove/kern/records/enums.h\"\n#include \"kestrove/kern/records/secret.h\"\n"
         "#include \"kestrove/kern/records/sharing.h\"\n#include \"kestrove/kern/synccore/watch_handle.h\"\n";
}

}  // namespace

std::string render_kern_protocol() {
  std::string out(kGenerated);
  out += "//\n// SyncCoreProtocol: the engine object's operations as code above the bindings sees them (SyncCore implements\n"
         "// it over the exports; tests derive fakes from fake::RefusingSyncCore). One method per row of the table, in its\n"
         "// order. Each runs on the calling thread and answers the core's refusal as Result; a method marked \"waits\"\n"
         "// waits for the core's future, so it is called from a worker thread, never the main loop. watch() never\n"
         "// fails: the watch holds the core and the listener until it stops (the handle's stop(), or its last\n"
         "// release).\n#pragma once\n\n";
  out += engine_includes();
  out += "\nnamespace kestrove::kern::synccore {\n\nclass SyncCoreProtocol {\n public:\n  virtual ~SyncCoreProtocol() = default;\n\n";
  for (const auto& row : names::engine_rows()) {
    out.append("  virtual ").append(signature(row, "", true)).append(" = 0;");
    // Both shapes have the same kind of signature, so this mark is what tells a reader of the
    // protocol that the method blocks.
    if (row.shape == "Async") out += "  // waits";
    out += "\n";
  }
  out += "};\n\n}  // namespace kestrove::kern::synccore\n";
  return out;
}

std::string render_kern_overrides() {
  std::string out(kGenerated);
  out += "// The overrides SyncCore declares inside its class (kestrove/kern/synccore/sync_core.h).\n";
  // No include guard or namespace is written, because the text is included in the middle of a
  // class body.
  for (const auto& row : names::engine_rows()) out.append(signature(row, "", true)).append(" override;\n");
  return out;
}

std::string render_kern_stubs() {
  std::string out(kGenerated);
  out += "//\n// Each method clones the receiver's handle (the core consumes one reference per call), lowers its arguments\n"
         "// in order and calls the export; synccore/calls.h lifts the result or the refusal.\n"
         "#include \"kestrove/kern/synccore/sync_core.h\"\n\n#include <cstdint>\n\n"
         "#include \"callback/tables.h\"\n#include \"call/core_buffer.h\"\n#include \"synccore/calls.h\"\n\n"
         "namespace kestrove::kern::synccore {\n";
  for (const auto& row : names::engine_rows()) {
    const bool async = row.shape == "Async";
    out.append("\n").append(signature(row, "SyncCore::", true)).append(" {\n");
    // The helper receives the export call as a lambda. A synchronous helper passes in the status
    // for the export to fill; an asynchronous one passes nothing, matching the prototypes in the C
    // header.
    out.append("  return ").append(helper(row)).append(async ? "([&] {\n" : "([&](CoreCallStatus* status) {\n");
    // The clone is written inside the lambda, so a reference is taken when the helper runs the
    // call, not before.
    out += "    const std::uint64_t self = clone_handle();\n";
    std::string call_args = "self";
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      // Each argument gets its own local because C++ leaves the evaluation order of call arguments
      // open, while separate statements run in table order. A synchronous method with two
      // arguments ends in a call with (self, a0, a1, status).
      const std::string local = "a" + std::to_string(i);
      out.append("    const auto ").append(local).append(" = ").append(lowered(row.args[i])).append(";\n");
      call_args.append(", ").append(local);
    }
    if (!async) call_args += ", status";
    // This must spell the same name as Row::export_name, which joins kind, object and name; a
    // change to that scheme has to be made here as well.
    out.append("    return kestrove_ffi_fn_method_synccore_").append(row.name).append("(").append(call_args).append(");\n");
    out += "  });\n}\n";
  }
  out += "\n}  // namespace kestrove::kern::synccore\n";
  return out;
}

std::string render_kern_refusing() {
  std::string out(kGenerated);
  out += "//\n// RefusingSyncCore: a SyncCoreProtocol for tests whose every call answers the refusal it was made with and\n"
         "// whose watch is none. A test's fake derives from it and overrides only the calls it scripts. Test programs only.\n"
         "#pragma once\n\n#include <expected>\n#include <memory>\n#include <utility>\n\n"
         "#include \"kestrove/kern/error/error.h\"\n#include \"kestrove/kern/synccore/sync_core.h\"\n\n"
         "namespace kestrove::kern::fake {\n\nclass RefusingSyncCore : public synccore::SyncCoreProtocol {\n public:\n"
         "  explicit RefusingSyncCore(error::CoreError refusal) : refusal_(std::move(refusal)) {}\n\n";
  for (const auto& row : names::engine_rows()) {
    std::string sig = signature(row, "", false);
    // A watch has no Result to carry the refusal, so it answers a null handle; a test that needs a
    // real one overrides the method.
    if (row.family == KernFamily::WatchHandle) {
      out.append("  ").append(sig).append(" override { return nullptr; }\n");
    } else {
      out.append("  ").append(sig).append(" override { return refused(); }\n");
    }
  }
  // refused() returns std::unexpected rather than a Result, so one function converts to the Result
  // of each method whatever its value type. It copies refusal_, so the fake can refuse any number
  // of times.
  out += "\n protected:\n  std::unexpected<Error> refused() const { return std::unexpected(Error(refusal_)); }\n\n"
         " private:\n  error::CoreError refusal_;\n};\n\n}  // namespace kestrove::kern::fake\n";
  return out;
}

std::vector<RenderedFile> render_kern_files() {
  // Pairs each path with the complete text of that file. The headers under records/ come from the
  // renderers in render_records.cpp, with engine.h made by render_kern_config. A new generated
  // file needs its pair here.
  return {
      {"kern/include/kestrove/kern/synccore/sync_core_protocol.h", render_kern_protocol()},
      {"kern/include/kestrove/kern/synccore/sync_core_overrides.inc", render_kern_overrides()},
      {"kern/src/synccore/sync_core_stubs.cpp", render_kern_stubs()},
      {"kern/testing/include/kestrove/kern/fake/refusing_sync_core.h", render_kern_refusing()},
      {"kern/include/kestrove/kern/records/engine.h", render_kern_config()},
      {"kern/include/kestrove/kern/records/engine_records.h", render_kern_engine_records()},
      {"kern/include/kestrove/kern/records/sharing.h", render_kern_sharing_records()},
      {"kern/include/kestrove/kern/records/account.h", render_kern_account_records()},
      {"kern/include/kestrove/kern/records/enums.h", render_kern_enums()},
  };
}

}  // namespace kestrove::ffi::table
