# The refusing core: every export of the C header (ffi/include/kestrove_ffi.h) defined once, weakly, refusing.
#
# Programs that link the bindings (kern) and the layers above them against fakes of the core, without the core
# itself (the app's and the shared layer's test programs, the screenshot tool, the extension's fuzz targets), still
# get every export the bindings' objects name: a static library links by the object, and a unity batch of kern (or
# of a library over it) names the exports of every file in it, also those of calls the program never makes. The
# definitions are weak, so a stand-in that answers some calls itself (kern's stub core) keeps its own; and they
# refuse: a call with a status ends with code 2 and the zero value, a checksum is 0 and the contract version 0 (the
# bindings' start-up check then refuses the core), a future is ready at once and its completion refuses.
#
# The definitions are rendered at configure time from the header's declarations (its operations are rendered from
# the declaration table in ffi/src/table, and a test keeps the header equal to it), so a new export is covered
# without a change here.
#
#   kestrove_refusing_core(<target> <header>)  an OBJECT library of the rendered definitions
function(kestrove_refusing_core target header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}")
  file(READ "${header}" text)
  string(REPLACE "\n" " " text "${text}")
  string(REGEX MATCHALL "[A-Za-z0-9_]+\\*? +kestrove_ffi_[a-z0-9_]+\\([^)]*\\) +KESTROVE_FFI_NOEXCEPT;" declarations
         "${text}")
  set(out "// Rendered at configure time by cmake/KestroveRefusingCore.cmake from ${header}: do not edit.\n")
  string(APPEND out "// Every export, weak and refusing, for programs that link no core.\n")
  string(APPEND out "#include <cstdint>\n\n#include \"kestrove_ffi.h\"\n\nextern \"C\" {\n")
  set(count 0)
  foreach(declaration ${declarations})
    string(REGEX MATCH "^([A-Za-z0-9_]+\\*?) +(kestrove_ffi_[a-z0-9_]+)\\(([^)]*)\\)" _ "${declaration}")
    set(result "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    string(STRIP "${CMAKE_MATCH_3}" args)
    string(REGEX REPLACE " +" " " args "${args}")
    set(body "")
    set(status "")
    set(continuation "")
    set(data "")
    if(NOT args STREQUAL "void" AND NOT args STREQUAL "")
      string(REPLACE "," ";" arg_list "${args}")
      foreach(arg ${arg_list})
        string(STRIP "${arg}" arg)
        string(REGEX MATCH "([A-Za-z0-9_]+)$" arg_name "${arg}")
        string(APPEND body "  (void)${arg_name};\n")
        if(arg MATCHES "^CoreCallStatus\\*")
          set(status "${arg_name}")
        elseif(arg MATCHES "^CoreFutureContinuation ")
          set(continuation "${arg_name}")
        elseif(arg_name STREQUAL "callback_data")
          set(data "${arg_name}")
        endif()
      endforeach()
    endif()
    if(status)
      string(APPEND body "  ${status}->code = 2;\n  ${status}->error_buf = CoreBuffer{};\n")
    endif()
    if(continuation AND data)
      string(APPEND body "  ${continuation}(${data}, KESTROVE_FFI_FUTURE_READY);\n")
    endif()
    if(NOT result STREQUAL "void")
      string(APPEND body "  return ${result}{};\n")
    endif()
    string(APPEND out "__attribute__((weak)) ${result} ${name}(${args}) noexcept {\n${body}}\n")
    math(EXPR count "${count} + 1")
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "No export found in ${header} for the refusing core")
  endif()
  string(APPEND out "}  // extern \"C\"\n")
  set(source "${CMAKE_CURRENT_BINARY_DIR}/refusing_core.cpp")
  file(WRITE "${source}.new" "${out}")
  configure_file("${source}.new" "${source}" COPYONLY)
  add_library(${target} OBJECT "${source}")
  target_link_libraries(${target} PUBLIC kestrove_ffi_header)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  kestrove_apply_flags(${target})
endfunction()
