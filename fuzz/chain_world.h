// The fixed folder, accounts and devices of the chain target, and the form of its input, shared with the
// seed writer so that seeds are real chains of this world.
//
// Input: one record per change, the first being the genesis change:
//   kind (1) | control (1) | generation step (1, signed) | time (2) | payload length (2) | payload
// control: bits 0-1 the account (0 to 3; account 3's keys are never trusted), bit 2 its writer (0: a device
// of scope Full, 1: an app key of this folder with scope AppendOnly), bits 3-4 the payload (0 and 3: given,
// 1: absent, 2: hashed other than given), bit 5 seq one too far, bit 6 previous hash damaged, bit 7 another
// folder. Sequence number, previous hash and generation follow the state the change is applied to, so a run
// stays a valid chain unless asked otherwise; every change is signed by the chosen writer, so the folder
// rules, not the signature, judge it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "kestrove/core/account.h"
#include "kestrove/core/chain.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/membership.h"
#include "kestrove/core/state.h"
#include "kestrove/core/writer.h"

#include "fuzz_support.h"

namespace kestrove::fuzz::chain_world {

inline constexpr std::size_t kAccounts = 4;
inline constexpr std::size_t kTrustedAccounts = 3;

inline core::Id16 make_id(std::uint8_t kind, std::uint8_t n) {
  core::Id16 id;
  id.bytes[0] = kind;
  id.bytes[15] = n;
  return id;
}

struct Device {
  core::Id16 writer;
  core::WriterSecret secret;
  core::WriterCert cert;
};

struct Account {
  core::Id16 user;
  core::AccountSecret secret;
  core::AccountPublicKeys keys;
  std::array<std::optional<Device>, 2> devices;
};

struct World {
  core::Id16 folder = make_id(0xf0, 1);
  std::array<std::optional<Account>, kAccounts> accounts;

  World() {
    for (std::uint8_t i = 0; i < kAccounts; ++i) {
      ReplayRandom random(static_cast<std::uint8_t>(10 + i));
      auto secret = core::AccountSecret::generate(random);
      const auto user = make_id(0xa0, i);
      auto keys = secret.public_keys(user);
      accounts[i].emplace(Account{user, std::move(secret), keys, {}});
      for (std::uint8_t j = 0; j < 2; ++j) {
        ReplayRandom device_random(static_cast<std::uint8_t>(40 + 2 * i + j));
        auto writer_secret = core::WriterSecret::generate(device_random);
        const auto writer = make_id(0xd0, static_cast<std::uint8_t>(2 * i + j));
        // Writer 0 is a device; writer 1 an app key of this folder that may only append.
        const auto kind = j == 0 ? core::WriterKind::Device : core::WriterKind::AppKey;
        const auto scope = j == 0 ? core::WriterScope::Full : core::WriterScope::AppendOnly;
        const auto bound = j == 0 ? std::nullopt : std::optional<core::Id16>(folder);
        auto cert = core::WriterCert::issue(accounts[i]->secret, user, writer, kind, scope, bound,
                                            writer_secret.public_key(), 1000);
        check(cert.has_value(), "a fixed writer certificate cannot be issued");
        accounts[i]->devices[j].emplace(Device{writer, std::move(writer_secret), std::move(*cert)});
      }
    }
  }

  const Account& account(std::uint8_t control) const { return *accounts[control & 3]; }
  const Device& device(std::uint8_t control) const { return *account(control).devices[(control >> 2) & 1]; }

  core::KeysOf keys_of() const {
    return [this](const core::Id16& user) -> std::optional<core::AccountPublicKeys> {
      for (std::size_t i = 0; i < kTrustedAccounts; ++i) {
        if (accounts[i]->user == user) return accounts[i]->keys;
      }
      return std::nullopt;
    };
  }
};

inline const World& world() {
  static const World made;
  return made;
}

// One record of the input.
struct Record {
  std::uint8_t kind = 0;
  std::uint8_t control = 0;
  std::int8_t generation_step = 0;
  std::uint16_t time = 0;
  core::Bytes payload;

  void append_to(core::Bytes& out) const {
    out.push_back(kind);
    out.push_back(control);
    out.push_back(static_cast<std::uint8_t>(generation_step));
    out.push_back(static_cast<std::uint8_t>(time >> 8));
    out.push_back(static_cast<std::uint8_t>(time));
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
  }

  static Record read(Cursor& in) {
    Record record;
    record.kind = in.u8();
    record.control = in.u8();
    record.generation_step = static_cast<std::int8_t>(in.u8());
    record.time = in.u16();
    const auto payload = in.bytes(in.u16());
    record.payload.assign(payload.begin(), payload.end());
    return record;
  }
};

// The signed change of `record` after `state` (none: the genesis change), with the payload to hand over.
inline core::ChainLink make_link(const Record& record, const core::FolderState* state) {
  const World& w = world();
  core::Change change;
  change.folder = (record.control & 0x80) != 0 ? make_id(0xf0, 2) : w.folder;
  change.seq = (state != nullptr ? state->anchor_seq + 1 : 1) + ((record.control & 0x20) != 0 ? 1 : 0);
  if (state != nullptr) change.prev_hash = state->anchor_hash;
  if ((record.control & 0x40) != 0) change.prev_hash[0] ^= 1;
  change.user = w.account(record.control).user;
  change.writer = w.device(record.control).writer;
  change.kind = record.kind;
  change.generation = static_cast<std::uint32_t>((state != nullptr ? state->generation : 1) + record.generation_step);
  change.time = 2000 + record.time;
  const std::uint8_t payload_mode = (record.control >> 3) & 3;
  core::Bytes hashed = record.payload;
  if (payload_mode == 2) hashed.push_back(0);
  change.payload_hash = core::state::payload_hash(hashed);
  std::optional<core::Bytes> payload;
  if (payload_mode != 1) payload = record.payload;
  return core::ChainLink{core::chain::sign_change(change, w.device(record.control).secret), std::move(payload)};
}

}  // namespace kestrove::fuzz::chain_world
