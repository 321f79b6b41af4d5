// Folder chain replay on validly signed chains with fuzzed contents (the input form is in chain_world.h).
// Each change is applied one at a time and the state's invariants are checked after every accepted change;
// the given state must never change; and replaying the whole run must give exactly what the single steps
// gave: the same final state, or the same first refusal.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "chain_world.h"
#include "fuzz_support.h"

namespace {

using namespace kestrove;
using fuzz::check;
namespace world = fuzz::chain_world;

// Counts only the links after the genesis, so a run holds at most 65 changes; input past that is
// left unread.
constexpr std::size_t kMaxChanges = 64;

// `change` must be the one that produced `state`, because the anchor is compared with its hash.
// `before` is the state it was applied to, or null for a genesis, which has nothing earlier to
// compare with.
void check_invariants(const core::FolderState& state, const core::FolderState* before, const core::SignedChange& change) {
  check(state.folder_id == world::world().folder, "the state moved to another folder");
  std::size_t owners = 0;
  for (const auto& [user, role] : state.members) {
    if (role == core::Role::Owner) {
      ++owners;
      check(user == state.owner, "an owner member is not the state's owner");
    }
  }
  check(owners == 1, "the state has no owner, or more than one");
  // The entries are compared in iteration order, so both containers must yield the same users in
  // the same order.
  check(state.members.size() == state.member_keys.size() &&
            std::ranges::equal(state.members, state.member_keys,
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
        "members and member keys name other users");
  for (const auto& [id, entry] : state.writers) {
    check(state.members.contains(id.first), "a writer's user is not a member");
    check(!state.revoked_writers.contains(id), "a revoked writer is a writer again");
  }
  check(state.generation >= 1, "the state has no key generation");
  check(state.append_key.has_value(), "the state has no append key");
  check(state.anchor_hash == core::chain::change_hash(change), "the anchor is not the last change's hash");
  if (before == nullptr) {
    check(state.anchor_seq == 1, "a genesis state is not at seq 1");
    return;
  }
  // A change whose seq is one too far must therefore be refused: with the anchor at 4 it carries
  // seq 6, and a state that followed it would stand at 6 instead of 5.
  check(state.anchor_seq == before->anchor_seq + 1, "a change moved the anchor by other than one");
  check(state.generation == before->generation || state.generation == before->generation + 1,
        "a change moved the generation by other than zero or one");
  // The revoked set may grow but not shrink. std::ranges::includes needs both ranges sorted.
  check(std::ranges::includes(state.revoked_writers, before->revoked_writers), "a revoked writer was forgotten");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& w = world::world();
  fuzz::Cursor in(data, size);
  const auto first = world::Record::read(in);
  const auto genesis_link = world::make_link(first, nullptr);
  // The genesis takes a plain view, so an absent payload and an empty one look the same to it;
  // apply gets an optional and can tell them apart.
  const core::ByteView genesis_payload = genesis_link.payload ? core::ByteView(*genesis_link.payload) : core::ByteView{};
  auto genesis = core::state::genesis(genesis_link.change, genesis_payload);
  if (!genesis) return 0;
  check_invariants(*genesis, nullptr, genesis_link.change);

  const auto keys_of = w.keys_of();
  core::FolderState state = *genesis;
  std::vector<core::ChainLink> links;
  std::optional<core::CryptoError> refusal;
  while (!in.empty() && links.size() < kMaxChanges) {
    const auto record = world::Record::read(in);
    // Links cannot be built ahead of the loop: seq, previous hash and generation are taken from
    // the state the last accepted change left.
    links.push_back(world::make_link(record, &state));
    const auto& link = links.back();
    // Used twice: to show that apply left its argument alone, and as the predecessor state for the
    // invariants.
    const core::FolderState before = state;
    std::optional<core::ByteView> payload;
    if (link.payload) payload = core::ByteView(*link.payload);
    auto applied = core::state::apply(state, link.change, payload, keys_of);
    check(state == before, "apply changed the state it was given");
    if (!applied) {
      // The refused link stays last in `links`, so the replay below meets it too and must stop
      // with the same error.
      refusal = applied.error();
      break;
    }
    check(applied->payload == core::PayloadCheck::Checked || !link.payload,
          "a change whose payload was given is marked as applied without it");
    check_invariants(applied->state, &before, link.change);
    state = std::move(applied->state);
  }

  auto replayed = core::state::replay(*genesis, links, keys_of);
  if (refusal) {
    check(!replayed.has_value() && replayed.error() == *refusal, "replay and apply refuse differently");
  } else {
    // When no link followed the genesis, `state` is still the genesis, so replaying an empty run
    // must return it unchanged.
    check(replayed.has_value() && *replayed == state, "replay and apply reach different states");
  }
  return 0;
}
