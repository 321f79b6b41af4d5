// The JSON reader with secret keys, and the reply readers that live inside the endpoint files (auth, enrolment,
// folders), reached the way the client reaches them: an Api asks a loopback server that answers with the
// input. The first byte picks what is read, the rest is the reply body (or the JSON text).
//
// A document read with secret keys is the document read without them, except that each string under a secret
// key is kept out of the tree (an empty string there) and found, unchanged, through the document's secret
// lookup; both readings accept the same texts. A token a reply reader hands back is the text the reply holds
// under its key.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "kestrove/client/api/api.h"
#include "kestrove/client/api/auth.h"
#include "kestrove/client/api/enroll.h"
#include "kestrove/client/api/folders.h"
#include "kestrove/core/json.h"
#include "kestrove/testserver/test_server.h"

namespace {

using namespace kestrove;
using namespace kestrove::client::api;
using fuzz::check;

constexpr std::array<std::string_view, 3> kSecretKeys = {"access_token", "t", ""};

bool is_secret_key(std::string_view key) {
  for (const auto secret : kSecretKeys) {
    if (key == secret) return true;
  }
  return false;
}

// Walks the plain tree and the one read with secret keys side by side.
void same_but_secrets(const core::JsonDocument& plain, const nlohmann::json& a, const core::JsonDocument& hidden,
                      const nlohmann::json& b, int depth) {
  check(depth <= static_cast<int>(core::kMaxJsonDepth), "a document nests deeper than the reader allows");
  check(a.type() == b.type(), "a secret-key reading has a value of another type");
  if (a.is_object()) {
    check(a.size() == b.size(), "a secret-key reading has other keys");
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      check(other != b.end(), "a secret-key reading lost a key");
      if (is_secret_key(it.key()) && it->is_string()) {
        check(other->get_ref<const std::string&>().empty(), "a secret value stayed in the tree");
        const auto* secret = hidden.secret(*other);
        check(secret != nullptr, "a secret value cannot be found");
        check(secret->text() == it->get_ref<const std::string&>(), "a secret value reads as another text");
      } else {
        same_but_secrets(plain, *it, hidden, *other, depth + 1);
      }
    }
  } else if (a.is_array()) {
    check(a.size() == b.size(), "a secret-key reading has another number of elements");
    for (std::size_t i = 0; i < a.size(); ++i) same_but_secrets(plain, a[i], hidden, b[i], depth + 1);
  } else {
    check(a == b, "a secret-key reading has another value");
    check(hidden.secret(b) == nullptr, "a value outside the secret keys is taken for a secret");
  }
}

void secret_document(std::string_view text) {
  auto plain = core::parse_json(text);
  auto hidden = core::parse_json(text, core::JsonReadOptions{.secret_keys = kSecretKeys});
  // Secrets are not in the tree, so a reading with secret keys never builds more than one without.
  if (!plain) return;
  check(hidden.has_value(), "a text readable without secret keys is refused with them");
  same_but_secrets(*plain, plain->root(), *hidden, hidden->root(), 0);
}

testserver::TestServer& server() {
  static const std::unique_ptr<testserver::TestServer> made = [] {
    auto started = testserver::TestServer::start();
    check(started != nullptr, "the loopback server does not start");
    return started;
  }();
  return *made;
}

Api& api() {
  static Api made = [] {
    auto created = Api::create(server().base_url());
    check(created.has_value(), "no Api for the loopback server");
    created->set_access_token("fuzz-token");
    return std::move(*created);
  }();
  return made;
}

// The string under `key` in the body, read without secret keys.
std::optional<std::string> plain_text(std::string_view body, std::string_view key) {
  auto document = core::parse_json(body);
  if (!document || !document->root().is_object()) return std::nullopt;
  const auto found = document->root().find(std::string(key));
  if (found == document->root().end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void token_is(const core::SecretBuffer& token, std::string_view body, std::string_view key) {
  const auto plain = plain_text(body, key);
  check(plain.has_value() && *plain == token.text(), "a reply's token is not the text under its key");
}

void reply(std::uint8_t which, std::uint16_t status, std::string_view body) {
  server().clear_requests();
  server().script_next(testserver::Reply{.status = status, .body = std::string(body)});
  const core::Id16 folder_id = [] {
    core::Id16 id;
    id.bytes[0] = 0xf0;
    return id;
  }();
  const NewDevice device{"fuzz", Bytes{1, 2, 3}};
  switch (which % 10) {
    case 0: {
      auto answer = second_factor(api(), "challenge", SecondFactorProof::Totp{"123456"});
      if (answer) token_is(answer->device_token, body, "device_token");
      break;
    }
    case 1: {
      auto answer = second_factor_with_device(api(), "challenge", SecondFactorProof::Totp{"123456"}, device);
      if (answer) {
        token_is(answer->access_token, body, "access_token");
        token_is(answer->refresh_token, body, "refresh_token");
      }
      break;
    }
    case 2: {
      auto answer = password(api(), "a@b.nl", Bytes(32, 7));
      if (answer) token_is(answer->challenge_token, body, "challenge_token");
      break;
    }
    case 3: (void)prelogin(api(), "a@b.nl"); break;
    case 4: {
      auto answer = enroll_totp_start(api(), "enrol");
      if (answer) token_is(answer->registration_token, body, "registration_token");
      break;
    }
    case 5: {
      auto answer = enroll_webauthn_start(api(), "enrol");
      if (answer) token_is(answer->registration_token, body, "registration_token");
      break;
    }
    case 6: {
      auto answer = recovery_second_factor(api(), "recover", RecoveryProofJson::EmailCode{"123456"});
      if (answer) token_is(answer->reset_token, body, "reset_token");
      break;
    }
    case 7: {
      NewFolder request{Bytes{1}, Bytes{2}, Bytes{3}, Bytes{4}, false};
      (void)create_folder(api(), request);
      break;
    }
    case 8: {
      auto rows = purged(api(), folder_id, 1);
      if (rows) check(rows->size() <= 500, "one page of purged versions holds more than a page");
      break;
    }
    case 9: {
      auto answer = recovery_webauthn_options(api(), "recover");
      (void)answer;
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  const std::uint8_t which = in.u8();
  if (which < 128) {
    secret_document(fuzz::as_text(in.rest()));
    return 0;
  }
  // Mostly success replies; now and then a refusal, whose body the error reader takes.
  const std::uint8_t status_pick = in.u8();
  const std::uint16_t status = status_pick < 224 ? 200 : std::array<std::uint16_t, 4>{400, 401, 409, 500}[status_pick % 4];
  reply(which, status, fuzz::as_text(in.rest()));
  return 0;
}
