// What the server client leaves in the memory it frees, and how much memory a reply's parse builds.
//
// This program replaces the global operator new and delete: every block remembers its size, and while the
// test thread watches, every block it frees is searched for the tokens and keys of the exchanges it just made.
// Blocks freed by the loopback server's own threads are not searched (the server holds the tokens it hands
// out). Everything the search itself needs lives in static storage, so operator delete never allocates.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kestrove/client/account/enroll.h"
#include "kestrove/client/api/api.h"
#include "kestrove/client/api/auth.h"
#include "kestrove/client/api/enroll.h"
#include "kestrove/core/json.h"
#include "kestrove/client/api/links.h"
#include "kestrove/core/b64.h"
#include "kestrove/testserver/test_server.h"

namespace {

// Layout of a block: its size in the first 8 of 16 header bytes (16 keeps the alignment new promises), then
// the caller's bytes.
constexpr std::size_t kHeader = 16;

// Keeps its own copy of the bytes in a fixed array, so filling or reading a pattern never goes
// through the replaced operators. name is only borrowed; the callers pass string literals, which
// outlive the tests.
struct Pattern {
  std::array<char, 96> bytes{};
  std::size_t size = 0;
  const char* name = "";
};
// watch_for takes two slots per secret. The test below registers 19 secrets and so fills 38 slots;
// one more secret fits, after that this limit has to grow.
constexpr std::size_t kMaxPatterns = 40;
std::array<Pattern, kMaxPatterns> g_patterns;
std::size_t g_pattern_count = 0;
// Counts every match, also past the eight names that are kept, so the count can be larger than the
// list of names.
std::atomic<std::size_t> g_hits{0};
std::array<const char*, 8> g_hit_names{};

thread_local bool t_watching = false;
// Bytes as the callers asked for them, without the headers. t_peak only rises until a test sets it
// back to t_live.
thread_local std::size_t t_live = 0;
thread_local std::size_t t_peak = 0;

// Counts one hit for each pattern found, not for each block: a freed block that still holds a
// whole 64-character token matches both the token and its 16-byte start, which makes two hits.
void scan(const char* block, std::size_t size) {
  for (std::size_t i = 0; i < g_pattern_count; ++i) {
    const Pattern& pattern = g_patterns[i];
    // A block shorter than the pattern cannot contain it, but may still match the short form: a
    // 20-byte block is searched for the 16-byte start of a token and not for its 64 bytes.
    if (pattern.size == 0 || size < pattern.size) continue;
    // memmem works on lengths, so zero bytes inside raw keys or blocks do not end the search. The
    // whole requested size is searched, including what lies past the end of a string that has
    // since become shorter.
    if (memmem(block, size, pattern.bytes.data(), pattern.size) != nullptr) {
      // fetch_add returns the count before this hit, so the first hit lands in slot 0 and the
      // ninth finds no slot.
      const std::size_t hit = g_hits.fetch_add(1);
      if (hit < g_hit_names.size()) g_hit_names[hit] = pattern.name;
    }
  }
}

// A request for 100 bytes takes 116 from malloc, counts as 100, and returns the address 16 bytes
// in. Such a pointer can only be given back through release, which steps back over the header.
void* allocate(std::size_t size) {
  auto* base = static_cast<char*>(std::malloc(size + kHeader));
  if (base == nullptr) throw std::bad_alloc();
  std::memcpy(base, &size, sizeof size);
  t_live += size;
  t_peak = std::max(t_peak, t_live);
  return base + kHeader;
}

void release(void* pointer) noexcept {
  // Deleting a null pointer is allowed in C++, and there is no header in front of it to read.
  if (pointer == nullptr) return;
  char* base = static_cast<char*>(pointer) - kHeader;
  // The unsized forms of delete are not told the size, so it comes from the header for all of
  // them.
  std::size_t size = 0;
  std::memcpy(&size, base, sizeof size);
  // A block freed on another thread than the one that made it skews the counts of both; the tests below
  // measure only what their own thread builds and frees.
  t_live -= std::min(t_live, size);
  // The owner's destructor has already run, so bytes it wiped are gone and whatever is found was
  // really left behind. The search must come before free, after which the block may no longer be
  // read.
  if (t_watching) scan(base + kHeader, size);
  std::free(base);
}

}  // namespace

// The new and delete forms below have to stay replaced as a set: release expects a header 16 bytes
// before the pointer, and a block from any other allocator has none.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The exception has to be caught here, because one that leaves a noexcept function ends the
// program. The caller sees null instead.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
// The size argument is ignored; the header holds the size that was counted at allocation, so
// t_live goes down by the same amount.
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }

namespace kestrove::client::api {
namespace {

using testserver::Reply;
using testserver::TestServer;

// Looks for the whole secret and for its first 16 bytes, which a copy left behind by a growing buffer holds.
void watch_for(const char* name, std::string_view secret) {
  // A 64-character token is registered at 64 and at 16 bytes. For a 12-character code both sizes
  // come out as 12, so the same pattern is stored twice and one leftover copy counts double, which
  // does not matter to a test that expects zero.
  for (const std::size_t size : {secret.size(), std::min<std::size_t>(secret.size(), 16)}) {
    // A failed ASSERT returns from this function only: the test is marked as failed but runs on
    // without the pattern.
    ASSERT_LT(g_pattern_count, kMaxPatterns);
    // Every slot has the same capacity of 96 bytes, so slot 0 stands for all. The longest secret
    // registered below has 90.
    ASSERT_LE(size, g_patterns[0].bytes.size());
    Pattern& pattern = g_patterns[g_pattern_count++];
    std::memcpy(pattern.bytes.data(), secret.data(), size);
    pattern.size = size;
    pattern.name = name;
  }
}

// length includes the prefix: "dt-" with 64 gives 3 fixed and 61 random characters. The alphabet
// has nothing that JSON escapes, so a token stands in a reply body exactly as it is searched for.
std::string random_text(std::mt19937_64& random, std::string_view prefix, std::size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string text(prefix);
  // Both bounds are inclusive, hence the minus one: indexes run from 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  while (text.size() < length) text.push_back(kAlphabet[pick(random)]);
  return text;
}

bool same(const core::SecretBuffer& buffer, std::string_view text) { return buffer.text() == text; }

TEST(FreedMemory, HoldsNoTokenOrKeyAfterTheCallsThatCarryThem) {
  const auto seed = std::random_device{}();
  // Puts the seed in the failure message, so that a failing run can be repeated with the same
  // secrets.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);

  // The secrets of the exchanges, long enough that a hit is never chance. Tokens of several lengths, so that
  // the lexer's buffer grows through several sizes.
  const std::string challenge = random_text(random, "ch-", 40);
  const std::string device_token = random_text(random, "dt-", 64);
  const std::string access = random_text(random, "at-", 80);
  const std::string refresh = random_text(random, "rt-", 44);
  const std::string access_2 = random_text(random, "at2-", 90);
  const std::string refresh_2 = random_text(random, "rt2-", 33);
  const std::string invitation = random_text(random, "inv-", 40);
  const std::string enrollment = random_text(random, "en-", 48);
  const std::string registration = random_text(random, "reg-", 52);
  const std::string totp_secret = random_text(random, "", 32);
  // The URI is not registered itself; a leftover copy of it is found through the secret inside it.
  const std::string otpauth = "otpauth://totp/Kestrove:jan?secret=" + totp_secret + "&issuer=Kestrove";
  const std::string access_3 = random_text(random, "at3-", 60);
  const std::string refresh_3 = random_text(random, "rt3-", 61);
  const std::string link_token = random_text(random, "lt-", 70);
  // A one-time code as typed (short enough for a string's own storage), and an invitation link's token.
  const std::string typed_code = random_text(random, "", 12);
  std::array<std::uint8_t, 32> invitation_bytes{};
  // The cast keeps the low 8 bits of each 64-bit draw.
  for (auto& byte : invitation_bytes) byte = static_cast<std::uint8_t>(random());
  const std::string invitation_link_token = core::b64::encode(invitation_bytes);
  std::array<std::uint8_t, 32> auth_key{}, new_auth_key{}, recovery_auth{};
  for (auto* key : {&auth_key, &new_auth_key, &recovery_auth}) {
    for (auto& byte : *key) byte = static_cast<std::uint8_t>(random());
  }
  // A request body of JSON text cannot hold raw key bytes, so the encoded forms are secrets to
  // search for as well.
  const std::string auth_key_text = core::b64::encode(auth_key);
  const std::string new_auth_key_text = core::b64::encode(new_auth_key);
  const std::string recovery_auth_text = core::b64::encode(recovery_auth);

  // The stored names need no reset, since only as many as there are hits are read.
  g_pattern_count = 0;
  g_hits = 0;
  watch_for("challenge token", challenge);
  watch_for("device token", device_token);
  watch_for("access token", access);
  watch_for("refresh token", refresh);
  watch_for("refreshed access token", access_2);
  watch_for("refreshed refresh token", refresh_2);
  watch_for("invitation token", invitation);
  watch_for("enrolment token", enrollment);
  watch_for("registration token", registration);
  watch_for("one-time code secret", totp_secret);
  watch_for("enrolled access token", access_3);
  watch_for("enrolled refresh token", refresh_3);
  watch_for("app key token", link_token);
  watch_for("one-time code", typed_code);
  watch_for("invitation link token", invitation_link_token);
  watch_for("auth key", std::string_view(reinterpret_cast<const char*>(auth_key.data()), auth_key.size()));
  watch_for("auth key text", auth_key_text);
  watch_for("new auth key text", new_auth_key_text);
  watch_for("recovery auth text", recovery_auth_text);

  auto server = TestServer::start();
  ASSERT_NE(server, nullptr);
  // A JSON object, so the replies below insert it without quotes around it.
  const std::string account =
      R"({"user_id":"0f8e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b","account_public_keys":"AQ","wrapped_account_secret":"Ag",)"
      R"("kdf_params":"Aw"})";
  const auto session = [&](const std::string& a, const std::string& r) {
    return Reply{.status = 200,
                 .body = R"({"access_token":")" + a + R"(","refresh_token":")" + r + R"(","account":)" + account + "}"};
  };
  // All scripting has to be done before watching starts. Joining the bodies makes temporary
  // strings with tokens in them, and these are freed on this thread.
  server->script("POST", "/api/v1/auth/password",
                 Reply{.body = R"({"challenge_token":")" + challenge + R"(","factors":["totp"]})"});
  server->script("POST", "/api/v1/auth/second-factor",
                 Reply{.body = R"({"device_token":")" + device_token + R"(","account":)" + account + "}"});
  server->script("POST", "/api/v1/auth/device", session(access, refresh));
  // The refresh token comes first here and second in session(), so the parse meets the two fields
  // in both orders.
  server->script("POST", "/api/v1/auth/refresh",
                 Reply{.body = R"({"refresh_token":")" + refresh_2 + R"(","access_token":")" + access_2 + R"("})"});
  server->script("POST", "/api/v1/auth/password/change", Reply::empty(200));
  server->script("POST", "/api/v1/auth/recovery-code", Reply::empty(200));
  server->script("POST", "/api/v1/invitations/accept", Reply{.body = R"({"enrollment_token":")" + enrollment + "\"}"});
  server->script("POST", "/api/v1/enroll/totp/start",
                 Reply{.body = R"({"registration_token":")" + registration + R"(","otpauth_uri":")" + otpauth + "\"}"});
  server->script("POST", "/api/v1/enroll/totp/finish", session(access_3, refresh_3));
  const core::Id16 folder = *core::Id16::parse_any_form("0f8e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5c");
  server->script("POST", "/api/v1/folders/" + folder.to_uuid_text() + "/app-keys",
                 Reply{.body = R"({"token":")" + link_token + "\"}"});
  auto made = Api::create(server->base_url());
  ASSERT_TRUE(made.has_value());
  // Refers into made, so it must not be used once made is overwritten at the end.
  Api& api = *made;
  const NewDevice device{.name = "Werkplek", .writer_cert = {1, 2, 3}};
  // Lives outside the watched block and is destroyed after watching ends, so this copy of the
  // typed code is not itself counted.
  const SecondFactorProof code = SecondFactorProof::Totp{typed_code};

  // Outcomes are stored and checked later. An ASSERT in the watched part would return with
  // t_watching still set, and a failing check would build its message in blocks that are searched.
  std::array<bool, 11> ok{};
  t_watching = true;
  {
    // The results live in this inner block so that they are destroyed, and their buffers searched,
    // while watching is still on.
    auto step_1 = password(api, "jan@example.nl", auth_key);
    ok[0] = step_1 && same(step_1->challenge_token, challenge);
    // Each step needs the token from the one before. After a failure the error is passed along, so
    // if step 1 fails ok[0] to ok[3] all stay false.
    auto step_2 = step_1 ? second_factor(api, step_1->challenge_token.text(), code) : std::unexpected(step_1.error());
    ok[1] = step_2 && same(step_2->device_token, device_token);
    auto step_3 = step_2 ? register_device(api, step_2->device_token.text(), device) : std::unexpected(step_2.error());
    ok[2] = step_3 && same(step_3->access_token, access) && same(step_3->refresh_token, refresh);
    if (step_3) api.set_access_token(step_3->access_token.text());
    // The result has two layers: pair says whether there is an outcome at all, *pair whether that
    // outcome holds tokens.
    auto pair = step_3 ? api.refresh_with_token(step_3->refresh_token) : std::nullopt;
    ok[3] = pair && *pair && same((*pair)->access_token, access_2) && same((*pair)->refresh_token, refresh_2);
    ok[4] = change_password(api, auth_key, std::array<std::uint8_t, 1>{1}, new_auth_key, std::array<std::uint8_t, 1>{2})
                .has_value();
    ok[5] = replace_recovery_code(api, recovery_auth, std::array<std::uint8_t, 1>{3}).has_value();
    const AcceptMaterial material{.kdf_params = {}, .auth_key = auth_key, .account_public_keys = {},
                                  .wrapped_account_secret = {}, .wrapped_recovery_secret = {},
                                  .recovery_auth = recovery_auth};
    auto accepted = invitation_accept(api, invitation, material);
    ok[6] = accepted && same(*accepted, enrollment);
    auto started = accepted ? enroll_totp_start(api, accepted->text()) : std::unexpected(accepted.error());
    ok[7] = started && same(started->registration_token, registration) && same(started->otpauth_uri, otpauth);
    // The enrolment token serves both the start and the finish call, so accepted has to stay alive
    // until here.
    auto finished = started ? enroll_finish(api, accepted->text(), started->registration_token.text(), code,
                                            "Telefoon", device)
                            : std::unexpected(started.error());
    ok[8] = finished && same(finished->access_token, access_3) && same(finished->refresh_token, refresh_3);
    auto app_key = create_app_key(api, folder, NewAppKey{.app_key_id = folder, .name = "Back-up", .scope = "r"});
    ok[9] = app_key && same(*app_key, link_token);
    const auto link = account::enroll::invitation_token(invitation_link_token);
    ok[10] = link && same(*link, invitation_link_token);
  }
  // Dropping the Api frees its token cell and its connections, on this thread.
  made = std::unexpected(ClientError::user("einde"));
  // Must follow the reset of made and come before the test returns: the secret strings declared
  // above are freed at the end and would each count as a hit.
  t_watching = false;

  for (std::size_t i = 0; i < ok.size(); ++i) EXPECT_TRUE(ok[i]) << "step " << i;
  const std::size_t hits = g_hits;
  for (std::size_t i = 0; i < std::min(hits, g_hit_names.size()); ++i) ADD_FAILURE() << "freed: " << g_hit_names[i];
  EXPECT_EQ(hits, 0u);
}

// The memory a parse builds stays within a small multiple of its text, whatever the text's shape.
TEST(ParseMemory, StaysWithinItsBudgetForHostileShapes) {
  constexpr std::size_t kSize = std::size_t{4} << 20;
  // open, many times item, then close. close brings a last element without a comma, so the text
  // stays well-formed: "[", then "0," repeated, then "0]".
  struct Case {
    const char* name;
    std::string_view item;
    const char* open;
    const char* close;
  };
  const Case cases[] = {
      {"empty strings", R"("",)", "[", R"(""])"},
      {"zeros", "0,", "[", "0]"},
      {"empty arrays", "[],", "[", "[]]"},
      {"empty objects", "{},", "[", "{}]"},
      {"one key repeated", R"("a":0,)", "{", R"("a":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.open;
    while (text.size() < kSize) text += c.item;
    text += c.close;
    // The text is already counted in t_live, so subtracting this leaves only what the parse adds.
    const std::size_t before = t_live;
    // The peak may still stand at an earlier, higher value, for instance from the previous case,
    // and would then hide what this parse does.
    t_peak = t_live;
    // The result is destroyed at the end of this statement, so t_live drops again; the peak keeps
    // the highest point.
    const bool read = core::parse_json(text).has_value();
    const std::size_t built = t_peak - before;
    EXPECT_FALSE(read);
    // The budget follows the length of the text and not the number of values. In the "zeros" case
    // a value takes two bytes of text, "0,", so it may cost at most twice the factor in memory.
    EXPECT_LE(built, (core::kJsonBuildFactor + 2) * text.size()) << "built " << built << " for " << text.size();
  }
}

}  // namespace
}  // namespace kestrove::client::api
