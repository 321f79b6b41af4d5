// The core's fixed records as they arrive from the server or the disk. The first byte picks the reader, the
// rest is the record. A record that decodes must encode back to exactly its input: one meaning has one form.
#include <cstdint>

#include "kestrove/core/account.h"
#include "kestrove/core/append.h"
#include "kestrove/core/chain.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/node.h"
#include "kestrove/core/password.h"
#include "kestrove/core/recovery.h"
#include "kestrove/core/share.h"
#include "kestrove/core/web.h"
#include "kestrove/core/writer.h"

#include "fuzz_support.h"

namespace {

using namespace kestrove;
using fuzz::check;
using fuzz::same_bytes;

// Decodes with `Record::decode` and demands the exact input back from encode().
template <class Record>
void round_trip(core::ByteView bytes) {
  auto decoded = Record::decode(bytes);
  if (!decoded) return;
  check(same_bytes(decoded->encode(), bytes), "a decoded record encodes to other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  const std::uint8_t kind = in.u8();
  const core::ByteView bytes = in.rest();
  switch (kind % 13) {
    case 0:
      round_trip<core::AccountPublicKeys>(bytes);
      break;
    case 1:
      round_trip<core::SignedChange>(bytes);
      break;
    case 2: {
      round_trip<core::SignedHead>(bytes);
      if (auto head = core::SignedHead::decode(bytes)) {
        std::array<std::uint8_t, 32> key{};
        (void)head->verify(key);  // any key: the check must only refuse
      }
      break;
    }
    case 3:
      round_trip<core::WriterCert>(bytes);
      break;
    case 4:
      round_trip<core::SignedAppendPublicKey>(bytes);
      break;
    case 5:
      round_trip<core::ShareGrant>(bytes);
      break;
    case 6:
      round_trip<core::KdfParams>(bytes);
      break;
    case 7:
      round_trip<core::GenesisPayload>(bytes);
      break;
    case 8: {
      auto decoded = core::MembershipPayload::decode(bytes);
      if (decoded) check(same_bytes(decoded->encode(), bytes), "a membership payload encodes to other bytes");
      break;
    }
    case 9: {
      auto secret = core::account::secret_from_plaintext(bytes);
      if (secret) {
        check(same_bytes(core::account::secret_plaintext(*secret).view(), bytes),
              "an account secret record encodes to other bytes");
      }
      break;
    }
    case 10: {
      auto fields = core::node::extra::parse(bytes);
      if (fields) check(same_bytes(core::node::extra::encode(*fields), bytes), "an extra field encodes to other bytes");
      auto mount = core::node::extra::mount_target(bytes);
      check(mount.has_value() == fields.has_value(), "the mount target reads what parse refuses, or the reverse");
      break;
    }
    case 11: {
      // What a person types as a recovery code: a code read once reads the same from its own display form.
      auto code = core::RecoveryCode::parse(fuzz::as_text(bytes));
      if (!code) break;
      const auto display = code->to_display();
      check(display.size() == core::RecoveryCode::kDisplaySize, "a recovery code displays at another length");
      auto again = core::RecoveryCode::parse(display.text());
      check(again.has_value() && same_bytes(again->view(), code->view()), "a displayed recovery code reads otherwise");
      break;
    }
    case 12: {
      // The web hand-over MAC as the server relays it: any length, only a refusal or a match.
      const auto pass = core::Doorgeefpas::uit_geheim(fuzz::fixed_key(7));
      std::array<std::uint8_t, 32> browser{};
      const auto mac = pass.mac(browser);
      const auto checked = pass.controleer_mac(browser, bytes);
      check(checked.has_value() == same_bytes(mac, bytes), "the hand-over MAC check disagrees with the MAC");
      break;
    }
  }
  return 0;
}
