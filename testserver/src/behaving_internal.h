// The model of the behaving server and the helpers its route files share: request-body readers that throw a
// Refusal (caught by the route wrapper and turned into an error reply), base64url and hex, and ServerState,
// the accounts, sessions, folders and event subscribers behind one mutex. Private to the testserver library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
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
#include "store.h"

namespace kestrove::testserver::behaving {

using Bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;

// A request the handler refuses; becomes an error reply.
struct Refusal {
  int status;
  std::string code;
  std::string message;
  std::optional<std::string> reason = std::nullopt;  // the error body's "reason", where the code has one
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
  bool undated = false;  // its own-device entry without "created_at" (set_device_listing)
  bool omitted = false;  // left out of its account's own device list (set_device_listing)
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
  bool deleted = false;  // listed as deleted in the member lists of its folders (set_account_deleted)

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

// The rate-limit switch: off, or refusing every request with 429 "too_many_attempts" and a message that the
// event stream retries on (Burst) or one it does not (Connections).
inline constexpr std::string_view kBurstMessage = "Te veel verzoeken in korte tijd; probeer het zo opnieuw.";
inline constexpr std::string_view kConnectionsMessage = "Te veel open verbindingen voor dit account.";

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
  // The folder key's grant to each member, by recipient: the founder's from the creation, then each
  // AddMember's and each Rotate's.
  std::map<core::Id16, Bytes> grants;
  // Every account the chain names: the authors of its changes and the accounts its changes add or promote.
  std::set<core::Id16> named;
  bool root = false;
  std::map<std::pair<core::Id16, core::Id16>, Bytes> heads;
  // By lower-case hex id: its size. The bytes are in the server's block store, under the folder's id.
  std::map<std::string, std::uint64_t> blocks;
  std::map<core::Id16, json> links;     // by link id: the creation body, updated, plus the server's fields
  std::map<core::Id16, json> app_keys;  // by app key id
  // Purged versions as (node, version), in the order purged; blocks being purged are refused.
  std::vector<std::pair<core::Id16, std::uint64_t>> purged;
  std::set<std::string> purging;  // block ids (lower-case hex)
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
  core::Id16 writer;      // the session's device
  std::string token;      // the access token the stream was opened with
  bool ended = false;     // "expired" was queued: the stream ends once the queue is sent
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

// The page a share link's address opens: it reads the link's record and shows it (as text, never as markup),
// and checks that the fragment has the key's and the fingerprint's form. It decrypts nothing.
inline constexpr std::string_view kLinkPage = R"(<!doctype html>
<html lang="nl"><head><meta charset="utf-8"><title>Kestrove-link</title></head>
<body><h1>Gedeelde link</h1><dl id="info"></dl><p id="status">Bezig met laden&hellip;</p>
<script>
const info = document.getElementById("info"), status = document.getElementById("status");
const row = (name, value) => { const dt = document.createElement("dt"), dd = document.createElement("dd");
  dt.textContent = name; dd.textContent = String(value); info.append(dt, dd); };
const id = location.pathname.split("/").pop();
const fragment = location.hash.slice(1).split(".");
const key_ok = fragment.length === 2 && /^[A-Za-z0-9_-]{43}$/.test(fragment[0]) && /^[A-Za-z0-9_-]{22}$/.test(fragment[1]);
fetch("/api/v1/links/" + encodeURIComponent(id)).then(r => r.json().then(body => [r.status, body])).then(([code, body]) => {
  if (code !== 200) { status.textContent = body.message || ("Fout " + code); return; }
  row("Soort", body.kind === "file" ? "bestand" : "map"); row("Map", body.folder_id);
  if (body.node_id) row("Bestand", body.node_id);
  row("Van", body.owner_email || "onbekend"); row("Wachtwoord", body.password ? "ja" : "nee");
  if (body.expires_at) row("Verloopt", body.expires_at);
  status.textContent = key_ok ? "De sleutel in het adres heeft de goede vorm." : "Het adres mist de sleutel of die is beschadigd.";
}).catch(() => { status.textContent = "De server is niet bereikbaar."; });
</script></body></html>
)";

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
  LoginLies login_lies;
  std::map<std::string, Session> access_tokens;
  std::map<std::string, Session> refresh_tokens;  // live ones
  std::set<std::string> spent_refresh_tokens;
  std::vector<std::string> refused_refresh;
  std::map<core::Id16, Folder> folders;
  std::vector<std::weak_ptr<Subscriber>> subscribers;
  std::set<core::Id16> drop_after_append;
  std::map<core::Id16, std::size_t> conflict_appends;  // changes still to refuse as chain conflicts, per folder
  bool corrupt = false;
  // Account flows.
  std::map<std::string, std::pair<core::Id16, core::Id16>> reauth_challenges;   // token -> (user, writer)
  std::map<std::pair<core::Id16, core::Id16>, std::uint64_t> stepped_up_until;  // (user, writer) -> time
  bool step_up_to_revoke = false;  // signing off a device needs a recent step-up
  std::map<std::string, std::pair<core::Id16, std::string>> recoveries;         // token -> (user, e-mail code)
  std::map<std::string, core::Id16> resets;                                     // reset token -> user
  std::map<std::string, std::string> sent_email_codes;                          // e-mail address -> last code
  std::map<std::string, std::string> webauthn_challenges;  // factor challenge token -> passkey challenge
  std::map<std::string, Handover> handovers;               // by pass id (base64url)
  std::map<core::Id16, json> push;                         // writer -> registration
  bool adopt_405 = false;
  std::map<core::Id16, std::uint64_t> quotas;  // by account, in bytes; no entry: unlimited
  std::optional<std::string_view> rate_limit;  // the message of the 429 every request gets while set
  std::chrono::milliseconds latency{0};
  std::function<void(const RecordedRequest&)> request_hook;
  std::function<void(const RecordedRequest&, int)> reply_hook;
  std::set<std::pair<std::string, std::string>> drop_after;  // (method, path): apply, then drop the reply
  std::set<std::pair<std::string, std::string>> close_after;  // (method, path): apply, then close unanswered
  // The random switch set: its rates, generator and counts.
  RandomFaults random_faults;
  std::mt19937_64 fault_random{0};
  RandomFaultCounts fault_counts;
  std::map<core::Id16, ChainView> views;                     // by folder
  std::map<core::Id16, ServeFaults> serve_faults;            // by folder
  struct Growth {
    std::vector<ServedLink> links;
    std::size_t pages = 0;  // changes requests still to serve before the links arrive
  };
  std::map<core::Id16, Growth> growth;  // by folder
  // The mails the server "sent", oldest first: {"to", "subject", "text", "at"}.
  json mails = json::array();
  // Admin switches: uploads still to refuse, and until when every reply waits.
  std::size_t refuse_uploads = 0;
  std::chrono::steady_clock::time_point frozen_until{};

  // Where blocks are kept: in memory, or the data folder (then `data_folder` is set too and the records are saved
  // there after every request that may have changed them).
  std::unique_ptr<BlockStore> block_store = memory_blocks();
  DataFolder* data_folder = nullptr;
  std::map<std::string, std::string> saved_rows;   // the records as last saved, by key
  std::map<core::Id16, std::size_t> saved_links;   // how many links of each chain are saved

  // Saves what changed since the last save (nothing without a data folder); throws Refusal 500 when it cannot.
  void persist_locked();
  // Reads the data folder's records into the empty model; the error names the folder and the record.
  std::expected<void, std::string> restore_locked();

  void record_mail_locked(const std::string& to, std::string subject, std::string text) {
    mails.push_back(json{{"to", to}, {"subject", std::move(subject)}, {"text", std::move(text)}, {"at", utc_text(now())}});
  }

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
      reply[options_key] =
          json{{"publicKey", json{{"challenge", challenge}, {"rpId", "localhost"}, {"allowCredentials", allow}}}};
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

  enum class Registration : bool { NewOrKnown, KnownOnly };

  // Registers (or re-accepts) the device of `body["device"]` for `account`; the certificate must be the
  // account's, for a device, and its writer not revoked. KnownOnly: a device never registered is refused.
  core::Id16 register_device_locked(Account& account, const json& body,
                                    Registration registration = Registration::NewOrKnown) {
    const auto device = body.find("device");
    if (device == body.end() || !device->is_object()) throw Refusal{400, "bad_request", "veld device"};
    const std::string name = text_field(*device, "name");
    const Bytes cert_bytes = bytes_field(*device, "writer_cert");
    auto cert = core::WriterCert::decode(cert_bytes);
    if (!cert || cert->kind != core::WriterKind::Device || !cert->verify(account.public_keys)) {
      throw Refusal{400, "bad_certificate", "schrijverscertificaat geweigerd"};
    }
    if (registration == Registration::KnownOnly && !account.devices.contains(cert->writer)) {
      throw Refusal{403, "forbidden", "onbekend apparaat"};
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
    // Pseudo members: folder links and app keys, under their own ids.
    const auto add_pseudo = [&keys](const core::Id16& id, const std::string& text) {
      const auto bytes = unb64(text);
      if (!bytes) return;
      auto decoded = core::AccountPublicKeys::decode(*bytes);
      if (decoded && decoded->user == id) keys.emplace(id, *decoded);
    };
    for (const auto& [folder_id, folder] : folders) {
      for (const auto& [id, link] : folder.links) {
        add_pseudo(id, link.value("account_public_keys", ""));
      }
      for (const auto& [id, key] : folder.app_keys) {
        add_pseudo(id, key.value("pseudo_public_keys", ""));
      }
    }
    return [keys = std::move(keys)](const core::Id16& user) -> std::optional<core::AccountPublicKeys> {
      const auto found = keys.find(user);
      if (found == keys.end()) return std::nullopt;
      return found->second;
    };
  }

  // What a folder holds on the server: its blocks and its chain's links.
  static std::uint64_t folder_bytes(const Folder& folder) {
    std::uint64_t total = 0;
    for (const auto& [id, size] : folder.blocks) total += size;
    for (const auto& link : folder.chain) total += link.signed_change.size() + (link.payload ? link.payload->size() : 0);
    return total;
  }

  std::uint64_t account_bytes_locked(const core::Id16& user) const {
    std::uint64_t total = 0;
    for (const auto& [id, folder] : folders) {
      if (folder.state.owner == user) total += folder_bytes(folder);
    }
    return total;
  }

  // Storage is charged to the folder's owner: refused when `more` bytes would pass the owner's quota.
  void charge_locked(const Folder& folder, std::uint64_t more) const {
    if (folder.quota_exceeded) throw Refusal{413, "quota_exceeded", "opslagruimte vol"};
    const auto quota = quotas.find(folder.state.owner);
    if (quota != quotas.end() && account_bytes_locked(folder.state.owner) + more > quota->second) {
      throw Refusal{413, "quota_exceeded", "opslagruimte vol"};
    }
  }

  // Queues "expired" on the open streams of the sessions `which` picks, and ends them after it.
  void expire_streams_locked(const std::function<bool(const Subscriber&)>& which) {
    for (const auto& weak : subscribers) {
      auto subscriber = weak.lock();
      if (subscriber && !subscriber->ended && which(*subscriber)) {
        subscriber->queue.push_back(event_block("expired", json::object()));
        subscriber->ended = true;
      }
    }
    events_changed.notify_all();
  }

  // Queues an event without data ("resync") on every open stream of `user` that `which` picks.
  void resync_locked(const core::Id16& user, const std::function<bool(const Subscriber&)>& which = {}) {
    for (const auto& weak : subscribers) {
      auto subscriber = weak.lock();
      if (subscriber && !subscriber->ended && subscriber->user == user && (!which || which(*subscriber))) {
        subscriber->queue.push_back(event_block("resync", json::object()));
      }
    }
    events_changed.notify_all();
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
                {"rotation_required", folder.rotation_required},
                {"used_bytes", folder_bytes(folder)},
                {"owner_email", owner_email_locked(folder)}};
  }

  json owner_email_locked(const Folder& folder) const {
    const auto owner = accounts.find(folder.state.owner);
    if (owner == accounts.end()) return nullptr;
    return owner->second.email;
  }

  // Seconds since the Unix epoch of an RFC 3339 UTC text ("…Z", an optional fraction ignored); none when it
  // is not of that form.
  static std::optional<std::uint64_t> unix_of(const std::string& text) {
    std::tm parts{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    if (end == nullptr) return std::nullopt;
    if (*end == '.') {
      ++end;
      while (*end >= '0' && *end <= '9') ++end;
    }
    if (std::string_view(end) != "Z") return std::nullopt;
    const std::time_t seconds = timegm(&parts);
    if (seconds < 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
  }

  bool link_expired_locked(const json& link) const {
    const auto expires = link.find("expires_at");
    if (expires == link.end() || !expires->is_string()) return false;
    const auto at = unix_of(expires->get<std::string>());
    return !at || *at <= now();
  }

  // The links and app keys that hold membership keys: share links of kind "folder" and app keys with keys.
  json pseudo_members_locked(const Folder& folder) const {
    json list = json::array();
    for (const auto& [id, link] : folder.links) {
      if (!link.contains("account_public_keys")) continue;
      list.push_back(json{{"id", id.to_uuid_text()},
                          {"kind", "link"},
                          {"account_public_keys", link["account_public_keys"]},
                          {"member", folder.state.members.contains(id)},
                          {"revoked", link.value("revoked", false) || link_expired_locked(link)}});
    }
    for (const auto& [id, key] : folder.app_keys) {
      if (!key.contains("pseudo_public_keys")) continue;
      list.push_back(json{{"id", id.to_uuid_text()},
                          {"kind", "app"},
                          {"account_public_keys", key["pseudo_public_keys"]},
                          {"member", folder.state.members.contains(id)},
                          {"revoked", key.value("revoked", false)}});
    }
    return list;
  }

  json info_locked(const Folder& folder, const core::Id16& user) const {
    const auto& s = folder.state;
    const auto faults = serve_faults.find(s.folder_id);
    const auto listed_keys = [&](const core::Id16& who, const Account& account) {
      if (faults != serve_faults.end()) {
        const auto other = faults->second.account_keys.find(who);
        if (other != faults->second.account_keys.end()) return b64(other->second);
      }
      return b64(account.public_keys_bytes);
    };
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
      if (faults != serve_faults.end()) {
        const auto extra = faults->second.extra_devices.find(member);
        if (extra != faults->second.extra_devices.end()) {
          for (const auto& [writer, cert] : extra->second) {
            devices.push_back(json{{"writer_id", writer.to_uuid_text()},
                                   {"writer_cert", b64(cert)},
                                   {"registered", false},
                                   {"revoked", false}});
          }
        }
      }
      json listed{{"user_id", member.to_uuid_text()},
                  {"role", role_name(role)},
                  {"account_public_keys", listed_keys(member, account->second)},
                  {"email", account->second.email},
                  {"devices", std::move(devices)}};
      if (account->second.deleted) listed["deleted"] = true;
      members.push_back(std::move(listed));
    }
    if (faults != serve_faults.end()) {
      for (const auto& extra : faults->second.listed_members) {
        const auto account = accounts.find(extra);
        if (account == accounts.end() || s.members.contains(extra)) continue;
        json devices = json::array();
        for (const auto& [writer, device] : account->second.devices) {
          devices.push_back(json{{"writer_id", writer.to_uuid_text()},
                                 {"writer_cert", b64(device.cert)},
                                 {"registered", false},
                                 {"revoked", device.revoked}});
        }
        members.push_back(json{{"user_id", extra.to_uuid_text()},
                               {"role", "editor"},
                               {"account_public_keys", listed_keys(extra, account->second)},
                               {"email", account->second.email},
                               {"devices", std::move(devices)}});
      }
    }
    // Past members too: a fresh device replays changes whose authors have left.
    for (const auto& named : folder.named) {
      const auto account = accounts.find(named);
      if (account == accounts.end()) continue;
      chain_keys.push_back(
          json{{"user_id", named.to_uuid_text()}, {"account_public_keys", listed_keys(named, account->second)}});
    }
    json info = summary_locked(folder, user);
    info.erase("is_root");
    info.erase("used_bytes");
    info.erase("owner_email");
    info["ring_blob"] = faults != serve_faults.end() && faults->second.ring_blob ? b64(*faults->second.ring_blob)
                                                                                 : b64(folder.ring_blob);
    const auto grant = folder.grants.find(user);
    info["owner_grant"] = grant == folder.grants.end() ? json(nullptr) : json(b64(grant->second));
    info["members"] = std::move(members);
    info["chain_keys"] = std::move(chain_keys);
    info["pseudo_members"] = pseudo_members_locked(folder);
    if (faults != serve_faults.end()) {
      for (const auto& extra : faults->second.pseudo_members) {
        info["pseudo_members"].push_back(json{{"id", extra.id.to_uuid_text()},
                                              {"kind", extra.kind},
                                              {"account_public_keys", b64(extra.account_public_keys)},
                                              {"member", s.members.contains(extra.id)},
                                              {"revoked", extra.revoked}});
      }
    }
    return info;
  }

  // Whether the account revoked this device (its writer is refused from then on).
  bool device_revoked_locked(const core::Id16& user, const core::Id16& writer) const {
    const auto account = accounts.find(user);
    if (account == accounts.end()) return false;
    const auto device = account->second.devices.find(writer);
    return device != account->second.devices.end() && device->second.revoked;
  }

  // A writer of the folder whose device its account revoked, and which the chain has not revoked yet.
  bool revoked_device_still_writer_locked(const Folder& folder) const {
    for (const auto& [id, entry] : folder.state.writers) {
      if (!folder.state.revoked_writers.contains(id) && device_revoked_locked(id.first, id.second)) return true;
    }
    return false;
  }

  // Keeps what the server tracks of an accepted change: the grants it hands out and the accounts it names.
  static void record_change(Folder& folder, const core::Change& change, const std::optional<Bytes>& payload) {
    folder.named.insert(change.user);
    if (change.kind == core::kChangeGenesis || change.kind == core::kChangeContent ||
        change.kind == core::kChangeAppend || !payload) {
      return;
    }
    auto membership = core::MembershipPayload::decode(*payload);
    if (!membership) return;
    if (const auto* add = std::get_if<core::MembershipPayload::AddMember>(&membership->action)) {
      folder.grants[add->user] = add->grant.encode();
      folder.named.insert(add->user);
    } else if (const auto* rotate = std::get_if<core::MembershipPayload::Rotate>(&membership->action)) {
      for (const auto& grant : rotate->grants) folder.grants[grant.recipient] = grant.encode();
    } else if (const auto* transfer = std::get_if<core::MembershipPayload::TransferOwner>(&membership->action)) {
      folder.named.insert(transfer->new_owner);
    } else if (const auto* remove = std::get_if<core::MembershipPayload::RemoveMember>(&membership->action)) {
      folder.grants.erase(remove->user);
    }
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

  // Appends links a test built, each checked by the chain rules as an offered change is (its blocks are not
  // asked for). When the key generation moves, `ring_blob` (or the folder's own) must be the one the new ring
  // hash names. On a refusal nothing changes and its text is returned.
  std::optional<std::string> import_links_locked(Folder& folder, std::vector<ServedLink> links,
                                                 std::optional<Bytes> ring_blob) {
    const auto keys = keys_of_locked();
    core::FolderState state = folder.state;
    std::vector<Link> added;
    added.reserve(links.size());
    for (auto& link : links) {
      auto change = core::SignedChange::decode(link.signed_change);
      if (!change) return "schakel " + std::to_string(added.size()) + ": " + change.error().message();
      auto applied = core::state::apply(
          state, *change, link.payload ? std::optional<core::ByteView>(*link.payload) : std::nullopt, keys);
      if (!applied) return "schakel " + std::to_string(change->change.seq) + ": " + applied.error().message();
      state = std::move(applied->state);
      added.push_back(Link{change->change.seq, core::chain::change_hash(*change), std::move(link.signed_change),
                           std::move(link.payload)});
    }
    const Bytes& blob = ring_blob ? *ring_blob : folder.ring_blob;
    if (auto ring = core::state::verify_ring_blob(state, blob); !ring) return "ring: " + ring.error().message();
    using Membership = core::MembershipPayload;
    for (auto& link : added) {
      const auto change = core::SignedChange::decode(link.signed_change);
      record_change(folder, change->change, link.payload);
      if (change->change.kind == Membership{Membership::RemoveMember{}}.tag()) folder.rotation_required = true;
      if (change->change.kind == Membership{Membership::Rotate{}}.tag()) folder.rotation_required = false;
      folder.chain.push_back(std::move(link));
    }
    folder.state = std::move(state);
    folder.ring_blob = blob;
    publish_locked(folder);
    return std::nullopt;
  }

  // Blocks being purged are refused to every operation that would use them.
  static void refuse_purging(const Folder& folder, const std::string& block) {
    if (folder.purging.contains(block)) throw Refusal{409, "block_purging", "dit blok wordt verwijderd"};
  }

  static void refuse_purging_payload(const Folder& folder, std::uint8_t kind, const std::optional<Bytes>& payload) {
    if (kind != core::kChangeContent || !payload || folder.purging.empty()) return;
    auto content = core::ContentPayload::decode(*payload);
    if (!content) return;
    for (const auto& entry : content->entries) {
      for (const auto& id : entry.chunk_ids) refuse_purging(folder, hex(id));
    }
  }
};

// Adds one route under "/api/v1/"; the handler runs under the state's mutex.
using AddRoute = std::function<void(std::string method, std::string path,
                                    std::function<Reply(const RecordedRequest&, const PathParams&)>)>;

void install_account_routes(ServerState& s, const AddRoute& add);
// The login's side of the account switches; the caller holds the state's mutex.
bool change_password_locked(ServerState& s, std::string_view email, Bytes kdf_params,
                            std::span<const std::uint8_t> auth_key, Bytes wrapped_account_secret);
void install_folder_routes(ServerState& s, const AddRoute& add);
void install_sharing_routes(ServerState& s, const AddRoute& add);
void install_admin_routes(ServerState& s, TestServer& http);

}  // namespace kestrove::testserver::behaving
