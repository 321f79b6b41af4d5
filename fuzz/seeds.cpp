// Writes the seed corpus of every fuzz target from the project's own writers: `kestrove_fuzz_seeds DIR` fills
// DIR/<target>/. fuzz/corpus/ is these seeds merged with what fuzzing found (scripts/fuzz --merge): after a
// record's form changes, write the seeds into build-fuzz/corpus/ and merge them in. It also prints which seed
// chain changes the folder rules accept, so a chain seed that stopped being a valid
// chain shows.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove/client/api/datetime.h"
#include "kestrove/client/api/folder_records.h"
#include "kestrove/client/api/head_json.h"
#include "kestrove/core/b64.h"
#include "kestrove/client/profile.h"
#include "kestrove/core/append.h"
#include "kestrove/core/content.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/node.h"
#include "kestrove/core/password.h"
#include "kestrove/core/primitives/hpke.h"
#include "kestrove/core/primitives/seal.h"
#include "kestrove/core/recovery.h"
#include "kestrove/core/share.h"
#include "kestrove/core/web.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/model/status.h"

#include "chain_world.h"
#include "fuzz_support.h"
#include "snapshot/snapshot.h"
#include "store/tables/nodes.h"

namespace {

using namespace kestrove;
using fuzz::ReplayRandom;
namespace world = fuzz::chain_world;
using json = nlohmann::ordered_json;

// Set once by main before the first seed function runs; write and write_raw put every file below
// it.
std::filesystem::path g_root;

// Puts the selector in front of the bytes because a target such as profile takes its first byte
// with in.u8() to choose a reader and hands the rest to it. An existing file of the same name is
// emptied first, so a second run replaces seeds, while files with names no longer written here
// stay in the folder.
void write(const std::string& target, const std::string& name, std::uint8_t selector, core::ByteView bytes) {
  const auto folder = g_root / target;
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(selector));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// For seeds that are text. The length comes from the view, so a std::string with zero bytes inside
// is written whole, while a view made from a literal ends at its first zero byte.
void write(const std::string& target, const std::string& name, std::uint8_t selector, std::string_view text) {
  write(target, name, selector, core::as_bytes(text));
}
// A file without a selector byte.
void write_raw(const std::string& target, const std::string& name, std::string_view text) {
  const auto folder = g_root / target;
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Filler that is the same on each run: n bytes counting up from start and wrapping after 255.
// bytes_of(4, 0xfe) gives fe, ff, 00, 01. The callers use it where a field needs a certain length
// and its content is not a real key or ciphertext.
core::Bytes bytes_of(std::size_t n, std::uint8_t start) {
  core::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

std::string b64(core::ByteView bytes) { return core::b64::encode(bytes); }

// ---- the chain world: a run of membership, content and append changes the folder rules accept ----

struct ChainSeed {
  // The accepted records one after another, in the form Record::append_to gives them. A copy taken
  // after any step is therefore a chain seed of its own.
  core::Bytes input;
  // The folder after the last accepted change. It means nothing while accepted is 0, which is why
  // step passes no state for the first record.
  core::FolderState state;
  // Also tells step whether the next record has to be the genesis: as long as it is 0, the record
  // goes to core::state::genesis instead of apply.
  std::size_t accepted = 0;
};

// Applies `record` as the chain target would, keeps it in the input, and reports a refusal.
void step(ChainSeed& seed, const world::Record& record, const char* what) {
  // The link is made against the state as it stands before this change, so steps must run in chain
  // order. A refused record returns early: it is neither counted nor added to the input, the state
  // stays as it was, and the next step builds on the last accepted change.
  const auto link = world::make_link(record, seed.accepted == 0 ? nullptr : &seed.state);
  if (seed.accepted == 0) {
    auto state = core::state::genesis(link.change, *link.payload);
    if (!state) {
      std::fprintf(stderr, "seed chain: %s refused: %s\n", what, state.error().message().c_str());
      return;
    }
    seed.state = std::move(*state);
  } else {
    // A link may come without its payload, and apply is then given an empty optional, not an empty
    // payload. The view points into link, which therefore has to live until apply returns.
    std::optional<core::ByteView> payload;
    if (link.payload) payload = core::ByteView(*link.payload);
    auto applied = core::state::apply(seed.state, link.change, payload, world::world().keys_of());
    if (!applied) {
      std::fprintf(stderr, "seed chain: %s refused: %s\n", what, applied.error().message().c_str());
      return;
    }
    seed.state = std::move(applied->state);
  }
  // Reached only after the folder rules took the change, so the count, the state and the input
  // move on together.
  ++seed.accepted;
  record.append_to(seed.input);
}

// One entry with two blocks, and one other node id in the payload's second list. In chain_seeds
// seq is the position of the change in the chain: the genesis is 1, so the fourth step passes 4
// and the seventh passes 7. A step put in before them shifts these numbers.
core::ContentPayload sample_content(std::uint64_t seq) {
  core::ContentEntry entry;
  entry.node_id = world::make_id(0xc0, 1);
  entry.seq = seq;
  entry.wrapped_node_key = bytes_of(78, 1);
  entry.meta_blob = bytes_of(554, 2);
  entry.chunk_ids = {core::BlockId{}, core::BlockId{1}};
  return core::ContentPayload{{entry}, {world::make_id(0xc0, 2)}};
}

// The payload of an append is put together by hand: the append label first, then the entries,
// without the second list a content payload has. As the sixth step of the chain it is called with
// 6. finish() is called on the moved encoder, which is not used afterwards.
core::Bytes sample_append(std::uint64_t seq) {
  core::ContentEntry entry;
  entry.node_id = world::make_id(0xc0, 3);
  entry.seq = seq;
  entry.wrapped_node_key = bytes_of(86, 3);
  entry.meta_blob = bytes_of(554, 4);
  entry.chunk_ids = {core::BlockId{7}};
  core::Encoder out(core::labels::kAppendPayload);
  core::content::encode_entries(out, std::vector<core::ContentEntry>{entry});
  return std::move(out).finish();
}

// Leads one folder through 13 changes and saves the input at four points on the way. The order
// carries meaning: a member or device is added before it writes, is revoked or is removed. The
// keys, grants and final state made here also supply the record, payload and snapshot seeds
// further down, so those depend on this run.
void chain_seeds() {
  const auto& w = world::world();
  const auto& owner = *w.accounts[0];
  const auto& editor = *w.accounts[1];
  const auto& viewer = *w.accounts[2];
  ReplayRandom random(77);
  auto ring = core::FolderKeyRing::create(w.folder, random);
  // This helper and the two below hold the ring by reference and read it when called. Called after
  // ring.rotate they work with the new generation, so where a call stands relative to the rotation
  // decides which key it carries.
  const auto append_key = [&] { return core::SignedAppendPublicKey::sign(ring, w.folder, owner.user, owner.secret).value(); };
  // Seals the ring anew on each call and keeps only the hash, as a change carries the hash and not
  // the sealed ring.
  const auto ring_hash = [&] { return core::state::payload_hash(ring.seal_ring(random)); };
  // Wraps the ring's current folder key for one account, in the name of the first owner. Grants
  // made before the rotation hold the old key, those after it the new one.
  const auto grant = [&](const world::Account& to) {
    return core::share::grant_folder_key(owner.secret, owner.user, to.keys, w.folder, ring.current(), {}, 5000, random)
        .value();
  };
  // Takes the record's tag from the payload itself, so the tag and the encoded bytes cannot
  // disagree about which action this is.
  const auto membership = [](core::MembershipPayload::Action action, std::uint8_t control, std::int8_t step = 0) {
    core::MembershipPayload payload{std::move(action)};
    return world::Record{payload.tag(), control, step, 3, payload.encode()};
  };

  ChainSeed seed;
  // Kept in a variable because it is used three times: as the chain's first record, as the
  // genesis-payload seed and inside the signed-change seed.
  const core::GenesisPayload genesis{owner.keys, owner.devices[0]->cert, append_key(), ring_hash()};
  step(seed, {core::kChangeGenesis, 0x00, 0, 1, genesis.encode()}, "genesis");
  // Collects copies of the input after 1, 4, 8 and 13 changes when nothing is refused. They become
  // chain-0 to chain-3, each the start of the next, so the target gets short valid chains as well
  // as the full one.
  std::vector<core::Bytes> prefixes{seed.input};
  step(seed, membership(core::MembershipPayload::AddMember{editor.user, core::Role::Editor, grant(editor),
                                                          core::state::account_keys_hash(editor.keys)}, 0x00),
       "add editor");
  // Membership alone is not enough for the content change that follows: the editor's device is
  // added as a writer in a change of its own, and before the content.
  step(seed, membership(core::MembershipPayload::AddWriter{editor.devices[0]->cert}, 0x00), "add editor's device");
  step(seed, {core::kChangeContent, 0x01, 0, 4, sample_content(4).encode()}, "content by the editor");
  prefixes.push_back(seed.input);
  // The owner's second device is the one that appends in the next step, and the one revoked after
  // the rotation; both need it to be a writer already.
  step(seed, membership(core::MembershipPayload::AddWriter{owner.devices[1]->cert}, 0x00), "add the append-only writer");
  step(seed, {core::kChangeAppend, 0x04, 0, 5, sample_append(6)}, "append by the append-only writer");
  step(seed, {core::kChangeContent, 0x08, 0, 6, sample_content(7).encode()}, "content without its payload");
  step(seed, membership(core::MembershipPayload::AddMember{viewer.user, core::Role::Viewer, grant(viewer),
                                                          core::state::account_keys_hash(viewer.keys)}, 0x00),
       "add viewer");
  prefixes.push_back(seed.input);
  (void)ring.rotate(random);
  // Built after ring.rotate, so generation, grants, append key and ring hash all belong to the new
  // generation. The grants go to the three members at this point; the viewer is still one of them
  // and leaves only later.
  core::MembershipPayload::Rotate rotation{ring.generation(), {grant(owner), grant(editor), grant(viewer)}, append_key(),
                                           ring_hash()};
  step(seed, membership(std::move(rotation), 0x00), "rotate");
  step(seed, membership(core::MembershipPayload::RevokeWriter{owner.user, owner.devices[1]->writer}, 0x00),
       "revoke the append-only writer");
  step(seed, membership(core::MembershipPayload::SetAppendKey{append_key()}, 0x00), "set the append key");
  step(seed, membership(core::MembershipPayload::RemoveMember{viewer.user}, 0x00), "remove the viewer");
  // Ownership passes last, because append_key and grant sign with the first owner's secret and the
  // changes before this one rely on them.
  step(seed, membership(core::MembershipPayload::TransferOwner{editor.user}, 0x00), "hand over ownership");
  prefixes.push_back(seed.input);
  // Reads 13 when the folder rules accept every step. A lower number means a refusal was printed
  // above it, and the chain seeds are then shorter than intended.
  std::fprintf(stderr, "seed chain: %zu changes accepted\n", seed.accepted);
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    const auto& p = prefixes[i];
    // The chain target reads no selector byte: the input starts with the genesis record.
    write_raw("core_chain", "chain-" + std::to_string(i), fuzz::as_text(p));
  }
  // A refused change after a valid start: an unknown member's device.
  ChainSeed refused{prefixes[0], {}, 0};
  world::Record stranger{core::kChangeContent, 0x03, 0, 9, core::ContentPayload{}.encode()};
  // Appended directly and not through step, since step would leave a refused record out of the
  // input, and here the refusal is the point.
  stranger.append_to(refused.input);
  write_raw("core_chain", "refused-stranger", fuzz::as_text(refused.input));

  // The same records for the record and payload targets.
  write("core_records", "genesis-payload", 7, genesis.encode());
  // The number passed before the bytes is the selector for the target's reader of that record
  // type. Seeds of one type share it, as both writer certificates do with 3, and it must change
  // along with the target's order.
  write("core_records", "account-keys", 0, owner.keys.encode());
  write("core_records", "writer-cert", 3, owner.devices[0]->cert.encode());
  // A certificate with the other kind and scope: an app key bound to this folder, with a writer id
  // of its own. It borrows the public key of the owner's first device, as the seed needs a
  // well-formed key and not a new one.
  auto app_cert = core::WriterCert::issue(owner.secret, owner.user, world::make_id(0xd0, 9), core::WriterKind::AppKey,
                                          core::WriterScope::ContentAndAppend, w.folder,
                                          owner.devices[0]->secret.public_key(), 7);
  write("core_records", "writer-cert-app-key", 3, app_cert.value().encode());
  write("core_records", "append-key", 4, append_key().encode());
  write("core_records", "share-grant", 5, grant(editor).encode());
  write("core_records", "kdf-params", 6, core::KdfParams::for_new_account(random).encode());
  // The temporary that holds the plaintext lives until the end of this statement, so the view into
  // it is still valid while write runs.
  write("core_records", "account-secret", 9, core::account::secret_plaintext(owner.secret).view());
  const auto genesis_link = world::make_link({0, 0, 0, 1, genesis.encode()}, nullptr);
  write("core_records", "signed-change", 1, genesis_link.change.encode());
  // Signs position 1 with the hash of the very change written as signed-change, so the two seeds
  // belong to one chain.
  const auto head = core::chain::sign_head(w.folder, {1, core::chain::change_hash(genesis_link.change)}, owner.user,
                                           owner.devices[0]->writer, 9, owner.devices[0]->secret);
  write("core_records", "signed-head", 2, head.encode());
  // One action of each membership kind listed here. They are only encoded and never applied to a
  // folder state, so they may name members in an order the chain would not allow, and hashes can
  // be left at their default.
  const core::MembershipPayload::Action actions[] = {
      core::MembershipPayload::AddMember{editor.user, core::Role::Editor, grant(editor), {}},
      core::MembershipPayload::RemoveMember{editor.user},
      core::MembershipPayload::Rotate{2, {grant(owner)}, append_key(), {}},
      core::MembershipPayload::TransferOwner{editor.user},
      core::MembershipPayload::AddWriter{editor.devices[0]->cert},
      core::MembershipPayload::RevokeWriter{editor.user, editor.devices[0]->writer},
      core::MembershipPayload::SetAppendKey{append_key()}};
  for (const auto& action : actions) {
    const core::MembershipPayload payload{action};
    // The file name comes from the payload's tag, so two actions of the same kind would write the
    // same file and only the last would remain.
    write("core_records", "membership-" + std::to_string(payload.tag()), 8, payload.encode());
  }
  write("core_payloads", "content", 0, sample_content(3).encode());
  write("core_payloads", "content-empty", 0, core::ContentPayload{}.encode());
  write("core_payloads", "append", 1, sample_append(3));

  // The snapshot of the chain's final state, as the state database holds it.
  const std::vector<core::Id16> owners{owner.user, editor.user};
  // The list of owners holds two users because the chain ended with a hand-over from the first to
  // the second.
  const auto snapshot = sync::snapshot::encode(seed.state, world::make_id(0x10, 1), true, owners,
                                               {owner.user, editor.user}, {{world::make_id(0x10, 2), 3}});
  write("sync_snapshots", "snapshot", 0, snapshot);
  // The same state with the optional parts left out: no id, false for the flag and empty lists.
  // Together with the seed above it gives the reader both the filled and the absent form of each.
  write("sync_snapshots", "snapshot-bare", 0,
        sync::snapshot::encode(seed.state, std::nullopt, false, std::span<const core::Id16>(), {}, {}));
}

void record_seeds() {
  // One field of a type the code has a struct for, and one kept as a bare number with its bytes.
  // The file metadata below carries the same encoded list.
  const std::vector<core::ExtraField> extra = {core::ExtraMount{world::make_id(0xe0, 1)},
                                                      core::ExtraOther{9, {1, 2, 3}}};
  write("core_records", "extra", 10, core::node::extra::encode(extra));
  write("core_records", "extra-empty", 10, core::Bytes{});
  ReplayRandom random(3);
  const auto code = core::RecoveryCode::generate(random);
  write("core_records", "recovery-code", 11, code.to_display().text());
  // A code as a person might type it: lower case, a space where the other groups have a hyphen,
  // and the look-alikes o, 1, i and l in the first group.
  write("core_records", "recovery-code-typed", 11, std::string_view("o1il-abcd efgh-jkmn-pqrs-tvwx-yz01-2345-6789"));
  const auto pass = core::Doorgeefpas::uit_geheim(fuzz::fixed_key(7));
  const auto mac = pass.mac(std::array<std::uint8_t, 32>{});
  write("core_records", "handover-mac", 12, mac);

  // Metadata records, as seal_node_meta writes them inside the frame.
  core::NodeMeta file;
  file.name = "Verslag.pdf";
  file.parent_id = world::make_id(0xc0, 9);
  // Size and chunks have to agree: with a chunk size of 4, five bytes are a chunk of 4 and a last
  // one of 1.
  file.size = 5;
  file.modified_ms = 1'700'000'000'000;
  file.chunk_size = 4;
  file.chunks = {{core::BlockId{1}, 4}, {core::BlockId{2}, 1}};
  file.extra = core::node::extra::encode(extra);
  write("core_payloads", "meta-file", 2, file.encode_plaintext().value().view());
  core::NodeMeta folder;
  folder.kind = core::NodeMeta::kKindFolder;
  // The check mark takes three bytes in UTF-8, so the name's length in bytes differs from its
  // length in characters. Size and chunks keep their defaults, as a folder has no content.
  folder.name = "Foto's ✓";
  write("core_payloads", "meta-folder", 2, folder.encode_plaintext().value().view());
}

void envelope_seeds() {
  ReplayRandom random(5);
  const core::Bytes aad = {'a', 'a', 'd'};
  const auto plain = bytes_of(40, 9);
  // Puts a generation byte between the selector and the body. with_generation(1, 2, sealed_gen)
  // becomes a file that starts with 01 02, and that 2 is the generation seal_gen was given above.
  auto with_generation = [](std::uint8_t selector, std::uint8_t generation, const core::Bytes& body) {
    core::Bytes out{generation};
    out.insert(out.end(), body.begin(), body.end());
    return std::pair{selector, out};
  };
  const auto key = fuzz::fixed_key(0x11);
  const auto sealed = core::primitives::seal(key, aad, plain, random);
  const auto sealed_gen = core::primitives::seal_gen(fuzz::fixed_key(0x22), 2, aad, plain, random);
  auto account = core::AccountSecret::generate(random);
  const auto keys = account.public_keys(world::make_id(3, 3));
  const auto hpke = core::hpke::hpke_seal(keys.x25519, "info", aad, plain, random).value();
  // The first four bodies are real ciphertexts, with one HPKE message serving both selector 2 and
  // 3. The others are filler of a chosen length: they get a reader past a check on length, but do
  // not decrypt.
  const std::pair<std::uint8_t, core::Bytes> server[] = {
      with_generation(0, 0, sealed),     with_generation(1, 2, sealed_gen), with_generation(2, 0, hpke),
      with_generation(3, 1, hpke),       with_generation(4, 1, bytes_of(127, 0)), with_generation(5, 1, bytes_of(78, 0)),
      with_generation(6, 0, bytes_of(154, 0)), with_generation(7, 0, bytes_of(114, 0)),
      with_generation(8, 0, bytes_of(86, 0)),  with_generation(9, 5, bytes_of(47, 0)),
      with_generation(11, 0, bytes_of(554, 0))};
  for (const auto& [selector, bytes] : server) {
    write("core_envelopes", "server-" + std::to_string(selector), selector, bytes);
  }
  // Plaintexts for sealing: a ring of two generations, a node key, an account secret, a link copy, a chunk.
  core::Encoder ring(core::labels::kFolderKeyRingPlaintext);
  ring.put_u32(2);
  ring.put_bytes(bytes_of(32, 1));
  ring.put_bytes(bytes_of(32, 2));
  ring.put_bytes(bytes_of(32, 3));
  // Kept in a variable because begin() and end() below must come from the same buffer; two calls
  // would give iterators into two different ones.
  const auto secret_plaintext = core::account::secret_plaintext(account);
  const std::pair<std::uint8_t, core::Bytes> sealed_plaintexts[] = {
      with_generation(16, 1, std::move(ring).finish()), with_generation(17, 0, bytes_of(32, 5)),
      with_generation(18, 0, core::Bytes(secret_plaintext.view().begin(), secret_plaintext.view().end())),
      with_generation(19, 0, bytes_of(64, 6)), with_generation(20, 1, bytes_of(32, 7)),
      with_generation(21, 0, bytes_of(100, 8))};
  for (const auto& [selector, bytes] : sealed_plaintexts) {
    write("core_envelopes", "sealed-" + std::to_string(selector), selector, bytes);
  }
}

void json_seeds() {
  const auto id = [](std::uint8_t n) { return world::make_id(0x10, n).to_uuid_text(); };
  const std::string keys = b64(bytes_of(123, 1));
  // The date, the head and the folder record further down come from the client's own writers and
  // follow them when their form changes. The other objects are spelled out by hand and have to be
  // edited together with the readers.
  const std::string when = client::api::write_datetime(client::UtcTime{std::chrono::milliseconds{1'700'000'000'123}});
  const json head = client::api::HeadJson{4, bytes_of(32, 2)}.to_json();
  const json account = {{"user_id", id(1)},
                        {"account_public_keys", keys},
                        {"wrapped_account_secret", b64(bytes_of(154, 3))},
                        {"kdf_params", b64(bytes_of(59, 4))}};
  const json device = {{"writer_id", id(2)}, {"writer_cert", b64(bytes_of(174, 5))}, {"registered", true}, {"revoked", false}};
  // json::array is written out because nlohmann reads plain braces by their content: a list of
  // pairs that start with a string becomes an object, and braces around a single value may become
  // a copy of that value instead of a list.
  const json member = {{"user_id", id(3)}, {"role", "editor"}, {"account_public_keys", keys}, {"deleted", false},
                       {"email", "iemand@example.invalid"}, {"devices", json::array({device})}};
  const json pseudo = {{"id", id(4)}, {"kind", "link"}, {"account_public_keys", keys}, {"member", true}, {"revoked", false}};
  const json chain_key = {{"user_id", id(5)}, {"account_public_keys", keys}};
  const json change = {{"seq", 4}, {"hash", b64(bytes_of(32, 6))}, {"signed_change", b64(bytes_of(231, 7))},
                       {"payload", b64(bytes_of(40, 8))}};
  // Each entry is a selector and a value for its reader. Selector 1 is absent here and gets its
  // seed below, from write_folder_info. Nullable fields appear in both forms where a value is at
  // hand: webauthn_options is an object under 4 and null under 7.
  const std::pair<std::uint8_t, json> records[] = {
      {0, json{{"a", json::array({1, -2, 3.5, true, nullptr, "tekst ✓"})}, {"b", json::object()}}},
      {2, account},
      {3, json{{"access_token", "toegang"}, {"refresh_token", "ververs"}, {"account", account}}},
      {4, json{{"challenge_token", "uitdaging"}, {"factors", json::array({"totp", "webauthn"})},
               {"webauthn_options", json{{"challenge", "x"}}}}},
      {5, json{{"writer_id", id(6)}, {"name", "Laptop"}, {"current", true}, {"created_at", when},
               {"writer_cert", b64(bytes_of(174, 9))}}},
      {6, json{{"user_id", id(7)}, {"account_public_keys", keys},
               {"devices", json::array({json{{"writer_id", id(8)}, {"writer_cert", b64(bytes_of(174, 1))}}})}}},
      {7, json{{"challenge_token", "uitdaging"}, {"factors", json::array({"totp"})}, {"webauthn_options", nullptr}}},
      {8, json{{"user_id", id(9)}, {"email", "nieuw@example.invalid"}, {"role", "user"}}},
      {9, json{{"error", "chain_conflict"}, {"message", "De keten is veranderd."}, {"reason", nullptr}, {"head", head}}},
      {10, device},
      {11, member},
      {12, pseudo},
      {13, chain_key},
      {14, json{{"folder_id", id(10)}, {"role", "owner"}, {"is_root", true}, {"owner_id", id(1)}, {"head", head},
                {"generation", 2}, {"rotation_required", false}, {"used_bytes", 12345}, {"owner_email", nullptr}}},
      {15, change},
      {16, json{{"changes", json::array({change, change})}, {"head", head}}},
      {17, json{{"user_id", id(1)}, {"writer_id", id(2)}, {"signed_head", b64(bytes_of(188, 3))}}},
      {18, head},
      {19, json{{"link_id", id(11)}, {"kind", "file"}, {"node_id", id(12)}, {"key_generation", 1},
                {"current_key_generation", 2}, {"owner_copy", b64(bytes_of(114, 4))}, {"kdf_params", nullptr},
                {"expires_at", "2030-01-01T12:00:00+02:00"}, {"created_at", when}, {"revoked", false},
                {"expired", false}}},
      {20, json{{"app_key_id", id(13)}, {"name", "Camera"}, {"scope", "append"}, {"writer_id", id(14)},
                {"parent_node", nullptr}, {"created_at", when}, {"last_used_at", nullptr}, {"revoked", false}}},
      {21, json{{"browser_sleutel", b64(bytes_of(32, 5))}, {"mac", b64(bytes_of(32, 6))}}},
      {22, json{{"folder_id", id(15)}, {"seq", 7}}},
      {23, json{{"folders", json::array({json{{"folder_id", id(15)}, {"seq", 7}}})}}},
      {24, json(4294967295u)},
      {25, json{{"error", "too_many_attempts"}, {"message", "Te veel verzoeken in korte tijd."}}},
      {26, json(id(16))},
      {27, json("tekst")},
  };
  for (const auto& [selector, value] : records) {
    // The name holds only the selector, so a second entry with the same selector would overwrite
    // the first. ordered_json keeps the keys in the order written above, which gives the same
    // bytes on each run.
    write("json_records", "record-" + std::to_string(selector), selector, value.dump());
  }
  // Array forms and a stored folder record.
  write("json_records", "array-form", 22, std::string_view(R"(["0f8e5c1a-0000-4000-8000-000000000001",7])"));
  client::api::FolderInfo info;
  info.folder_id = world::make_id(0x10, 20);
  info.owner_id = world::make_id(0x10, 1);
  info.role = "owner";
  info.head = client::api::HeadJson{3, bytes_of(32, 1)};
  info.generation = 1;
  info.ring_blob = bytes_of(127, 2);
  info.owner_grant = bytes_of(285, 3);
  // The member is read back from the JSON above with the client's own reader, so its fields are
  // not filled in a second time by hand.
  auto parsed_member = core::read_json(member.dump(), client::api::read_member_info);
  info.members = {parsed_member.value()};
  info.chain_keys = {client::api::ChainKey{world::make_id(0x10, 5), bytes_of(123, 4)}};
  write("json_records", "folder-info", 1, client::api::write_folder_info(info));
  // Five arrays deep, with the key "a" twice in one object and a character written as a surrogate
  // pair. The raw string keeps the backslashes, so the JSON reader has to resolve the escapes and
  // not the C++ compiler.
  write("json_records", "nested", 0, std::string_view(R"({"a":[[[[[{"b":"\u00e9\ud83d\ude00"}]]]]],"a":1})"));
}

void text_seeds() {
  // The first letter is part of the input and picks the form: b for base64, d for a date, u for a
  // UUID, l for a URL. The base64 seeds reach the last two characters of the alphabet: 0xfb starts
  // with the bits 111110, which is 62, and 0xfe with 111111, which is 63. The earliest and latest
  // dates lie just inside what 64 bits of nanoseconds around 1970 can hold.
  const std::pair<const char*, std::string> texts[] = {
      {"b64-empty", "b"},
      {"b64-1", "b" + b64(bytes_of(1, 0xfb))},
      {"b64-2", "b" + b64(bytes_of(2, 0xfe))},
      {"b64-33", "b" + b64(bytes_of(33, 0x80))},
      {"date-z", "d" + client::format_utc(client::UtcTime{std::chrono::seconds{1'700'000'000}})},
      {"date-nanos", "d" + client::format_utc(client::UtcTime{std::chrono::nanoseconds{1'700'000'000'123'456'789}})},
      {"date-offset", "d2024-02-29T23:30:00.5+05:30"},
      {"date-negative-offset", "d1999-12-31t23:59:59-08:00"},
      {"date-space", "d2001-01-01 00:00:00z"},
      {"date-early", "d1677-09-22T00:00:00Z"},
      {"date-late", "d2262-04-10T00:00:00Z"},
      {"uuid", "u" + world::make_id(0xab, 0xcd).to_uuid_text()},
      {"uuid-braces", "u{0F8E5C1A-1234-4ABC-8DEF-00112233AABB}"},
      {"uuid-urn", "uURN:UUID:0f8e5c1a-1234-4abc-8def-00112233aabb"},
      {"uuid-plain", "u0f8e5c1a12344abc8def00112233aabb"},
      {"url-https", "lhttps://kestrove.example/"},
      {"url-port-path", "lhttps://kestrove.example:8443/pad//"},
      {"url-local", "lhttp://127.0.0.1:8080"},
      {"url-ipv6", "lhttp://[::1]:9000/"},
      {"url-user", "lhttps://naam@kestrove.example"},
      {"url-query", "lhttps://kestrove.example/?x=1"},
  };
  for (const auto& [name, text] : texts) write_raw("text_forms", name, text);
}

void profile_seeds() {
  client::Secrets secrets;
  secrets.writer_secret = fuzz::fixed_key(1);
  secrets.writer_cert = bytes_of(174, 2);
  secrets.refresh_token = core::SecretBuffer::from_text("ververs-token");
  secrets.access_token = core::SecretBuffer::from_text("toegang-token");
  secrets.known_heads[world::make_id(0x20, 1)] = core::ChainAnchor{5, {9}};
  secrets.pins[world::make_id(0x20, 2)] = client::Pin{bytes_of(123, 3), "12345 67890", "iemand@example.invalid",
                                                      client::UtcTime{std::chrono::seconds{1'600'000'000}}, true};
  secrets.root_folder = world::make_id(0x20, 3);
  const auto secrets_json = client::profile::secrets_json(secrets).value();
  write("profile", "secrets", 1, secrets_json.view());
  write("profile", "secrets-sealed", 2, secrets_json.view());
  // Only the writer secret and the refresh token are set, so the reader also meets secrets whose
  // other fields were never filled.
  client::Secrets bare;
  bare.writer_secret = fuzz::fixed_key(2);
  bare.refresh_token = core::SecretBuffer::from_text("r");
  write("profile", "secrets-bare", 1, client::profile::secrets_json(bare).value().view());

  client::Profile profile;
  profile.server = "https://kestrove.example";
  profile.email = "iemand@example.invalid";
  profile.user_id = world::make_id(0x20, 4);
  profile.writer_id = world::make_id(0x20, 5);
  profile.kdf_params = bytes_of(59, 6);
  profile.wrapped_account_secret = bytes_of(154, 7);
  ReplayRandom random(8);
  // Sealed under fixed_key(5) because the profile target opens a loaded file with that key.
  // Server, e-mail, user id and writer id must be set before this line: the sealed part is bound
  // to aad(), and the same target checks that it no longer opens once the e-mail address changes.
  profile.sealed = core::primitives::seal(fuzz::fixed_key(5), profile.aad(), secrets_json.view(), random);
  write("profile", "file", 0, profile.to_file_text().value());
}

void event_seeds() {
  const std::string hello = R"({"folders":[{"folder_id":")" + world::make_id(0x30, 1).to_uuid_text() + R"(","seq":3}]})";
  const std::string folder = R"({"folder_id":")" + world::make_id(0x30, 2).to_uuid_text() + R"(","seq":9})";
  // Mixes what an event stream may contain: both kinds of line ending, a comment line, a field
  // without a space after its colon, empty data, an id and an event name the client does not list.
  const std::string stream = "event: hello\ndata: " + hello + "\n\n: keep-alive\n\nevent:folder\r\ndata:" + folder +
                             "\r\n\r\nevent: resync\ndata:\n\nid: 4\nevent: onbekend\ndata: x\n\n";
  // The number becomes the first byte of the input, and the same stream is written under two of
  // them. In the split seed two data lines are joined by a line break, which is white space
  // between JSON tokens, so the object still parses. The byte order mark is a literal of its own
  // because \xBF would otherwise also take the e of "event" as a hex digit.
  const std::pair<const char*, std::pair<std::uint8_t, std::string>> seeds[] = {
      {"stream-whole", {12, stream}},
      {"stream-bytewise", {0, stream}},
      {"stream-split-data", {3, "event: folder\ndata: {\"folder_id\":\ndata: \"" + world::make_id(0x30, 3).to_uuid_text() +
                                    "\",\"seq\":1}\n\n"}},
      {"expired", {4, "event: folder\ndata: " + folder + "\n\nevent: expired\n\nevent: hello\ndata: " + hello + "\n\n"}},
      {"bom-and-junk", {5, "\xEF\xBB\xBF" "event: hello\ndata: " + hello + "\n\nevent: folder\ndata: \xff\xfe\n\n"}},
  };
  for (const auto& [name, seed] : seeds) write("event_stream", name, seed.first, std::string_view(seed.second));
}

void name_seeds() {
  // Names that are hard to fold, clean or cut: a final sigma, a letter with a separate accent, a
  // capital that grows in lower case, separators, dot names, a reserved device name, a
  // right-to-left override and ill-formed bytes. The last is 200 + 9 + 60 = 269 bytes, with
  // three-byte characters from byte 200, so a cut there can fall inside one. The override is split
  // from "fdp" since f and d are hex digits.
  const std::string names[] = {"Verslag 2024.pdf", "ΣΊΣΥΦΟΣ", "Cafe\xCC\x81", "İstanbul", "a/b\\c", "..", ".",
                               "con", "naam\xE2\x80\xAE" "fdp.exe", "\xF0\x9F\x93\x81 map", "tab\tnaam", "\xff\xfe",
                               std::string(300, 'x'), std::string(200, 'a') + "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC" +
                                   std::string(60, 'b')};
  int i = 0;
  // Files are numbered by position, so a name added in the middle renames the seeds after it; add
  // new ones at the end.
  for (const auto& name : names) write_raw("sync_names", "name-" + std::to_string(i++), name);
}

void stored_seeds() {
  using namespace sync::model;
  const core::Id16 unit = world::make_id(0x42, 0);
  const FolderStatus statuses[] = {
      FolderStatus::ok(),
      FolderStatus::paused(PauseReason::QuotaFull),
      FolderStatus::blocked({Tamper{Tamper::Rollback{unit, 7}}}),
      FolderStatus::blocked({Tamper{Tamper::Fork{unit, world::make_id(0x42, 1)}}}),
      FolderStatus::blocked({Tamper{Tamper::ChainWithheld{unit, world::make_id(0x42, 2), 9}}}),
      FolderStatus::blocked({Tamper{Tamper::BlockMismatch{unit, world::make_id(0x42, 3)}}}),
      FolderStatus::blocked({Tamper::other("iets klopt niet ✓")}),
      FolderStatus::blocked({BlockReason::KeyChanged{world::make_id(0x42, 4)}}),
      FolderStatus::blocked({BlockReason::OwnKeyChanged{}}),
      FolderStatus::blocked({BlockReason::NeedsOwnerConfirmation{"12345 67890", "Gedeeld", world::make_id(0x42, 5)}}),
  };
  int i = 0;
  for (const auto& status : statuses) {
    const auto stored = encode_status(status);
    // The stored status as bytes: the code, a byte saying whether there is a detail, then the
    // detail. The flag keeps a missing detail apart from an empty one.
    core::Bytes bytes{static_cast<std::uint8_t>(stored.code), static_cast<std::uint8_t>(stored.detail ? 1 : 0)};
    if (stored.detail) bytes.insert(bytes.end(), stored.detail->begin(), stored.detail->end());
    write("sync_stored", "status-" + std::to_string(i), 0, bytes);
    // Only a status blocked for tampering gets a second seed, with the tamper record alone. The
    // number is the status's own, so these run from tamper-2 to tamper-6.
    if (const auto* blocked = std::get_if<FolderStatus::Blocked>(&status.value)) {
      if (const auto* tamper = std::get_if<Tamper>(&blocked->reason.value)) {
        write("sync_stored", "tamper-" + std::to_string(i), 1, encode_tamper(*tamper));
      }
    }
    ++i;
  }
  const ItemId item{unit, world::make_id(0x42, 6)};
  const OpResult results[] = {
      {OpResult::Done{item, 3}},
      {OpResult::ConflictCopy{item, {unit, world::make_id(0x42, 7)}, "naam (conflict).txt", 4}},
      {OpResult::RemoteWins{item, "verwijderd", "oud", "nieuw"}},
      {OpResult::MergedInto{item}},
      {OpResult::Deferred{PauseReason::Offline}},
      {OpResult::Failed{"mislukt"}},
  };
  i = 0;
  for (const auto& result : results) {
    write("sync_stored", "outcome-" + std::to_string(i++), 2, encode_outcome_at(result, 12, 3));
  }
  // The first two codes come from the model's own functions and follow a renaming there; the
  // others are plain text and do not.
  const std::pair<std::string, std::string> codes[] = {
      {std::string(move_outcome_code(MoveOutcome::Duplicate)), ""},
      {std::string(pause_reason_name(PauseReason::RotationRequired)), ""},
      {"moving", "3/7"},
      {"failed", "kapot"},
      {"chain_conflict", "De keten is veranderd."}};
  i = 0;
  for (const auto& [code, rest] : codes) {
    // A length byte lets the reader split the code from the text after it: "moving" with "3/7"
    // becomes 6, moving, 3/7. A code must therefore stay under 256 bytes.
    core::Bytes bytes{static_cast<std::uint8_t>(code.size())};
    bytes.insert(bytes.end(), code.begin(), code.end());
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    write("sync_stored", "code-" + std::to_string(i++), 3, bytes);
  }
  const sync::store::tables::Chunk chunks[] = {{{1}, 4096}, {{2}, 17}};
  write("sync_stored", "chunks", 4, sync::store::tables::encode_chunks(chunks));
  // The largest unsigned 64-bit number, 2^64 - 1, behind a plus sign.
  write("sync_stored", "cursor", 5, std::string_view("+18446744073709551615"));
}

// The targets whose inputs are texts and small op lists.
void reply_seeds() {
  // Small values that still decode: AQID is the bytes 1, 2, 3, BAUG is 4, 5, 6 and BwgJ is 7, 8,
  // 9.
  const std::string account = R"({"user_id":"00000000-0000-4000-8000-000000000001","account_public_keys":"AQID",)"
                              R"("wrapped_account_secret":"BAUG","kdf_params":"BwgJ"})";
  const std::string hash = b64(bytes_of(32, 1));
  const std::pair<std::uint8_t, std::string> replies[] = {
      {0, R"({"device_token":"dt-1","account":)" + account + "}"},
      {1, R"({"access_token":"a-1","refresh_token":"r-1","account":)" + account + "}"},
      {2, R"({"challenge_token":"c-1","factors":["totp","webauthn"],"webauthn_options":{"challenge":"x"}})"},
      {3, R"({"kdf_params":"AQID"})"},
      {4, R"({"registration_token":"rt-1","otpauth_uri":"otpauth://totp/Kestrove:a%40b.nl?secret=ABC"})"},
      {5, R"({"registration_token":"rt-1","options":{"challenge":"eA","rp":{"id":"kestrove.nl"}}})"},
      {6, R"({"user_id":"00000000-0000-4000-8000-000000000001","wrapped_recovery_secret":"AQID","reset_token":"rs"})"},
      {7, R"({"folder_id":"00000000-0000-4000-8000-0000000000f0","head":{"seq":1,"hash":")" + hash + R"("}})"},
      {8, R"({"versions":[{"node_id":"00000000-0000-4000-8000-000000000002","version":3}],"next":null})"},
      {9, R"({"webauthn_options":{"allowCredentials":[]}})"},
  };
  for (const auto& [which, body] : replies) {
    // Made by count, as a literal holding only a zero byte would give an empty string. The target
    // answers 200 for any status byte below 224.
    std::string input(1, '\0');  // the status byte: 200
    input += body;
    write("json_replies", "reply-" + std::to_string(which), static_cast<std::uint8_t>(128 + which), input);
  }
  // 255 is not below 224, so the target takes a refusal: 255 % 4 is 3, which picks 500.
  std::string refused(1, '\xff');
  refused += R"({"error":"unauthorized","message":"Sessie verlopen."})";
  write("json_replies", "refusal", 128, refused);
  // Selector 0 is below 128 and leads to the comparison of the two readings. Secret there are the
  // strings under "access_token", under the inner "t" and under the empty key; the outer "t" is an
  // array, so it is walked, and its "x" stays in the tree.
  write("json_replies", "secret-document", 0,
        std::string_view(R"({"access_token":"geheim","t":["x",{"t":"y"}],"n":[1,2.5,null,true],"":"leeg"})"));

  const std::string token = b64(bytes_of(32, 9));
  // White space on both sides, as a careless copy brings along. The front of the link is spelled
  // out here and not taken from invitation_prefix(), so a change there has to be copied.
  write("pasted", "invitation-link", 0, " https://kestrove.nl/uitnodiging#" + token + "\n");
  write("pasted", "invitation-token", 0, token);
  write("pasted", "passkey-answer", 1,
        std::string_view(R"({"id":"AQ","rawId":"AQ","response":{"clientDataJSON":"e30","authenticatorData":"AA",)"
                         R"("signature":"AA","userHandle":null},"type":"public-key","extensions":{}})"));
  const std::string typed = "12345 67890 12345 67890";
  // The target reads this byte as the length of the first text: 23 here, and what follows those 23
  // bytes is the second. Both hold the same digits, but the second runs two groups together and
  // has a no-break space, two bytes in UTF-8, between two others.
  std::string pair(1, static_cast<char>(typed.size()));
  pair += typed + "1234567890\u00a012345 67890";
  write("pasted", "fingerprints", 2, pair);
  write("pasted", "email", 3, std::string_view(" Jan.de.Vries@Voorbeeld.NL\t"));
  // Capitals outside ASCII, the first of which has a lower case that can take more bytes, so
  // folding cannot work byte by byte.
  write("pasted", "email-unicode", 3, std::string_view("\u0130LKER@\u00c9COLE.FR"));

  // Chain ops: content with a folder and a file in it, an append, a trash, content without payload, raw bytes.
  const core::Bytes ops[] = {
      {2, 0, 10, 8, 6, 5, 1, 0, 2, 0, 0, 2, 0, 0, 0, 1, 3, 0, 2, 1, 4, 0, 2, 0, 1, 0, 3, 5},
      {1, 65, 2, 0xC1, 6, 1, 20, 8, 6, 5, 1, 0, 1, 2, 0, 1, 0, 3, 0, 4, 1, 2, 3, 4},
      {0, 130, 4, 0, 3, 1, 2, 3},
      {3, 200, 1, 0x0D, 6, 0, 1, 5, 6, 0, 0, 5, 6, 1, 1},
  };

  int i = 0;
  for (const auto& op : ops) {
    write_raw("chain_tree", "ops-" + std::to_string(i++), fuzz::as_text(op));
  }
  // The loader: files, fault, fault seq, second pass, page cuts.
  const core::Bytes loads[] = {{3, 0, 0, 0}, {10, 0, 0, 1, 1, 1, 1}, {5, 1, 3, 0}, {9, 5, 4, 1, 2}, {7, 4, 2, 0, 3, 2}};
  i = 0;
  for (const auto& load : loads) write_raw("chain_loader", "load-" + std::to_string(i++), fuzz::as_text(load));
  // Braces make this one byte with the value 0, not an empty vector; in parentheses the 0 would be
  // a length.
  write("sync_snapshots", "row-content", 1, core::Bytes{0});
  write("sync_snapshots", "row-appended", 1, core::Bytes{1, 0, 0, 1});

  using namespace sync::model;
  const core::Id16 unit = world::make_id(0x42, 0);
  const ItemId item{unit, world::make_id(0x42, 6)};
  const OpResult results[] = {
      {OpResult::ConflictCopy{item, {unit, world::make_id(0x42, 7)}, "naam (conflict).txt", 4}},
      {OpResult::RemoteWins{item, "Dezelfde inhoud stond er al.", "oud", "nieuw"}},
      {OpResult::Failed{"mislukt"}},
  };
  i = 0;
  for (const auto& result : results) {
    const std::string stored = encode_outcome_at(result, 12, 3);
    write("sync_engine_json", "create-" + std::to_string(i++), 0, "\x04" + stored);
  }
  write("sync_engine_json", "outcome-written", 1, core::Bytes{1, 0x42, 1, 0x42, 2, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 12, 0, 0, 0, 3, 3, 'a', 'b', 'c', 'd'});
  write("sync_engine_json", "wait", 2, std::string_view("\x01\x01{\"wait_ms\":5000}"));
  const auto blocked = encode_status(FolderStatus::blocked({Tamper{Tamper::Fork{unit, world::make_id(0x42, 1)}}}));
  // The braces make a string of two characters, the code and the byte 1, and not a repeated
  // character. This is the layout stored_seeds uses, with the flag always set, so a status without
  // a detail would be written with an empty one.
  std::string status{static_cast<char>(blocked.code), 1};
  status += blocked.detail.value_or("");
  write("sync_engine_json", "status", 3, status);
  write("sync_engine_json", "anchor", 4, std::string_view("+18446744073709551615"));
}

// The block assembly: block size (2), cancel after (1), metadata change (1) and place (2), content length (2),
// the content, then the server's conduct per block.
void block_seeds() {
  // Writes the two-byte fields high byte first: a length of 300 becomes 01 2c. The content is made
  // here from that same length, so the conduct bytes begin exactly where the reader stops taking
  // content.
  const auto load = [](std::uint16_t block, std::uint8_t cancel, std::uint8_t change, std::uint16_t where,
                       std::uint16_t length, core::Bytes conduct) {
    core::Bytes out{static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block), cancel, change,
                    static_cast<std::uint8_t>(where >> 8), static_cast<std::uint8_t>(where),
                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    const auto content = bytes_of(length, 7);
    out.insert(out.end(), content.begin(), content.end());
    out.insert(out.end(), conduct.begin(), conduct.end());
    return out;
  };
  const std::pair<const char*, core::Bytes> seeds[] = {
      {"honest", load(16, 0, 0, 0, 100, {})},
      {"empty", load(0, 0, 0, 0, 0, {})},
      {"one-block", load(4095, 0, 0, 0, 300, {})},
      {"other-block", load(16, 0, 0, 0, 100, {0, 0, 1 + 8 * 1})},
      {"cut", load(16, 0, 0, 0, 100, {0, 2 + 8 * 20})},
      {"flipped", load(16, 0, 0, 0, 100, {3 + 8 * 5})},
      {"grown", load(16, 0, 0, 0, 100, {0, 0, 0, 4})},
      {"server-fails", load(16, 0, 0, 0, 100, {0, 5})},
      {"cancelled", load(16, 2, 0, 0, 100, {})},
      {"longer-chunk", load(16, 0, 3, 0x0210, 100, {})},
      {"swapped", load(16, 0, 6, 0x0103, 100, {})},
      {"wrong-digest", load(16, 0, 2, 9, 100, {})},
  };
  for (const auto& [name, input] : seeds) write_raw("sync_blocks", name, fuzz::as_text(input));
}

// The rebuild from stored rows: load on (1), then damage ops of (what, where (2), value); one seed per op.
void rebuild_seeds() {
  write_raw("sync_rebuild", "intact", std::string_view("\x01"));
  write_raw("sync_rebuild", "intact-no-load", std::string_view("\x00"));
  // Each seed loads and does one damage op, at place 0x0123 with value 0x45, so a failing seed
  // points at one kind of damage. The bound is the number of kinds covered and has to grow when
  // the target gets more.
  for (std::uint8_t what = 0; what < 20; ++what) {
    const core::Bytes input{1, what, 0x01, 0x23, 0x45};
    write_raw("sync_rebuild", "damage-" + std::to_string(what), fuzz::as_text(input));
  }
  // After the load byte come four ops of four bytes: 0 at 0x0010 with 7, 8 at 2 with 0, 5 at 3
  // with 0, and 11 at 1 with 9. Damage in several places at once is what the loop above does not
  // give.
  const core::Bytes mixed{1, 0, 0x00, 0x10, 0x07, 8, 0x00, 0x02, 0x00, 5, 0x00, 0x03, 0x00, 11, 0x00, 0x01, 0x09};
  write_raw("sync_rebuild", "damage-mixed", fuzz::as_text(mixed));
}

}  // namespace

// g_root must be set before the first call; after that the seed functions share nothing else and
// may run in any order. A refused chain step is only printed and leaves the exit code at 0, so the
// output has to be read after a change to the folder rules.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  chain_seeds();
  record_seeds();
  envelope_seeds();
  json_seeds();
  text_seeds();
  profile_seeds();
  event_seeds();
  name_seeds();
  stored_seeds();
  reply_seeds();
  block_seeds();
  rebuild_seeds();
  return 0;
}
