// The C surface's argument buffers as a careless or hostile caller fills them, and the buffers it hands back:
// each kind of value an export reads (strings, names, texts that are secrets, numbers, optional and repeated
// values, enumerations, CoreError, the opening configuration), decoded from a buffer the core handed out,
// with the len and capacity the input says. The first byte picks the kind, the second how the buffer lies.
// Properties: a value that decodes encodes to the bytes it came from (for the kinds the core also writes); a
// buffer that breaks its invariants is refused and never read past its allocation.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "buffer/buffer.h"
#include "fuzz_support.h"
#include "records/account.h"
#include "records/config.h"
#include "records/engine.h"
#include "values/core_error_codec.h"
#include "values/top_level.h"

namespace {

using namespace kestrove;
using namespace kestrove::ffi;
using fuzz::check;

// A buffer holding `bytes`, with its len or capacity changed as `shape` says: as handed out, len above the
// capacity, a capacity grown, or a foreign pointer.
CoreBuffer buffer_of(core::ByteView bytes, std::uint8_t shape, std::uint8_t* foreign) {
  CoreBuffer raw = buffer::copy_of(bytes);
  switch (shape % 8) {
    case 1:
      raw.len = raw.capacity + 1 + (shape >> 3);
      break;
    case 2:
      if (raw.data != nullptr) {
        CoreBuffer grown = raw;
        grown.capacity = std::uint64_t{1} << 63;
        (void)buffer::release(grown);  // refused, and released with the capacity on record
        return CoreBuffer{0, 0, nullptr};
      }
      break;
    case 3:
      (void)buffer::release(raw);
      return CoreBuffer{4, 4, foreign};  // memory the core never handed out
    default:
      break;
  }
  return raw;
}

template <class T>
void round_trip(core::ByteView bytes, std::uint8_t shape, std::uint8_t* foreign) {
  const auto value = values::decode<T>(buffer_of(bytes, shape, foreign));
  if (!value || shape % 8 != 0) return;
  const CoreBuffer written = values::encode(*value);
  const bool same = written.len == bytes.size() &&
                    (bytes.empty() || std::equal(bytes.begin(), bytes.end(), written.data));
  (void)buffer::release(written);
  check(same, "a value that decodes does not encode to its bytes");
}

template <class T>
void read_only(core::ByteView bytes, std::uint8_t shape, std::uint8_t* foreign) {
  (void)values::decode<T>(buffer_of(bytes, shape, foreign));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  const std::uint8_t kind = in.u8();
  const std::uint8_t shape = in.u8();
  const auto rest = in.rest();
  std::uint8_t foreign[4] = {1, 2, 3, 4};
  switch (kind % 12) {
    case 0: (void)values::decode_string(buffer_of(rest, shape, foreign)); break;
    case 1: (void)values::decode_secret_string(buffer_of(rest, shape, foreign)); break;
    case 2: round_trip<std::optional<std::uint64_t>>(rest, shape, foreign); break;
    case 3: round_trip<std::vector<std::string>>(rest, shape, foreign); break;
    case 4: round_trip<coreapi::CoreError>(rest, shape, foreign); break;
    case 5: round_trip<coreapi::engine::Policy>(rest, shape, foreign); break;
    case 6: round_trip<std::optional<coreapi::engine::Policy>>(rest, shape, foreign); break;
    case 7: round_trip<coreapi::actions::Role>(rest, shape, foreign); break;
    case 8: read_only<records::ConfigArg>(rest, shape, foreign); break;
    case 9: round_trip<std::vector<std::uint8_t>>(rest, shape, foreign); break;
    case 10: round_trip<std::optional<std::vector<std::uint8_t>>>(rest, shape, foreign); break;
    default: round_trip<bool>(rest, shape, foreign); break;
  }
  check(foreign[0] == 1 && foreign[3] == 4, "memory the core never handed out was written");
  return 0;
}
