// Preprocessor helpers of the declaration table: applying a macro to each entry of a parenthesised list.
#pragma once

#define KESTROVE_FFI_UNPAREN(...) __VA_ARGS__
#define KESTROVE_FFI_PARENS ()
#define KESTROVE_FFI_EXPAND(...) KESTROVE_FFI_EXPAND3(KESTROVE_FFI_EXPAND3(KESTROVE_FFI_EXPAND3(__VA_ARGS__)))
#define KESTROVE_FFI_EXPAND3(...) KESTROVE_FFI_EXPAND2(KESTROVE_FFI_EXPAND2(KESTROVE_FFI_EXPAND2(__VA_ARGS__)))
#define KESTROVE_FFI_EXPAND2(...) KESTROVE_FFI_EXPAND1(KESTROVE_FFI_EXPAND1(KESTROVE_FFI_EXPAND1(__VA_ARGS__)))
#define KESTROVE_FFI_EXPAND1(...) __VA_ARGS__
#define KESTROVE_FFI_FOR_EACH(macro, ...) \
  __VA_OPT__(KESTROVE_FFI_EXPAND(KESTROVE_FFI_FOR_EACH_HELPER(macro, __VA_ARGS__)))
#define KESTROVE_FFI_FOR_EACH_HELPER(macro, entry, ...) \
  macro entry __VA_OPT__(KESTROVE_FFI_FOR_EACH_AGAIN KESTROVE_FFI_PARENS(macro, __VA_ARGS__))
#define KESTROVE_FFI_FOR_EACH_AGAIN() KESTROVE_FFI_FOR_EACH_HELPER

// Applies `macro` to each (Boundary, name) pair of an argument list written as ((B1, n1), (B2, n2)) or ().
#define KESTROVE_FFI_EACH_ARG(macro, args) KESTROVE_FFI_EACH_ARG_(macro, KESTROVE_FFI_UNPAREN args)
#define KESTROVE_FFI_EACH_ARG_(macro, ...) KESTROVE_FFI_FOR_EACH(macro, __VA_ARGS__)

// As KESTROVE_FFI_FOR_EACH, with a comma between the entries (a parameter list without a trailing comma).
#define KESTROVE_FFI_FOR_EACH_SEP(macro, ...) \
  __VA_OPT__(KESTROVE_FFI_EXPAND(KESTROVE_FFI_FOR_EACH_SEP_HELPER(macro, __VA_ARGS__)))
#define KESTROVE_FFI_FOR_EACH_SEP_HELPER(macro, entry, ...) \
  macro entry __VA_OPT__(, KESTROVE_FFI_FOR_EACH_SEP_AGAIN KESTROVE_FFI_PARENS(macro, __VA_ARGS__))
#define KESTROVE_FFI_FOR_EACH_SEP_AGAIN() KESTROVE_FFI_FOR_EACH_SEP_HELPER
#define KESTROVE_FFI_EACH_ARG_SEP(macro, args) KESTROVE_FFI_EACH_ARG_SEP_(macro, KESTROVE_FFI_UNPAREN args)
#define KESTROVE_FFI_EACH_ARG_SEP_(macro, ...) KESTROVE_FFI_FOR_EACH_SEP(macro, __VA_ARGS__)
