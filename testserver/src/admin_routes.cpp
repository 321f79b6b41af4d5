// The admin routes of the standalone server, under "/admin/" on its loopback address: the switches a person
// trying the app (or a test of the program) flips. Each takes a JSON object and answers JSON; a wrong or missing
// field gets 400 "bad_request" naming it.
#include <limits>

#include "behaving_internal.h"

namespace kestrove::testserver::behaving {

namespace {

// A whole number field within [0, max].
std::uint64_t count_field(const json& body, const char* key, std::uint64_t max) {
  // The JSON library marks a number as unsigned only when it is written as a non-negative whole
  // number, so -1, 5.0 and "5" are refused, as is a missing field. The type test comes first, so
  // get() is not called on another type.
  const auto found = body.find(key);
  if (found == body.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() > max) {
    throw Refusal{400, "bad_request",
                  std::string("veld ") + key + ": een geheel getal van 0 tot en met " + std::to_string(max)};
  }
  return found->get<std::uint64_t>();
}

// Accepts a real JSON boolean and converts nothing: 0, 1 and "true" are refused, as is a missing
// field.
bool bool_field(const json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_boolean()) {
    throw Refusal{400, "bad_request", std::string("veld ") + key + ": true of false"};
  }
  return found->get<bool>();
}

// Returns a reference into the account map, valid as long as the entry exists; an unknown address
// throws instead of giving an empty result.
Account& account_named(ServerState& s, const json& body) {
  const std::string email = text_field(body, "email");
  for (auto& [id, account] : s.accounts) {
    if (account.email == email) return account;
  }
  throw Refusal{404, "not_found", "geen account met het adres " + email};
}

}  // namespace

void install_admin_routes(ServerState& server, TestServer& http) {
  ServerState* s = &server;
  // Wraps a handler with what the admin routes share. The state's mutex is held from parsing to
  // reply, so handlers may call the _locked functions. A Refusal thrown on the way becomes an
  // error reply.
  const auto add = [s, &http](std::string method, std::string path,
                              std::function<json(const json& body)> handle) {
    http.route(std::move(method), "/admin/" + path,
               [s, handle = std::move(handle)](const RecordedRequest& request, const PathParams&) {
                 std::scoped_lock lock(s->mutex);
                 try {
                   const json body = request.method == "GET" ? json::object() : parse_body(request);
                   json reply = handle(body);
                   // Reached only when the handler did not throw, and done before the reply goes
                   // out, so a client that reads 200 knows its change has been handed to
                   // persist_locked.
                   s->persist_locked();
                   return Reply::json(200, reply);
                 } catch (const Refusal& refusal) {
                   return Reply::error(refusal.status, refusal.code, refusal.message);
                 }
               });
  };
  add("POST", "invitation", [s](const json& body) {
    const std::string email = text_field(body, "email");
    if (email.find('@') == std::string::npos || email.size() > 254) {
      throw Refusal{400, "bad_request", "veld email: een e-mailadres"};
    }
    const std::string role = body.contains("role") ? text_field(body, "role") : "member";
    if (role != "member" && role != "admin") throw Refusal{400, "bad_request", "veld role: member of admin"};
    // The user id is chosen here, before any account exists. invitations/accept later insists that
    // the account keys name this same id.
    Invitation invitation{s->token_locked(), core::Id16::random(s->random)};
    s->invitations[invitation.token] = invitation;
    // Must accompany the line above: the account routes read this second map with at() and count
    // on an entry for each invitation.
    s->invitation_meta[invitation.token] = {email, role};
    // The token stands behind the "#", a part of the address that browsers do not send to the web
    // server.
    const std::string link = "https://kestrove.nl/uitnodiging#" + invitation.token;
    s->record_mail_locked(email, "Uitnodiging voor Kestrove", link);
    return json{{"token", invitation.token}, {"link", link}};
  });
  add("GET", "mails", [s](const json&) { return json{{"mails", s->mails}}; });
  // {"email", "bytes"} sets the quota, {"email", "bytes": null} lifts it, {"email", "full": true} makes the
  // account full at what it holds now.
  add("POST", "quota", [s](const json& body) {
    const Account& account = account_named(*s, body);
    // "full" wins over "bytes" when both are present. The null test has to precede count_field,
    // which would refuse null; a request with neither field ends there and gets its 400.
    if (body.contains("full")) {
      if (!bool_field(body, "full")) throw Refusal{400, "bad_request", "veld full: alleen true"};
      // The quota becomes the present use: an account holding 5000 bytes gets a quota of 5000.
      s->quotas[account.user] = s->account_bytes_locked(account.user);
    } else if (body.contains("bytes") && body["bytes"].is_null()) {
      s->quotas.erase(account.user);
    } else {
      s->quotas[account.user] = count_field(body, "bytes", std::numeric_limits<std::int64_t>::max());
    }
    const auto quota = s->quotas.find(account.user);
    return json{{"used_bytes", s->account_bytes_locked(account.user)},
                {"quota_bytes", quota == s->quotas.end() ? json(nullptr) : json(quota->second)}};
  });
  add("POST", "refuse-uploads", [s](const json& body) {
    // Sets the count rather than adding to it: 3 followed by 2 leaves 2.
    s->refuse_uploads = count_field(body, "count", 1'000'000);
    return json{{"count", s->refuse_uploads}};
  });
  add("POST", "step-up", [s](const json& body) {
    s->step_up_to_revoke = bool_field(body, "required");
    return json{{"required", s->step_up_to_revoke}};
  });
  add("POST", "latency", [s](const json& body) {
    s->latency = std::chrono::milliseconds(count_field(body, "ms", 600'000));
    return json{{"ms", s->latency.count()}};
  });
  add("POST", "freeze", [s](const json& body) {
    const auto seconds = count_field(body, "seconds", 3600);
    // Measured on the steady clock, so a change of the system time does not move the end. Each
    // call replaces the previous end, and 0 sets it to the present moment.
    s->frozen_until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    return json{{"seconds", seconds}};
  });
}

}  // namespace kestrove::testserver::behaving
