/*
 * Exercises the profile on disk and its sealed secrets: save, load, open, remove, the secrets JSON
 * and the UTC time text. Several tests save sample_profile() with sample_secrets() into a
 * temporary home, edit profiel.json as plain text, and check which step refuses it. Profile::load
 * parses the outer JSON without a key; open then needs the key and authenticates the identity
 * fields, so an edited e-mail passes the first and fails the second. kSampleSecretsJson is the
 * byte-exact text of sample_secrets(), so the two must change together.
 */
#include "kestrove/client/profile.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/core/b64.h"
#include "kestrove/core/primitives/seal.h"
#include "kestrove/test/temp_dir.h"

#include "fakes/fixed_random.h"
#include "test_bytes.h"

namespace kestrove::client {
namespace {

namespace fs = std::filesystem;
using test::from_hex;

// The parse result is dereferenced unchecked, so `text` must be a valid UUID.
core::Id16 id_of(std::string_view text) { return *core::Id16::parse_uuid_text(text); }

// Makes a key whose bytes are all `fill`. Two fills give two different keys, which is how a test
// gets a wrong key: 0x43 where the profile was sealed under 0x42.
core::SecretKey32 key_of(std::uint8_t fill) {
  core::SecretKey32 key;
  std::ranges::fill(key.fill(), fill);
  return key;
}

// Reads in binary mode so comparisons are byte for byte. A file that can't be opened gives an
// empty string, not a test failure.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Overwrites the file in place, bypassing save() and its temporary file, so a test can plant any
// bytes, valid or not.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Replaces only the first occurrence: replacing "{" in the secrets JSON touches just the outermost
// brace. When `from` is absent the test fails, because otherwise a case would quietly run on
// unedited text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The byte values are picked for their base64url text. fb ff 01 encodes to "-_8B", holding both
// characters that differ from the standard alphabet. 00 10 83 10 51 encodes to "ABCDEFE", whose
// last character carries two unused bits. `sealed` stays unset until save() fills it.
Profile sample_profile() {
  Profile profile;
  profile.server = "https://sync.kestrove.test/";
  profile.email = "ana@example.nl";
  profile.user_id = id_of("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
  profile.writer_id = id_of("11111111-2222-4333-8444-555555555555");
  profile.kdf_params = {0xfb, 0xff, 0x01};
  profile.wrapped_account_secret = {0x00, 0x10, 0x83, 0x10, 0x51};
  return profile;
}

// The refresh token holds a quote and a backslash so that writing it must escape both. Any change
// here must be repeated in kSampleSecretsJson.
Secrets sample_secrets() {
  Secrets secrets;
  std::ranges::fill(secrets.writer_secret.fill(), 0x07);
  secrets.writer_cert = {0xde, 0xad, 0xbe, 0xef};
  secrets.refresh_token = core::SecretBuffer::from_text("vernieuw\"tok\\en");
  secrets.access_token = core::SecretBuffer::from_text("toegang");
  core::ChainAnchor head;
  head.seq = 42;
  std::ranges::fill(head.hash, 0xab);
  // The higher id goes in first, yet the expected JSON lists 00000000-… before ffffffff-…, so the
  // written order follows the ids and not the order of insertion.
  secrets.known_heads[id_of("ffffffff-0000-4000-8000-000000000001")] = head;
  head.seq = 7;
  secrets.known_heads[id_of("00000000-0000-4000-8000-000000000002")] = head;
  Pin pin;
  pin.account_public_keys = {0x01, 0x02};
  pin.fingerprint = "12345 67890";
  pin.email = "bo@example.nl";
  pin.first_seen = UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5}};
  pin.confirmed = true;
  secrets.pins[id_of("22222222-3333-4444-8555-666666666666")] = pin;
  secrets.root_folder = id_of("33333333-4444-4555-8666-777777777777");
  return secrets;
}

// The secrets JSON of sample_secrets(), written out from the file format by hand.
constexpr std::string_view kSampleSecretsJson =
    R"({"writer_secret":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc","writer_cert":"3q2-7w",)"
    R"("refresh_token":"vernieuw\"tok\\en","access_token":"toegang",)"
    R"("known_heads":{"00000000-0000-4000-8000-000000000002":{"seq":7,"hash":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s"},)"
    R"("ffffffff-0000-4000-8000-000000000001":{"seq":42,"hash":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s"}},)"
    R"("pins":{"22222222-3333-4444-8555-666666666666":{"account_public_keys":"AQI","fingerprint":"12345 67890",)"
    R"("email":"bo@example.nl","first_seen":"2026-03-04T05:00:00Z","confirmed":true}},)"
    R"("root_folder":"33333333-4444-4555-8666-777777777777"})";

// Fixes the format to the byte. Since the random source is predictable, the whole file can be
// rebuilt independently with libsodium and compared as text.
TEST(ProfileSave, WritesTheExactFileAndSealsTheSecretsUnderTheIdentity) {
  kestrove::test::TempDir temp;
  const fs::path home = temp.path() / "a" / "home";
  fs::create_directories(home);
  // The home already exists and is open to everybody, so the later permission check proves that
  // save() narrows an existing directory, not only one it creates.
  fs::permissions(home, fs::perms::all);
  Profile profile = sample_profile();
  const auto kek = key_of(0x42);
  test::FixedRandom random;  // nonce 00 01 … 17, then the temporary name

  ASSERT_TRUE(profile.save(home, kek, sample_secrets(), random).has_value());

  // The sealed part, made here with the cipher directly: header 01 01, nonce, ciphertext; the associated data
  // is the header followed by label "kestrove/v1/cli-profile" | user | writer | server | email.
  std::vector<std::uint8_t> full_aad = from_hex("0101 00000017");
  // The label is 23 bytes long, which is the big-endian length 00000017 put in front of it above.
  for (char c : std::string_view("kestrove/v1/cli-profile")) full_aad.push_back(static_cast<std::uint8_t>(c));
  // The two ids have a fixed size of 16 bytes, so they go in without a length.
  for (auto b : profile.user_id.bytes) full_aad.push_back(b);
  for (auto b : profile.writer_id.bytes) full_aad.push_back(b);
  // Server and e-mail vary in length, so each gets a four-byte big-endian length; without it,
  // bytes could move from one text to the other and leave the associated data unchanged. Three
  // zero bytes plus one size byte suffice here because both are under 256 bytes: 27 (0x1b) for the
  // server and 14 (0x0e) for the e-mail.
  for (std::string_view text : {std::string_view(profile.server), std::string_view(profile.email)}) {
    for (auto b : from_hex("000000")) full_aad.push_back(b);
    full_aad.push_back(static_cast<std::uint8_t>(text.size()));
    for (char c : text) full_aad.push_back(static_cast<std::uint8_t>(c));
  }
  std::vector<std::uint8_t> envelope = from_hex("0101");
  // The 24 nonce bytes are 0 to 23, the first bytes the fixed random source hands out. save() must
  // therefore draw the nonce before it draws the name of the temporary file.
  for (std::uint8_t i = 0; i < 24; ++i) envelope.push_back(i);
  // The ciphertext is as long as the plaintext plus the authentication tag.
  std::vector<std::uint8_t> cipher(kSampleSecretsJson.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long cipher_size = 0;
  // The nonce is read straight out of `envelope`, behind the two header bytes. The output goes to
  // a buffer of its own and is appended only afterwards, as growing `envelope` could move the
  // nonce during the call.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      cipher.data(), &cipher_size, reinterpret_cast<const unsigned char*>(kSampleSecretsJson.data()),
      kSampleSecretsJson.size(), full_aad.data(), full_aad.size(), nullptr, envelope.data() + 2, kek.data());
  envelope.insert(envelope.end(), cipher.begin(), cipher.end());
  // aad() returns the associated data without the 01 01 header; sealing puts the header in front,
  // as the comparison with the hand-made ciphertext shows.
  EXPECT_EQ(profile.aad(), std::vector<std::uint8_t>(full_aad.begin() + 2, full_aad.end()));

  // The layout is part of the format: keys in this order, two spaces of indentation, and no
  // newline after the closing brace.
  const std::string expected =
      "{\n"
      "  \"server\": \"https://sync.kestrove.test/\",\n"
      "  \"email\": \"ana@example.nl\",\n"
      "  \"user_id\": \"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3\",\n"
      "  \"writer_id\": \"11111111-2222-4333-8444-555555555555\",\n"
      "  \"kdf_params\": \"-_8B\",\n"
      "  \"wrapped_account_secret\": \"ABCDEFE\",\n"
      "  \"sealed\": \"" +
      core::b64::encode(envelope) +
      "\"\n"
      "}";
  EXPECT_EQ(read_text(home / "profiel.json"), expected);
  EXPECT_EQ(fs::status(home / "profiel.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(home).permissions(), fs::perms::owner_all);
  // A single entry means the temporary file was renamed or removed, and that save() leaves no lock
  // file in the home.
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator{}), 1);
}

TEST(ProfileSave, LoadsAndOpensWhatItSaved) {
  kestrove::test::TempDir temp;
  Profile profile = sample_profile();
  const auto kek = key_of(0x42);
  ASSERT_TRUE(profile.save(temp.path(), kek, sample_secrets(), core::system_random()).has_value());

  auto loaded = Profile::load(temp.path());
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  // save() also stores the new envelope in `profile` itself, so the object that was saved can be
  // compared directly with the one read back.
  EXPECT_EQ(**loaded, profile);
  auto secrets = (*loaded)->open(kek);
  ASSERT_TRUE(secrets.has_value());
  const Secrets expected = sample_secrets();
  EXPECT_TRUE(core::equal(secrets->writer_secret, expected.writer_secret));
  EXPECT_EQ(secrets->writer_cert, expected.writer_cert);
  EXPECT_EQ(secrets->refresh_token.text(), expected.refresh_token.text());
  EXPECT_EQ(secrets->access_token.text(), expected.access_token.text());
  EXPECT_EQ(secrets->known_heads, expected.known_heads);
  EXPECT_EQ(secrets->pins, expected.pins);
  EXPECT_EQ(secrets->root_folder, expected.root_folder);

  // A wrong key gives the same error as a damaged file, so a caller can't tell the two apart from
  // the error alone.
  EXPECT_EQ((*loaded)->open(key_of(0x43)).error(), ClientError::profile_damaged());
}

TEST(ProfileOpen, RefusesAProfileWhoseIdentityFieldsWereEdited) {
  kestrove::test::TempDir temp;
  Profile profile = sample_profile();
  const auto kek = key_of(0x42);
  ASSERT_TRUE(profile.save(temp.path(), kek, sample_secrets(), core::system_random()).has_value());
  const std::string original = read_text(temp.path() / "profiel.json");
  // Each edit leaves the JSON and the ids well formed, so only the authentication can catch it.
  // The second edit drops just the final slash of the server, which shows that the address is
  // bound as exact text and not normalised first.
  const std::pair<std::string_view, std::string_view> edits[] = {
      {"ana@example.nl", "eva@example.nl"},
      {"https://sync.kestrove.test/", "https://sync.kestrove.test"},
      {"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d4"},
      {"11111111-2222-4333-8444-555555555555", "11111111-2222-4333-8444-555555555556"},
  };
  for (const auto& [from, to] : edits) {
    SCOPED_TRACE(to);
    // Every round starts again from `original`, so exactly one field differs from what was sealed.
    write_text(temp.path() / "profiel.json", replaced(original, from, to));
    auto loaded = Profile::load(temp.path());
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    // open() rebuilds the associated data from the loaded fields; one changed byte there makes the
    // tag check fail, even with the right key.
    EXPECT_EQ((*loaded)->open(kek).error(), ClientError::profile_damaged());
  }
}

TEST(ProfileLoad, RefusesDamagedFilesAndAcceptsTheLenientForms) {
  kestrove::test::TempDir temp;
  Profile profile = sample_profile();
  const auto kek = key_of(0x42);
  ASSERT_TRUE(profile.save(temp.path(), kek, sample_secrets(), core::system_random()).has_value());
  const std::string good = read_text(temp.path() / "profiel.json");
  const std::string user_line = "\"user_id\": \"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3\"";

  struct Case {
    std::string_view name;
    std::string text;
  };
  // All of these must be refused by load() itself, before a key is involved. In "leftover bits
  // set", seven characters carry 42 bits for 5 bytes (40 bits): the final E is 000100 with both
  // spare bits zero, while F is 000101 and sets one. Refusing it leaves one valid text per value.
  const Case damaged[] = {
      {"padded base64", replaced(good, "\"-_8B\"", "\"-_8B=\"")},
      {"padding on a short value", replaced(good, "\"ABCDEFE\"", "\"ABCDEFE=\"")},
      {"standard alphabet", replaced(good, "\"-_8B\"", "\"+/8B\"")},
      {"leftover bits set", replaced(good, "\"ABCDEFE\"", "\"ABCDEFF\"")},
      {"a key given twice",
       replaced(good, "\"email\": \"ana@example.nl\",", R"("email": "a@b.nl", "email": "c@d.nl",)")},
      {"a key missing", replaced(good, "  \"kdf_params\": \"-_8B\",\n", "")},
      {"a value of the wrong type", replaced(good, "\"ana@example.nl\"", "7")},
      {"a bad id", replaced(good, "0a1b2c3d-4e5f", "0a1b2c3d_4e5f")},
      {"data after the object", good + "\n{}"},
      {"not an object", "[" + good + "]"},
      {"cut short", good.substr(0, good.size() - 2)},
      {"not UTF-8", replaced(good, "ana@", "an\xff@")},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    write_text(temp.path() / "profiel.json", c.text);
    auto loaded = Profile::load(temp.path());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), ClientError::profile_damaged());
  }

  // These differ from the canonical text but mean the same profile. The id variants must all parse
  // to the same 16 bytes.
  const Case accepted[] = {
      {"an extra key", replaced(good, "{\n", "{\n  \"later\": {\"x\": [1, 2]},\n")},
      {"upper-case id", replaced(good, user_line, "\"user_id\": \"0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3\"")},
      {"id without hyphens", replaced(good, user_line, "\"user_id\": \"0a1b2c3d4e5f4a6b8c7d8e9fa0b1c2d3\"")},
      {"braced id", replaced(good, user_line, "\"user_id\": \"{0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3}\"")},
      {"urn id", replaced(good, user_line, "\"user_id\": \"urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3\"")},
      {"white space after", good + " \n\t"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    write_text(temp.path() / "profiel.json", c.text);
    auto loaded = Profile::load(temp.path());
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    const bool extra = c.name == "an extra key";
    Profile expected = profile;
    // An unknown key keeps its value as compact JSON text: the spaces in {"x": [1, 2]} are gone
    // from what is stored.
    if (extra) expected.unknown = {{"later", R"({"x":[1,2]})"}};
    EXPECT_EQ(**loaded, expected);
    // The associated data holds the ids as bytes, not as text, so a profile whose id was respelled
    // in upper case still opens. The unknown key isn't part of it either.
    ASSERT_TRUE((*loaded)->open(kek).has_value());
    // The next save writes the canonical form again, with a key it does not know after its own.
    ASSERT_TRUE((*loaded)->save(temp.path(), kek, sample_secrets(), core::system_random()).has_value());
    const std::string rewritten = read_text(temp.path() / "profiel.json");
    EXPECT_NE(rewritten.find(user_line), std::string::npos);
    const auto later = rewritten.find(R"("later": {"x":[1,2]})");
    // `extra` is true for just one case, so this also checks that no "later" key turns up in the
    // others.
    EXPECT_EQ(later != std::string::npos, extra);
    if (extra) {
      // The key was inserted at the top of the file, so finding it behind "sealed" proves that
      // saving moved it.
      EXPECT_LT(rewritten.find("\"sealed\""), later);
    }
  }
}

TEST(ProfileSave, KeepsTheFieldsOfANewerVersionInTheFileAndInTheSealedPart) {
  kestrove::test::TempDir temp;
  const auto kek = key_of(0x42);
  // What a newer version wrote: a key of its own in the file and one in the sealed part.
  Profile newer = sample_profile();
  // The unknown key is placed between two known ones, so that its position after root_folder at
  // the end of the test shows it was collected and written last.
  const std::string sealed_json = replaced(std::string(kSampleSecretsJson), R"("writer_cert")",
                                           R"("later_secret":{"k":["geheim",1]},"writer_cert")");
  // The envelope is sealed by hand over the edited JSON, with the profile's own aad(), or open()
  // would refuse it.
  newer.sealed = core::primitives::seal(kek, newer.aad(), core::as_bytes(sealed_json), core::system_random());
  // to_file_text() writes the envelope already in `sealed` and seals nothing itself, which lets
  // the hand-made one reach the file.
  std::string file = newer.to_file_text().value();
  write_text(temp.path() / "profiel.json", replaced(file, "{\n", "{\n  \"apparaat_naam\": \"laptop\",\n"));

  // This version opens it, changes a token and saves.
  auto loaded = Profile::load(temp.path());
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  auto secrets = (*loaded)->open(kek);
  ASSERT_TRUE(secrets.has_value());
  secrets->access_token = core::SecretBuffer::from_text("nieuw");
  // The unknown fields travel in the loaded Profile and in the opened Secrets. Saving a freshly
  // built Secrets instead would drop the ones from the sealed part.
  ASSERT_TRUE((*loaded)->save(temp.path(), kek, *secrets, core::system_random()).has_value());

  const std::string rewritten = read_text(temp.path() / "profiel.json");
  EXPECT_NE(rewritten.find(R"("apparaat_naam": "laptop")"), std::string::npos) << rewritten;
  auto again = Profile::load(temp.path());
  ASSERT_TRUE(again.has_value() && again->has_value());
  // Unknown keys of the file are pairs of name and raw JSON value, so a string keeps its quotes.
  EXPECT_EQ((*again)->unknown, (std::vector<std::pair<std::string, std::string>>{{"apparaat_naam", "\"laptop\""}}));
  auto reopened = (*again)->open(kek);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->access_token.text(), "nieuw");
  // Unlike in the outer file, the unknown part of the secrets is one raw fragment of names and
  // values without braces, ready to be written before the closing brace.
  EXPECT_EQ(reopened->unknown.text(), R"("later_secret":{"k":["geheim",1]})");
  auto json = profile::secrets_json(*reopened);
  ASSERT_TRUE(json.has_value());
  EXPECT_TRUE(json->text().ends_with(R"("root_folder":"33333333-4444-4555-8666-777777777777","later_secret":{"k":["geheim",1]}})"));
}

TEST(ProfileLoad, SmallFaultsOfTheHomeAndTheFile) {
  kestrove::test::TempDir temp;
  const auto kek = key_of(0x42);
  Profile profile = sample_profile();
  ASSERT_TRUE(profile.save(temp.path(), kek, sample_secrets(), core::system_random()).has_value());
  const std::string good = read_text(temp.path() / "profiel.json");
  // `arrange` puts one fault into the home and `check` states the outcome. The lambdas that
  // capture by reference use `good`, `profile` and `kek`, which outlive the loop.
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& home)> arrange;
    std::function<void(const fs::path& home)> check;
  };
  const Case cases[] = {
      {"a home path that is a file reads as unreadable, not as no profile",
       [](const fs::path& home) { write_text(home / "thuis", "geen map"); },
       [](const fs::path& home) {
         // Only a path that doesn't exist counts as "no profile". A home that is a regular file is
         // an error, so a caller won't mistake it for a first start.
         EXPECT_EQ(Profile::load(home / "thuis").error(),
                   ClientError::local_io("Kon het profiel niet lezen.", core::IoKind::NotADirectory));
       }},
      {"a file over the size bound is damaged",
       [&](const fs::path& home) { write_text(home / "profiel.json", good + std::string((16u << 20) + 1, ' ')); },
       [](const fs::path& home) { EXPECT_EQ(Profile::load(home).error(), ClientError::profile_damaged()); }},
      {"a file at the size bound is read",
       [&](const fs::path& home) { write_text(home / "profiel.json", good + std::string((16u << 20) - good.size(), ' ')); },
       [&](const fs::path& home) {
         // The padding brings the file to exactly 16 MiB (16,777,216 bytes), which is still
         // allowed. White space after the object is valid, so in both size cases the length alone
         // decides.
         auto loaded = Profile::load(home);
         ASSERT_TRUE(loaded.has_value() && loaded->has_value());
         EXPECT_EQ(**loaded, profile);
       }},
      {"a stale temporary file of a crashed save is removed at the next save, a live one kept",
       [](const fs::path& home) {
         for (const char* name : {"profiel.json.00000000000000aa.tmp", "profiel.json.00000000000000bb.tmp",
                                  "profiel.json.00000000000000cc.tmp"}) {
           write_text(home / name, "half");
         }
         // "aa" and "bb" are dated an hour back, while "cc" keeps its fresh time. Only "aa" will
         // be both old and unlocked, and both conditions are needed for removal.
         const auto old = fs::file_time_type::clock::now() - std::chrono::hours{1};
         fs::last_write_time(home / "profiel.json.00000000000000aa.tmp", old);
         fs::last_write_time(home / "profiel.json.00000000000000bb.tmp", old);
       },
       [&](const fs::path& home) {
         // The writer of "bb" still lives: it holds its file's lock.
         const int live = ::open((home / "profiel.json.00000000000000bb.tmp").c_str(), O_RDONLY | O_CLOEXEC);
         // flock() belongs to the open file description, so this lock also conflicts with an
         // attempt through another descriptor in the same process. It must be held until save()
         // has returned.
         ASSERT_EQ(::flock(live, LOCK_EX), 0);
         // A copy is saved because save() replaces `sealed`, and `profile` has to keep matching
         // `good`.
         Profile saved = profile;
         ASSERT_TRUE(saved.save(home, kek, sample_secrets(), core::system_random()).has_value());
         ::close(live);
         EXPECT_FALSE(fs::exists(home / "profiel.json.00000000000000aa.tmp"));
         EXPECT_TRUE(fs::exists(home / "profiel.json.00000000000000bb.tmp"));  // locked by a live writer
         EXPECT_TRUE(fs::exists(home / "profiel.json.00000000000000cc.tmp"));  // too young to judge
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the valid file before each case, so an oversized one can't affect the next. Other
    // files a case made stay in the home.
    write_text(temp.path() / "profiel.json", good);
    c.arrange(temp.path());
    c.check(temp.path());
  }
}

TEST(ProfileLoad, MissingFileOrHomeIsNoneAndCreatesNothing) {
  kestrove::test::TempDir temp;
  // The outer result says whether reading worked, the inner optional whether there is a profile. A
  // missing home gives success with an empty optional.
  auto loaded = Profile::load(temp.path() / "nergens");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_FALSE(fs::exists(temp.path() / "nergens"));

  loaded = Profile::load(temp.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

// Removal can be repeated: a missing file, and even a missing home, count as success.
TEST(ProfileRemove, DeletesTheFileAndAcceptsOneAlreadyGone) {
  kestrove::test::TempDir temp;
  Profile profile = sample_profile();
  ASSERT_TRUE(profile.save(temp.path(), key_of(1), sample_secrets(), core::system_random()).has_value());
  EXPECT_TRUE(Profile::remove(temp.path()).has_value());
  auto loaded = Profile::load(temp.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(Profile::remove(temp.path()).has_value());
  EXPECT_TRUE(Profile::remove(temp.path() / "nergens").has_value());
}

// Runs `body` in a child process whose files may not grow past `limit` bytes; returns its exit status.
template <class Body>
int in_child_with_file_limit(rlim_t limit, Body body) {
  // The limit is set in a child because it holds for a whole process, and a lowered hard limit
  // can't in general be raised again. The child leaves through _exit(), so it never returns into
  // the test runner or runs the parent's exit handlers. Its failed expectations would not reach
  // the parent, so `body` reports through its return value.
  const pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG instead of killing us
    const rlimit small{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // -1 stands for a child ended by a signal, so it can't be confused with a status from `body`.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProfileSave, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  kestrove::test::TempDir temp;
  Profile profile = sample_profile();
  const auto kek = key_of(0x42);
  ASSERT_TRUE(profile.save(temp.path(), kek, sample_secrets(), core::system_random()).has_value());
  const std::string before = read_text(temp.path() / "profiel.json");

  // The sealed secrets alone exceed 100 bytes, so the write has to fail partway. The statuses 1, 2
  // and 3 tell which check failed in the child.
  const int status = in_child_with_file_limit(100, [&] {
    Profile changed = profile;
    const auto result = changed.save(temp.path(), kek, sample_secrets(), core::system_random());
    if (result.has_value()) return 1;
    if (result.error() != ClientError::local_io("Kon het profiel niet wegschrijven.", core::IoKind::Other)) return 2;
    if (changed.sealed == profile.sealed) return 3;  // the new envelope is kept in memory
    return 0;
  });
  EXPECT_EQ(status, 0);
  // The old file survives because the new text goes to a temporary file first and replaces the old
  // one only once complete.
  EXPECT_EQ(read_text(temp.path() / "profiel.json"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator{}), 1);
}

TEST(ProfileSave, RefusesTextsThatAreNotUtf8) {
  kestrove::test::TempDir temp;
  Profile profile = sample_profile();
  // The byte 0xff can't occur anywhere in UTF-8.
  profile.email = "ana\xff@example.nl";
  EXPECT_EQ(profile.save(temp.path(), key_of(1), sample_secrets(), core::system_random()).error(),
            ClientError::local_io("Kon het profiel niet opbouwen.", core::IoKind::InvalidData));
  Secrets secrets = sample_secrets();
  // 0xc3 opens a two-byte sequence, but the second byte never comes. This text sits in the sealed
  // part, so the secrets are checked as well as the outer fields.
  secrets.refresh_token = core::SecretBuffer::from_text("\xc3");
  EXPECT_EQ(sample_profile().save(temp.path(), key_of(1), secrets, core::system_random()).error(),
            ClientError::local_io("Kon het profiel niet opbouwen.", core::IoKind::InvalidData));
  // Both saves fail while building the text, before a temporary file exists.
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(SecretsJson, ReadsDefaultsAndRefusesDamage) {
  const std::string good(kSampleSecretsJson);
  struct Case {
    std::string_view name;
    std::string json;
    bool opens;
  };
  // Optional are the access token, the root folder (absent or null) and a pin's e-mail; the other
  // omitted keys make the text invalid. Renaming "pins" to "pinz" fails for the absent "pins",
  // since unknown keys are accepted. The 100,000 brackets would exhaust the stack of a parser
  // recursing deeply per level. Thirty-two bytes take 43 base64url characters and 31 take 42, so
  // those two cases are well-formed base64 of the wrong length. A seq of 7.0 is refused although
  // its value is whole.
  const Case cases[] = {
      {"as written", good, true},
      {"with white space and escapes", replaced(good, R"("toegang")", " \"to\\u0065g\\/ang\" "), true},
      {"an unknown key", replaced(good, "{", R"({"later":[1,-2.5e3,{"a":null}],)"), true},
      {"an unknown key nested deeply",
       replaced(good, "{", "{\"later\":" + std::string(100'000, '[') + "{\"a\":1}" + std::string(100'000, ']') + ","),
       true},
      {"an unknown key nested deeply, cut short",
       replaced(good, "{", "{\"later\":" + std::string(100'000, '[') + std::string(99'999, ']') + ","), false},
      {"no access token", replaced(good, R"("access_token":"toegang",)", ""), true},
      {"no root folder", replaced(good, R"(,"root_folder":"33333333-4444-4555-8666-777777777777")", ""), true},
      {"null root folder", replaced(good, R"("33333333-4444-4555-8666-777777777777"})", "null}"), true},
      {"no pin e-mail", replaced(good, R"("email":"bo@example.nl",)", ""), true},
      {"no pins", replaced(good, R"("pins":{)", R"("pinz":{)"), false},
      {"no refresh token", replaced(good, R"("refresh_token")", R"("refresh_tokens")"), false},
      {"no writer certificate", replaced(good, R"("writer_cert":"3q2-7w",)", ""), false},
      {"writer secret of 31 bytes",
       replaced(good, "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc", "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBw"),
       false},
      {"head hash of 31 bytes",
       replaced(good, R"("seq":7,"hash":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s")",
                R"("seq":7,"hash":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urqw")"),
       false},
      {"head without seq", replaced(good, R"("seq":7,)", ""), false},
      {"negative seq", replaced(good, R"("seq":7,)", R"("seq":-7,)"), false},
      {"fractional seq", replaced(good, R"("seq":7,)", R"("seq":7.0,)"), false},
      {"a key given twice", replaced(good, R"("access_token":"toegang",)", R"("access_token":"a","access_token":"b",)"),
       false},
      {"a unit given twice",
       replaced(good, "ffffffff-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002"), false},
      {"pin without confirmed", replaced(good, R"(,"confirmed":true)", ""), false},
      {"pin time without zone", replaced(good, "05:00:00Z", "05:00:00"), false},
      {"padded base64", replaced(good, R"("3q2-7w")", R"("3q2-7w==")"), false},
      {"raw control character", replaced(good, "toegang", "toe\ngang"), false},
      {"lone surrogate", replaced(good, "toegang", "\\ud800"), false},
      {"trailing data", good + "x", false},
      {"cut short", good.substr(0, good.size() - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto secrets = profile::parse_secrets_json(core::as_bytes(c.json));
    EXPECT_EQ(secrets.has_value(), c.opens);
    if (!secrets) {
      // All refusals give the same error, without saying which field was at fault.
      EXPECT_EQ(secrets.error(), ClientError::profile_damaged());
    }
  }

  // Removes the three optional values together and looks at what replaces them: an empty token
  // buffer, and empty optionals for the folder and the e-mail.
  auto defaults = profile::parse_secrets_json(core::as_bytes(
      replaced(replaced(replaced(good, R"("access_token":"toegang",)", ""), R"("email":"bo@example.nl",)", ""),
               R"(,"root_folder":"33333333-4444-4555-8666-777777777777")", "")));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_TRUE(defaults->access_token.empty());
  EXPECT_FALSE(defaults->root_folder.has_value());
  EXPECT_FALSE(defaults->pins.begin()->second.email.has_value());

  // The raw string passes the escapes to the parser untouched. The surrogate pair d83d de00 must
  // join into one character: 0x10000 + (0x3d << 10) + 0x200 = 0x1F600. The lone d800 among the
  // cases above has no partner and is refused.
  auto escaped = profile::parse_secrets_json(
      core::as_bytes(replaced(good, R"("toegang")", R"("to\u0065g\/ang\u00e9\ud83d\ude00")")));
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(escaped->access_token.text(), "toeg/ang\u00e9\U0001F600");
}

TEST(ProfileTime, WritesAsFewFractionDigitsAsKeepTheTimeExact) {
  const auto base = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours{20};
  // Fraction digits come in groups of three: none, 3, 6 or 9. So 120 ms is written as .120 and not
  // .12, and 5 µs needs six digits.
  const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
      {std::chrono::nanoseconds{0}, "2026-12-16T20:00:00Z"},
      {std::chrono::milliseconds{120}, "2026-12-16T20:00:00.120Z"},
      {std::chrono::microseconds{5}, "2026-12-16T20:00:00.000005Z"},
      {std::chrono::nanoseconds{1}, "2026-12-16T20:00:00.000000001Z"},
  };
  for (const auto& [offset, text] : cases) {
    SCOPED_TRACE(text);
    const UtcTime time{base + offset};
    EXPECT_EQ(format_utc(time), text);
    EXPECT_EQ(parse_utc(text), time);
  }
  // The offset is subtracted to reach UTC: 21:30 at +01:30 is 20:00, and 18:00 at -02:00 is 20:00
  // too. Reading also takes a fraction of one digit, which format_utc() would not write: .5 is 500
  // ms.
  EXPECT_EQ(parse_utc("2026-12-16T21:30:00.5+01:30"), UtcTime{base + std::chrono::milliseconds{500}});
  EXPECT_EQ(parse_utc("2026-12-16T18:00:00-02:00"), UtcTime{base});
  // Signed 64-bit nanoseconds around 1970 reach roughly from 1677 to 2262, so the years 1600 and
  // 9999 fall outside. The others break the calendar (30 February), the hour range (24), or the
  // syntax: no zone, a point without digits, a stray space, no text.
  for (std::string_view bad : {"2026-02-30T00:00:00Z", "2026-12-16T24:00:00Z", "2026-12-16T20:00:00",
                               "2026-12-16T20:00:00.Z", "2026-12-16 T20:00:00Z", "",
                               // Outside what 64-bit nanoseconds hold: refused, never wrapped into the past.
                               "9999-12-31T23:59:59Z", "1600-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_utc(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kestrove::client
