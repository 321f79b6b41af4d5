// The declaration table: every operation of the C surface, once. Everything else is produced from it: the
// extern "C" definitions (exports.cpp), the checksum exports and their numbers, and the declarations of the
// checked-in C header (render.cpp; a test keeps the header equal to what the table renders).
//
//   FUNC(name, Shape, Result, Fallible, Pin, Args)
//   CONSTRUCTOR(object, Type, name, Shape, Result, Fallible, Pin, Args)
//   METHOD(object, Type, name, Shape, Result, Fallible, Pin, Args)
//
// object: the object's name in exports (lower case, no separators); Type: its C++ type; name: the operation's
// snake_case name. Shape: Sync (Async rows come with the operations that wait). Result and the argument types are
// the boundary types of frame/boundary.h. Fallible: Yes when the operation can end with a CoreError. Args:
// ((Boundary, arg_name), ...) in declaration order, or (); a method's receiver comes first, named "self".
//
// Pin: () derives the operation's 16-bit checksum from its signature, so that any change to the row changes it.
// (number, fingerprint) pins a checksum the bindings already hold; the fingerprint is the signature's, and the
// build fails when the row changes without the pin being revisited.
//
// OBJECT(object, Type): every type whose handles cross, with its clone and free exports.
#pragma once

#define KESTROVE_FFI_OPERATIONS(FUNC, CONSTRUCTOR, METHOD)                                                 \
  FUNC(core_version, Sync, String, No, (21535, 0x9D963D53u), ())                                           \
  CONSTRUCTOR(canceltoken, CancelToken, new, Sync, Object<CancelToken>, No, (), ())                        \
  METHOD(canceltoken, CancelToken, cancel, Sync, Void, No, (), ())                                          \
  METHOD(canceltoken, CancelToken, is_cancelled, Sync, Bool, No, (), ())                                    \
  METHOD(changelistener, ChangeListener, changed, Sync, Void, Yes, (48589, 0xF7731192u),                             \
         ((Encoded<std::optional<std::string>>, folder_id)))                                                \
  METHOD(changelistener, ChangeListener, status_changed, Sync, Void, Yes, (), ())                           \
  METHOD(fetchprogress, FetchProgress, progressed, Sync, Void, No, (48128, 0x6345FD76u), ((U64, done), (U64, total)))

#define KESTROVE_FFI_OBJECTS(OBJECT)                                                                        \
  OBJECT(canceltoken, CancelToken)                                                                          \
  OBJECT(changelistener, ChangeListenerObject)                                                              \
  OBJECT(fetchprogress, FetchProgressObject)
