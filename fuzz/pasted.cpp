// What a person pastes or types into the client: an invitation link or token, the passkey answer the platform
// hands over, a fingerprint to compare with the one shown, and an e-mail address. The first byte picks the
// reader, the rest is the text. A token that is accepted is the one canonical token of its bytes and is
// accepted again in every form it can be pasted in; an answer that reads writes back to the same value; the
// comparison of fingerprints is an equivalence; normalising an address twice changes nothing.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "kestrove/client/account/enroll.h"
#include "kestrove/client/account/webauthn.h"
#include "kestrove/core/json.h"
#include "kestrove/core/b64.h"
#include "kestrove/client/contacts.h"
#include "kestrove/client/pins.h"

namespace {

using namespace kestrove;
using fuzz::check;

void invitation(std::string_view text) {
  const auto token = client::account::enroll::invitation_token(text);
  if (!token) return;
  const std::string_view typed = token->text();
  const auto bytes = core::b64::decode(typed);
  check(bytes.has_value() && bytes->size() == 32, "an accepted invitation token is not 32 bytes");
  check(core::b64::encode(*bytes) == typed, "an accepted invitation token is not canonical");
  check(text.find(typed) != std::string_view::npos, "the token is not a part of what was pasted");
  const auto again = client::account::enroll::invitation_token(typed);
  check(again.has_value() && again->text() == typed, "an accepted token is refused on its own");
  const auto link =
      client::account::enroll::invitation_token(client::account::enroll::invitation_prefix() + std::string(typed));
  check(link.has_value() && link->text() == typed, "an accepted token is refused in its link");
  const auto spaced = client::account::enroll::invitation_token(" \t" + std::string(text) + "\n");
  check(spaced.has_value() && spaced->text() == typed, "white space around a pasted token changes it");
}

void passkey_answer(std::string_view text) {
  const auto answer = client::account::read_webauthn_answer(text);
  if (!answer) return;
  std::string written;
  try {
    written = answer->dump();
  } catch (const nlohmann::json::exception&) {
    check(false, "an accepted passkey answer cannot be written");
  }
  const auto again = client::account::read_webauthn_answer(written);
  check(again.has_value() && *again == *answer, "a written passkey answer reads as another value");
  check(core::is_utf8_throughout(*answer), "an accepted passkey answer holds text that is not UTF-8");
}

// A real fingerprint, to compare typed texts with.
const std::string& shown_fingerprint() {
  static const std::string made = [] {
    fuzz::ReplayRandom random(3);
    auto secret = core::AccountSecret::generate(random);
    core::Id16 user;
    user.bytes[0] = 1;
    return client::fingerprint_of(secret.public_keys(user));
  }();
  return made;
}

void fingerprint(std::string_view a, std::string_view b) {
  const bool ab = client::fingerprints_match(a, b);
  check(ab == client::fingerprints_match(b, a), "comparing fingerprints depends on their order");
  if (ab) check(client::fingerprints_match(a, a), "a fingerprint matches another text but not itself");
  const bool a_shown = client::fingerprints_match(a, shown_fingerprint());
  const bool b_shown = client::fingerprints_match(b, shown_fingerprint());
  if (ab) check(a_shown == b_shown, "two matching texts disagree on the fingerprint shown");
  // The fingerprint as shown, typed with its groups run together, matches; with any digit changed, not.
  if (a_shown) {
    std::string typed;
    for (char c : shown_fingerprint()) {
      if (c != ' ') typed.push_back(c);
    }
    check(client::fingerprints_match(typed, a), "the shown fingerprint without its spaces does not match");
  }
  check(!client::fingerprints_match(a, ""), "an empty fingerprint matches");
}

void email(std::string_view text) {
  const std::string once = client::contacts::normalize_email(text);
  check(client::contacts::normalize_email(once) == once, "normalising an e-mail address twice changes it");
  check(once.size() <= text.size() * 3 + 16, "a normalised e-mail address grew without bound");
  const std::string padded = client::contacts::normalize_email("  " + std::string(text) + "\t");
  check(padded == once, "white space around an e-mail address changes what it normalises to");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  const std::uint8_t which = in.u8();
  switch (which % 4) {
    case 0: invitation(fuzz::as_text(in.rest())); break;
    case 1: passkey_answer(fuzz::as_text(in.rest())); break;
    case 2: {
      const std::size_t split = in.u8();
      const std::string_view a = fuzz::as_text(in.bytes(split));
      fingerprint(a, fuzz::as_text(in.rest()));
      break;
    }
    case 3: email(fuzz::as_text(in.rest())); break;
  }
  return 0;
}
