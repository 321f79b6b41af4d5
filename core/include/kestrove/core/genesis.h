// The two payloads the folder state machine reads itself: the genesis payload of a chain's first change
// (kind 0) and the membership payload of a membership change (kinds 2 to 8, the payload's tag). Nested records
// are written as a byte string of their own complete encoding. "lp" is a u32 count and the bytes.
//
//   genesis      label "kestrove/v1/genesis-payload" (4 + 27) | lp owner keys (AccountPublicKeys)
//                | lp writer certificate | lp signed append key | lp ring hash (exactly 32)
//   membership   label "kestrove/v1/membership-payload" (4 + 30) | tag (2 to 8) | the action's fields:
//     2 AddMember      user (16) | role (1 to 3) | lp share grant | lp keys hash (exactly 32)
//     3 RemoveMember   user (16)
//     4 Rotate         generation (u32) | grant count (u32) | lp grant each | lp signed append key
//                      | lp ring hash (exactly 32)
//     5 TransferOwner  new owner (16)
//     6 AddWriter      lp writer certificate
//     7 RevokeWriter   user (16) | writer (16)
//     8 SetAppendKey   lp signed append key
// Nothing follows the last field. Decoding checks the form only (a nested record's own decoding error is
// returned unchanged); whether a grant, certificate or key is valid and fitting is the chain rules' to decide.
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "kestrove/core/account.h"
#include "kestrove/core/append.h"
#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/membership.h"
#include "kestrove/core/share.h"
#include "kestrove/core/writer.h"

namespace kestrove::core {

struct GenesisPayload {
  // The creating account, which becomes the owner.
  AccountPublicKeys owner_keys;
  // The writer (the creating device) that signs the genesis change.
  WriterCert writer_cert;
  // The first append public key, for generation 1.
  SignedAppendPublicKey append_key;
  // BLAKE3 of the sealed ring blob the server stores.
  Hash32 ring_hash{};

  Bytes encode() const;
  [[nodiscard]] static CryptoResult<GenesisPayload> decode(ByteView bytes);
};

struct MembershipPayload {
  struct AddMember {
    Id16 user;
    Role role = Role::Viewer;
    // The current folder key sealed to the new member.
    ShareGrant grant;
    // state::account_keys_hash of the new member's keys, vouched for by the author.
    Hash32 keys_hash{};
  };
  struct RemoveMember {
    Id16 user;
  };
  struct Rotate {
    std::uint32_t generation = 0;
    std::vector<ShareGrant> grants;
    SignedAppendPublicKey append_key;
    Hash32 ring_hash{};
  };
  struct TransferOwner {
    Id16 new_owner;
  };
  struct AddWriter {
    WriterCert cert;
  };
  struct RevokeWriter {
    Id16 user;
    Id16 writer;
  };
  struct SetAppendKey {
    SignedAppendPublicKey append_key;
  };
  // In tag order: the alternative's index + 2 is its tag.
  using Action = std::variant<AddMember, RemoveMember, Rotate, TransferOwner, AddWriter, RevokeWriter, SetAppendKey>;

  Action action;

  // The tag, which is also the kind of the change that must carry this payload.
  std::uint8_t tag() const { return static_cast<std::uint8_t>(action.index() + 2); }
  // More than u32::MAX grants is a programming error ("MembershipPayload: meer dan u32::MAX grants").
  Bytes encode() const;
  [[nodiscard]] static CryptoResult<MembershipPayload> decode(ByteView bytes);
};

}  // namespace kestrove::core
