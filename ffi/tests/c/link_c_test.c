/* A program built as an outside C developer builds one: the system C compiler, the header and the pkg-config
 * file's link line, nothing of this tree's build rules. */
#include <stdio.h>

#include "kestrove_ffi.h"

int main(void) {
  if (kestrove_ffi_contract_version() != KESTROVE_FFI_CONTRACT_VERSION) return 1;
  CoreCallStatus status = {0, {0, 0, NULL}};
  CoreBytes bytes = {3, (const uint8_t*)"abc"};
  CoreBuffer buffer = kestrove_ffi_buffer_from_bytes(bytes, &status);
  if (status.code != 0 || buffer.len != 3) return 1;
  kestrove_ffi_buffer_free(buffer, &status);
  if (status.code != 0) return 1;
  puts("linked");
  return 0;
}
