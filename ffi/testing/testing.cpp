// Test-only exports: the call frame driven by operations that throw, take a bool, a string, a name, a handle
// and an encoded value, and fail with a given CoreError.
#include "kestrove_ffi_testing.h"

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>

#include "frame/call.h"
#include "ops/objects.h"

namespace kestrove::ffi::testing {
namespace {

using frame::Bool;
using frame::Encoded;
using frame::Fallible;
using frame::Held;
using frame::Name;
using frame::Object;
using frame::String;
using frame::U64;
using frame::Void;

}  // namespace

// The exports below share one shape: run wraps the call and fills in status, invoke decodes each
// Held argument and passes it to the lambda. The functions are noexcept, so an exception that got
// past run would end the process.
extern "C" void kestrove_ffi_test_throw_message(CoreBuffer message, CoreCallStatus* status) noexcept {
  constexpr std::string_view site = "kestrove_ffi_test_throw_message";
  return frame::run<Void>(status, site, [&] {
    return frame::invoke(site, Fallible::No, [](std::string text) { throw std::runtime_error(text); },
                         Held<String>(message, "message"));
  });
}

extern "C" void kestrove_ffi_test_throw_int(CoreCallStatus* status) noexcept {
  constexpr std::string_view site = "kestrove_ffi_test_throw_int";
  return frame::run<Void>(status, site, [&] {
    // An int does not derive from std::exception, so a handler for that type does not catch it.
    // This drives the path for exceptions that carry no message.
    return frame::invoke(site, Fallible::No, [] { throw 7; });
  });
}

extern "C" CoreBuffer kestrove_ffi_test_take_bool_and_text(std::int8_t dedupe, CoreBuffer text,
                                                           CoreCallStatus* status) noexcept {
  constexpr std::string_view site = "kestrove_ffi_test_take_bool_and_text";
  return frame::run<String>(status, site, [&] {
    return frame::invoke(
        site, Fallible::No,
        [](bool upper, std::string value) {
          // The flag arrives under the argument name "dedupe" but only chooses upper case here.
          if (upper) {
            // The cast to unsigned char is needed because toupper is undefined for negative
            // values, which bytes above 127 can be. The work goes byte by byte: in the "C" locale
            // "aé" becomes "Aé", the two bytes of é staying as they are.
            for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          }
          return value;
        },
        Held<Bool>(dedupe, "dedupe"), Held<String>(text, "text"));
  });
}

extern "C" std::uint64_t kestrove_ffi_test_take_name(CoreBuffer name, CoreCallStatus* status) noexcept {
  constexpr std::string_view site = "kestrove_ffi_test_take_name";
  return frame::run<U64>(status, site, [&] {
    return frame::invoke(
        site, Fallible::Yes,
        [](std::string value) -> std::expected<std::uint64_t, coreapi::CoreError> { return value.size(); },
        Held<Name>(name, "name"));
  });
}

extern "C" std::uint64_t kestrove_ffi_test_token_and_version(std::uint64_t self, CoreBuffer version,
                                                             CoreCallStatus* status) noexcept {
  constexpr std::string_view site = "kestrove_ffi_test_token_and_version";
  return frame::run<U64>(status, site, [&] {
    return frame::invoke(
        site, Fallible::No,
        [](handles::Ref<CancelToken>, std::optional<std::uint64_t> value) { return value.value_or(0); },
        Held<Object<CancelToken>>(self, "self"), Held<Encoded<std::optional<std::uint64_t>>>(version, "version"));
  });
}

extern "C" void kestrove_ffi_test_fail_with(CoreBuffer error, CoreCallStatus* status) noexcept {
  constexpr std::string_view site = "kestrove_ffi_test_fail_with";
  return frame::run<Void>(status, site, [&] {
    // Fallible::Yes makes the decoded error the operation's own result. It is returned, not
    // thrown, unlike in the two throwing exports above.
    return frame::invoke(
        site, Fallible::Yes,
        [](coreapi::CoreError e) -> std::expected<void, coreapi::CoreError> { return std::unexpected(std::move(e)); },
        Held<Encoded<coreapi::CoreError>>(error, "error"));
  });
}

extern "C" std::uint64_t kestrove_ffi_test_live_cancel_tokens(void) noexcept {
  // The count covers the whole process, so tokens held elsewhere are included. A leak test should
  // compare the counts before and after.
  return handles::live(handles::Tag::CancelToken);
}

}  // namespace kestrove::ffi::testing
