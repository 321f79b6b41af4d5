// The bindings' decoding of the records the core hands back in its result buffers (and of CoreError, which
// comes with every failed call): a result buffer is the core's, but a core of another build, a damaged buffer
// or a core that has gone wrong must end in a BindingError, never in a read past the buffer, an allocation
// the buffer cannot fill or a case out of range. The first byte picks the type, the rest is the buffer.
// Property: a value that decodes writes back to bytes that decode and write back to the same bytes (the first
// write may differ from the input: a Bool byte above 1 reads as true, an ill-formed text is repaired).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "buffer/codec.h"
#include "fuzz_support.h"
#include "kestrove/kern/error/core_error.h"
#include "kestrove/kern/records/account.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/sharing.h"

namespace {

using namespace kestrove::kern;
using kestrove::fuzz::check;

template <class T>
void read_as(std::span<const std::uint8_t> bytes) {
  const auto value = buffer::read_all<T>(bytes);
  if (!value) return;
  buffer::Writer first;
  buffer::write_value(first, *value);
  const auto again = buffer::read_all<T>(first.bytes());
  check(again.has_value(), "a record written back does not read");
  buffer::Writer second;
  buffer::write_value(second, *again);
  check(first.bytes().size() == second.bytes().size() &&
            std::equal(first.bytes().begin(), first.bytes().end(), second.bytes().begin()),
        "a record written back reads as another");
}

using Reader = void (*)(std::span<const std::uint8_t>);
constexpr Reader kReaders[] = {
    &read_as<error::CoreError>,
    &read_as<records::CoreFolderStatus>,
    &read_as<records::CoreOpKind>,
    &read_as<records::CoreSplitState>,
    &read_as<records::CoreProgress>,
    &read_as<records::CoreLink>,
    &read_as<std::vector<records::CoreDevice>>,
    &read_as<records::CoreItem>,
    &read_as<records::Invitation>,
    &read_as<records::Session>,
    &read_as<std::vector<records::CoreItem>>,
    &read_as<records::CoreChangeBatch>,
    &read_as<std::vector<records::CoreFolder>>,
    &read_as<std::vector<records::CorePendingOp>>,
    &read_as<records::CoreOpOutcome>,
    &read_as<records::CoreSyncReport>,
    &read_as<std::vector<records::CoreVersion>>,
    &read_as<std::vector<records::CoreMember>>,
    &read_as<records::CoreLinkInfo>,
    &read_as<records::CoreRepairReport>,
    &read_as<records::CoreRevokeReport>,
    &read_as<std::optional<records::CoreContactKey>>,
    &read_as<std::vector<records::CoreChangedKey>>,
    &read_as<records::ReauthChallenge>,
    &read_as<std::vector<records::CoreMoveNotice>>,
    &read_as<records::CorePullReport>,
    &read_as<records::CorePushReport>,
    &read_as<records::CoreCreated>,
    &read_as<records::CoreConfig>,
    &read_as<records::NewRecoveryCode>,
    &read_as<records::CoreOpResult>,
    &read_as<records::CoreScanFlag>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrove::fuzz::Cursor in(data, size);
  const std::uint8_t type = in.u8();
  kReaders[type % std::size(kReaders)](in.rest());
  return 0;
}
