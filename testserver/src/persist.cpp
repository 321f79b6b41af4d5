// The behaving server's records in its data folder: what it writes after a request, and what it reads back at
// start. Kept: invitations, accounts with their devices, enrolments and logins in progress, sessions and refresh
// tokens (spent ones too, so a replayed token is still refused), folders with their chains, ring blobs, grants,
// published heads, links, app keys and purges, the mails sent, push registrations and quotas. Not kept: the fault
// switches and open event streams, which a restart ends as a real server's restart would.
#include "behaving_internal.h"

namespace kestrove::testserver::behaving {

namespace {

// The token is not in the record: it is the key under which server_json files the session.
// session_of reads the same three names back, so a renamed field must change in both.
json session_json(const Session& session) {
  return json{{"user", session.user.to_uuid_text()},
              {"writer", session.writer.to_uuid_text()},
              {"expires_at", session.expires_at}};
}

// Readers of stored JSON; each throws std::string naming what was wrong.
core::Id16 id_of(const json& value) {
  // Ids also arrive here as object keys, which callers wrap as json(key) so that one reader serves
  // both. The type is tested first because get<std::string>() on a number or null would throw the
  // JSON library's own error instead of this message.
  const auto id = value.is_string() ? core::Id16::parse_uuid_text(value.get<std::string>()) : std::nullopt;
  if (!id) throw std::string("een ongeldige id");
  return *id;
}

// Bytes are stored as base64 text, so anything but a string, or a string unb64 rejects, is
// refused. The explicit move is needed: *bytes is not a local variable itself, so a plain return
// would copy the buffer.
Bytes bytes_of(const json& value) {
  auto bytes = value.is_string() ? unb64(value.get<std::string>()) : std::nullopt;
  if (!bytes) throw std::string("ongeldige bytes");
  return std::move(*bytes);
}

core::Hash32 hash_of(const json& value) {
  const Bytes bytes = bytes_of(value);
  core::Hash32 hash{};
  // The length must be tested before the copy. A longer value would write past the end of the
  // fixed array, and a shorter one would leave zero bytes at its tail and pass for a real hash.
  if (bytes.size() != hash.size()) throw std::string("een hash van de verkeerde lengte");
  std::copy(bytes.begin(), bytes.end(), hash.begin());
  return hash;
}

// A missing field makes at() throw json::exception, which restore_locked catches along with the
// strings thrown by the readers above.
Session session_of(const json& value) {
  return Session{id_of(value.at("user")), id_of(value.at("writer")), value.at("expires_at").get<std::uint64_t>()};
}

// The decoded public keys are left out, since account_of derives them again from the stored bytes.
// Devices become an object keyed by the writer id's text, because JSON object keys can only be
// strings.
json account_json(const Account& a) {
  json devices = json::object();
  for (const auto& [writer, d] : a.devices) {
    devices[writer.to_uuid_text()] = json{{"name", d.name},       {"cert", b64(d.cert)},
                                          {"revoked", d.revoked}, {"created_at", d.created_at},
                                          {"undated", d.undated}, {"omitted", d.omitted}};
  }
  return json{{"user", a.user.to_uuid_text()},
              {"email", a.email},
              {"role", a.role},
              {"public_keys", b64(a.public_keys_bytes)},
              {"wrapped_account_secret", b64(a.wrapped_account_secret)},
              {"kdf_params", b64(a.kdf_params)},
              {"auth_hash", b64(a.auth_hash)},
              {"recovery_hash", b64(a.recovery_hash)},
              {"wrapped_recovery_secret", b64(a.wrapped_recovery_secret)},
              {"totp_secret", b64(a.totp_secret)},
              {"credentials", a.credentials},
              {"devices", std::move(devices)},
              {"deleted", a.deleted}};
}

// Each field is read with at(), so a record lacking one is refused, not filled with a default. A
// field added to account_json and read here the same way would therefore make data folders written
// before it fail to load.
Account account_of(const json& v) {
  Account a;
  a.user = id_of(v.at("user"));
  a.email = v.at("email").get<std::string>();
  a.role = v.at("role").get<std::string>();
  a.public_keys_bytes = bytes_of(v.at("public_keys"));
  // The raw bytes stay in the account as they were stored, and the decoded form is built from them
  // here. Bytes that do not decode stop the restore, so no account is loaded with empty keys.
  auto keys = core::AccountPublicKeys::decode(a.public_keys_bytes);
  if (!keys) throw std::string("sleutels die niet te lezen zijn");
  a.public_keys = std::move(*keys);
  a.wrapped_account_secret = bytes_of(v.at("wrapped_account_secret"));
  a.kdf_params = bytes_of(v.at("kdf_params"));
  a.auth_hash = hash_of(v.at("auth_hash"));
  a.recovery_hash = hash_of(v.at("recovery_hash"));
  a.wrapped_recovery_secret = bytes_of(v.at("wrapped_recovery_secret"));
  a.totp_secret = bytes_of(v.at("totp_secret"));
  a.credentials = v.at("credentials").get<std::set<std::string>>();
  for (const auto& [writer, d] : v.at("devices").items()) {
    a.devices[id_of(json(writer))] = Device{d.at("name").get<std::string>(), bytes_of(d.at("cert")),
                                            d.at("revoked").get<bool>(),     d.at("created_at").get<std::uint64_t>(),
                                            d.at("undated").get<bool>(),     d.at("omitted").get<bool>()};
  }
  a.deleted = v.at("deleted").get<bool>();
  return a;
}

// Neither the chain nor the state is in this record. Links are saved under their own keys by
// persist_locked, and restore_folder computes the state from them again, so a longer chain does
// not by itself rewrite this row. Blocks are left out as well; restore_locked takes them from the
// data folder's listing.
json folder_json(const Folder& f) {
  json grants = json::object();
  for (const auto& [user, grant] : f.grants) grants[user.to_uuid_text()] = b64(grant);
  json heads = json::array();
  // A head is keyed by a pair of ids, which cannot be one JSON object key, so each is written as a
  // triple: first id, second id, head bytes.
  for (const auto& [key, head] : f.heads) {
    heads.push_back(json::array({key.first.to_uuid_text(), key.second.to_uuid_text(), b64(head)}));
  }
  json links = json::object();
  for (const auto& [id, link] : f.links) links[id.to_uuid_text()] = link;
  json app_keys = json::object();
  for (const auto& [id, key] : f.app_keys) app_keys[id.to_uuid_text()] = key;
  // An array keeps the order of the purges and any repeated node, both of which an object keyed by
  // node would lose.
  json purged = json::array();
  for (const auto& [node, version] : f.purged) purged.push_back(json::array({node.to_uuid_text(), version}));
  return json{{"ring_blob", b64(f.ring_blob)}, {"grants", std::move(grants)}, {"root", f.root},
              {"heads", std::move(heads)},     {"links", std::move(links)},   {"app_keys", std::move(app_keys)},
              {"purged", std::move(purged)},   {"purging", f.purging},        {"rotation_required", f.rotation_required}};
}

std::string link_key(const core::Id16& folder, std::uint64_t seq) {
  // The largest 64-bit number, 18446744073709551615, has 20 digits, so the subtraction below
  // cannot go under zero. Padding makes text order equal number order: 9 and 10 become 19 zeros
  // with 9 and 18 zeros with 10, whereas bare "10" would sort before "9". restore_locked relies on
  // that order, and on the id standing right after the five characters of "link/".
  std::string number = std::to_string(seq);
  return "link/" + folder.to_uuid_text() + "/" + std::string(20 - number.size(), '0') + number;
}

// What is kept beside accounts and folders, in one record.
json server_json(const ServerState& s) {
  json invitations = json::object();
  for (const auto& [token, invitation] : s.invitations) {
    // Email and role live in a second map that may lack this token. Such an invitation is written
    // with an empty email and the role "member", and after a restart it does have an entry there
    // with those values.
    const auto meta = s.invitation_meta.find(token);
    invitations[token] = json{{"user", invitation.user_id.to_uuid_text()},
                              {"email", meta == s.invitation_meta.end() ? "" : meta->second.first},
                              {"role", meta == s.invitation_meta.end() ? "member" : meta->second.second}};
  }
  json enrolments = json::object();
  for (const auto& [token, e] : s.enrolments) {
    enrolments[token] = json{{"user", e.user.to_uuid_text()},
                             {"registration_token", e.registration_token},
                             {"pending_totp", b64(e.pending_totp)},
                             {"pending_webauthn", e.pending_webauthn}};
  }
  // Shared by the maps that lead from a token to one id. restore_server has a lambda of the same
  // name that does the reverse.
  const auto ids = [](const std::map<std::string, core::Id16>& map) {
    json out = json::object();
    for (const auto& [token, id] : map) out[token] = id.to_uuid_text();
    return out;
  };
  const auto sessions = [](const std::map<std::string, Session>& map) {
    json out = json::object();
    for (const auto& [token, session] : map) out[token] = session_json(session);
    return out;
  };
  json recoveries = json::object();
  // The pair becomes a two-element array, read back by position: the id at 0, the text at 1.
  for (const auto& [token, entry] : s.recoveries) recoveries[token] = json::array({entry.first.to_uuid_text(), entry.second});
  json push = json::object();
  for (const auto& [writer, registration] : s.push) push[writer.to_uuid_text()] = registration;
  json quotas = json::object();
  for (const auto& [user, bytes] : s.quotas) quotas[user.to_uuid_text()] = bytes;
  // These names are the agreement with restore_server, which demands each of them with at(). An
  // empty map is still written, as an empty object, so a fresh server's record also loads.
  return json{{"invitations", std::move(invitations)},
              {"enrolments", std::move(enrolments)},
              {"challenges", ids(s.challenges)},
              {"device_tokens", ids(s.device_tokens)},
              {"access_tokens", sessions(s.access_tokens)},
              {"refresh_tokens", sessions(s.refresh_tokens)},
              {"spent_refresh_tokens", s.spent_refresh_tokens},
              {"recoveries", std::move(recoveries)},
              {"resets", ids(s.resets)},
              {"sent_email_codes", s.sent_email_codes},
              {"mails", s.mails},
              {"push", std::move(push)},
              {"quotas", std::move(quotas)}};
}

// Entries go straight into the live state, so a throw halfway leaves the earlier ones in place.
// restore_locked then returns an error, and its caller must not go on with that state.
void restore_server(ServerState& s, const json& v) {
  for (const auto& [token, entry] : v.at("invitations").items()) {
    // The token is both the map key and a member of the invitation, so it is put back in both
    // places.
    s.invitations[token] = Invitation{token, id_of(entry.at("user"))};
    s.invitation_meta[token] = {entry.at("email").get<std::string>(), entry.at("role").get<std::string>()};
  }
  for (const auto& [token, e] : v.at("enrolments").items()) {
    s.enrolments[token] = Enrolment{id_of(e.at("user")), e.at("registration_token").get<std::string>(),
                                    bytes_of(e.at("pending_totp")), e.at("pending_webauthn").get<std::string>()};
  }
  const auto ids = [](const json& from, std::map<std::string, core::Id16>& into) {
    for (const auto& [token, id] : from.items()) into[token] = id_of(id);
  };
  ids(v.at("challenges"), s.challenges);
  ids(v.at("device_tokens"), s.device_tokens);
  ids(v.at("resets"), s.resets);
  for (const auto& [token, session] : v.at("access_tokens").items()) s.access_tokens[token] = session_of(session);
  for (const auto& [token, session] : v.at("refresh_tokens").items()) s.refresh_tokens[token] = session_of(session);
  s.spent_refresh_tokens = v.at("spent_refresh_tokens").get<std::set<std::string>>();
  for (const auto& [token, entry] : v.at("recoveries").items()) {
    s.recoveries[token] = {id_of(entry.at(0)), entry.at(1).get<std::string>()};
  }
  s.sent_email_codes = v.at("sent_email_codes").get<std::map<std::string, std::string>>();
  s.mails = v.at("mails");
  // The mails are held as raw JSON and assigned as a whole, so no conversion checks their shape as
  // get<>() does for the other fields. Without this test an object or a number would load
  // unnoticed.
  if (!s.mails.is_array()) throw std::string("een lijst van mails die geen lijst is");
  for (const auto& [writer, registration] : v.at("push").items()) s.push[id_of(json(writer))] = registration;
  for (const auto& [user, bytes] : v.at("quotas").items()) s.quotas[id_of(json(user))] = bytes.get<std::uint64_t>();
}

// A folder from its record and its chain's links, the chain checked again from its genesis on.
Folder restore_folder(ServerState& s, const json& meta, const std::vector<const std::string*>& links) {
  Folder folder;
  folder.ring_blob = bytes_of(meta.at("ring_blob"));
  folder.root = meta.at("root").get<bool>();
  for (const auto& [user, grant] : meta.at("grants").items()) folder.grants[id_of(json(user))] = bytes_of(grant);
  for (const auto& head : meta.at("heads")) {
    folder.heads[{id_of(head.at(0)), id_of(head.at(1))}] = bytes_of(head.at(2));
  }
  for (const auto& [id, link] : meta.at("links").items()) folder.links[id_of(json(id))] = link;
  for (const auto& [id, key] : meta.at("app_keys").items()) folder.app_keys[id_of(json(id))] = key;
  for (const auto& entry : meta.at("purged")) folder.purged.emplace_back(id_of(entry.at(0)), entry.at(1).get<std::uint64_t>());
  folder.purging = meta.at("purging").get<std::set<std::string>>();
  // restore_locked passes an empty list when the folder record has no links at all. This must be
  // refused before chain.front() is used below, which is undefined on an empty vector.
  if (links.empty()) throw std::string("een map zonder keten");
  std::vector<Link> chain;
  for (const auto* text : links) {
    const json stored = json::parse(*text);
    Link link;
    link.signed_change = bytes_of(stored.at("signed_change"));
    // A link saved without a payload has no such field, and must come back without one: an absent
    // payload and an empty one are different inputs to the replay.
    if (stored.contains("payload")) link.payload = bytes_of(stored.at("payload"));
    chain.push_back(std::move(link));
  }
  // The first link has no earlier state to be applied to, so it is handled apart from the rest,
  // and unlike later links it must have a payload.
  auto genesis = core::SignedChange::decode(chain.front().signed_change);
  if (!genesis || !chain.front().payload) throw std::string("een keten zonder leesbaar begin");
  auto state = core::state::genesis(*genesis, *chain.front().payload);
  if (!state) throw std::string("een keten met een ongeldig begin: ") + state.error().message();
  // Sequence numbers and hashes are not in the stored links. They are derived from the signed
  // changes again, here and in the loop below, with the genesis as number 1.
  chain.front().seq = 1;
  chain.front().hash = core::chain::change_hash(*genesis);
  ServerState::record_change(folder, genesis->change, chain.front().payload);
  folder.state = std::move(*state);
  // The keys of pseudo members come from this folder's own links and app keys, which are in place above.
  s.folders[folder.state.folder_id] = folder;
  // Taken only after the folder has been put in s.folders. That entry is a copy which stays at the
  // genesis state while the loop advances the local folder; restore_locked overwrites it with the
  // finished one.
  const auto keys = s.keys_of_locked();
  // Index 0 was the genesis. Messages count from one, so a failure at index 1 is reported as
  // "schakel 2".
  for (std::size_t i = 1; i < chain.size(); ++i) {
    auto change = core::SignedChange::decode(chain[i].signed_change);
    if (!change) throw std::string("schakel ") + std::to_string(i + 1) + " is onleesbaar";
    const auto& payload = chain[i].payload;
    // Each change is applied to the state left by the one before, so the links must come in
    // sequence order. The first one refused ends the restore, and no shorter chain is accepted in
    // its place.
    auto applied = core::state::apply(folder.state, *change,
                                      payload ? std::optional<core::ByteView>(*payload) : std::nullopt, keys);
    if (!applied) throw "schakel " + std::to_string(i + 1) + ": " + applied.error().message();
    folder.state = std::move(applied->state);
    chain[i].seq = change->change.seq;
    chain[i].hash = core::chain::change_hash(*change);
    ServerState::record_change(folder, change->change, payload);
  }
  folder.chain = std::move(chain);
  // Set after the replay so that the stored value has the last word. Revoking a folder link raises
  // this flag without adding a change to the chain, so the chain alone could not bring it back.
  folder.rotation_required = meta.at("rotation_required").get<bool>();
  return folder;
}

}  // namespace

// Builds the text of each record anew, compares it with what was last saved and hands only the
// differences to the data folder. With three accounts and two folders there are six rows; if one
// account changed, one row is written. Without a data folder the server lives in memory only and
// this does nothing.
void ServerState::persist_locked() {
  if (data_folder == nullptr) return;
  std::map<std::string, std::string> rows;
  for (const auto& [id, account] : accounts) rows["account/" + id.to_uuid_text()] = account_json(account).dump();
  for (const auto& [id, folder] : folders) rows["folder/" + id.to_uuid_text()] = folder_json(folder).dump();
  rows["server"] = server_json(*this).dump();
  std::map<std::string, std::string> changed;
  std::vector<std::string> removed;
  for (auto& [key, value] : rows) {
    const auto known = saved_rows.find(key);
    // Comparing text is enough because unchanged state dumps to the same text each time.
    if (known == saved_rows.end() || known->second != value) changed[key] = value;
  }
  // An account or folder no longer in memory has no row now, so its saved row is removed.
  for (const auto& [key, value] : saved_rows) {
    if (!rows.contains(key)) removed.push_back(key);
  }
  // A chain only grows: its new links are added.
  for (const auto& [id, folder] : folders) {
    // A folder seen for the first time gets a count of zero here, so its whole chain is written.
    // With 3 links saved and 5 in the chain, indexes 3 and 4 are added.
    std::size_t& saved = saved_links[id];
    for (std::size_t i = saved; i < folder.chain.size(); ++i) {
      const Link& link = folder.chain[i];
      json stored{{"signed_change", b64(link.signed_change)}};
      if (link.payload) stored["payload"] = b64(*link.payload);
      changed[link_key(id, link.seq)] = stored.dump();
    }
  }
  // On failure the throw skips the updates below. saved_rows and the counts still describe the
  // last successful save, so the next call offers the same changes again.
  if (auto saved = data_folder->save(changed, removed); !saved) throw Refusal{500, "internal", saved.error()};
  for (auto& [id, folder] : folders) saved_links[id] = folder.chain.size();
  saved_rows = std::move(rows);
}

// Reads all rows first and builds the folders afterwards, because a folder's record and its links
// lie under different keys. Only then are the block sizes added and the saved-state memory filled
// for persist_locked.
std::expected<void, std::string> ServerState::restore_locked() {
  const std::string where = "De datamap " + data_folder->path().string() + " is beschadigd: ";
  auto rows = data_folder->load();
  if (!rows) return std::unexpected(rows.error());
  std::string current;
  try {
    // The pointers refer to values inside rows, which must stay alive and unchanged until
    // restore_folder has parsed them.
    std::map<std::string, std::vector<const std::string*>> chains;  // by folder id text, in seq order
    std::map<std::string, json> metas;
    for (const auto& [key, value] : *rows) {
      // Kept up to date so that the catch blocks can name the record at fault.
      current = key;
      if (key.starts_with("link/")) {
        // Skips the five characters of "link/" and takes the 36 of the id's text; the number after
        // it serves only for order.
        chains[key.substr(5, 36)].push_back(&value);
        continue;
      }
      json parsed = json::parse(value);
      if (key == "server") {
        restore_server(*this, parsed);
      } else if (key.starts_with("account/")) {
        Account account = account_of(parsed);
        accounts[account.user] = std::move(account);
      } else if (key.starts_with("folder/")) {
        metas[key.substr(7)] = std::move(parsed);
      } else {
        // An unknown key stops the start and is not dropped silently, so a new kind of row needs
        // its own branch here.
        throw std::string("een onbekend record");
      }
    }
    for (const auto& [id, meta] : metas) {
      current = "folder/" + id;
      // Indexing gives an empty list when the folder has no links, which restore_folder refuses.
      Folder folder = restore_folder(*this, meta, chains[id]);
      // The id in the state comes from the chain itself, so this ties the chain to the key its
      // record was stored under.
      if (folder.state.folder_id.to_uuid_text() != id) throw std::string("een keten van een andere map");
      folders[folder.state.folder_id] = std::move(folder);
      chains.erase(id);
    }
    // Each folder's links were erased once used, so what is left belongs to no folder record.
    if (!chains.empty()) {
      current = "link/" + chains.begin()->first;
      throw std::string("schakels zonder map");
    }
  } catch (const std::string& what) {
    // The readers throw std::string, while at(), get and parse throw json::exception. Both become
    // a returned error; other exception types pass through to the caller.
    return std::unexpected(where + "record \"" + current + "\": " + what + ".");
  } catch (const json::exception& error) {
    return std::unexpected(where + "record \"" + current + "\": " + error.what() + ".");
  }
  for (const auto& [folder, blocks] : data_folder->list_blocks()) {
    const auto id = core::Id16::parse_uuid_text(folder);
    // A name that is not an id is treated like an unknown folder, without dereferencing the empty
    // optional.
    const auto found = id ? folders.find(*id) : folders.end();
    if (found == folders.end()) continue;  // left by a folder the records never held
    for (const auto& [block, size] : blocks) found->second.blocks[block] = size;
  }
  // Holds the text as loaded, so the first persist_locked writes only real differences. Links must
  // stay out: that method removes any saved row it does not rebuild, and it never rebuilds link
  // rows, so it would delete every chain.
  saved_rows.clear();
  for (const auto& [key, value] : *rows) {
    if (!key.starts_with("link/")) saved_rows[key] = value;
  }
  // These links are already stored; without the counts the next save would write each whole chain
  // again.
  for (const auto& [id, folder] : folders) saved_links[id] = folder.chain.size();
  return {};
}

}  // namespace kestrove::testserver::behaving
