// The account routes of the behaving server: enrolment by invitation, login with password proof and TOTP,
// device registration, session refresh and logout, and the flows that change an account's secrets.
#include "behaving_internal.h"

namespace kestrove::testserver::behaving {

void install_account_routes(ServerState& server, const AddRoute& add) {
  ServerState* s = &server;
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
}

}  // namespace kestrove::testserver::behaving
