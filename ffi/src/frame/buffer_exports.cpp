// The exports of this surface that belong to no table row: the contract version and the two buffer functions.
#include "kestrove_ffi.h"

#include <cstdint>
#include <span>
#include <string_view>

#include "buffer/buffer.h"
#include "handles/contract.h"
#include "frame/failure.h"

namespace {

// Foreign callers copy their bytes into a core-owned buffer here, pass it to an export that takes
// it over, and give back the buffers they receive as results or errors. Both buffer functions
// write the status only on failure, so a caller must zero its code beforehand to recognise
// success.
constexpr std::uint32_t kContractVersion = KESTROVE_FFI_CONTRACT_VERSION;

}  // namespace

extern "C" std::uint32_t kestrove_ffi_contract_version(void) noexcept { return kContractVersion; }

extern "C" CoreBuffer kestrove_ffi_buffer_from_bytes(CoreBytes bytes, CoreCallStatus* status) noexcept {
  using namespace kestrove::ffi;
  if (status == nullptr) frame::contract_violation("kestrove_ffi_buffer_from_bytes", "no status pointer");
  // Must precede the cast to size_t below, where a length of -1 would become the largest possible
  // size.
  if (bytes.len < 0) {
    frame::report_message(*status, "buffer_from_bytes: negative length");
    return CoreBuffer{0, 0, nullptr};
  }
  // Null with length 0 passes and is copied as an empty span.
  if (bytes.data == nullptr && bytes.len != 0) {
    frame::report_message(*status, "buffer_from_bytes: null data with a length");
    return CoreBuffer{0, 0, nullptr};
  }
  // An exception leaving a noexcept function would end the process, so a failed copy becomes code
  // 2.
  try {
    return buffer::copy_of(std::span(bytes.data, static_cast<std::size_t>(bytes.len)));
  } catch (const std::exception& e) {
    frame::report_message(*status, e.what());
  } catch (...) {
    frame::report_message(*status, frame::kUnknownPanic);
  }
  return CoreBuffer{0, 0, nullptr};
}

extern "C" void kestrove_ffi_buffer_free(CoreBuffer buf, CoreCallStatus* status) noexcept {
  using namespace kestrove::ffi;
  if (status == nullptr) frame::contract_violation("kestrove_ffi_buffer_free", "no status pointer");
  // Done leaves the status untouched; Malformed reports code 2 although the buffer is gone, so the
  // caller must not free it again.
  switch (buffer::release(buf)) {
    case buffer::Released::Done:
      return;
    case buffer::Released::Foreign:
      frame::report_message(*status, "buffer_free: not a buffer the core handed out, or one already freed");
      return;
    case buffer::Released::Malformed:
      frame::report_message(*status, "buffer_free: len above capacity, or a changed capacity (released)");
      return;
  }
}
