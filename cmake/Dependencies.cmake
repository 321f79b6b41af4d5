# Every library we link comes from the system's packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# libcrypto: the ChaCha20-Poly1305 under core's XChaCha20-Poly1305 (the same OpenSSL libcurl is built on).
pkg_check_modules(OPENSSL_CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
find_package(nlohmann_json 3.10 REQUIRED)

if(KESTROVE_BENCH)
  find_package(benchmark REQUIRED)
endif()

# BLAKE3: the reference C sources as the system's blake3 crate package installs them, compiled here.
# Nothing of them is copied into this repository. The crate's folder carries its version, so the newest one
# installed is taken; KESTROVE_BLAKE3_DIR names another folder.
if(NOT KESTROVE_BLAKE3_DIR)
  file(GLOB blake3_candidates LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
  set(blake3_found "")
  set(blake3_found_version "")
  foreach(candidate ${blake3_candidates})
    if(candidate MATCHES "/blake3-([0-9][0-9.]*)/c$" AND EXISTS "${candidate}/blake3.c")
      if(blake3_found STREQUAL "" OR CMAKE_MATCH_1 VERSION_GREATER blake3_found_version)
        set(blake3_found "${candidate}")
        set(blake3_found_version "${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
  set(KESTROVE_BLAKE3_DIR "${blake3_found}" CACHE PATH "BLAKE3 C sources (found: newest installed blake3 crate)")
endif()
if(NOT EXISTS "${KESTROVE_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found in ${KESTROVE_BLAKE3_DIR} (install librust-blake3-dev)")
endif()
set(blake3_sources
    "${KESTROVE_BLAKE3_DIR}/blake3.c"
    "${KESTROVE_BLAKE3_DIR}/blake3_dispatch.c"
    "${KESTROVE_BLAKE3_DIR}/blake3_portable.c")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  list(APPEND blake3_sources
       "${KESTROVE_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S"
       "${KESTROVE_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S"
       "${KESTROVE_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S"
       "${KESTROVE_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S")
  set(blake3_defs "")
else()
  set(blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
endif()
add_library(kestrove_blake3 STATIC ${blake3_sources})
target_include_directories(kestrove_blake3 SYSTEM PUBLIC "${KESTROVE_BLAKE3_DIR}")
target_compile_definitions(kestrove_blake3 PRIVATE ${blake3_defs})
set_target_properties(kestrove_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
