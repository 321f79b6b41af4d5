/*
 * Tests how long an unlock lasts and where its end is kept. UnlockWindow compares an end time from
 * a store with the current time, and takes both the clock and the protection switch as callables,
 * so a test moves time by changing a variable. The window tests use a store in memory; the
 * keychain store is tested apart, on its byte format and on items it must refuse. The last test
 * covers how the setting for the protection is read from a file.
 */
#include "kestrove/appshared/unlock/unlock_window.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>

#include "kestrove/test/temp_dir.h"

namespace kestrove::appshared::unlock {
namespace {

using namespace std::chrono_literals;
using platform::keychain::MemorySecretStore;

// A fixed moment in whole seconds, so the expected ends compare exactly.
const Date kNow = Date{} + 1'700'000'000s;

// With the protection on, the window is open while the end lies more than 0 and at most 300 s
// ahead. An end at 301 s is further than open() could have set it from this moment, so it counts
// as closed. With the protection off it is open without an end, whatever is stored.
TEST(UnlockWindowTest, IsOpenOnlyWithinOneWindowFromNow) {
  struct Case {
    const char* name;
    bool enabled;
    std::optional<Date> stored;
    bool open;
    std::optional<Date> open_until;
  };
  const Case cases[] = {
      {"300 s ahead", true, kNow + 300s, true, kNow + 300s},
      {"1 s ahead", true, kNow + 1s, true, kNow + 1s},
      {"301 s ahead", true, kNow + 301s, false, std::nullopt},
      {"ends now", true, kNow, false, std::nullopt},
      {"ended", true, kNow - 1s, false, std::nullopt},
      {"nothing stored", true, std::nullopt, false, std::nullopt},
      {"protection off, nothing stored", false, std::nullopt, true, std::nullopt},
      {"protection off, far ahead", false, kNow + 3600s, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<MemoryUnlockStore>();
    store->write(c.stored);
    UnlockWindow window(store, [&] { return c.enabled; }, [] { return kNow; });
    EXPECT_EQ(window.is_open(), c.open);
    EXPECT_EQ(window.open_until(), c.open_until);
    // Touching renews an open window with the protection on, and changes nothing else.
    window.touch();
    // For example, an end 1 s ahead moves to 300 s ahead, while the closed one at 301 s and the
    // unprotected one at 3600 s stay as stored.
    EXPECT_EQ(store->read(), c.enabled && c.open ? std::optional(kNow + 300s) : c.stored);
  }
}

TEST(UnlockWindowTest, OpensAndClosesWhateverWasThere) {
  auto store = std::make_shared<MemoryUnlockStore>();
  Date now = kNow;
  // The clock reads now by reference, so adding to that variable is what lets time pass for the
  // window.
  UnlockWindow window(store, [] { return true; }, [&] { return now; });
  store->extend(kNow + 100s);  // no stored end: nothing to extend
  EXPECT_EQ(store->read(), std::nullopt);
  window.open();
  EXPECT_EQ(store->read(), kNow + 300s);
  now += 200s;
  EXPECT_TRUE(window.is_open());
  store->extend(kNow + 10s);  // an earlier end replaces a later one
  // The time is now 200 s past kNow and the end 10 s past it, so the window has ended.
  EXPECT_FALSE(window.is_open());
  window.close();
  EXPECT_EQ(store->read(), std::nullopt);
}

TEST(KeychainUnlockStoreTest, KeepsTheEndAsEightLittleEndianBytes) {
  auto secrets = std::make_shared<MemorySecretStore>();
  KeychainUnlockStore store(secrets);
  store.extend(kNow);  // a missing item stays missing
  EXPECT_EQ(store.read(), std::nullopt);
  store.write(kNow + 300s);
  auto raw = secrets->load("venster");
  // Two checks: the load itself succeeded, and it found an item.
  ASSERT_TRUE(raw && *raw);
  // 1700000300.0 as an IEEE 754 double, least significant byte first.
  const std::array<std::uint8_t, 8> expected = {0x00, 0x00, 0x00, 0x8B, 0xFC, 0x54, 0xD9, 0x41};
  EXPECT_TRUE(std::ranges::equal((*raw)->view(), expected));
  EXPECT_EQ(store.read(), kNow + 300s);
  store.extend(kNow + 10s);
  EXPECT_EQ(store.read(), kNow + 10s);

  // Seconds past what the clock's nanoseconds hold (5e10 s, about the year 3554) or a stored NaN are no window:
  // never converted.
  for (const auto& stored : {std::array<std::uint8_t, 8>{0x00, 0x00, 0x00, 0xE8, 0x76, 0x48, 0x27, 0x42},
                             std::array<std::uint8_t, 8>{0x00, 0x00, 0x00, 0xE8, 0x76, 0x48, 0x27, 0xC2},
                             std::array<std::uint8_t, 8>{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x7F}}) {
    // Saved straight into the secret store, past KeychainUnlockStore, since its write takes a time
    // and not raw bytes.
    ASSERT_TRUE(secrets->save("venster", stored).has_value());
    EXPECT_EQ(store.read(), std::nullopt);
  }
  // An item that is not exactly eight bytes long reads as no end, the empty one included.
  for (const std::size_t size : {4u, 16u, 0u}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> odd(size, 0x41);
    ASSERT_TRUE(secrets->save("venster", odd).has_value());
    EXPECT_EQ(store.read(), std::nullopt);
  }
  secrets->set_unavailable(true);
  // An unreachable keychain reads as nothing stored, which leaves a protected window closed.
  EXPECT_EQ(store.read(), std::nullopt);
  store.write(kNow);  // dropped, no failure
  // Back on before the next write, which would otherwise be dropped like the one above and leave
  // the item in place.
  secrets->set_unavailable(false);
  store.write(std::nullopt);
  // Writing no end removes the item: the load succeeds and finds nothing.
  EXPECT_EQ(secrets->load("venster")->has_value(), false);
}

// Only a stored boolean false switches it off. No file, no value yet, or a value of another type
// such as the text "nee" counts as on, so a damaged setting does not drop the protection.
TEST(FaceIdSetting, CountsAsOnUnlessSwitchedOff) {
  test::TempDir dir("unlock");
  platform::settings::SettingsFile file(dir / "instellingen.json");
  EXPECT_TRUE(face_id_setting::is_enabled(std::nullopt));
  EXPECT_TRUE(face_id_setting::is_enabled(file));
  ASSERT_TRUE(file.set("faceIdAan", std::string("nee")).has_value());
  EXPECT_TRUE(face_id_setting::is_enabled(file));
  ASSERT_TRUE(file.set("faceIdAan", false).has_value());
  EXPECT_FALSE(face_id_setting::is_enabled(file));
}

}  // namespace
}  // namespace kestrove::appshared::unlock
