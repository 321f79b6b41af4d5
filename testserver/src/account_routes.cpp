// The account routes of the behaving server: enrolment by invitation, login with password proof and TOTP,
// device registration, session refresh and logout, and the flows that change an account's secrets.
#include <sodium.h>

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "behaving_internal.h"

namespace kestrove::testserver::behaving {
namespace {

// The account record a login is sent: the truth, with the lies told in its place.
json login_account_info_locked(const ServerState& s, const Account& account, bool opens_session) {
  // The lies are written into a local copy, so the stored account keeps its true values. Each lie
  // is optional and replaces one field, and a field without a lie stays as account.info() gave it.
  json info = account.info();
  const LoginLies& lies = s.login_lies;
  // With sessions_only set, the lies wait for a reply that opens a session. A second-factor answer
  // that merely hands out a device_token then carries the truth, and the later auth/device answer
  // carries the lies.
  if (lies.sessions_only && !opens_session) return info;
  if (lies.user_id) info["user_id"] = lies.user_id->to_uuid_text();
  if (lies.account_public_keys) info["account_public_keys"] = b64(*lies.account_public_keys);
  if (lies.wrapped_account_secret) info["wrapped_account_secret"] = b64(*lies.wrapped_account_secret);
  if (lies.kdf_params) info["kdf_params"] = b64(*lies.kdf_params);
  return info;
}

}  // namespace

// Replaces the login secrets of the account with this address directly: it asks for no session,
// old key or step-up, does not check the length of auth_key, and takes no lock itself. Only the
// BLAKE3 hash of auth_key is kept. Returns false, with nothing changed, when no account has the
// address. Tokens that are already out stay as they are.
bool change_password_locked(ServerState& s, std::string_view email, Bytes kdf_params,
                            std::span<const std::uint8_t> auth_key, Bytes wrapped_account_secret) {
  for (auto& [id, account] : s.accounts) {
    if (account.email != email) continue;
    account.kdf_params = std::move(kdf_params);
    account.auth_hash = core::crypto::blake3(auth_key);
    account.wrapped_account_secret = std::move(wrapped_account_secret);
    return true;
  }
  return false;
}

namespace {

// Enrolment by invitation.
void add_enrolment_routes(ServerState* s, const AddRoute& add) {
  // Reads without spending: the invitation stays usable, so a client can look up its user_id first
  // and then build the account keys that invitations/accept demands for that id.
  add("POST", "invitations/lookup", [s](const RecordedRequest& r, const PathParams&) {
    const auto found = s->invitations.find(text_field(parse_body(r), "token"));
    if (found == s->invitations.end()) throw Refusal{404, "not_found", "onbekende uitnodiging"};
    // The address and role live in a second map under the same token. Whoever adds an invitation
    // must fill both maps, because at() throws when the second entry is missing.
    const auto& [email, role] = s->invitation_meta.at(found->first);
    return Reply::json(200, json{{"user_id", found->second.user_id.to_uuid_text()}, {"email", email}, {"role", role}});
  });
  add("POST", "invitations/accept", [s](const RecordedRequest& r, const PathParams&) {
    const json body = parse_body(r);
    const std::string token = text_field(body, "token");
    const auto found = s->invitations.find(token);
    if (found == s->invitations.end()) throw Refusal{404, "not_found", "onbekende uitnodiging"};
    // The account is built up in a local and stored only after each field has been read and
    // checked. A refusal on the way therefore leaves the invitation unspent, and the client can
    // try again with the same token.
    Account account;
    account.user = found->second.user_id;
    std::tie(account.email, account.role) = s->invitation_meta.at(token);
    account.public_keys_bytes = bytes_field(body, "account_public_keys");
    auto keys = core::AccountPublicKeys::decode(account.public_keys_bytes);
    // The key record names its own user. It must be the id the invitation reserved, or the account
    // would be stored under one id with keys that speak for another.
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
    // Copied out before the move on the next line, because the id is needed again for the
    // enrolment and the moved-from account must not be read.
    const core::Id16 user = account.user;
    s->accounts[user] = std::move(account);
    s->invitations.erase(token);
    const std::string enrollment = s->token_locked();
    // Only the user is filled in. The account exists from here on but has no device or second
    // factor yet; one of the two enroll/…/finish routes adds both and opens the first session.
    s->enrolments[enrollment] = Enrolment{user, {}, {}};
    return Reply::json(200, json{{"enrollment_token", enrollment}});
  });
  add("POST", "enroll/totp/start", [s](const RecordedRequest& r, const PathParams&) {
    const auto found = s->enrolments.find(text_field(parse_body(r), "enrollment_token"));
    if (found == s->enrolments.end()) throw unauthorized();
    auto& enrolment = found->second;
    // 20 bytes are 160 bits, which make exactly 32 base32 characters, so the URI needs no padding.
    // A repeated start overwrites both the pending secret and the registration token, so an
    // earlier QR code and its token stop counting.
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
    // The secret moves to the account and the enrolment is erased only after the device has been
    // registered. If registration throws, the enrolment token is still there for another attempt.
    const core::Id16 writer = s->register_device_locked(account, body);
    account.totp_secret = enrolment.pending_totp;
    s->enrolments.erase(found);
    return Reply::json(200, s->open_session_locked(account, writer));
  });

  add("POST", "enroll/webauthn/start", [s](const RecordedRequest& r, const PathParams&) {
    const auto found = s->enrolments.find(text_field(parse_body(r), "enrollment_token"));
    if (found == s->enrolments.end()) throw unauthorized();
    auto& enrolment = found->second;
    std::array<std::uint8_t, 32> raw{};
    s->random.fill(raw);
    // The challenge is kept in the same text form that goes to the client, since the finish route
    // hands this very string to webauthn_ok_locked for comparison with the signed answer.
    enrolment.pending_webauthn = b64(raw);
    // Both start routes write this one field, so the token of the latest start is the one that
    // counts, whichever kind of factor it was for.
    enrolment.registration_token = s->token_locked();
    const auto& account = s->accounts.at(enrolment.user);
    // Algorithm -7 is ES256 in the COSE registry, the one key type offered here. The relying party
    // id is "localhost", so an authenticator ties the credential to that host.
    const json options{{"challenge", enrolment.pending_webauthn},
                       {"rp", {{"id", "localhost"}, {"name", "Kestrove"}}},
                       {"user", {{"id", b64(account.user.bytes)}, {"name", account.email}}},
                       {"pubKeyCredParams", json::array({json{{"type", "public-key"}, {"alg", -7}}})},
                       {"attestation", "none"}};
    // The options in the W3C JSON form, wrapped under "publicKey" as the app's ceremony reads them.
    return Reply::json(200, json{{"registration_token", enrolment.registration_token},
                                 {"options", json{{"publicKey", options}}}});
  });
  add("POST", "enroll/webauthn/finish", [s](const RecordedRequest& r, const PathParams&) {
    const json body = parse_body(r);
    const auto found = s->enrolments.find(text_field(body, "enrollment_token"));
    // Testing pending_webauthn, and not just the registration token, means that a token handed out
    // by the TOTP start alone does not get through here.
    if (found == s->enrolments.end() || found->second.pending_webauthn.empty() ||
        found->second.registration_token != text_field(body, "registration_token")) {
      throw unauthorized();
    }
    const Enrolment enrolment = found->second;
    const auto answer = body.find("response");
    if (answer == body.end() ||
        !s->webauthn_ok_locked(*answer, "webauthn.create", enrolment.pending_webauthn, nullptr)) {
      throw unauthorized();
    }
    (void)text_field(body, "name");  // the factor's name: required, shown nowhere here
    auto& account = s->accounts.at(enrolment.user);
    const core::Id16 writer = s->register_device_locked(account, body);
    account.credentials.insert((*answer)["id"].get<std::string>());
    s->enrolments.erase(found);
    return Reply::json(200, s->open_session_locked(account, writer));
  });
  add("POST", "recovery/webauthn-options", [s](const RecordedRequest& r, const PathParams&) {
    const auto found = s->recoveries.find(text_field(parse_body(r), "recovery_token"));
    if (found == s->recoveries.end()) throw unauthorized();
    // The recovery token itself serves as the challenge name, as the challenge token does at
    // login. That is why recovery/second-factor passes the same token to proof_ok_locked and later
    // erases webauthn_challenges under it. An account without such options gets an explicit null
    // instead of a missing field.
    const json reply = s->factors_locked(s->accounts.at(found->second.first), found->first, "webauthn_options");
    return Reply::json(200, json{{"webauthn_options", reply.value("webauthn_options", json(nullptr))}});
  });
}

// Login.
void add_login_routes(ServerState* s, const AddRoute& add) {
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
    // Both sides are BLAKE3 hashes of equal length, so an auth_key of the wrong size simply fails
    // to match. sodium_memcmp takes the same time wherever the first difference lies, and returns
    // 0 when the two are equal.
    if (sodium_memcmp(hash.data(), account.auth_hash.data(), hash.size()) != 0) throw unauthorized();
    const std::string challenge = s->token_locked();
    // The challenge records whose password was proven and opens nothing by itself.
    // auth/second-factor finds the account through it, so that request needs no e-mail address.
    s->challenges[challenge] = account.user;
    json reply = s->factors_locked(account, challenge, "webauthn_options");
    reply["challenge_token"] = challenge;
    return Reply::json(200, reply);
  });
  add("POST", "auth/second-factor", [s](const RecordedRequest& r, const PathParams&) {
    const json body = parse_body(r);
    const std::string token = text_field(body, "challenge_token");
    const auto found = s->challenges.find(token);
    if (found == s->challenges.end()) throw unauthorized();
    auto& account = s->accounts.at(found->second);
    // A wrong proof throws before the challenge is erased, so the client may try another code with
    // the same token. After a right one both entries under the token go, and it cannot be used a
    // second time.
    if (!s->proof_ok_locked(account, body, token)) throw unauthorized();
    s->challenges.erase(found);
    s->webauthn_challenges.erase(token);
    // Two ways on from here. Without "device" the client gets a device_token to register a new
    // device through auth/device; with it, a device the account already has gets its session at
    // once.
    if (!body.contains("device")) {
      const std::string device_token = s->token_locked();
      s->device_tokens[device_token] = account.user;
      return Reply::json(200, json{{"device_token", device_token},
                                   {"account", login_account_info_locked(*s, account, false)}});
    }
    // With a device, the device must be one the account registered: a new one registers through auth/device.
    const core::Id16 writer = s->register_device_locked(account, body, ServerState::Registration::KnownOnly);
    json session = s->open_session_locked(account, writer);
    session["account"] = login_account_info_locked(*s, account, true);
    return Reply::json(200, session);
  });
  add("POST", "auth/device", [s](const RecordedRequest& r, const PathParams&) {
    const json body = parse_body(r);
    const auto found = s->device_tokens.find(text_field(body, "device_token"));
    if (found == s->device_tokens.end()) throw unauthorized();
    auto& account = s->accounts.at(found->second);
    // The device token is spent before registration is tried. If register_device_locked throws,
    // the client has to log in again, unlike at enrolment, where the token survives such a
    // failure.
    s->device_tokens.erase(found);
    const core::Id16 writer = s->register_device_locked(account, body);
    json session = s->open_session_locked(account, writer);
    session["account"] = login_account_info_locked(*s, account, true);
    return Reply::json(200, session);
  });
  add("POST", "auth/refresh", [s](const RecordedRequest& r, const PathParams&) {
    const std::string token = text_field(parse_body(r), "refresh_token");
    const auto found = s->refresh_tokens.find(token);
    if (found == s->refresh_tokens.end()) {
      // An unknown token, one already rotated away and one ended by logout all land here and get
      // the same answer. The token is noted first, so the refused attempt can still be found
      // afterwards.
      s->refused_refresh.push_back(token);
      throw unauthorized();
    }
    // Rotation: the presented token is spent, whatever happens to the reply.
    Session session = found->second;
    // The session was copied out above because erasing invalidates the iterator. Presenting the
    // same token again finds nothing and ends in the refusal branch.
    s->refresh_tokens.erase(found);
    s->spent_refresh_tokens.insert(token);
    // Both new tokens carry the same renewed session. This route does not look at expires_at, so
    // the refresh token still works once its access token has lapsed. Access tokens issued earlier
    // keep their own entry and time.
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
    // The match is on user and device rather than on the presented token, so access tokens left
    // over from earlier refreshes go too, while the user's other devices stay logged in. The
    // session above is a copy and remains valid after its own entry is erased.
    std::erase_if(s->access_tokens, same);
    std::erase_if(s->refresh_tokens, same);
    s->expire_streams_locked([&](const Subscriber& open) {
      return open.user == session.user && open.writer == session.writer;
    });
    return Reply::json(200, json::object());
  });
}

// Step-up: a fresh second factor on this session, for the changes of an account's secrets.
void add_secret_routes(ServerState* s, const AddRoute& add) {
  constexpr std::uint64_t kStepUpSeconds = 300;
  add("POST", "auth/reauth/start", [s](const RecordedRequest& r, const PathParams&) {
    const Session session = s->session_locked(r);
    const std::string challenge = s->token_locked();
    // The challenge is bound to the user and the device that asked for it. The finish route
    // compares both, so a challenge started on one device cannot step up another.
    s->reauth_challenges[challenge] = {session.user, session.writer};
    json reply = s->factors_locked(s->accounts.at(session.user), challenge, "webauthn_options");
    reply["challenge_token"] = challenge;
    return Reply::json(200, reply);
  });
  add("POST", "auth/reauth/finish", [s](const RecordedRequest& r, const PathParams&) {
    const Session session = s->session_locked(r);
    const json body = parse_body(r);
    const std::string token = text_field(body, "challenge_token");
    const auto found = s->reauth_challenges.find(token);
    if (found == s->reauth_challenges.end() || found->second != std::pair{session.user, session.writer}) {
      throw unauthorized();
    }
    if (!s->proof_ok_locked(s->accounts.at(session.user), body, token)) throw unauthorized();
    s->reauth_challenges.erase(found);
    s->webauthn_challenges.erase(token);
    // Keyed by user and device, not by access token, so the window survives a token refresh. A new
    // step-up overwrites the old end: confirmed at second 1000 it runs to 1300, and confirmed
    // again at 1200 it runs to 1500.
    s->stepped_up_until[{session.user, session.writer}] = s->now() + kStepUpSeconds;
    return Reply::json(200, json::object());
  });
  // The session must have stepped up within the window; otherwise 403 "reauth_required".
  const auto require_step_up = [s](const Session& session) {
    const auto found = s->stepped_up_until.find({session.user, session.writer});
    // The end itself is outside the window: with an end of 1300, a request at 1299 passes and one
    // at 1300 is refused. A device that never stepped up has no entry and gets the same refusal.
    if (found == s->stepped_up_until.end() || found->second <= s->now()) {
      throw Refusal{403, "reauth_required", "bevestig eerst opnieuw"};
    }
  };
  // The handler holds its own copy of require_step_up, because the lambda is a local of this
  // function and the route is called long after the function has returned.
  add("POST", "auth/password/change", [s, require_step_up](const RecordedRequest& r, const PathParams&) {
    const Session session = s->session_locked(r);
    require_step_up(session);
    const json body = parse_body(r);
    Account& account = s->accounts.at(session.user);
    // Besides the step-up, the current password must be proven again through its auth key. The new
    // key's length is checked before anything on the account changes.
    if (!same_hash(bytes_field(body, "auth_key"), account.auth_hash)) throw unauthorized();
    const Bytes new_auth_key = bytes_field(body, "new_auth_key");
    if (new_auth_key.size() != 32) throw Refusal{400, "bad_request", "sleutellengte"};
    account.auth_hash = core::crypto::blake3(new_auth_key);
    account.kdf_params = bytes_field(body, "kdf_params");
    account.wrapped_account_secret = bytes_field(body, "wrapped_account_secret");
    return Reply::json(200, json::object());
  });
  add("POST", "auth/recovery-code", [s, require_step_up](const RecordedRequest& r, const PathParams&) {
    const Session session = s->session_locked(r);
    require_step_up(session);
    const json body = parse_body(r);
    const Bytes recovery_auth = bytes_field(body, "recovery_auth");
    // The old recovery code is not asked for; the step-up alone authorises the replacement. From
    // here on recovery/start accepts the new code's auth key and no longer the old one.
    if (recovery_auth.size() != 32) throw Refusal{400, "bad_request", "sleutellengte"};
    Account& account = s->accounts.at(session.user);
    account.recovery_hash = core::crypto::blake3(recovery_auth);
    account.wrapped_recovery_secret = bytes_field(body, "wrapped_recovery_secret");
    return Reply::json(200, json::object());
  });

  // Recovery: the recovery code's auth key, then an e-mailed code (or TOTP), then new password material.
  add("POST", "recovery/start", [s](const RecordedRequest& r, const PathParams&) {
    const json body = parse_body(r);
    const Account& account = s->account_by_email_locked(text_field(body, "email"));
    if (!same_hash(bytes_field(body, "recovery_auth"), account.recovery_hash)) throw unauthorized();
    std::array<std::uint8_t, 4> raw{};
    s->random.fill(raw);
    // Four random bytes form one big-endian number, reduced to at most 8 digits. Widening to 32
    // bits before the shift keeps a high first byte from overflowing an int. Bytes 05 F5 E1 07
    // give 100000007, and the remainder is 7.
    const std::uint32_t number =
        (std::uint32_t{raw[0]} << 24 | std::uint32_t{raw[1]} << 16 | std::uint32_t{raw[2]} << 8 | raw[3]) % 100'000'000;
    std::string code = std::to_string(number);
    // Pads to exactly 8 digits: "7" gets seven zeros and becomes "00000007". The remainder above
    // never has more than 8 digits, so the subtraction cannot wrap around.
    code.insert(0, 8 - code.size(), '0');
    const std::string token = s->token_locked();
    // The code is stored beside the user under the recovery token and leaves by mail; the reply
    // carries just the token. The client therefore has to show the mailed code, or another factor,
    // in the next step.
    s->recoveries[token] = {account.user, code};
    s->sent_email_codes[account.email] = code;
    s->record_mail_locked(account.email, "Je herstelcode", code);
    return Reply::json(200, json{{"recovery_token", token}});
  });
  add("POST", "recovery/second-factor", [s](const RecordedRequest& r, const PathParams&) {
    const json body = parse_body(r);
    const auto found = s->recoveries.find(text_field(body, "recovery_token"));
    if (found == s->recoveries.end()) throw unauthorized();
    const Account& account = s->accounts.at(found->second.first);
    bool proven = false;
    // The presence of email_code decides the path. A wrong mailed code is not rescued by a TOTP
    // code in the same request, since the other branch is then not tried. A failed proof leaves
    // the recovery in place for another attempt.
    if (body.contains("email_code")) {
      proven = text_field(body, "email_code") == found->second.second;
    } else {
      proven = s->proof_ok_locked(account, body, found->first);
    }
    if (!proven) throw unauthorized();
    // This must come before the next line, because found->first is the key and is gone once the
    // recovery is erased. The account reference points into another map and stays valid.
    s->webauthn_challenges.erase(found->first);
    s->recoveries.erase(found);
    const std::string reset = s->token_locked();
    s->resets[reset] = account.user;
    return Reply::json(200, json{{"user_id", account.user.to_uuid_text()},
                                 {"wrapped_recovery_secret", b64(account.wrapped_recovery_secret)},
                                 {"reset_token", reset}});
  });
  add("POST", "recovery/complete", [s](const RecordedRequest& r, const PathParams&) {
    const json body = parse_body(r);
    const auto found = s->resets.find(text_field(body, "reset_token"));
    if (found == s->resets.end()) throw unauthorized();
    Account& account = s->accounts.at(found->second);
    const Bytes auth_key = bytes_field(body, "auth_key");
    if (auth_key.size() != 32) throw Refusal{400, "bad_request", "sleutellengte"};
    // New password material; the account keys and the recovery secret stay.
    account.auth_hash = core::crypto::blake3(auth_key);
    account.kdf_params = bytes_field(body, "kdf_params");
    account.wrapped_account_secret = bytes_field(body, "wrapped_account_secret");
    // Spent only after the fields have been read, so a request refused over a missing or malformed
    // field can be repeated with the same reset token.
    s->resets.erase(found);
    const std::string enrollment = s->token_locked();
    // Recovery opens no session. The client goes through the enroll routes as a new account does,
    // and the finish route there registers the device and gives it a session.
    s->enrolments[enrollment] = Enrolment{account.user, {}, {}};
    return Reply::json(200, json{{"enrollment_token", enrollment}});
  });
}

// Own devices and push registration.
void add_device_routes(ServerState* s, const AddRoute& add) {
  add("GET", "devices", [s](const RecordedRequest& r, const PathParams&) {
    const Session session = s->session_locked(r);
    json list = json::array();
    for (const auto& [writer, device] : s->accounts.at(session.user).devices) {
      // Revoked devices stay in the map as flagged entries, so each listing has to skip them. The
      // omitted flag hides a device from this list without revoking it, and undated leaves
      // created_at out of its entry.
      if (device.revoked || device.omitted) continue;
      json entry{{"writer_id", writer.to_uuid_text()},
                 {"name", device.name},
                 {"current", writer == session.writer},
                 {"writer_cert", b64(device.cert)}};
      if (!device.undated) entry["created_at"] = utc_text(device.created_at);
      list.push_back(std::move(entry));
    }
    return Reply::json(200, json{{"devices", std::move(list)}});
  });
  add("DELETE", "devices/{writer}", [s](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    const core::Id16 writer = path_id(p, "writer");
    // The same window as require_step_up, but asked for only while the admin switch "step-up" is
    // on, and refused with its own code, "step_up_required" instead of "reauth_required".
    if (s->step_up_to_revoke) {
      const auto stepped = s->stepped_up_until.find({session.user, session.writer});
      if (stepped == s->stepped_up_until.end() || stepped->second <= s->now()) {
        throw Refusal{403, "step_up_required", "bevestig eerst opnieuw"};
      }
    }
    auto& devices = s->accounts.at(session.user).devices;
    const auto found = devices.find(writer);
    // A device revoked before is no longer one of the account's devices.
    if (found == devices.end() || found->second.revoked) throw Refusal{404, "not_found", "onbekend apparaat"};
    found->second.revoked = true;
    // The revoked device's sessions end with it.
    const auto of_device = [&](const auto& entry) {
      // The writer comes from the path and may be the caller's own device; then the session that
      // made this request ends as well. The user is compared too, so the match stays within this
      // account.
      return entry.second.user == session.user && entry.second.writer == writer;
    };
    std::erase_if(s->access_tokens, of_device);
    std::erase_if(s->refresh_tokens, of_device);
    s->expire_streams_locked([&](const Subscriber& open) { return open.user == session.user && open.writer == writer; });
    // The account's other devices list their devices again.
    s->resync_locked(session.user);
    s->push.erase(writer);
    return Reply::json(200, json::object());
  });
  add("PUT", "devices/{writer}/push", [s](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    const core::Id16 writer = path_id(p, "writer");
    if (!s->accounts.at(session.user).devices.contains(writer)) throw Refusal{404, "not_found", "onbekend apparaat"};
    const json body = parse_body(r);
    const std::string token = text_field(body, "token");
    const bool hex = std::ranges::all_of(token, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // A push token is lower-case hex for whole bytes, 16 to 100 of them, hence the even length
    // from 32 to 200. An empty text passes the character test, as there is nothing to reject, and
    // falls on the length.
    if (!hex || token.size() < 32 || token.size() > 200 || token.size() % 2 != 0) {
      throw Refusal{400, "bad_request", "veld token"};
    }
    const auto one_of = [&](const char* key, std::initializer_list<std::string_view> allowed) {
      std::string value = text_field(body, key);
      if (std::ranges::find(allowed, value) == allowed.end()) throw Refusal{400, "bad_request", std::string("veld ") + key};
      return value;
    };
    // The right side is evaluated before push[writer] creates an entry, so a refused field leaves
    // the earlier registration as it was. A second valid registration replaces the first.
    s->push[writer] = json{{"app", one_of("app", {"mac", "mobiel"})},
                           {"environment", one_of("environment", {"sandbox", "production"})},
                           {"kind", one_of("kind", {"app", "fileprovider"})},
                           {"token", token}};
    return Reply::json(200, json::object());
  });
  add("DELETE", "devices/{writer}/push", [s](const RecordedRequest& r, const PathParams& p) {
    const Session session = s->session_locked(r);
    const core::Id16 writer = path_id(p, "writer");
    if (!s->accounts.at(session.user).devices.contains(writer)) throw Refusal{404, "not_found", "onbekend apparaat"};
    // Erasing a registration that does not exist does nothing, so a repeated delete also answers
    // 200.
    s->push.erase(writer);
    return Reply::json(200, json::object());
  });
  add("POST", "contacts/lookup", [s](const RecordedRequest& r, const PathParams&) {
    (void)s->session_locked(r);  // only the session matters: any account may look another up
    const std::string email = text_field(parse_body(r), "email");
    for (const auto& [id, account] : s->accounts) {
      if (account.email != email) continue;
      json devices = json::array();
      // Revoked is the one flag that counts here. A device marked omitted is missing from its
      // owner's own list but is still given to others with its certificate.
      for (const auto& [writer, device] : account.devices) {
        if (!device.revoked)
          devices.push_back(json{{"writer_id", writer.to_uuid_text()}, {"writer_cert", b64(device.cert)}});
      }
      return Reply::json(200, json{{"user_id", id.to_uuid_text()},
                                   {"account_public_keys", b64(account.public_keys_bytes)},
                                   {"devices", std::move(devices)}});
    }
    throw Refusal{404, "not_found", "geen account met dit adres"};
  });
}

// Web hand-over: the server relays between the device and the browser and keeps nothing it could use.
void add_handover_routes(ServerState* s, const AddRoute& add) {
  constexpr std::uint64_t kPassSeconds = 120;
  // The return type is written out because a lambda would otherwise deduce a value, and the bundle
  // route would then store its bundle in a copy. An unknown pass, another user's pass and an
  // expired one get the same 404.
  const auto pass_of = [s](const RecordedRequest& r, const json& body) -> Handover& {
    const Session session = s->session_locked(r);
    const Bytes pas = bytes_field(body, "pas_id");
    if (pas.size() != 32) throw Refusal{400, "bad_request", "veld pas_id"};
    // The map key is the re-encoded form of the decoded bytes, here and where the pass is created,
    // so the two routes agree on it whatever text the client sent.
    const auto found = s->handovers.find(b64(pas));
    if (found == s->handovers.end() || found->second.user != session.user || found->second.expires_at <= s->now()) {
      throw Refusal{404, "not_found", "onbekende of verlopen pas"};
    }
    return found->second;
  };
  add("POST", "web/doorgeven", [s](const RecordedRequest& r, const PathParams&) {
    const Session session = s->session_locked(r);
    const Bytes pas = bytes_field(parse_body(r), "pas_id");
    if (pas.size() != 32) throw Refusal{400, "bad_request", "veld pas_id"};
    // Offering the same pas_id again replaces the old pass: the 120 seconds start over, and an
    // earlier browser answer or bundle is gone. A pass made at second 1000 is refused from 1120
    // on.
    s->handovers[b64(pas)] = Handover{session.user, s->now() + kPassSeconds, std::nullopt, std::nullopt};
    return Reply::json(200, json::object());
  });
  add("POST", "web/doorgeven/peilen", [pass_of](const RecordedRequest& r, const PathParams&) {
    const Handover& pass = pass_of(r, parse_body(r));
    // An empty object means "not yet", so the device can keep polling; 404 tells it that the pass
    // has run out and polling is pointless.
    if (!pass.browser) return Reply::json(200, json::object());
    return Reply::json(200, json{{"browser_sleutel", b64(pass.browser->first)}, {"mac", b64(pass.browser->second)}});
  });
  add("POST", "web/doorgeven/bundel", [pass_of](const RecordedRequest& r, const PathParams&) {
    const json body = parse_body(r);
    Handover& pass = pass_of(r, body);
    // The order is fixed: the browser has to answer before the device may leave its bundle. The
    // size is checked before storing, so a refused bundle does not disturb one stored earlier.
    if (!pass.browser) throw Refusal{409, "conflict", "de browser heeft nog niet geantwoord"};
    Bytes bundle = bytes_field(body, "bundel");
    if (bundle.size() != 250) throw Refusal{400, "bad_request", "veld bundel"};
    pass.bundle = std::move(bundle);
    return Reply::json(200, json::object());
  });
}

}  // namespace

// The handlers keep the plain pointer to the state, so the server state must outlive the routes.
// The add function is used only while this call runs.
void install_account_routes(ServerState& server, const AddRoute& add) {
  ServerState* s = &server;
  add_enrolment_routes(s, add);
  add_login_routes(s, add);
  add_secret_routes(s, add);
  add_device_routes(s, add);
  add_handover_routes(s, add);
}

}  // namespace kestrove::testserver::behaving
