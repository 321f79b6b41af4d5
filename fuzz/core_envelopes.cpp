// Every envelope and opener of the core. Selectors below 16 hand the rest of the input to an opener as the
// server's bytes, under fixed keys; from 16 on, the rest is a plaintext that is first sealed correctly under
// the fixed keys and then opened, so the readers behind the cipher (ring, node key, account secret, link copy,
// appended key, chunk) meet every plaintext, not only those that survive authentication by chance.
#include <cstdint>
#include <optional>

#include "kestrove/core/account.h"
#include "kestrove/core/append.h"
#include "kestrove/core/chunk.h"
#include "kestrove/core/crypto/aead.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/link.h"
#include "kestrove/core/node.h"
#include "kestrove/core/primitives/hpke.h"
#include "kestrove/core/primitives/seal.h"
#include "kestrove/core/share.h"

#include "fuzz_support.h"

namespace {

using namespace kestrove;
using fuzz::check;
using fuzz::same_bytes;

core::Id16 id(std::uint8_t n) {
  core::Id16 out;
  out.bytes[0] = n;
  out.bytes[15] = n;
  return out;
}

// The fixed keys of every run, made once.
struct World {
  // The constructor repeats id(3) and id(5) when it derives the public keys, and make() repeats
  // id(1) for the ring. A changed id here must be changed there too, or keys and ids no longer
  // belong together.
  core::Id16 folder = id(1);
  core::Id16 node = id(2);
  core::Id16 user = id(3);
  core::Id16 link = id(4);
  core::Id16 sharer_id = id(5);
  core::SecretKey32 key1 = fuzz::fixed_key(0x11);
  core::SecretKey32 key2 = fuzz::fixed_key(0x22);
  core::AccountSecret account;
  core::AccountPublicKeys account_keys;
  core::AccountSecret sharer;
  core::AccountPublicKeys sharer_keys;
  core::FolderKeyRing ring;

  // One random stream feeds the account, the sharer and the ring in this order, so reordering the
  // calls changes the fixed keys, and saved inputs sealed under the old ones stop opening. The
  // rotation leaves the ring with generations 1 and 2.
  static World make() {
    fuzz::ReplayRandom random(1);
    auto account = core::AccountSecret::generate(random);
    auto sharer = core::AccountSecret::generate(random);
    auto ring = core::FolderKeyRing::create(id(1), random);
    check(ring.rotate(random).has_value(), "the fixed ring cannot rotate");
    return World(std::move(account), std::move(sharer), std::move(ring));
  }

 private:
  // Members are initialised in declaration order, so each secret must stay declared before the
  // public keys derived from it.
  World(core::AccountSecret a, core::AccountSecret s, core::FolderKeyRing r)
      : account(std::move(a)),
        account_keys(account.public_keys(id(3))),
        sharer(std::move(s)),
        sharer_keys(sharer.public_keys(id(5))),
        ring(std::move(r)) {}
};

const World& world() {
  static const World made = World::make();
  return made;
}

const core::Bytes kAad = {'a', 'a', 'd'};

// A kind-3 envelope (generation-tagged HPKE), sealed by hand as a writer without the ring would.
core::Bytes seal_kind3(std::span<const std::uint8_t, 32> recipient, std::uint32_t generation, std::string_view info,
                       core::ByteView aad, core::ByteView plaintext) {
  // Version and kind take one byte each, then four bytes hold the generation, big-endian:
  // generation 2 ends the header in 0, 0, 0, 2.
  core::Bytes header = {core::primitives::kEnvelopeVersion, core::primitives::kKindHpkeGen, 0, 0, 0, 0};
  core::store_u32_be(header.data() + 2, generation);
  // The ephemeral key is fixed rather than drawn, so an input replays to the same envelope.
  auto sender = core::hpke::setup_base_sender(recipient, core::as_bytes(info), fuzz::fixed_key(0x33));
  check(sender.has_value(), "the fixed ephemeral key is refused");
  core::Bytes out = header;
  out.insert(out.end(), sender->enc.begin(), sender->enc.end());
  core::Bytes ciphertext(plaintext.size() + core::crypto::kAeadTagSize);
  // The header goes into the associated data, so a generation altered afterwards fails
  // authentication. The finished envelope is header, encapsulated key, then ciphertext with its
  // tag.
  core::crypto::chacha20poly1305_encrypt(sender->key, sender->base_nonce, core::primitives::prefixed_aad(header, aad),
                                         plaintext, ciphertext);
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

// Most results are discarded, since an opener may refuse or accept these bytes as long as it
// returns. With twelve cases and selectors 0 to 15, selectors 12 to 15 repeat cases 0 to 3.
void open_server_bytes(std::uint8_t which, std::uint8_t generation, core::ByteView bytes) {
  const World& w = world();
  const core::SecretKey32 keys[] = {w.key1.clone(), w.key2.clone()};
  switch (which % 12) {
    case 0:
      (void)core::primitives::open(w.key1, kAad, bytes);
      break;
    case 1: {
      auto opened = core::primitives::open_gen(core::primitives::from_list(keys), kAad, bytes);
      // The list holds two keys, numbered from 1, so an envelope that opens can only name
      // generation 1 or 2.
      if (opened) check(opened->generation == 1 || opened->generation == 2, "an envelope opens under no listed key");
      break;
    }
    case 2:
      (void)core::hpke::hpke_open(w.account.x25519_secret(), "info", kAad, bytes);
      break;
    // The lookup knows generation 1 only and returns null for others, so the opener also meets a
    // generation without a key.
    case 3: {
      const core::SecretKey32* secret = &w.account.x25519_secret();
      (void)core::hpke::hpke_open_gen([secret](std::uint32_t g) { return g == 1 ? secret : nullptr; }, "info", kAad,
                                      bytes);
      (void)core::hpke::peek_hpke_generation(bytes);
      break;
    }
    // The key's generation runs from 0 to 3, so the opener also meets generation 0, which
    // seal_then_open does not produce.
    case 4:
      (void)core::FolderKeyRing::open_ring(w.folder, core::FolderKey{w.key1.clone(), generation % 4u}, bytes);
      break;
    case 5:
      (void)core::node::unwrap_node_key(w.ring, w.folder, w.node, bytes);
      break;
    case 6:
      (void)core::account::unwrap(bytes, core::account::WrapLabel::AccountSecret, w.user, w.key1);
      break;
    case 7:
      (void)core::link::open_link_owner_copy(w.account, w.user, w.folder, w.link, bytes);
      break;
    case 8:
      (void)core::append::open_appended_node_key(w.ring, w.folder, w.node, bytes);
      break;
    case 9: {
      // The expected id is computed from the input itself, so an id mismatch cannot be what
      // refuses it. The generation byte serves as the expected length here, 0 to 255.
      const core::ChunkEntry expected{core::chunk::chunk_id(bytes), generation};
      (void)core::chunk::decrypt_chunk(w.key1, w.node, expected, bytes);
      break;
    }
    case 10: {
      auto grant = core::ShareGrant::decode(bytes);
      if (grant) (void)core::share::accept_grant(*grant, w.account, w.user, w.sharer_keys);
      break;
    }
    case 11:
      (void)core::node::open_node_meta(core::NodeKey{w.key1.clone()}, w.folder, w.node, 1, bytes);
      break;
  }
}

// The random source is seeded anew on each call, so sealing is repeatable for one input.
void seal_then_open(std::uint8_t which, std::uint8_t generation_byte, core::ByteView plaintext) {
  const World& w = world();
  fuzz::ReplayRandom random(9);
  // Gives 1 to 3: byte 0 gives 1, byte 4 gives 2, byte 5 gives 3.
  const std::uint32_t generation = 1 + generation_byte % 3u;
  switch (which % 6) {
    case 0: {
      // A ring plaintext under a key of `generation`: what opens keeps that many generations and seals again.
      const auto blob = core::primitives::seal_gen(w.key1, generation, core::FolderKeyRing::aad(w.folder), plaintext,
                                                   random);
      auto ring = core::FolderKeyRing::open_ring(w.folder, core::FolderKey{w.key1.clone(), generation}, blob);
      // Refusing a malformed ring plaintext is a correct outcome, so the checks below apply only
      // to one that opened.
      if (!ring) break;
      check(ring->generation() == generation, "a ring opens with another generation than its key's");
      check(plaintext.size() == core::FolderKeyRing::plaintext_size(generation), "a ring plaintext of odd size opens");
      auto again = core::FolderKeyRing::open_ring(w.folder, ring->current().clone(), ring->seal_ring(random));
      check(again.has_value() && again->generation() == generation, "a reopened ring does not open again");
      // Each generation from 1 up must have both a ring key and an append key, since the lookups
      // are dereferenced directly.
      for (std::uint32_t g = 1; g <= generation; ++g) {
        check(core::equal(again->key_of(g)->key, ring->key_of(g)->key), "a resealed ring lost a key");
        check(core::equal(again->append_of(g)->secret, ring->append_of(g)->secret), "a resealed ring lost an append key");
      }
      break;
    }
    case 1: {
      // The fixed ring has two generations, so 3 is brought down to 2; key_of would otherwise be
      // asked for a key the ring does not hold.
      const auto* ring_key = w.ring.key_of(generation > 2 ? 2 : generation);
      const auto blob = core::primitives::seal_gen(ring_key->key, ring_key->generation,
                                                   core::node::node_key_aad(w.folder, w.node), plaintext, random);
      auto key = core::node::unwrap_node_key(w.ring, w.folder, w.node, blob);
      // Checked in both directions: the envelope authenticates whatever the plaintext, so its
      // length alone decides the result.
      check(key.has_value() == (plaintext.size() == 32), "a node key of other than 32 bytes unwraps, or one of 32 not");
      if (key) check(same_bytes(key->second.key.view(), plaintext), "an unwrapped node key differs from what was wrapped");
      break;
    }
    case 2: {
      const auto blob = core::primitives::seal(w.key1, core::account::aad(core::account::WrapLabel::RecoveryWrap, w.user),
                                               plaintext, random);
      auto secret = core::account::unwrap(blob, core::account::WrapLabel::RecoveryWrap, w.user, w.key1);
      // The envelope itself is sound, so unwrap may refuse only what the plaintext reader refuses
      // too.
      check(secret.has_value() == core::account::secret_from_plaintext(plaintext).has_value(),
            "unwrapping and reading the plaintext disagree");
      // The label is part of the associated data, so the other label must fail for every
      // plaintext, even a well-formed secret.
      check(!core::account::unwrap(blob, core::account::WrapLabel::AccountSecret, w.user, w.key1).has_value(),
            "a wrapped secret opens under the other label");
      break;
    }
    case 3: {
      auto blob = core::hpke::hpke_seal(w.account_keys.x25519, core::labels::kLinkOwnerCopy,
                                        core::link::owner_copy_aad(w.folder, w.link, w.user), plaintext, random);
      check(blob.has_value(), "sealing to the fixed account fails");
      auto copy = core::link::open_link_owner_copy(w.account, w.user, w.folder, w.link, *blob);
      // The copy is two 32-byte keys end to end, link key first and wrap key second; 63 or 65
      // bytes must be refused.
      check(copy.has_value() == (plaintext.size() == 64), "an owner copy of other than 64 bytes opens, or one of 64 not");
      if (copy) {
        check(same_bytes(copy->link_key.key.view(), plaintext.first(32)), "an owner copy's link key moved");
        check(same_bytes(copy->wrap_key.key.view(), plaintext.subspan(32)), "an owner copy's wrap key moved");
      }
      break;
    }
    case 4: {
      // Limited to the fixed ring's two generations, as for the node key. The opener has to find
      // the matching append secret through the generation in the header.
      const std::uint32_t g = generation > 2 ? 2 : generation;
      const auto blob = seal_kind3(w.ring.append_of(g)->public_key, g, core::labels::kAppendNodeKey,
                                   core::append::appended_node_key_aad(w.folder, w.node), plaintext);
      auto key = core::append::open_appended_node_key(w.ring, w.folder, w.node, blob);
      check(key.has_value() == (plaintext.size() == 32), "an appended key of other than 32 bytes opens, or one of 32 not");
      if (key) check(same_bytes(key->key.view(), plaintext), "an appended node key differs from what was sealed");
      break;
    }
    case 5: {
      auto sealed = core::chunk::encrypt_chunk(w.key2, w.node, plaintext);
      check(sealed.has_value(), "a chunk does not seal");
      // The entry must carry the plaintext's length, not that of the sealed bytes, which
      // decryption compares against.
      const core::ChunkEntry expected{sealed->block_id, static_cast<std::uint32_t>(plaintext.size())};
      auto opened = core::chunk::decrypt_chunk(w.key2, w.node, expected, sealed->sealed);
      check(opened.has_value() && same_bytes(*opened, plaintext), "a sealed chunk does not open to its plaintext");
      // Only the length differs from the entry that just opened, so the refusal must come from it:
      // a 100-byte chunk is asked for as 101.
      const core::ChunkEntry longer{sealed->block_id, expected.length + 1};
      check(!core::chunk::decrypt_chunk(w.key2, w.node, longer, sealed->sealed).has_value(),
            "a chunk opens under another length");
      break;
    }
  }
}

}  // namespace

// The first byte is the selector, the second the generation byte, and the rest the bytes to open
// or seal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  const std::uint8_t selector = in.u8();
  const std::uint8_t generation = in.u8();
  const core::ByteView rest = in.rest();
  if (selector < 16) {
    open_server_bytes(selector, generation, rest);
  } else {
    // Selectors 16 to 255 become 0 to 239 and are then taken modulo 6, so the six cases come up
    // equally often; selector 21 reaches case 5, the chunk.
    seal_then_open(selector - 16, generation, rest);
  }
  return 0;
}
