/*
 * Exercises the account helpers on temporary directories and an in-memory secret store: reading
 * the profile, setting a home aside, comparing and backfilling the device mark, and picking a
 * device name. Profile tests write JSON under a temporary home and read it back through
 * home_files. The mark tests share a fixture that writes a new profile for each test, and within
 * one test every step builds on the mark, key or injected failure left by the steps before it, so
 * their order matters.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kestrove/appshared/account/device.h"
#include "kestrove/appshared/account/home_files.h"
#include "kestrove/appshared/account/session_store.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::appshared::account {
namespace {

using namespace std::chrono_literals;

// Upper case on purpose: the profile reader must return it unchanged, while the mark that backfill
// stores is expected in lower case.
constexpr const char* kWriter = "0F8E1234-ABCD-4EF0-9ABC-DEF012345678";

// The directory comes first because an ofstream does not create parents. The stream is a
// temporary, so the file is written and closed before the caller goes on.
void write_profile(const std::filesystem::path& home, const std::string& json) {
  std::filesystem::create_directories(home);
  std::ofstream(home_files::profile_path(home)) << json;
}

// setAside's names use local time: the tests pin the zone.
class LocalTimeUtc {
 public:
  LocalTimeUtc() {
    // Copied into a string, because the setenv that follows may invalidate the pointer getenv
    // returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~LocalTimeUtc() {
    // A TZ that was not set is removed again instead of being set to an empty value, which the C
    // library treats differently.
    saved_ ? ::setenv("TZ", saved_->c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(HomeFiles, ReadsTheEmailAndAWriterIdThatIsAUuid) {
  test::TempDir dir("home");
  struct Case {
    const char* name;
    std::optional<std::string> json;  // nothing: no profile file
    std::optional<std::string> email;
    std::optional<std::string> writer;
  };
  // The two fields are judged apart: a writer id that is no UUID still leaves the email readable.
  // Malformed JSON gives two empty results, not an error.
  const Case cases[] = {
      {"both", std::string(R"({"email":"a@b.nl","writer_id":")") + kWriter + "\"}", "a@b.nl", kWriter},
      {"writer id not a UUID", R"({"email":"a@b.nl","writer_id":"geen-uuid"})", "a@b.nl", std::nullopt},
      {"no email, writer id a number", R"({"writer_id":5})", std::nullopt, std::nullopt},
      {"not an object", R"(["email"])", std::nullopt, std::nullopt},
      {"bad JSON", R"({"email":)", std::nullopt, std::nullopt},
      {"no file", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto home = dir / c.name;
    if (c.json) write_profile(home, *c.json);
    // Existence is about the file alone, so a profile with bad JSON still counts as present.
    EXPECT_EQ(home_files::profile_exists(home), c.json.has_value());
    EXPECT_EQ(home_files::profile_email(home), c.email);
    EXPECT_EQ(home_files::profile_writer_id(home), c.writer) << "returned as stored, not re-formatted";
  }
}

TEST(HomeFiles, SetAsideNamesTheSiblingByTimeThenCountsAndMovesEverything) {
  LocalTimeUtc utc;
  test::TempDir dir("home");
  const auto home = dir / "Kestrove";
  // 2 January 2024, 03:04:05 UTC, which must come back as the suffix 20240102-030405.
  const auto now = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 3h + 4min + 5s;
  write_profile(home, "{}");
  std::filesystem::create_directory(home / ".verborgen");
  ::chmod(dir.path().c_str(), 0755);

  auto first = home_files::set_aside(home, now);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, dir / "Kestrove-opzij-20240102-030405");
  EXPECT_TRUE(std::filesystem::exists(*first / "profiel.json"));
  EXPECT_TRUE(std::filesystem::exists(*first / ".verborgen")) << "hidden entries move too";
  EXPECT_TRUE(std::filesystem::is_empty(home)) << "the home stays, empty";
  struct stat info {};
  ASSERT_EQ(::stat(first->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto second = home_files::set_aside(home, now);  // an empty home: a directory, nothing moved
  ASSERT_TRUE(second.has_value());
  // The first name is taken by the earlier call with the same time, so counting starts at 2, and
  // the next call gets 3.
  EXPECT_EQ(*second, dir / "Kestrove-opzij-20240102-030405-2");
  EXPECT_TRUE(std::filesystem::is_empty(*second));
  EXPECT_EQ(*home_files::set_aside(home, now), dir / "Kestrove-opzij-20240102-030405-3");

  // The parent directory does not exist either, so there is no place for the sibling and the call
  // must report an error.
  const auto failed = home_files::set_aside(dir / "missing/Kestrove", now);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), SharedError::io());
}

class DeviceMarkTest : public ::testing::Test {
 protected:
  void SetUp() override { write_profile(home_, std::string(R"({"writer_id":")") + kWriter + "\"}"); }

  // Declaration order matters: home_ is built from dir_, and store_ is built on secrets_, so both
  // must come after what they use.
  test::TempDir dir_{"mark"};
  std::filesystem::path home_ = dir_ / "home";
  platform::keychain::MemorySecretStore secrets_;
  KeychainSessionStore store_{Keychain(secrets_), std::nullopt};
};

TEST_F(DeviceMarkTest, ProfileIsThisDeviceIgnoresLetterCase) {
  EXPECT_FALSE(device_mark::profile_is_this_device(home_, store_)) << "no mark";
  // Saved straight into the secret store, so the mark holds exactly these upper-case letters. 36
  // is the length of a UUID as text, without the closing null.
  ASSERT_TRUE(secrets_.save(kDeviceMarkAccount, std::span(reinterpret_cast<const std::uint8_t*>(kWriter), 36)).has_value());
  EXPECT_TRUE(device_mark::profile_is_this_device(home_, store_)) << "an upper-case mark and writer id";
  ASSERT_TRUE(store_.store_device_mark("11111111-2222-4333-8444-555555555555").has_value());
  EXPECT_FALSE(device_mark::profile_is_this_device(home_, store_));
  secrets_.fail(platform::keychain::MemorySecretStore::Op::Load, kDeviceMarkAccount);
  EXPECT_FALSE(device_mark::profile_is_this_device(home_, store_)) << "a failing keychain is no";
  EXPECT_FALSE(device_mark::profile_is_this_device(dir_ / "elsewhere", store_)) << "no profile";
}

TEST_F(DeviceMarkTest, BackfillStoresTheWriterIdOnlyWhenAKeyIsThereAndTheMarkDiffers) {
  EXPECT_FALSE(device_mark::backfill(home_, store_)) << "no key-encryption key";
  EXPECT_FALSE(Keychain(secrets_).load_device_mark().value().has_value()) << "and nothing was written";

  // With a key-encryption key present the same call now succeeds; the profile and the missing mark
  // are unchanged since the first attempt.
  ASSERT_TRUE(Keychain(secrets_).save_kek(std::vector<std::uint8_t>(32, 1)).has_value());
  EXPECT_TRUE(device_mark::backfill(home_, store_));
  EXPECT_EQ(Keychain(secrets_).load_device_mark().value(), "0f8e1234-abcd-4ef0-9abc-def012345678");
  // False also covers "nothing to do", so a caller cannot read it as a failure; true means a mark
  // was stored.
  EXPECT_FALSE(device_mark::backfill(home_, store_)) << "the same mark, letter case aside";

  secrets_.fail(platform::keychain::MemorySecretStore::Op::Load, kDeviceMarkAccount);
  EXPECT_TRUE(device_mark::backfill(home_, store_)) << "a mark that cannot be read counts as none";
  secrets_.fail(platform::keychain::MemorySecretStore::Op::Save, kDeviceMarkAccount);
  EXPECT_FALSE(device_mark::backfill(home_, store_)) << "a failing save is false";
  EXPECT_FALSE(device_mark::backfill(dir_ / "elsewhere", store_)) << "no profile";
}

TEST(DeviceNames, PrettyHostNameElseHostNameElseTheFallback) {
  struct Case {
    const char* name;
    std::optional<std::string> info;
    std::string host;
    std::string expected;
  };
  const Case cases[] = {
      {"pretty name in quotes", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Anna's \\\"laptop\\\"\"\n", "anna-lt",
       "Anna's \"laptop\""},
      {"pretty name bare", "PRETTY_HOSTNAME=Werkplek\n", "wp", "Werkplek"},
      {"empty pretty name", "PRETTY_HOSTNAME=\"\"\n", "anna-lt", "anna-lt"},
      {"no machine-info", std::nullopt, "anna-lt", "anna-lt"},
      {"nothing at all", std::nullopt, "", "Kestrove op dit systeem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The string_view points into the table's own string, which outlives the call.
    EXPECT_EQ(device_names::device_from(c.info ? std::optional<std::string_view>(*c.info) : std::nullopt, c.host),
              c.expected);
  }
  // The real name depends on the machine running the test, so just its presence can be checked.
  EXPECT_FALSE(device_names::device().empty());
  EXPECT_EQ(device_biometry(), Biometry::None);
}

}  // namespace
}  // namespace kestrove::appshared::account
