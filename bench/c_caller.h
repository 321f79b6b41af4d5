// The C caller's side of the surface, as ffi_bench and kern_bench make it: plain buffers and the status as a C
// program handles them, and the folder listing and feed walk of folder_feed.h through the surface's exports
// (argument buffers from bytes, the result buffer skimmed and given back).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "kestrove/core/fatal.h"

#include "folder_feed.h"
#include "kestrove_ffi.h"

namespace kestrove::bench {

inline CoreCallStatus fresh() {
  CoreCallStatus status;
  std::memset(&status, 0, sizeof status);
  return status;
}

inline CoreBuffer text_arg(const std::string& text) {
  CoreCallStatus status = fresh();
  CoreBuffer out = kestrove_ffi_buffer_from_bytes(
      CoreBytes{static_cast<std::int32_t>(text.size()), reinterpret_cast<const std::uint8_t*>(text.data())}, &status);
  if (status.code != 0) core::fatal("bench: no argument buffer");
  return out;
}

inline void give_back(CoreBuffer buffer) {
  CoreCallStatus status = fresh();
  kestrove_ffi_buffer_free(buffer, &status);
}

inline std::uint32_t be32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

inline std::uint64_t clone_core(std::uint64_t core) {
  CoreCallStatus status = fresh();
  return kestrove_ffi_fn_clone_synccore(core, &status);
}

// Reads a change batch as a C caller does: skips the entries, takes the anchor text and the "more" flag.
inline std::size_t read_batch(const CoreBuffer& batch, std::string& anchor, bool& more) {
  const std::uint8_t* at = batch.data;
  const std::uint32_t count = be32(at);
  at += 4;
  for (std::uint32_t i = 0; i < count; ++i) at += 4 + be32(at) + 4 + 8 + 8;  // id, kind, version, cursor
  const std::uint32_t len = be32(at);
  anchor.assign(reinterpret_cast<const char*>(at + 4), len);
  more = at[4 + len] == 1;
  return count;
}

// Lists the folder's kChildren children through the surface, on a clone of `handle`.
inline void c_children(std::uint64_t handle, const std::string& folder_text) {
  CoreCallStatus status = fresh();
  const CoreBuffer listed =
      kestrove_ffi_fn_method_synccore_children(clone_core(handle), text_arg(folder_text), &status);
  if (status.code != 0 || listed.len < 4 || be32(listed.data) != kChildren) {
    core::fatal("bench: children not listed through the surface");
  }
  give_back(listed);
}

// Walks the whole feed from `start` in batches of kBatch through the surface, on clones of `handle`.
inline void c_walk_changes(std::uint64_t handle, const std::string& start) {
  std::string anchor = start;
  std::size_t seen = 0;
  for (bool more = true; more;) {
    CoreCallStatus status = fresh();
    const CoreBuffer batch =
        kestrove_ffi_fn_method_synccore_enumerate_changes(clone_core(handle), text_arg(anchor), kBatch, &status);
    if (status.code != 0) core::fatal("bench: feed refused the surface");
    seen += read_batch(batch, anchor, more);
    give_back(batch);
  }
  if (seen != kFeedEntries) core::fatal("bench: the surface saw " + std::to_string(seen) + " changes");
}

}  // namespace kestrove::bench
