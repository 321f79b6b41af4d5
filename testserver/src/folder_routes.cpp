// The folder routes of the behaving server: folders and their chains, published heads, and blocks.
#include "kestrove/core/share.h"

#include "behaving_internal.h"

namespace kestrove::testserver::behaving {

namespace {

// The largest page served, whatever the request asks for.
constexpr std::uint64_t kPageLimit = 500;

// The "after" and "limit" of a paged request (0 and the page limit when absent).
std::pair<std::uint64_t, std::uint64_t> after_and_limit(const RecordedRequest& r) {
  std::uint64_t after = 0;
  std::uint64_t limit = kPageLimit;
  // "after=20&limit=900" gives {20, 500}. Other names are skipped, a repeated name takes its last
  // value, and a number that stoull cannot read is refused with a 400.
  std::string_view query = r.query;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    try {
      if (pair.starts_with("after=")) after = std::stoull(std::string(pair.substr(6)));
      if (pair.starts_with("limit=")) limit = std::stoull(std::string(pair.substr(6)));
    } catch (const std::exception&) {
      throw Refusal{400, "bad_request", "after/limit"};
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return {after, std::min(limit, kPageLimit)};
}

// The "limit" of a request as asked, before the server's cap (the page limit when absent or unreadable).
std::uint64_t requested_limit(const RecordedRequest& r) {
  // For "limit=900" this gives 900 where after_and_limit gives 500. An unreadable number falls
  // back to the page limit here instead of being refused.
  std::string_view query = r.query;
  const auto at = query.find("limit=");
  if (at == std::string_view::npos) return kPageLimit;
  try {
    return std::stoull(std::string(query.substr(at + 6)));
  } catch (const std::exception&) {
    return kPageLimit;
  }
}

}  // namespace

namespace {

// Folders and chains.
void add_folder_routes(ServerState* s, const AddRoute& add) {
  // The handlers take no lock themselves before they call the `_locked` methods. This one lists
  // the folders that have the caller as a member and passes over the others.
  add("GET", "folders", [s](const RecordedRequest& r, const PathParams&) {
    const Session session = s->session_locked(r);
    json list = json::array();
    for (const auto& [id, folder] : s->folders) {
      if (folder.state.members.contains(session.user)) list.push_back(s->summary_locked(folder, session.user));
    }
    return Reply::json(200, json{{"folders", std::move(list)}});
  });
  // Creates a folder from the first change of its chain. The new folder is built up in a local and
  // moved into `folders` only after the last check, so a refused request leaves no folder behind.
  add("POST", "folders", [s](const RecordedRequest& r, const PathParams&) {
    const Session session = s->session_locked(r);
    const json body = parse_body(r);
    const Bytes signed_bytes = bytes_field(body, "signed_change");
    Folder folder;
    folder.ring_blob = bytes_field(body, "ring_blob");
    const Bytes owner_grant = bytes_field(body, "owner_grant");
    const auto root = body.find("root");
    if (root == body.end() || !root->is_boolean()) throw Refusal{400, "bad_request", "veld root"};
    folder.root = root->get<bool>();
    const Bytes payload = bytes_field(body, "payload");
    // Decoding reads the change itself; genesis then builds the first state from it and the
    // payload. Either failure is a 422 with the message of the core.
    auto change = core::SignedChange::decode(signed_bytes);
    if (!change) throw Refusal{422, "chain_rejected", change.error().message()};
    auto state = core::state::genesis(*change, payload);
    if (!state) throw Refusal{422, "chain_rejected", state.error().message()};
    const auto& account = s->accounts.at(session.user);
    // The state names the owner, but the owner's keys are read from the payload. Both must belong
    // to the session's account, or someone could found a folder in another's name or with keys
    // that the account does not have.
    const auto genesis = core::GenesisPayload::decode(payload);
    if (state->owner != session.user || !genesis || genesis->owner_keys != account.public_keys) {
      throw Refusal{403, "forbidden", "de eerste wijziging is niet van dit account"};
    }
    // Checked against the state just built, so the stored ring and the chain agree from the first
    // change on.
    if (auto ring = core::state::verify_ring_blob(*state, folder.ring_blob); !ring) {
      throw Refusal{422, "chain_rejected", ring.error().message()};
    }
    // The owner's grant is what every later device of the owner opens the ring with: it must be the owner's own
    // grant of generation 1 for this folder.
    const auto grant = core::ShareGrant::decode(owner_grant);
    if (!grant || grant->folder_id != state->folder_id || grant->generation != 1 ||
        !grant->verify(session.user, account.public_keys)) {
      throw Refusal{422, "chain_rejected", "owner_grant"};
    }
    // The folder id comes from the client's own change, so it may already be taken; without this
    // test the assignment below would replace the existing folder.
    if (s->folders.contains(state->folder_id)) throw Refusal{409, "conflict", "deze map bestaat al"};
    // An account owns at most one root folder. Root folders of others, in which it is only a
    // member, do not count.
    if (folder.root) {
      for (const auto& [id, other] : s->folders) {
        if (other.root && other.state.owner == session.user) throw Refusal{409, "conflict", "er is al een hoofdmap"};
      }
    }
    // An account without a quota entry has no limit here. The signed change and the payload count,
    // the ring and the grant do not. With a quota of 1000 and 900 in use, 100 new bytes still fit
    // and 101 are refused.
    const auto quota = s->quotas.find(session.user);
    if (quota != s->quotas.end() &&
        s->account_bytes_locked(session.user) + signed_bytes.size() + payload.size() > quota->second) {
      throw Refusal{413, "quota_exceeded", "opslagruimte vol"};
    }
    const auto hash = core::chain::change_hash(*change);
    // The chain starts at seq 1, so a link with seq n sits at index n - 1. The paging of changes
    // relies on this.
    folder.chain.push_back(Link{1, hash, signed_bytes, payload});
    folder.state = std::move(*state);
    folder.grants[session.user] = owner_grant;
    ServerState::record_change(folder, change->change, payload);
    // The id is copied first because the folder is moved into the map next. From there on `stored`
    // is the folder to work with.
    const core::Id16 id = folder.state.folder_id;
    auto& stored = s->folders[id] = std::move(folder);
    s->publish_locked(stored);
    return Reply::json(200, json{{"folder_id", id.to_uuid_text()}, {"head", head_json(1, hash)}});
  });
  add("GET", "folders/{id}", [s](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    return Reply::json(200, s->info_locked(s->member_folder_locked(path_id(p, "id"), session.user), session.user));
  });
  // Serves one page of the chain. The page is built before any planned growth is applied, so the
  // reader learns of the new links only from a later request.
  add("GET", "folders/{id}/changes", [s](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    const Folder& folder = s->member_folder_locked(path_id(p, "id"), session.user);
    auto [after, limit] = after_and_limit(r);
    // Stays empty unless a fault is set, and the pages then run to the end of the chain.
    std::optional<std::uint64_t> end;
    if (const auto faults = s->serve_faults.find(folder.state.folder_id); faults != s->serve_faults.end()) {
      // The requested limit itself, not the server's cap: a page one past it is what the fault is about.
      if (faults->second.page_extra > 0) limit = requested_limit(r) + faults->second.page_extra;
      // Comes after page_extra, so the smaller value wins when both are set: a request for 10 with
      // one extra and a maximum of 5 gets 5.
      if (faults->second.page_max > 0) limit = std::min<std::uint64_t>(limit, faults->second.page_max);
      end = faults->second.pages_end;
    }
    json changes = json::array();
    // The links here and the head in the reply are both looked up for this user, so that the two
    // belong to the same view of the chain.
    const auto& links = s->links_for_locked(folder, session.user);
    // The chain is in seq order from 1: start at the first link after `after` instead of walking to it.
    for (std::size_t i = std::min<std::uint64_t>(after, links.size()); i < links.size(); ++i) {
      // With `after` at 3 the loop starts at index 3, which holds seq 4. An `after` past the end
      // is cut to the size of the chain and gives an empty page.
      const auto& link = links[i];
      if (link.seq <= after) continue;
      // `end` cuts off the links but not the head, so a reader can be told of a head that the
      // pages do not reach.
      if (changes.size() >= limit || (end && link.seq > *end)) break;
      json item{{"seq", link.seq}, {"hash", b64(link.hash)}, {"signed_change", b64(link.signed_change)}};
      // A link without a payload leaves the field out instead of sending null.
      if (link.payload) item["payload"] = b64(*link.payload);
      changes.push_back(std::move(item));
    }
    Reply reply =
        Reply::json(200, json{{"changes", std::move(changes)}, {"head", s->head_for_locked(folder, session.user)}});
    // The head grows once the reader has paged this far; the page just built still names the old head.
    if (auto growth = s->growth.find(folder.state.folder_id); growth != s->growth.end()) {
      // Counts served pages down. With 2 pages to go, the second request still gets the old head
      // and then adds the links, and the third sees them. A count that starts at 0 lets the first
      // page do so.
      if (growth->second.pages > 0) --growth->second.pages;
      if (growth->second.pages == 0) {
        // The links are moved out before the entry is erased, as erasing destroys what is left in
        // it. With the entry gone, the growth happens once.
        auto links_to_add = std::move(growth->second.links);
        s->growth.erase(growth);
        // `folder` is const in this route, so the one to change is looked up again by its id.
        if (auto refused =
                s->import_links_locked(s->folders.at(folder.state.folder_id), std::move(links_to_add), std::nullopt)) {
          throw Refusal{500, "internal", *refused};
        }
      }
    }
    return reply;
  });
}

// Changes to a folder's chain.
void add_change_routes(ServerState* s, const AddRoute& add) {
  // Appends one change to the chain. The order of the checks decides which refusal a client sees:
  // a change that does not fit the head gets the conflict before its author or role is looked at.
  // The chain and the state change only after the core has accepted it.
  add("POST", "folders/{id}/changes", [s](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    Folder& folder = s->member_folder_locked(path_id(p, "id"), session.user);
    const json body = parse_body(r);
    const Bytes signed_bytes = bytes_field(body, "signed_change");
    const auto payload = optional_bytes(body, "payload");
    const auto ring_blob = optional_bytes(body, "ring_blob");
    auto change = core::SignedChange::decode(signed_bytes);
    if (!change) throw Refusal{422, "chain_rejected", change.error().message()};
    const auto& c = change->change;
    // Lets a test have a number of appends refused as conflicts even when they fit. Each one uses
    // up a count and gets the same reply as a real conflict.
    if (auto pending = s->conflict_appends.find(folder.state.folder_id);
        pending != s->conflict_appends.end() && pending->second > 0) {
      --pending->second;
      return Reply::error(409, "chain_conflict", "de keten is verder", std::nullopt,
                          head_json(folder.state.anchor_seq, folder.state.anchor_hash));
    }
    // The change must follow the present head exactly. With the head at seq 7, only seq 8 with the
    // hash of change 7 as its prev_hash goes on. The reply names the head, so the client knows
    // where the chain stands.
    if (c.seq != folder.state.anchor_seq + 1 || c.prev_hash != folder.state.anchor_hash) {
      return Reply::error(409, "chain_conflict", "de keten is verder", std::nullopt,
                          head_json(folder.state.anchor_seq, folder.state.anchor_hash));
    }
    if (c.user != session.user) throw Refusal{403, "forbidden", "wijziging van een ander account"};
    if (folder.read_only || folder.state.members.at(session.user) == core::Role::Viewer) {
      throw Refusal{403, "read_only", "alleen lezen"};
    }
    s->charge_locked(folder, signed_bytes.size() + (payload ? payload->size() : 0));
    // Only content is held back. Membership changes pass this test, because the rotation that
    // lifts the block is one of them.
    if (folder.rotation_required && c.kind == core::kChangeContent) {
      throw Refusal{409, "rotation_required", "de eigenaar moet eerst roteren"};
    }
    // A device its account revoked signs nothing from then on; and while one is still a writer of the folder,
    // the folder's key and ownership change hands only after the chain revoked it.
    using Membership = core::MembershipPayload;
    // The kinds are compared with the tags of empty payloads, so the numbers behind them stay
    // defined in one place.
    const bool hands_out = c.kind == Membership{Membership::AddMember{}}.tag() ||
                           c.kind == Membership{Membership::Rotate{}}.tag() ||
                           c.kind == Membership{Membership::TransferOwner{}}.tag();
    // The first half looks at the device that signed this change, whatever its kind. The second
    // looks at the folder's writers, and only for the three kinds above, so other changes can
    // still go through while a revoked device is listed.
    if (s->device_revoked_locked(c.user, c.writer) || (hands_out && s->revoked_device_still_writer_locked(folder))) {
      throw Refusal{422, "chain_rejected", "revoked-device-writer: een afgemeld apparaat is nog schrijver",
                    "revoked-device-writer"};
    }
    ServerState::refuse_purging_payload(folder, c.kind, payload);
    if (auto missing = s->unknown_block_locked(folder, c.kind, payload)) {
      throw Refusal{422, "chain_rejected", "unknown-block " + *missing, "unknown-block"};
    }
    // The new state stays in `applied` until the ring has been checked against it as well;
    // folder.state is replaced further down.
    auto applied = core::state::apply(
        folder.state, *change, payload ? std::optional<core::ByteView>(*payload) : std::nullopt, s->keys_of_locked());
    if (!applied) throw Refusal{422, "chain_rejected", applied.error().message()};
    // A new generation seals a new ring: without it the stored blob would no longer match the chain.
    if (c.kind == Membership{Membership::Rotate{}}.tag() && !ring_blob) {
      throw Refusal{422, "chain_rejected", "ring: een nieuwe generatie zonder sleutelring"};
    }
    // A ring may also come with a change that is not a rotation. It is checked against the new
    // state, because after a rotation the old one does not know the new generation.
    if (ring_blob) {
      if (auto ring = core::state::verify_ring_blob(applied->state, *ring_blob); !ring) {
        throw Refusal{422, "chain_rejected", ring.error().message()};
      }
      folder.ring_blob = *ring_blob;
    }
    const auto hash = core::chain::change_hash(*change);
    folder.chain.push_back(Link{c.seq, hash, signed_bytes, payload});
    // Noted before the state is replaced, since finding who joined and who left needs both lists.
    std::set<core::Id16> members_before;
    for (const auto& [member, role] : folder.state.members) members_before.insert(member);
    folder.state = std::move(applied->state);
    ServerState::record_change(folder, c, payload);
    // A member who left still holds the folder key: until the next rotation the owner must rotate.
    if (c.kind == core::MembershipPayload{core::MembershipPayload::RemoveMember{}}.tag())
      folder.rotation_required = true;
    // Lifts the block that a removal put on content changes.
    if (c.kind == core::MembershipPayload{core::MembershipPayload::Rotate{}}.tag()) folder.rotation_required = false;
    // Comes after the chain, the state and the rotation flag are updated, so it works on the
    // finished folder.
    s->publish_locked(folder);
    // An account added to the folder or taken off it hears at once, as the service wakes its devices: its
    // folder list changed.
    for (const auto& [member, role] : folder.state.members) {
      if (!members_before.contains(member)) s->resync_locked(member);
    }
    for (const auto& member : members_before) {
      if (!folder.state.members.contains(member)) s->resync_locked(member);
    }
    // The change is already stored at this point. Only the reply is cut off, which leaves the
    // client unsure whether its append went through. Erasing the entry makes this happen once.
    if (s->drop_after_append.erase(folder.state.folder_id) > 0) return Reply::with_fault(Fault::DropAfterHeaders);
    return Reply::json(200, json{{"head", head_json(c.seq, hash)}});
  });
}

// The heads of a folder's chain, and its purged versions.
void add_head_routes(ServerState* s, const AddRoute& add) {
  add("GET", "folders/{id}/heads", [s](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    const Folder& folder = s->member_folder_locked(path_id(p, "id"), session.user);
    json heads = json::array();
    const auto view = s->views.find(folder.state.folder_id);
    // A view without a user hides the newer heads from everyone, one with a user only from that
    // account.
    const bool hide = view != s->views.end() && view->second.hide_newer_heads &&
                      (!view->second.user || *view->second.user == session.user);
    const std::uint64_t shown = s->seq_for_locked(folder, session.user);
    for (const auto& [who, head] : folder.heads) {
      if (hide) {
        // With `shown` at 5, a head of seq 6 is left out and one of seq 5 stays. A head that
        // cannot be decoded has no seq to compare and is listed as it is.
        auto decoded = core::SignedHead::decode(head);
        if (decoded && decoded->seq > shown) continue;
      }
      heads.push_back(json{
          {"user_id", who.first.to_uuid_text()}, {"writer_id", who.second.to_uuid_text()}, {"signed_head", b64(head)}});
    }
    return Reply::json(200, json{{"heads", std::move(heads)}});
  });
  // Stores the caller's signed head for one of its devices, after checking folder, account, device
  // and signature.
  add("PUT", "folders/{id}/heads", [s](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    Folder& folder = s->member_folder_locked(path_id(p, "id"), session.user);
    const Bytes bytes = bytes_field(parse_body(r), "signed_head");
    auto head = core::SignedHead::decode(bytes);
    if (!head || head->folder != folder.state.folder_id || head->user != session.user) {
      throw Refusal{400, "bad_request", "kop"};
    }
    const auto& devices = s->accounts.at(session.user).devices;
    // A device missing from the account's list passes here; the check of the folder's writers
    // below decides about it.
    if (const auto device = devices.find(head->writer); device != devices.end() && device->second.revoked) {
      throw Refusal{403, "forbidden", "apparaat ingetrokken"};
    }
    const auto writer = folder.state.writers.find({head->user, head->writer});
    // The signature is checked with the key that the folder's state holds for this writer, not
    // with one taken from the request.
    if (writer == folder.state.writers.end() || !head->verify(writer->second.ed25519)) {
      throw Refusal{403, "forbidden", "schrijver niet toegelaten"};
    }
    // Each pair of user and writer has one head, so a later upload takes the place of the earlier.
    folder.heads[{head->user, head->writer}] = bytes;
    return Reply::json(200, json::object());
  });

  // Purged versions, a page at a time: "after" counts the rows already listed.
  add("GET", "folders/{id}/purged", [s](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    const Folder& folder = s->member_folder_locked(path_id(p, "id"), session.user);
    const auto [after, limit] = after_and_limit(r);
    json rows = json::array();
    // `after` serves directly as an index. With 1200 rows and a limit of 500, after=500 gives rows
    // 500 to 999 and a `next` of 1000; after=1000 gives the last 200 and null. Past the end the
    // page is empty and `next` is null as well.
    std::uint64_t index = after;
    for (; index < folder.purged.size() && rows.size() < limit; ++index) {
      const auto& [node, version] = folder.purged[index];
      rows.push_back(json{{"node_id", node.to_uuid_text()}, {"version", version}});
    }
    const json next = index < folder.purged.size() ? json(index) : json(nullptr);
    return Reply::json(200, json{{"versions", std::move(rows)}, {"next", next}});
  });
}

// Blocks.
void add_block_routes(ServerState* s, const AddRoute& add) {
  // An id is the hex text of a 32-byte hash, so 64 digits. Capitals are refused, because the id is
  // also a key in `blocks` and one block must not go by two spellings.
  const auto block_of = [](const PathParams& p) {
    const auto& id = p.at("block");
    if (id.size() != 64 || id.find_first_not_of("0123456789abcdef") != std::string::npos) {
      throw Refusal{400, "bad_request", "blok-id"};
    }
    return id;
  };
  add("HEAD", "folders/{id}/blocks/{block}", [s, block_of](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    const Folder& folder = s->member_folder_locked(path_id(p, "id"), session.user);
    // Answers from the folder's own list of blocks and does not touch the block store.
    return Reply::empty(folder.blocks.contains(block_of(p)) ? 200 : 404);
  });
  // Stores one block under the hash of its content. The body is checked against the id before
  // anything is charged or written.
  add("PUT", "folders/{id}/blocks/{block}", [s, block_of](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    Folder& folder = s->member_folder_locked(path_id(p, "id"), session.user);
    if (folder.read_only || folder.state.members.at(session.user) == core::Role::Viewer) {
      throw Refusal{403, "read_only", "alleen lezen"};
    }
    const std::string id = block_of(p);
    ServerState::refuse_purging(folder, id);
    // The body is hashed where it lies and copied once, whole, into the folder's blocks.
    const auto* data = reinterpret_cast<const std::uint8_t*>(r.body.data());
    const std::span<const std::uint8_t> body(data, r.body.size());
    if (hex(core::crypto::blake3(body)) != id) throw Refusal{400, "bad_request", "blok-id past niet bij de inhoud"};
    // A block the folder already has costs nothing the second time, though its bytes are still
    // handed to the store again.
    if (!folder.blocks.contains(id)) s->charge_locked(folder, body.size());
    // Lets a test refuse a number of uploads. Only an upload that passed the checks above uses up
    // a count, and its block is not stored.
    if (s->refuse_uploads > 0) {
      --s->refuse_uploads;
      throw Refusal{503, "unavailable", "upload geweigerd (test)"};
    }
    if (!s->block_store->put(folder.state.folder_id.to_uuid_text(), id, body)) {
      throw Refusal{500, "internal", "het blok kon niet opgeslagen worden"};
    }
    // Recorded only after the store took the bytes, so a failed write does not leave an id without
    // content in the list.
    folder.blocks[id] = body.size();
    return Reply::json(200, json::object());
  });
  add("GET", "folders/{id}/blocks/{block}", [s, block_of](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    const Folder& folder = s->member_folder_locked(path_id(p, "id"), session.user);
    const std::string id = block_of(p);
    ServerState::refuse_purging(folder, id);
    // A block missing from the folder's list is a 404. One that is listed but cannot be read from
    // the store is the server's own failure and gives a 500.
    if (!folder.blocks.contains(id)) throw Refusal{404, "not_found", "onbekend blok"};
    auto stored = s->block_store->get(folder.state.folder_id.to_uuid_text(), id);
    if (!stored) throw Refusal{500, "internal", "het blok kon niet gelezen worden"};
    std::string bytes = std::move(*stored);
    // Flips the lowest bit of the first byte, 0x41 to 0x40 for example, in the bytes of this
    // reply. The hash then no longer fits the id, which a client can notice.
    if (s->corrupt && !bytes.empty()) bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
    return Reply{.status = 200, .body = std::move(bytes), .content_type = "application/octet-stream"};
  });
  // At most this many block ids per adoption request.
  constexpr std::size_t kAdoptLimit = 64;
  // Takes over blocks from another folder without a new upload. Every id is checked and the sizes
  // are added up first, then the total is charged, and only then is anything copied. An unknown
  // block halfway down the list therefore leaves the target as it was.
  add("POST", "folders/{id}/blocks/adopt", [s](const RecordedRequest& r, const PathParams& p) {
    // Comes before the session is looked up, so the answer is the same for every caller, as from a
    // server without this route.
    if (s->adopt_405) return Reply::error(405, "method_not_allowed", "niet ondersteund");
    const Session session = s->session_locked(r);
    Folder& target = s->member_folder_locked(path_id(p, "id"), session.user);
    const json body = parse_body(r);
    const auto source_id = core::Id16::parse_uuid_text(text_field(body, "from"));
    if (!source_id) throw Refusal{400, "bad_request", "veld from"};
    const auto chunks = body.find("chunks");
    if (chunks == body.end() || !chunks->is_array()) throw Refusal{400, "bad_request", "veld chunks"};
    if (chunks->size() > kAdoptLimit) throw Refusal{400, "bad_request", "te veel blokken in een keer"};
    // The caller must be able to write the target and read the source.
    if (target.read_only || target.state.members.at(session.user) == core::Role::Viewer) {
      throw Refusal{403, "forbidden", "alleen lezen"};
    }
    const auto source_found = s->folders.find(*source_id);
    if (source_found == s->folders.end()) throw Refusal{404, "not_found", "onbekende map"};
    const Folder& source = source_found->second;
    // Any role in the source will do, since adopting only reads from it; the target above asks for
    // more than a viewer.
    if (!source.state.members.contains(session.user)) throw Refusal{403, "forbidden", "geen lid van de bronmap"};
    std::vector<std::pair<std::string, std::uint64_t>> copies;
    std::uint64_t added = 0;
    for (const auto& chunk : *chunks) {
      if (!chunk.is_string()) throw Refusal{400, "bad_request", "veld chunks"};
      const std::string id = chunk.get<std::string>();
      // Both folders are asked, because a block can be on its way out of either one.
      ServerState::refuse_purging(source, id);
      ServerState::refuse_purging(target, id);
      const auto found = source.blocks.find(id);
      if (found == source.blocks.end()) throw Refusal{404, "not_found", "onbekend blok"};
      // Only what the target lacks is counted. If it has a block of 10 bytes and lacks one of 20,
      // asking for both adds 20.
      if (!target.blocks.contains(id)) added += found->second;
      copies.emplace_back(*found);
    }
    s->charge_locked(target, added);
    for (const auto& [id, size] : copies) {
      // Passes over what the target already had, and also an id that the list names twice, as the
      // first copy has recorded it by then.
      if (target.blocks.contains(id)) continue;
      if (!s->block_store->copy(source.state.folder_id.to_uuid_text(), target.state.folder_id.to_uuid_text(), id)) {
        throw Refusal{500, "internal", "het blok kon niet opgeslagen worden"};
      }
      // Each block is recorded right after its own copy, so when a later one fails, those already
      // copied stay usable.
      target.blocks[id] = size;
    }
    return Reply::json(200, json::object());
  });
}

}  // namespace

// The routes keep a plain pointer to `server`, which must therefore outlive them.
void install_folder_routes(ServerState& server, const AddRoute& add) {
  ServerState* s = &server;
  add_folder_routes(s, add);
  add_change_routes(s, add);
  add_head_routes(s, add);
  add_block_routes(s, add);
}

}  // namespace kestrove::testserver::behaving
