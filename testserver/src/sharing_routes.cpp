// The sharing routes of the behaving server: links, app keys, contacts, own devices and push registration.
#include "behaving_internal.h"

namespace kestrove::testserver::behaving {

// Each handler gets the server as a pointer, so the server must outlive the routes. The helper
// below is captured by value because it is a local that is gone once this function returns.
// Handlers report failure by throwing a Refusal with the status, a code and a message.
void install_sharing_routes(ServerState& server, const AddRoute& add) {
  ServerState* s = &server;
  // Links and app keys are the owner's to manage; members may list them.
  const auto owned = [s](const RecordedRequest& r, const PathParams& p) -> Folder& {
    // The order decides the answer: first the session, then the lookup of the folder for that
    // user, and last ownership, so a member who is not the owner gets 403. The owner is read from
    // the folder's state. The result refers to the live folder, so handlers change it in place.
    const Session session = s->session_locked(r);
    Folder& folder = s->member_folder_locked(path_id(p, "id"), session.user);
    if (folder.state.owner != session.user) throw Refusal{403, "forbidden", "alleen de eigenaar"};
    return folder;
  };

  add("GET", "folders/{id}/links", [s](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    const Folder& folder = s->member_folder_locked(path_id(p, "id"), session.user);
    json list = json::array();
    for (const auto& [id, link] : folder.links) {
      // Works on a copy, so removing and adding fields for the answer leaves the stored link as it
      // is. Revoked links are listed too, with their flag.
      json info = link;
      info.erase("account_public_keys");
      // Worked out on each request and not stored, because a link lapses by time passing without
      // any request that could update it.
      info["expired"] = s->link_expired_locked(link);
      // Stands beside the link's own key_generation, if it has one, so the caller can see when the
      // link lags behind the folder.
      info["current_key_generation"] = folder.state.generation;
      list.push_back(std::move(info));
    }
    return Reply::json(200, json{{"links", std::move(list)}});
  });
  add("POST", "folders/{id}/links", [s, owned](const RecordedRequest& r, const PathParams& p) {
    Folder& folder = owned(r, p);
    const json body = parse_body(r);
    const auto link_id = core::Id16::parse_uuid_text(text_field(body, "link_id"));
    if (!link_id) throw Refusal{400, "bad_request", "veld link_id"};
    const std::string kind = text_field(body, "kind");
    (void)bytes_field(body, "owner_copy");  // required, kept as sent
    // What a link must carry depends on its kind: a file link names its node and brings a blob, a
    // folder link brings public keys. Only presence is tested here, not content.
    if (kind == "file" && (!body.contains("node_id") || !body.contains("link_blob"))) {
      throw Refusal{400, "bad_request", "bestandslink zonder knoop of blob"};
    }
    if (kind == "folder" && !body.contains("account_public_keys")) {
      throw Refusal{400, "bad_request", "maplink zonder sleutels"};
    }
    // The expiry may be left out, but one that is given must be readable now, before it is stored
    // and later judged by the expiry check.
    if (body.contains("expires_at") && !ServerState::unix_of(text_field(body, "expires_at"))) {
      throw Refusal{400, "bad_request", "veld expires_at"};
    }
    // Revoking keeps the entry, so the id of a revoked link stays taken and also gives 409.
    if (folder.links.contains(*link_id)) throw Refusal{409, "conflict", "deze link bestaat al"};
    // The body is stored as sent, including fields not checked above. The two server fields are
    // set after the copy so that values sent under those names are overwritten.
    json link = body;
    link["created_at"] = utc_text(s->now());
    link["revoked"] = false;
    folder.links[*link_id] = std::move(link);
    return Reply::json(200, json::object());
  });
  add("PUT", "folders/{id}/links/{link}", [owned](const RecordedRequest& r, const PathParams& p) {
    Folder& folder = owned(r, p);
    const auto found = folder.links.find(path_id(p, "link"));
    if (found == folder.links.end()) throw Refusal{404, "not_found", "onbekende link"};
    const json body = parse_body(r);
    // Only these two fields and the key generation can be changed; anything else in the body is
    // ignored. The bytes are decoded and encoded again, so a value that is not valid is not
    // stored.
    for (const char* key : {"link_blob", "owner_copy"}) {
      if (body.contains(key)) found->second[key] = b64(bytes_field(body, key));
    }
    if (body.contains("key_generation")) {
      // Accepts whole numbers from zero up; -1, 2.5 and the text "3" are refused with 400.
      if (!body["key_generation"].is_number_unsigned()) throw Refusal{400, "bad_request", "veld key_generation"};
      found->second["key_generation"] = body["key_generation"];
    }
    return Reply::json(200, json::object());
  });
  add("DELETE", "folders/{id}/links/{link}", [owned](const RecordedRequest& r, const PathParams& p) {
    Folder& folder = owned(r, p);
    const auto found = folder.links.find(path_id(p, "link"));
    if (found == folder.links.end()) throw Refusal{404, "not_found", "onbekende link"};
    // The link is marked, not erased, so that opening it answers 410 and not 404, and the owner
    // still sees it in the list.
    found->second["revoked"] = true;
    // A folder link's pseudo member held the folder key: it is revoked with the link, and the key must turn.
    if (found->second.value("kind", "") == "folder") folder.rotation_required = true;
    return Reply::json(200, json::object());
  });

  // What a link's opener reads before anything else, without a session: which folder and kind of link, the
  // password's parameters when it has one, and for a file link the node and its wrapped key. The key itself is in
  // the address's fragment, which never reaches the server. A revoked or lapsed link is gone (410).
  add("GET", "links/{link}", [s](const RecordedRequest&, const PathParams& p) {
    const core::Id16 link_id = path_id(p, "link");
    // The opener knows only the link's id, not its folder, so the folders are searched in turn and
    // the first match answers.
    for (const auto& [folder_id, folder] : s->folders) {
      const auto found = folder.links.find(link_id);
      if (found == folder.links.end()) continue;
      const json& link = found->second;
      // A link without the field counts as not revoked.
      if (link.value("revoked", false) || s->link_expired_locked(link)) {
        throw Refusal{410, "gone", "deze link is ingetrokken of verlopen"};
      }
      json page{{"link_id", link_id.to_uuid_text()},
                {"folder_id", folder_id.to_uuid_text()},
                {"kind", link.value("kind", "")},
                {"key_generation", link.contains("key_generation") ? link["key_generation"] : json(folder.state.generation)},
                {"password", link.contains("kdf_params")},
                {"owner_email", s->owner_email_locked(folder)}};
      // Optional fields are copied only when the link has them, so an absent one is missing from
      // the answer and not null. This list also limits what an opener without a session sees:
      // owner_copy, for one, is not in it.
      for (const char* key : {"kdf_params", "node_id", "link_blob", "expires_at", "account_public_keys"}) {
        if (link.contains(key)) page[key] = link[key];
      }
      return Reply::json(200, page);
    }
    throw Refusal{404, "not_found", "onbekende link"};
  });

  // Unlike the list of links, this one is for the owner alone. Revoked keys are included.
  add("GET", "folders/{id}/app-keys", [owned](const RecordedRequest& r, const PathParams& p) {
    const Folder& folder = owned(r, p);
    json list = json::array();
    for (const auto& [id, key] : folder.app_keys) list.push_back(key);
    return Reply::json(200, json{{"app_keys", std::move(list)}});
  });
  add("POST", "folders/{id}/app-keys", [s, owned](const RecordedRequest& r, const PathParams& p) {
    Folder& folder = owned(r, p);
    const json body = parse_body(r);
    const auto key_id = core::Id16::parse_uuid_text(text_field(body, "app_key_id"));
    if (!key_id) throw Refusal{400, "bad_request", "veld app_key_id"};
    // Built field by field, so unlike a new link it keeps nothing from the body that is not named
    // here. The id is written back from its parsed form, which gives it one spelling.
    json key{{"app_key_id", key_id->to_uuid_text()},
             {"name", text_field(body, "name")},
             {"scope", text_field(body, "scope")},
             {"created_at", utc_text(s->now())},
             {"revoked", false}};
    if (const auto cert_bytes = optional_bytes(body, "writer_cert")) {
      // An app key's certificate must be the owner's, for an app key, bound to this folder.
      auto cert = core::WriterCert::decode(*cert_bytes);
      const auto& owner = s->accounts.at(folder.state.owner);
      // The test for a failed decode must come first, since the others read through cert. The
      // signature is checked against the folder owner's keys, so a certificate signed by another
      // member is refused even when its kind and folder are right.
      if (!cert || cert->kind != core::WriterKind::AppKey || cert->app_key_folder != folder.state.folder_id ||
          !cert->verify(owner.public_keys)) {
        throw Refusal{400, "bad_certificate", "schrijverscertificaat geweigerd"};
      }
      // The writer id is taken from the certificate that was just verified, not from a separate
      // field the sender could fill in differently.
      key["writer_id"] = cert->writer.to_uuid_text();
    }
    if (body.contains("parent_node")) key["parent_node"] = text_field(body, "parent_node");
    if (body.contains("pseudo_public_keys")) key["pseudo_public_keys"] = b64(bytes_field(body, "pseudo_public_keys"));
    // Nothing has been stored up to this point, so a refusal here or above leaves the folder
    // unchanged. Revoked keys still hold their id and also conflict.
    if (folder.app_keys.contains(*key_id)) throw Refusal{409, "conflict", "deze sleutel bestaat al"};
    folder.app_keys[*key_id] = key;
    return Reply::json(200, json{{"token", s->token_locked()}});
  });
  add("DELETE", "folders/{id}/app-keys/{key}", [owned](const RecordedRequest& r, const PathParams& p) {
    Folder& folder = owned(r, p);
    const auto found = folder.app_keys.find(path_id(p, "key"));
    if (found == folder.app_keys.end()) throw Refusal{404, "not_found", "onbekende sleutel"};
    // The entry stays with its flag set, so the key remains in the owner's list and its id cannot
    // be used for a new one.
    found->second["revoked"] = true;
    return Reply::json(200, json::object());
  });

}

}  // namespace kestrove::testserver::behaving
