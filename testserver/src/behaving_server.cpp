#include "kestrove/testserver/behaving_server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <sodium.h>

#include "kestrove/core/account.h"
#include "kestrove/core/chain.h"
#include "kestrove/core/content.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/state.h"
#include "kestrove/core/writer.h"
#include "kestrove/testserver/totp.h"

namespace kestrove::testserver {
namespace {

using Bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;

// A request the handler refuses; becomes an error reply.
struct Refusal {
  int status;
  std::string code;
  std::string message;
};

std::string b64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<Bytes> unb64(std::string_view text) {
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

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  for (const auto byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

json head_json(std::uint64_t seq, std::span<const std::uint8_t> hash) {
  return json{{"seq", seq}, {"hash", b64(hash)}};
}

std::string_view role_name(core::Role role) {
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
std::string text_field(const json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) throw Refusal{400, "bad_request", std::string("veld ") + key};
  return found->get<std::string>();
}

Bytes bytes_field(const json& body, const char* key) {
  auto bytes = unb64(text_field(body, key));
  if (!bytes) throw Refusal{400, "bad_request", std::string("veld ") + key};
  return std::move(*bytes);
}

std::optional<Bytes> optional_bytes(const json& body, const char* key) {
  if (!body.contains(key)) return std::nullopt;
  return bytes_field(body, key);
}

json parse_body(const RecordedRequest& request) {
  auto body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw Refusal{400, "bad_request", "geen JSON-object"};
  return body;
}

core::Id16 path_id(const PathParams& params, const char* name) {
  const auto found = params.find(name);
  auto id = found == params.end() ? std::nullopt : core::Id16::parse_uuid_text(found->second);
  if (!id) throw Refusal{404, "not_found", "onbekende map"};
  return *id;
}

Refusal unauthorized() { return Refusal{401, "unauthorized", "niet aangemeld"}; }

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
  Bytes totp_secret;  // empty until enrolment finished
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
};

struct Subscriber {
  core::Id16 user;
  std::deque<std::string> queue;  // complete blocks, each ending in "\n\n"
};

std::string event_block(std::string_view name, const json& data) {
  return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

}  // namespace

struct BehavingServer::State {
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
  bool adopt_405 = false;

  State(core::RandomSource& r, BehavingOptions o) : random(r), options(std::move(o)) {}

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
    const json data{{"folder_id", folder.state.folder_id.to_uuid_text()}, {"seq", folder.state.anchor_seq}};
    std::erase_if(subscribers, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : subscribers) {
      auto subscriber = weak.lock();
      if (subscriber && folder.state.members.contains(subscriber->user)) {
        subscriber->queue.push_back(event_block("folder", data));
      }
    }
    events_changed.notify_all();
  }

  json summary_locked(const Folder& folder, const core::Id16& user) const {
    const auto& s = folder.state;
    return json{{"folder_id", s.folder_id.to_uuid_text()},
                {"role", role_name(s.members.at(user))},
                {"is_root", folder.root && s.owner == user},
                {"owner_id", s.owner.to_uuid_text()},
                {"head", head_json(s.anchor_seq, s.anchor_hash)},
                {"generation", s.generation},
                {"rotation_required", false}};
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

BehavingServer::BehavingServer(std::unique_ptr<State> state, std::unique_ptr<TestServer> http)
    : state_(std::move(state)), http_(std::move(http)) {}

std::unique_ptr<BehavingServer> BehavingServer::start(core::RandomSource& random, BehavingOptions options) {
  auto http = TestServer::start(options.http);
  if (!http) return nullptr;
  auto state = std::make_unique<State>(random, std::move(options));
  auto server = std::unique_ptr<BehavingServer>(new BehavingServer(std::move(state), std::move(http)));
  server->install_routes();
  return server;
}

BehavingServer::~BehavingServer() {
  {
    std::scoped_lock lock(state_->mutex);
    state_->stopping = true;
  }
  state_->events_changed.notify_all();
  http_.reset();  // joins every serving thread; open streams have ended above
}

Invitation BehavingServer::invite(std::string email, std::string role) {
  std::scoped_lock lock(state_->mutex);
  Invitation invitation{state_->token_locked(), core::Id16::random(state_->random)};
  state_->invitations[invitation.token] = invitation;
  state_->invitation_meta[invitation.token] = {std::move(email), std::move(role)};
  return invitation;
}

std::vector<std::string> BehavingServer::refused_refresh_tokens() const {
  std::scoped_lock lock(state_->mutex);
  return state_->refused_refresh;
}

void BehavingServer::expire_access_tokens() {
  std::scoped_lock lock(state_->mutex);
  for (auto& [token, session] : state_->access_tokens) session.expires_at = 0;
}

void BehavingServer::drop_reply_after_next_append(const core::Id16& folder) {
  std::scoped_lock lock(state_->mutex);
  state_->drop_after_append.insert(folder);
}

void BehavingServer::corrupt_blocks(bool on) {
  std::scoped_lock lock(state_->mutex);
  state_->corrupt = on;
}

void BehavingServer::refuse_adopt(bool on) {
  std::scoped_lock lock(state_->mutex);
  state_->adopt_405 = on;
}

void BehavingServer::install_routes() {
  State* s = state_.get();
  // Each handler runs under the model's mutex; a Refusal thrown inside becomes its error reply.
  const auto add = [this, s](std::string method, std::string path,
                             std::function<Reply(const RecordedRequest&, const PathParams&)> body) {
    http_->route(std::move(method), "/api/v1/" + path,
                 [s, body = std::move(body)](const RecordedRequest& request, const PathParams& params) {
                   std::scoped_lock lock(s->mutex);
                   try {
                     return body(request, params);
                   } catch (const Refusal& refusal) {
                     return Reply::error(refusal.status, refusal.code, refusal.message);
                   }
                 });
  };

  // Enrolment by invitation.
  add("POST", "invitations/lookup", [s](const RecordedRequest& r, const PathParams&) {
    const auto found = s->invitations.find(text_field(parse_body(r), "token"));
    if (found == s->invitations.end()) throw Refusal{404, "not_found", "onbekende uitnodiging"};
    const auto& [email, role] = s->invitation_meta.at(found->first);
    return Reply::json(200, json{{"user_id", found->second.user_id.to_uuid_text()}, {"email", email}, {"role", role}});
  });
  add("POST", "invitations/accept", [s](const RecordedRequest& r, const PathParams&) {
    const json body = parse_body(r);
    const std::string token = text_field(body, "token");
    const auto found = s->invitations.find(token);
    if (found == s->invitations.end()) throw Refusal{404, "not_found", "onbekende uitnodiging"};
    Account account;
    account.user = found->second.user_id;
    std::tie(account.email, account.role) = s->invitation_meta.at(token);
    account.public_keys_bytes = bytes_field(body, "account_public_keys");
    auto keys = core::AccountPublicKeys::decode(account.public_keys_bytes);
    if (!keys || keys->user != account.user) throw Refusal{400, "bad_request", "accountsleutels"};
    account.public_keys = *keys;
    const Bytes auth_key = bytes_field(body, "auth_key");
    const Bytes recovery_auth = bytes_field(body, "recovery_auth");
    if (auth_key.size() != 32 || recovery_auth.size() != 32) throw Refusal{400, "bad_request", "sleutellengte"};
    account.auth_hash = core::crypto::blake3(auth_key);
    account.recovery_hash = core::crypto::blake3(recovery_auth);
    account.kdf_params = bytes_field(body, "kdf_params");
    account.wrapped_account_secret = bytes_field(body, "wrapped_account_secret");
    account.wrapped_recovery_secret = bytes_field(body, "wrapped_recovery_secret");
    const core::Id16 user = account.user;
    s->accounts[user] = std::move(account);
    s->invitations.erase(token);
    const std::string enrollment = s->token_locked();
    s->enrolments[enrollment] = Enrolment{user, {}, {}};
    return Reply::json(200, json{{"enrollment_token", enrollment}});
  });
  add("POST", "enroll/totp/start", [s](const RecordedRequest& r, const PathParams&) {
    const auto found = s->enrolments.find(text_field(parse_body(r), "enrollment_token"));
    if (found == s->enrolments.end()) throw unauthorized();
    auto& enrolment = found->second;
    enrolment.pending_totp.assign(20, 0);
    s->random.fill(enrolment.pending_totp);
    enrolment.registration_token = s->token_locked();
    const auto& account = s->accounts.at(enrolment.user);
    const std::string uri = "otpauth://totp/Kestrove:" + account.email +
                            "?secret=" + totp::base32_encode(enrolment.pending_totp) +
                            "&issuer=Kestrove&algorithm=SHA1&digits=6&period=30";
    return Reply::json(200, json{{"registration_token", enrolment.registration_token}, {"otpauth_uri", uri}});
  });
  add("POST", "enroll/totp/finish", [s](const RecordedRequest& r, const PathParams&) {
    const json body = parse_body(r);
    const auto found = s->enrolments.find(text_field(body, "enrollment_token"));
    if (found == s->enrolments.end() || found->second.registration_token.empty() ||
        found->second.registration_token != text_field(body, "registration_token")) {
      throw unauthorized();
    }
    const Enrolment enrolment = found->second;
    if (!s->totp_matches_locked(enrolment.pending_totp, text_field(body, "code"))) throw unauthorized();
    (void)text_field(body, "name");  // the factor's name: required, shown nowhere here
    auto& account = s->accounts.at(enrolment.user);
    const core::Id16 writer = s->register_device_locked(account, body);
    account.totp_secret = enrolment.pending_totp;
    s->enrolments.erase(found);
    return Reply::json(200, s->open_session_locked(account, writer));
  });

  // Login.
  add("POST", "auth/prelogin", [s](const RecordedRequest& r, const PathParams&) {
    const std::string email = text_field(parse_body(r), "email");
    for (const auto& [id, account] : s->accounts) {
      if (account.email == email) return Reply::json(200, json{{"kdf_params", b64(account.kdf_params)}});
    }
    throw Refusal{404, "not_found", "onbekend account"};
  });
  add("POST", "auth/password", [s](const RecordedRequest& r, const PathParams&) {
    const json body = parse_body(r);
    const Account& account = s->account_by_email_locked(text_field(body, "email"));
    const Bytes auth_key = bytes_field(body, "auth_key");
    const auto hash = core::crypto::blake3(auth_key);
    if (sodium_memcmp(hash.data(), account.auth_hash.data(), hash.size()) != 0) throw unauthorized();
    const std::string challenge = s->token_locked();
    s->challenges[challenge] = account.user;
    return Reply::json(200, json{{"challenge_token", challenge}, {"factors", json::array({"totp"})}});
  });
  add("POST", "auth/second-factor", [s](const RecordedRequest& r, const PathParams&) {
    const json body = parse_body(r);
    const auto found = s->challenges.find(text_field(body, "challenge_token"));
    if (found == s->challenges.end()) throw unauthorized();
    auto& account = s->accounts.at(found->second);
    if (!s->totp_matches_locked(account.totp_secret, text_field(body, "totp_code"))) throw unauthorized();
    s->challenges.erase(found);
    if (!body.contains("device")) {
      const std::string device_token = s->token_locked();
      s->device_tokens[device_token] = account.user;
      return Reply::json(200, json{{"device_token", device_token}, {"account", account.info()}});
    }
    const core::Id16 writer = s->register_device_locked(account, body);
    return Reply::json(200, s->open_session_locked(account, writer));
  });
  add("POST", "auth/device", [s](const RecordedRequest& r, const PathParams&) {
    const json body = parse_body(r);
    const auto found = s->device_tokens.find(text_field(body, "device_token"));
    if (found == s->device_tokens.end()) throw unauthorized();
    auto& account = s->accounts.at(found->second);
    s->device_tokens.erase(found);
    const core::Id16 writer = s->register_device_locked(account, body);
    return Reply::json(200, s->open_session_locked(account, writer));
  });
  add("POST", "auth/refresh", [s](const RecordedRequest& r, const PathParams&) {
    const std::string token = text_field(parse_body(r), "refresh_token");
    const auto found = s->refresh_tokens.find(token);
    if (found == s->refresh_tokens.end()) {
      s->refused_refresh.push_back(token);
      throw unauthorized();
    }
    // Rotation: the presented token is spent, whatever happens to the reply.
    Session session = found->second;
    s->refresh_tokens.erase(found);
    s->spent_refresh_tokens.insert(token);
    session.expires_at = s->now() + s->options.access_token_seconds;
    std::string access = s->token_locked();
    std::string refresh = s->token_locked();
    s->access_tokens[access] = session;
    s->refresh_tokens[refresh] = session;
    return Reply::json(200, json{{"access_token", access}, {"refresh_token", refresh}});
  });
  add("POST", "auth/logout", [s](const RecordedRequest& r, const PathParams&) {
    const Session session = s->session_locked(r);
    // Ends this device's session: its access tokens and its refresh token.
    const auto same = [&](const auto& entry) {
      return entry.second.user == session.user && entry.second.writer == session.writer;
    };
    std::erase_if(s->access_tokens, same);
    std::erase_if(s->refresh_tokens, same);
    return Reply::json(200, json::object());
  });

  // Folders and chains.
  add("GET", "folders", [s](const RecordedRequest& r, const PathParams&) {
    const Session session = s->session_locked(r);
    json list = json::array();
    for (const auto& [id, folder] : s->folders) {
      if (folder.state.members.contains(session.user)) list.push_back(s->summary_locked(folder, session.user));
    }
    return Reply::json(200, json{{"folders", std::move(list)}});
  });
  add("POST", "folders", [s](const RecordedRequest& r, const PathParams&) {
    const Session session = s->session_locked(r);
    const json body = parse_body(r);
    const Bytes signed_bytes = bytes_field(body, "signed_change");
    Folder folder;
    folder.ring_blob = bytes_field(body, "ring_blob");
    folder.owner_grant = bytes_field(body, "owner_grant");
    const auto root = body.find("root");
    if (root == body.end() || !root->is_boolean()) throw Refusal{400, "bad_request", "veld root"};
    folder.root = root->get<bool>();
    const Bytes payload = bytes_field(body, "payload");
    auto change = core::SignedChange::decode(signed_bytes);
    if (!change) throw Refusal{422, "chain_rejected", change.error().message()};
    auto state = core::state::genesis(*change, payload);
    if (!state) throw Refusal{422, "chain_rejected", state.error().message()};
    const auto& account = s->accounts.at(session.user);
    if (state->owner != session.user || !s->keys_of_locked()(state->owner).has_value() ||
        core::GenesisPayload::decode(payload)->owner_keys != account.public_keys) {
      throw Refusal{403, "forbidden", "de eerste wijziging is niet van dit account"};
    }
    if (auto ring = core::state::verify_ring_blob(*state, folder.ring_blob); !ring) {
      throw Refusal{422, "chain_rejected", ring.error().message()};
    }
    if (s->folders.contains(state->folder_id)) throw Refusal{409, "conflict", "deze map bestaat al"};
    const auto hash = core::chain::change_hash(*change);
    folder.chain.push_back(Link{1, hash, signed_bytes, payload});
    folder.state = std::move(*state);
    const core::Id16 id = folder.state.folder_id;
    auto& stored = s->folders[id] = std::move(folder);
    s->publish_locked(stored);
    return Reply::json(200, json{{"folder_id", id.to_uuid_text()}, {"head", head_json(1, hash)}});
  });
  add("GET", "folders/{id}", [s](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    return Reply::json(200, s->info_locked(s->member_folder_locked(path_id(p, "id"), session.user), session.user));
  });
  add("GET", "folders/{id}/changes", [s](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    const Folder& folder = s->member_folder_locked(path_id(p, "id"), session.user);
    std::uint64_t after = 0;
    std::uint64_t limit = 500;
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
    json changes = json::array();
    for (const auto& link : folder.chain) {
      if (link.seq <= after || changes.size() >= std::min<std::uint64_t>(limit, 500)) continue;
      json item{{"seq", link.seq}, {"hash", b64(link.hash)}, {"signed_change", b64(link.signed_change)}};
      if (link.payload) item["payload"] = b64(*link.payload);
      changes.push_back(std::move(item));
    }
    return Reply::json(200, json{{"changes", std::move(changes)},
                                 {"head", head_json(folder.state.anchor_seq, folder.state.anchor_hash)}});
  });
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
    if (c.seq != folder.state.anchor_seq + 1 || c.prev_hash != folder.state.anchor_hash) {
      return Reply::error(409, "chain_conflict", "de keten is verder", std::nullopt,
                          head_json(folder.state.anchor_seq, folder.state.anchor_hash));
    }
    if (c.user != session.user) throw Refusal{403, "forbidden", "wijziging van een ander account"};
    if (folder.state.members.at(session.user) == core::Role::Viewer) {
      throw Refusal{403, "read_only", "alleen lezen"};
    }
    if (folder.state.revoked_writers.contains({c.user, c.writer})) throw Refusal{403, "forbidden", "ingetrokken"};
    if (auto missing = s->unknown_block_locked(folder, c.kind, payload)) {
      throw Refusal{422, "chain_rejected", "unknown-block " + *missing};
    }
    auto applied = core::state::apply(
        folder.state, *change, payload ? std::optional<core::ByteView>(*payload) : std::nullopt, s->keys_of_locked());
    if (!applied) throw Refusal{422, "chain_rejected", applied.error().message()};
    if (ring_blob) {
      if (auto ring = core::state::verify_ring_blob(applied->state, *ring_blob); !ring) {
        throw Refusal{422, "chain_rejected", ring.error().message()};
      }
      folder.ring_blob = *ring_blob;
    }
    const auto hash = core::chain::change_hash(*change);
    folder.chain.push_back(Link{c.seq, hash, signed_bytes, payload});
    folder.state = std::move(applied->state);
    s->publish_locked(folder);
    if (s->drop_after_append.erase(folder.state.folder_id) > 0) return Reply::with_fault(Fault::DropAfterHeaders);
    return Reply::json(200, json{{"head", head_json(c.seq, hash)}});
  });
  add("GET", "folders/{id}/heads", [s](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    const Folder& folder = s->member_folder_locked(path_id(p, "id"), session.user);
    json heads = json::array();
    for (const auto& [who, head] : folder.heads) {
      heads.push_back(json{
          {"user_id", who.first.to_uuid_text()}, {"writer_id", who.second.to_uuid_text()}, {"signed_head", b64(head)}});
    }
    return Reply::json(200, json{{"heads", std::move(heads)}});
  });
  add("PUT", "folders/{id}/heads", [s](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    Folder& folder = s->member_folder_locked(path_id(p, "id"), session.user);
    const Bytes bytes = bytes_field(parse_body(r), "signed_head");
    auto head = core::SignedHead::decode(bytes);
    if (!head || head->folder != folder.state.folder_id || head->user != session.user) {
      throw Refusal{400, "bad_request", "kop"};
    }
    const auto writer = folder.state.writers.find({head->user, head->writer});
    if (writer == folder.state.writers.end() || !head->verify(writer->second.ed25519)) {
      throw Refusal{403, "forbidden", "schrijver niet toegelaten"};
    }
    folder.heads[{head->user, head->writer}] = bytes;
    return Reply::json(200, json::object());
  });

  // Blocks.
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
    return Reply::empty(folder.blocks.contains(block_of(p)) ? 200 : 404);
  });
  add("PUT", "folders/{id}/blocks/{block}", [s, block_of](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    Folder& folder = s->member_folder_locked(path_id(p, "id"), session.user);
    if (folder.state.members.at(session.user) == core::Role::Viewer) throw Refusal{403, "read_only", "alleen lezen"};
    const std::string id = block_of(p);
    const Bytes bytes(r.body.begin(), r.body.end());
    if (hex(core::crypto::blake3(bytes)) != id) throw Refusal{400, "bad_request", "blok-id past niet bij de inhoud"};
    folder.blocks[id] = bytes;
    return Reply::json(200, json::object());
  });
  add("GET", "folders/{id}/blocks/{block}", [s, block_of](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    const Folder& folder = s->member_folder_locked(path_id(p, "id"), session.user);
    const auto found = folder.blocks.find(block_of(p));
    if (found == folder.blocks.end()) throw Refusal{404, "not_found", "onbekend blok"};
    std::string bytes(found->second.begin(), found->second.end());
    if (s->corrupt && !bytes.empty()) bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
    return Reply{.status = 200, .body = std::move(bytes), .content_type = "application/octet-stream"};
  });
  add("POST", "folders/{id}/blocks/adopt", [s](const RecordedRequest& r, const PathParams& p) {
    if (s->adopt_405) return Reply::error(405, "method_not_allowed", "niet ondersteund");
    const Session session = s->session_locked(r);
    Folder& target = s->member_folder_locked(path_id(p, "id"), session.user);
    const json body = parse_body(r);
    const auto source_id = core::Id16::parse_uuid_text(text_field(body, "from"));
    if (!source_id) throw Refusal{400, "bad_request", "veld from"};
    const Folder& source = s->member_folder_locked(*source_id, session.user);
    const auto chunks = body.find("chunks");
    if (chunks == body.end() || !chunks->is_array()) throw Refusal{400, "bad_request", "veld chunks"};
    std::vector<std::pair<std::string, Bytes>> copies;
    for (const auto& chunk : *chunks) {
      if (!chunk.is_string()) throw Refusal{400, "bad_request", "veld chunks"};
      const auto found = source.blocks.find(chunk.get<std::string>());
      if (found == source.blocks.end()) throw Refusal{404, "not_found", "onbekend blok"};
      copies.emplace_back(*found);
    }
    for (auto& [id, bytes] : copies) target.blocks[id] = std::move(bytes);
    return Reply::json(200, json::object());
  });

  // The event stream: "hello" with every folder's head, then "folder" events and keep-alive comments.
  http_->route("GET", "/api/v1/events", [s](const RecordedRequest& r, const PathParams&) {
    auto subscriber = std::make_shared<Subscriber>();
    {
      std::scoped_lock lock(s->mutex);
      try {
        subscriber->user = s->session_locked(r).user;
      } catch (const Refusal& refusal) {
        return Reply::error(refusal.status, refusal.code, refusal.message);
      }
      json folders = json::array();
      for (const auto& [id, folder] : s->folders) {
        if (folder.state.members.contains(subscriber->user)) {
          folders.push_back(json{{"folder_id", id.to_uuid_text()}, {"seq", folder.state.anchor_seq}});
        }
      }
      subscriber->queue.push_back(event_block("hello", json{{"folders", std::move(folders)}}));
      s->subscribers.push_back(subscriber);
    }
    Reply reply{.status = 200, .content_type = "text/event-stream"};
    reply.headers.emplace_back("Cache-Control", "no-cache");
    reply.stream = [s, subscriber]() -> std::optional<std::string> {
      std::unique_lock lock(s->mutex);
      const bool woke = s->events_changed.wait_for(lock, s->options.keep_alive,
                                                   [&] { return s->stopping || !subscriber->queue.empty(); });
      if (s->stopping) return std::nullopt;
      if (!woke) return std::string(": keep-alive\n\n");
      std::string block = std::move(subscriber->queue.front());
      subscriber->queue.pop_front();
      return block;
    };
    return reply;
  });
}

}  // namespace kestrove::testserver
