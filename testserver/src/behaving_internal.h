// The model of the behaving server and the helpers its route files share: request-body readers that throw a
// Refusal (caught by the route wrapper and turned into an error reply), base64url and hex, and ServerState,
// the accounts, sessions, folders and event subscribers behind one mutex. Private to the testserver library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "kestrove/core/account.h"
#include "kestrove/core/chain.h"
#include "kestrove/core/content.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/state.h"
#include "kestrove/core/writer.h"
#include "kestrove/testserver/behaving_server.h"
#include "kestrove/testserver/totp.h"

namespace kestrove::testserver::behaving {

using Bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;

// A request the handler refuses; becomes an error reply.
struct Refusal {
  int status;
  std::string code;
  std::string message;
};

inline std::string b64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::optional<Bytes> unb64(std::string_view text) {
  Bytes out(text.size() * 3 / 4 + 1);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  for (const auto byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

inline json head_json(std::uint64_t seq, std::span<const std::uint8_t> hash) {
  return json{{"seq", seq}, {"hash", b64(hash)}};
}

inline std::string_view role_name(core::Role role) {
  switch (role) {
    case core::Role::Owner:
      return "owner";
    case core::Role::Editor:
      return "editor";
    case core::Role::Viewer:
      return "viewer";
  }
  return "viewer";
}

// Required fields of a JSON request body; each throws Refusal when missing or of the wrong form.
inline std::string text_field(const json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) throw Refusal{400, "bad_request", std::string("veld ") + key};
  return found->get<std::string>();
}

inline Bytes bytes_field(const json& body, const char* key) {
  auto bytes = unb64(text_field(body, key));
  if (!bytes) throw Refusal{400, "bad_request", std::string("veld ") + key};
  return std::move(*bytes);
}

inline std::optional<Bytes> optional_bytes(const json& body, const char* key) {
  if (!body.contains(key)) return std::nullopt;
  return bytes_field(body, key);
}

inline json parse_body(const RecordedRequest& request) {
  auto body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw Refusal{400, "bad_request", "geen JSON-object"};
  return body;
}

inline core::Id16 path_id(const PathParams& params, const char* name) {
  const auto found = params.find(name);
  auto id = found == params.end() ? std::nullopt : core::Id16::parse_uuid_text(found->second);
  if (!id) throw Refusal{404, "not_found", "onbekende map"};
  return *id;
}

inline Refusal unauthorized() { return Refusal{401, "unauthorized", "niet aangemeld"}; }

struct Device {
  std::string name;
  Bytes cert;
  bool revoked = false;
  std::uint64_t created_at = 0;
};

struct Account {
  core::Id16 user;
  std::string email;
  std::string role;
  Bytes public_keys_bytes;
  core::AccountPublicKeys public_keys;
  Bytes wrapped_account_secret;
  Bytes kdf_params;
  core::Hash32 auth_hash{};
  core::Hash32 recovery_hash{};
  Bytes wrapped_recovery_secret;
  Bytes totp_secret;                  // empty until enrolment finished
  std::set<std::string> credentials;  // passkey credential ids (base64url), registered at enrolment
  std::map<core::Id16, Device> devices;

  json info() const {
    return json{{"user_id", user.to_uuid_text()},
                {"account_public_keys", b64(public_keys_bytes)},
                {"wrapped_account_secret", b64(wrapped_account_secret)},
                {"kdf_params", b64(kdf_params)}};
  }
};

struct Enrolment {
  core::Id16 user;
  std::string registration_token;
  Bytes pending_totp;
  std::string pending_webauthn;  // the challenge of the passkey registration options
};

struct Session {
  core::Id16 user;
  core::Id16 writer;
  std::uint64_t expires_at = 0;
};

struct Link {
  std::uint64_t seq = 0;
  core::ChangeHash hash{};
  Bytes signed_change;
  std::optional<Bytes> payload;
};

struct Folder {
  core::FolderState state;
  std::vector<Link> chain;
  Bytes ring_blob;
  Bytes owner_grant;
  bool root = false;
  std::map<std::pair<core::Id16, core::Id16>, Bytes> heads;
  std::map<std::string, Bytes> blocks;  // by lower-case hex id
  std::map<core::Id16, json> links;     // by link id: the creation body, updated, plus the server's fields
  std::map<core::Id16, json> app_keys;  // by app key id
  // Set after a member leaves, cleared by the next rotation; also a fault switch.
  bool rotation_required = false;
  bool read_only = false;       // fault switch: every write refused with "read_only"
  bool quota_exceeded = false;  // fault switch: block uploads and changes refused with "quota_exceeded"
};

// What a member is shown instead of the real chain (rollback, fork, withheld).
struct ChainView {
  std::optional<core::Id16> user;  // none: every member
  std::vector<Link> links;
  bool hide_newer_heads = false;  // heads beyond the view's last link are hidden too
};

// One web hand-over pass: registered by a device, answered by the browser, then given the bundle.
struct Handover {
  core::Id16 user;
  std::uint64_t expires_at = 0;
  std::optional<std::pair<Bytes, Bytes>> browser;  // key and MAC
  std::optional<Bytes> bundle;
};

struct Subscriber {
  core::Id16 user;
  std::deque<std::string> queue;  // complete blocks, each ending in "\n\n"
};

// RFC 3339 UTC with "Z" and no fraction.
inline std::string utc_text(std::uint64_t unix_seconds) {
  const auto time = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

inline bool same_hash(std::span<const std::uint8_t> bytes, const core::Hash32& hash) {
  const auto mine = core::crypto::blake3(bytes);
  return sodium_memcmp(mine.data(), hash.data(), hash.size()) == 0;
}

inline std::string event_block(std::string_view name, const json& data) {
  return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

struct ServerState {
  // Constant after construction.
  core::RandomSource& random;
  BehavingOptions options;

  std::mutex mutex;
  std::condition_variable events_changed;
  // Guarded by mutex: the whole model.
  bool stopping = false;
  std::map<std::string, Invitation> invitations;                               // by token
  std::map<std::string, std::pair<std::string, std::string>> invitation_meta;  // token -> (email, role)
  std::map<core::Id16, Account> accounts;
  std::map<std::string, Enrolment> enrolments;      // by enrollment token
  std::map<std::string, core::Id16> challenges;     // by challenge token
  std::map<std::string, core::Id16> device_tokens;  // by device token
  std::map<std::string, Session> access_tokens;
  std::map<std::string, Session> refresh_tokens;  // live ones
  std::set<std::string> spent_refresh_tokens;
  std::vector<std::string> refused_refresh;
  std::map<core::Id16, Folder> folders;
  std::vector<std::weak_ptr<Subscriber>> subscribers;
  std::set<core::Id16> drop_after_append;
  bool corrupt = false;
  // Account flows.
  std::map<std::string, std::pair<core::Id16, core::Id16>> reauth_challenges;   // token -> (user, writer)
  std::map<std::pair<core::Id16, core::Id16>, std::uint64_t> stepped_up_until;  // (user, writer) -> time
  std::map<std::string, std::pair<core::Id16, std::string>> recoveries;         // token -> (user, e-mail code)
  std::map<std::string, core::Id16> resets;                                     // reset token -> user
  std::map<std::string, std::string> sent_email_codes;                          // e-mail address -> last code
  std::map<std::string, std::string> webauthn_challenges;  // factor challenge token -> passkey challenge
  std::map<std::string, Handover> handovers;               // by pass id (base64url)
  std::map<core::Id16, json> push;                         // writer -> registration
  bool adopt_405 = false;
  std::chrono::milliseconds latency{0};
  std::set<std::pair<std::string, std::string>> drop_after;  // (method, path): apply, then drop the reply
  std::map<core::Id16, ChainView> views;                     // by folder

  ServerState(core::RandomSource& r, BehavingOptions o) : random(r), options(std::move(o)) {}

  std::uint64_t now() const {
    if (options.now) return options.now();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }

  std::string token_locked() {
    Bytes raw(32);
    random.fill(raw);
    return b64(raw);
  }

  Account& account_by_email_locked(std::string_view email) {
    for (auto& [id, account] : accounts) {
      if (account.email == email) return account;
    }
    throw unauthorized();
  }

  // The session of the request's bearer token.
  Session session_locked(const RecordedRequest& request) const {
    const auto header = request.header("authorization");
    if (!header || !header->starts_with("Bearer ")) throw unauthorized();
    const auto found = access_tokens.find(header->substr(7));
    if (found == access_tokens.end() || found->second.expires_at <= now()) throw unauthorized();
    return found->second;
  }

  bool totp_matches_locked(std::span<const std::uint8_t> secret, std::string_view code) const {
    if (secret.empty() || code.size() != 6) return false;
    const std::uint64_t step = now() / totp::kStepSeconds;
    // One step either side, for clocks that differ a little.
    for (std::uint64_t s = step == 0 ? 0 : step - 1; s <= step + 1; ++s) {
      if (totp::hotp(secret, s) == code) return true;
    }
    return false;
  }

  // A passkey answer checked for shape and challenge only: exactly the keys the client writes, type
  // "public-key", the client data of `type` naming `challenge`, and (for an assertion) a registered credential.
  bool webauthn_ok_locked(const json& answer, std::string_view type, std::string_view challenge,
                          const std::set<std::string>* allowed) const {
    static const std::set<std::string> kKeys = {"extensions", "id", "rawId", "response", "type"};
    if (!answer.is_object() || answer.size() != kKeys.size()) return false;
    for (const auto& [key, value] : answer.items()) {
      if (!kKeys.contains(key)) return false;
    }
    if (!answer["id"].is_string() || answer["rawId"] != answer["id"] || answer["type"] != "public-key" ||
        !answer["response"].is_object() || !answer["extensions"].is_object()) {
      return false;
    }
    const auto client_data_text = answer["response"].find("clientDataJSON");
    if (client_data_text == answer["response"].end() || !client_data_text->is_string()) return false;
    const auto client_data_bytes = unb64(client_data_text->get<std::string>());
    if (!client_data_bytes) return false;
    const auto client_data = json::parse(*client_data_bytes, nullptr, false);
    if (!client_data.is_object() || client_data.value("type", "") != type ||
        client_data.value("challenge", "") != challenge) {
      return false;
    }
    return allowed == nullptr || allowed->contains(answer["id"].get<std::string>());
  }

  // The factors of `account` for a challenge under `token`: TOTP, and a passkey with its assertion options when
  // the account has one.
  json factors_locked(const Account& account, const std::string& token, const char* options_key) {
    json reply{{"factors", json::array({"totp"})}};
    if (!account.credentials.empty()) {
      reply["factors"].push_back("webauthn");
      std::array<std::uint8_t, 32> raw{};
      random.fill(raw);
      const std::string challenge = b64(raw);
      webauthn_challenges[token] = challenge;
      json allow = json::array();
      for (const auto& id : account.credentials) allow.push_back(json{{"type", "public-key"}, {"id", id}});
      reply[options_key] = json{{"challenge", challenge}, {"rpId", "localhost"}, {"allowCredentials", allow}};
    }
    return reply;
  }

  // The second factor of a body: "totp_code", or "webauthn_response" answering the challenge under `token`.
  bool proof_ok_locked(const Account& account, const json& body, const std::string& token,
                       const char* webauthn_key = "webauthn_response") const {
    if (body.contains("totp_code")) return totp_matches_locked(account.totp_secret, text_field(body, "totp_code"));
    const auto answer = body.find(webauthn_key);
    const auto challenge = webauthn_challenges.find(token);
    if (answer == body.end() || challenge == webauthn_challenges.end()) return false;
    return webauthn_ok_locked(*answer, "webauthn.get", challenge->second, &account.credentials);
  }

  // Registers (or re-accepts) the device of `body["device"]` for `account`; the certificate must be the
  // account's, for a device, and its writer not revoked.
  core::Id16 register_device_locked(Account& account, const json& body) {
    const auto device = body.find("device");
    if (device == body.end() || !device->is_object()) throw Refusal{400, "bad_request", "veld device"};
    const std::string name = text_field(*device, "name");
    const Bytes cert_bytes = bytes_field(*device, "writer_cert");
    auto cert = core::WriterCert::decode(cert_bytes);
    if (!cert || cert->kind != core::WriterKind::Device || !cert->verify(account.public_keys)) {
      throw Refusal{400, "bad_certificate", "schrijverscertificaat geweigerd"};
    }
    auto& known = account.devices[cert->writer];
    if (known.revoked) throw Refusal{403, "forbidden", "apparaat ingetrokken"};
    if (known.cert.empty()) known.created_at = now();
    known.name = name;
    known.cert = cert_bytes;
    return cert->writer;
  }

  json open_session_locked(const Account& account, const core::Id16& writer) {
    Session session{account.user, writer, now() + options.access_token_seconds};
    std::string access = token_locked();
    std::string refresh = token_locked();
    access_tokens[access] = session;
    refresh_tokens[refresh] = session;
    return json{{"access_token", access}, {"refresh_token", refresh}, {"account", account.info()}};
  }

  core::KeysOf keys_of_locked() const {
    std::map<core::Id16, core::AccountPublicKeys> keys;
    for (const auto& [id, account] : accounts) keys.emplace(id, account.public_keys);
    return [keys = std::move(keys)](const core::Id16& user) -> std::optional<core::AccountPublicKeys> {
      const auto found = keys.find(user);
      if (found == keys.end()) return std::nullopt;
      return found->second;
    };
  }

  Folder& member_folder_locked(const core::Id16& id, const core::Id16& user) {
    const auto found = folders.find(id);
    if (found == folders.end() || !found->second.state.members.contains(user)) {
      throw Refusal{404, "not_found", "onbekende map"};
    }
    return found->second;
  }

  void publish_locked(const Folder& folder) {
    std::erase_if(subscribers, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : subscribers) {
      auto subscriber = weak.lock();
      if (subscriber && folder.state.members.contains(subscriber->user)) {
        const json data{{"folder_id", folder.state.folder_id.to_uuid_text()},
                        {"seq", seq_for_locked(folder, subscriber->user)}};
        subscriber->queue.push_back(event_block("folder", data));
      }
    }
    events_changed.notify_all();
  }

  // The links `user` is shown of `folder`: a view set for them (or for everyone), or the real chain.
  const std::vector<Link>& links_for_locked(const Folder& folder, const core::Id16& user) const {
    const auto view = views.find(folder.state.folder_id);
    if (view != views.end() && (!view->second.user || *view->second.user == user)) return view->second.links;
    return folder.chain;
  }

  json head_for_locked(const Folder& folder, const core::Id16& user) const {
    const auto& links = links_for_locked(folder, user);
    if (links.empty()) return head_json(0, core::ChangeHash{});
    return head_json(links.back().seq, links.back().hash);
  }

  std::uint64_t seq_for_locked(const Folder& folder, const core::Id16& user) const {
    const auto& links = links_for_locked(folder, user);
    return links.empty() ? 0 : links.back().seq;
  }

  json summary_locked(const Folder& folder, const core::Id16& user) const {
    const auto& s = folder.state;
    return json{{"folder_id", s.folder_id.to_uuid_text()},      {"role", role_name(s.members.at(user))},
                {"is_root", folder.root && s.owner == user},    {"owner_id", s.owner.to_uuid_text()},
                {"head", head_for_locked(folder, user)},        {"generation", s.generation},
                {"rotation_required", folder.rotation_required}};
  }

  json info_locked(const Folder& folder, const core::Id16& user) const {
    const auto& s = folder.state;
    json members = json::array();
    json chain_keys = json::array();
    for (const auto& [member, role] : s.members) {
      const auto account = accounts.find(member);
      if (account == accounts.end()) continue;
      json devices = json::array();
      for (const auto& [writer, device] : account->second.devices) {
        devices.push_back(json{{"writer_id", writer.to_uuid_text()},
                               {"writer_cert", b64(device.cert)},
                               {"registered", s.writers.contains({member, writer})},
                               {"revoked", device.revoked || s.revoked_writers.contains({member, writer})}});
      }
      members.push_back(json{{"user_id", member.to_uuid_text()},
                             {"role", role_name(role)},
                             {"account_public_keys", b64(account->second.public_keys_bytes)},
                             {"email", account->second.email},
                             {"devices", std::move(devices)}});
      chain_keys.push_back(
          json{{"user_id", member.to_uuid_text()}, {"account_public_keys", b64(account->second.public_keys_bytes)}});
    }
    json info = summary_locked(folder, user);
    info.erase("is_root");
    info["ring_blob"] = b64(folder.ring_blob);
    info["owner_grant"] = b64(folder.owner_grant);
    info["members"] = std::move(members);
    info["chain_keys"] = std::move(chain_keys);
    return info;
  }

  // Blocks a content payload names that the folder does not hold; empty when all are there.
  std::optional<std::string> unknown_block_locked(const Folder& folder, std::uint8_t kind,
                                                  const std::optional<Bytes>& payload) const {
    if (kind != core::kChangeContent || !payload) return std::nullopt;
    auto content = core::ContentPayload::decode(*payload);
    if (!content) return std::nullopt;  // the chain rules judge the payload itself
    for (const auto& entry : content->entries) {
      for (const auto& id : entry.chunk_ids) {
        if (!folder.blocks.contains(hex(id))) return hex(id);
      }
    }
    return std::nullopt;
  }
};

// Adds one route under "/api/v1/"; the handler runs under the state's mutex.
using AddRoute = std::function<void(std::string method, std::string path,
                                    std::function<Reply(const RecordedRequest&, const PathParams&)>)>;

void install_account_routes(ServerState& s, const AddRoute& add);
void install_folder_routes(ServerState& s, const AddRoute& add);
void install_sharing_routes(ServerState& s, const AddRoute& add);

}  // namespace kestrove::testserver::behaving
