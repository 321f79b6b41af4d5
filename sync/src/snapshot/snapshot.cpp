/*
 * Turns a unit's folder state and tree facts into JSON bytes and back, and opens the unit's key
 * ring from a stored grant. Writing builds an insertion-ordered JSON tree and dumps it. Reading
 * parses the bytes and walks the tree through small checking helpers that throw on the first
 * mismatch; decode catches that and returns one fixed error, so a caller gets a whole snapshot or
 * nothing. The writer and the reader share one key set, so a field added on one side must be added
 * on the other. Opening the ring is separate from the JSON: it checks the grant first, then uses
 * the key it yields.
 */
#include "snapshot/snapshot.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrove/core/json.h"
#include "kestrove/core/b64.h"
#include "kestrove/client/pins.h"
#include "kestrove/core/membership.h"
#include "kestrove/core/share.h"

namespace kestrove::sync::snapshot {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The whole decode fails at the first fault; the fault itself is not kept.
struct Unreadable {};

std::string b64(std::span<const std::uint8_t> bytes) { return core::b64::encode(bytes); }

// The second element is passed as ready JSON, so one helper serves text and numbers: a 16-byte id
// and 7 become a two-element array of a 22-character string and the number 7.
Ordered pair_of(const core::Id16& a, const Ordered& b) {
  Ordered out = Ordered::array();
  out.push_back(b64(a.bytes));
  out.push_back(b);
  return out;
}

Ordered ids(std::span<const core::Id16> list) {
  // Starting from an explicit array matters for an empty list: it is written as [], while a
  // default JSON value would be written as null, which the reader refuses.
  Ordered out = Ordered::array();
  for (const auto& id : list) out.push_back(b64(id.bytes));
  return out;
}

// Reading: each helper throws Unreadable, caught once in decode.
class In {
 public:
  // Keeps a reference only, so the document must outlive this reader and the references its
  // helpers return.
  explicit In(const core::JsonDocument& document) : document_(document) {}

  // `value` must be an object with exactly `keys`, none repeated.
  const Json& object(const Json& value, std::initializer_list<std::string_view> keys) const {
    // Equal size plus the presence of each listed key leaves no room for an unknown key, provided
    // the list itself has no duplicates.
    if (!value.is_object() || value.size() != keys.size()) throw Unreadable{};
    for (const auto key : keys) {
      // The parsed object holds one value per key, so its size cannot reveal a key that was
      // written twice; the document is asked for that.
      if (!value.contains(key) || document_.repeated(value, key)) throw Unreadable{};
    }
    return value;
  }
  // Does not check that the key exists: call it only for keys that object() has already confirmed
  // on this same value.
  static const Json& at(const Json& object, std::string_view key) { return object.find(key).value(); }
  static std::uint64_t number(const Json& value, std::uint64_t max) {
    // Accepts a signed integer only when it is not negative. A fraction or an exponent form such
    // as 1.0 is a float to the parser and is refused.
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
      throw Unreadable{};
    }
    const auto n = value.get<std::uint64_t>();
    if (n > max) throw Unreadable{};
    return n;
  }
  template <std::size_t N>
  static std::array<std::uint8_t, N> fixed(const Json& value) {
    // The type is checked first because get_ref throws the library's own exception on a value that
    // is not a string.
    if (!value.is_string()) throw Unreadable{};
    auto bytes = core::b64::decode(value.get_ref<const std::string&>());
    // The length must match exactly, neither padded nor cut: for N = 32, a text that decodes to 31
    // or 33 bytes is refused. The copy below relies on this to stay within the array.
    if (!bytes || bytes->size() != N) throw Unreadable{};
    std::array<std::uint8_t, N> out{};
    std::ranges::copy(*bytes, out.begin());
    return out;
  }
  static core::Id16 id(const Json& value) {
    core::Id16 out;
    out.bytes = fixed<16>(value);
    return out;
  }
  template <std::size_t N>
  static std::optional<std::array<std::uint8_t, N>> optional_fixed(const Json& value) {
    // Null means absent, but the key itself must still be there, since object() demands it.
    if (value.is_null()) return std::nullopt;
    return fixed<N>(value);
  }
  static const Json& array(const Json& value) {
    // The reference returned points into the parsed document, so a range-for over the result
    // iterates without a copy and without a dangling temporary.
    if (!value.is_array()) throw Unreadable{};
    return value;
  }
  static const Json& pair(const Json& value) {
    if (!value.is_array() || value.size() != 2) throw Unreadable{};
    return value;
  }

 private:
  const core::JsonDocument& document_;
};

Snapshot read(const core::JsonDocument& document) {
  const In in(document);
  const auto& outer =
      in.object(document.root(), {"v", "state", "root_node", "ever_shared", "owners", "authors", "purged"});
  // The key set is checked before the version, so a record with other keys fails there already,
  // whatever its version says.
  if (In::number(In::at(outer, "v"), std::numeric_limits<std::uint32_t>::max()) != kVersion) throw Unreadable{};
  const auto& state =
      in.object(In::at(outer, "state"), {"folder_id", "anchor_seq", "anchor_hash", "owner", "members", "member_keys",
                                         "writers", "revoked_writers", "generation", "append_key", "ring_hash"});
  Snapshot out;
  auto& s = out.state;
  for (const auto& entry : In::array(In::at(state, "members"))) {
    const auto& pair = In::pair(entry);
    const auto role = In::number(pair[1], 255);
    // Checked before the cast, so no number outside the known roles ever becomes a Role: 3 passes,
    // 0 and 4 do not.
    if (role < 1 || role > 3) throw Unreadable{};
    // A repeated id is not a fault here; the later pair replaces the earlier one, so an id listed
    // with 1 and then 3 ends with role 3.
    s.members.insert_or_assign(In::id(pair[0]), static_cast<core::Role>(role));
  }
  for (const auto& entry : In::array(In::at(state, "member_keys"))) {
    const auto& pair = In::pair(entry);
    s.member_keys.insert_or_assign(In::id(pair[0]), In::fixed<32>(pair[1]));
  }
  for (const auto& entry : In::array(In::at(state, "writers"))) {
    const auto& writer = in.object(entry, {"user", "writer", "ed25519", "scope", "folder_id"});
    core::WriterEntry value;
    value.ed25519 = In::fixed<32>(In::at(writer, "ed25519"));
    const auto scope = In::number(In::at(writer, "scope"), 255);
    if (scope < 1 || scope > 4) throw Unreadable{};
    value.scope = static_cast<std::uint8_t>(scope);
    // On null the entry's folder_id stays unset, matching what encode writes for an entry without
    // one.
    if (const auto& folder = In::at(writer, "folder_id"); !folder.is_null()) value.folder_id = In::id(folder);
    // Keyed by user and writer together, so one user can have several writers.
    s.writers.insert_or_assign({In::id(In::at(writer, "user")), In::id(In::at(writer, "writer"))}, value);
  }
  for (const auto& entry : In::array(In::at(state, "revoked_writers"))) {
    const auto& pair = In::pair(entry);
    s.revoked_writers.insert({In::id(pair[0]), In::id(pair[1])});
  }
  s.folder_id = In::id(In::at(state, "folder_id"));
  s.anchor_seq = In::number(In::at(state, "anchor_seq"), std::numeric_limits<std::uint64_t>::max());
  s.anchor_hash = In::fixed<32>(In::at(state, "anchor_hash"));
  s.owner = In::id(In::at(state, "owner"));
  // The bound makes the cast lossless: 4294967296 is refused instead of wrapping to 0.
  s.generation =
      static_cast<std::uint32_t>(In::number(In::at(state, "generation"), std::numeric_limits<std::uint32_t>::max()));
  s.append_key = In::optional_fixed<32>(In::at(state, "append_key"));
  s.ring_hash = In::fixed<32>(In::at(state, "ring_hash"));

  for (const auto& entry : In::array(In::at(outer, "authors"))) out.authors.insert(In::id(entry));
  for (const auto& entry : In::array(In::at(outer, "purged"))) {
    const auto& pair = In::pair(entry);
    // The node and the number form the entry together, so one node may appear with several
    // numbers.
    out.purged.insert({In::id(pair[0]), In::number(pair[1], std::numeric_limits<std::uint64_t>::max())});
  }
  if (const auto& root = In::at(outer, "root_node"); !root.is_null()) out.root_node = In::id(root);
  const auto& shared = In::at(outer, "ever_shared");
  if (!shared.is_boolean()) throw Unreadable{};
  out.ever_shared = shared.get<bool>();
  // Appended to a vector, so order and repeats survive, unlike the authors and purged sets, where
  // a repeat collapses.
  for (const auto& entry : In::array(In::at(outer, "owners"))) out.owners.push_back(In::id(entry));
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode(const core::FolderState& state, const std::optional<core::Id16>& root_node,
                                 bool ever_shared, std::span<const core::Id16> owners,
                                 const std::set<core::Id16>& authors,
                                 const std::set<std::pair<core::Id16, std::uint64_t>>& purged) {
  Ordered members = Ordered::array();
  // The role goes out as its plain number, which read() range-checks and casts back.
  for (const auto& [user, role] : state.members) members.push_back(pair_of(user, static_cast<int>(role)));
  Ordered member_keys = Ordered::array();
  for (const auto& [user, hash] : state.member_keys) member_keys.push_back(pair_of(user, b64(hash)));
  Ordered writers = Ordered::array();
  for (const auto& [key, entry] : state.writers) {
    Ordered writer = Ordered::object();
    writer["user"] = b64(key.first.bytes);
    writer["writer"] = b64(key.second.bytes);
    writer["ed25519"] = b64(entry.ed25519);
    writer["scope"] = entry.scope;
    // Null is written rather than leaving the key out, because the reader requires the full key
    // set.
    writer["folder_id"] = entry.folder_id ? Ordered(b64(entry.folder_id->bytes)) : Ordered(nullptr);
    writers.push_back(std::move(writer));
  }
  Ordered revoked = Ordered::array();
  for (const auto& [user, writer] : state.revoked_writers) revoked.push_back(pair_of(user, b64(writer.bytes)));

  Ordered repr = Ordered::object();
  repr["folder_id"] = b64(state.folder_id.bytes);
  repr["anchor_seq"] = state.anchor_seq;
  repr["anchor_hash"] = b64(state.anchor_hash);
  repr["owner"] = b64(state.owner.bytes);
  repr["members"] = std::move(members);
  repr["member_keys"] = std::move(member_keys);
  repr["writers"] = std::move(writers);
  repr["revoked_writers"] = std::move(revoked);
  repr["generation"] = state.generation;
  repr["append_key"] = state.append_key ? Ordered(b64(*state.append_key)) : Ordered(nullptr);
  repr["ring_hash"] = b64(state.ring_hash);

  Ordered outer = Ordered::object();
  outer["v"] = kVersion;
  outer["state"] = std::move(repr);
  outer["root_node"] = root_node ? Ordered(b64(root_node->bytes)) : Ordered(nullptr);
  outer["ever_shared"] = ever_shared;
  outer["owners"] = ids(owners);
  // The set is copied because ids() takes a span, which needs contiguous storage; the authors thus
  // come out in the set's order.
  outer["authors"] = ids(std::vector<core::Id16>(authors.begin(), authors.end()));
  Ordered purged_list = Ordered::array();
  for (const auto& [node, seq] : purged) purged_list.push_back(pair_of(node, seq));
  outer["purged"] = std::move(purged_list);
  try {
    const auto text = outer.dump();
    return std::vector<std::uint8_t>(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {  // every text here is base64 or a key: should never happen
    return {};
  }
}

std::vector<std::uint8_t> encode(const Snapshot& snapshot) {
  return encode(snapshot.state, snapshot.root_node, snapshot.ever_shared, snapshot.owners, snapshot.authors,
                snapshot.purged);
}

Result<Snapshot> decode(std::span<const std::uint8_t> bytes) {
  const auto unreadable = [] { return std::unexpected(SyncError::storage(std::string(kUnreadableSnapshot))); };
  // Catches the empty result encode gives on failure before anything is parsed.
  if (bytes.empty()) return unreadable();
  auto document = core::parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!document) return unreadable();
  try {
    return read(*document);
  } catch (const Unreadable&) {
    return unreadable();
  } catch (const nlohmann::json::exception&) {
    return unreadable();
  }
}

std::optional<core::FolderKeyRing> open_ring(const core::Id16& unit, std::uint32_t generation,
                                             std::span<const std::uint8_t> grant_bytes,
                                             std::span<const std::uint8_t> ring, const core::AccountSecret& account,
                                             const core::Id16& user_id, const client::PinMap& pins) {
  auto grant = core::ShareGrant::decode(grant_bytes);
  // Compared before any key work, so a grant for another account or folder ends here.
  if (!grant || grant->recipient != user_id || grant->folder_id != unit) return std::nullopt;
  std::optional<core::AccountPublicKeys> sharer_keys;
  // A grant this account made to itself needs no pin: the public keys come from its own secret.
  // For another sharer only pinned keys count, and without them the ring stays closed.
  if (grant->sharer == user_id) {
    sharer_keys = account.public_keys(user_id);
  } else {
    sharer_keys = client::pinned_keys(pins, grant->sharer);
  }
  if (!sharer_keys) return std::nullopt;
  auto key = core::share::accept_grant(*grant, account, user_id, *sharer_keys);
  // Must precede the next step, which moves the key away. With a generation of 5 passed in, a
  // grant that yields the key of generation 4 gives nothing.
  if (!key || key->generation != generation) return std::nullopt;
  auto opened = core::FolderKeyRing::open_ring(unit, std::move(*key), ring);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

}  // namespace kestrove::sync::snapshot
