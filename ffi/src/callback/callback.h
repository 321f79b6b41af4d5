// The callback tables of the C surface and the core's side of the two callback interfaces.
//
// Each interface has one registration cell holding the table the application registered (atomic: written with
// release by the registration export, read with acquire on every call into the table, the proxy's final free
// included; a second registration replaces the first, also for proxies made before it).
//
// A callback handle is odd when the object lives on the application side: it is decoded into a proxy that calls
// the registered table, shared by every holder in the core, whose destruction calls the table's free once. An
// even handle is a core object: a block holding a std::shared_ptr to the implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "frame/boundary.h"
#include "handles/handles.h"
#include "kestrove/coreapi/callbacks/callbacks.h"
#include "kestrove_ffi.h"

namespace kestrove::ffi {
using ChangeListener = coreapi::callbacks::ChangeListener;
using FetchProgress = coreapi::callbacks::FetchProgress;
// What a core handle of each interface names.
using ChangeListenerObject = std::shared_ptr<ChangeListener>;
using FetchProgressObject = std::shared_ptr<FetchProgress>;
}  // namespace kestrove::ffi

namespace kestrove::ffi::handles {
template <>
struct Traits<ChangeListenerObject> {
  static constexpr Tag kTag = Tag::ChangeListener;
  static constexpr std::uint32_t kSig = values::sig("ChangeListener");
  static constexpr const char* kWrongHandle = "the handle names no live ChangeListener";
};
template <>
struct Traits<FetchProgressObject> {
  static constexpr Tag kTag = Tag::FetchProgress;
  static constexpr std::uint32_t kSig = values::sig("FetchProgress");
  static constexpr const char* kWrongHandle = "the handle names no live FetchProgress";
};
}  // namespace kestrove::ffi::handles

namespace kestrove::ffi::callback {

// The table registered last, or null.
const ChangeListenerVtable* change_listener_table();
const FetchProgressVtable* fetch_progress_table();

// Decodes a handle (consumed) into the interface object: a proxy for an odd handle, the core object for an even one.
std::shared_ptr<ChangeListener> change_listener_of(std::uint64_t handle, std::string_view site);
std::shared_ptr<FetchProgress> fetch_progress_of(std::uint64_t handle, std::string_view site);

}  // namespace kestrove::ffi::callback

namespace kestrove::ffi::frame {

// A callback object as an argument or receiver: a u64 handle decoded by the rule above.
template <class T>
struct Callback {};

template <>
struct Boundary<Callback<ChangeListener>> {
  using CType = std::uint64_t;
  using Value = std::shared_ptr<ChangeListener>;
  static constexpr std::string_view kCType = "uint64_t";
  static constexpr std::uint32_t kSig = values::sig("callback", values::sig("ChangeListener"));
  static Lifted<Value> lift(CType raw, std::string_view site) { return callback::change_listener_of(raw, site); }
  // Decoding consumes the handle; the object it yields is let go of at once (a proxy's free runs then).
  static void drop(CType raw, std::string_view site) { (void)callback::change_listener_of(raw, site); }
};

template <>
struct Boundary<Callback<FetchProgress>> {
  using CType = std::uint64_t;
  using Value = std::shared_ptr<FetchProgress>;
  static constexpr std::string_view kCType = "uint64_t";
  static constexpr std::uint32_t kSig = values::sig("callback", values::sig("FetchProgress"));
  static Lifted<Value> lift(CType raw, std::string_view site) { return callback::fetch_progress_of(raw, site); }
  // As above.
  static void drop(CType raw, std::string_view site) { (void)callback::fetch_progress_of(raw, site); }
};

// An optional callback object inside an argument buffer: one byte (0 absent, 1 present), then the u64 handle,
// decoded as above. A malformed buffer takes over no handle.
template <class T>
struct OptionalCallback {};

template <>
struct Boundary<OptionalCallback<FetchProgress>> : BufferBoundary {
  using Value = std::shared_ptr<FetchProgress>;  // null: none
  static constexpr std::uint32_t kSig = values::sig("optional callback", values::sig("FetchProgress"));
  static Lifted<Value> lift(CType raw, std::string_view site) {
    auto handle = values::decode<std::optional<std::uint64_t>>(raw);
    if (!handle) return std::unexpected(DecodeFailure{std::move(handle.error()), std::nullopt});
    if (!handle->has_value()) return Value{};
    return callback::fetch_progress_of(**handle, site);
  }
  static void drop(CType raw, std::string_view site) {
    auto handle = values::decode<std::optional<std::uint64_t>>(raw);
    if (handle && handle->has_value()) (void)callback::fetch_progress_of(**handle, site);
  }
};

template <>
struct ReceiverOf<ChangeListener> {
  using type = Callback<ChangeListener>;
};
template <>
struct ReceiverOf<FetchProgress> {
  using type = Callback<FetchProgress>;
};

}  // namespace kestrove::ffi::frame
