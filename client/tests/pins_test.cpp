/*
 * Tests how account keys are remembered on first sight and compared later. A pure check decides
 * whether offered keys are new, equal or refused; a wrapper around the caller's map acts on that
 * decision and stamps pins with a clock passed in. The rest covers reading keys back from a pin
 * and comparing fingerprints typed or pasted by people. Fixed keys and times let whole pins be
 * compared.
 */
#include "kestrove/client/pins.h"

#include <string>

#include <gtest/gtest.h>

#include "kestrove/test/ids.h"

namespace kestrove::client {
namespace {

// Another `key` changes both halves: 10 gives bytes of 10 and 11, while 11 gives 11 and 12.
// Another `user` with the same `key` changes only the owner, which the cases on foreign keys rely
// on.
core::AccountPublicKeys keys_of(std::uint8_t user, std::uint8_t key) {
  core::AccountPublicKeys keys;
  keys.user = test::filled_id(user);
  keys.x25519.fill(key);
  keys.ed25519.fill(static_cast<std::uint8_t>(key + 1));
  return keys;
}

// Prepared pins carry this time and new ones kNow, so first_seen shows whether a pin was
// rewritten.
const UtcTime kEarlier{std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}};
const UtcTime kNow{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours{21}};

Pin pin_for(const core::AccountPublicKeys& keys, std::optional<std::string> email, bool confirmed) {
  return Pin{keys.encode(), fingerprint_of(keys), std::move(email), kEarlier, confirmed};
}

TEST(CheckIn, AllowsNewKeysKeepsEqualOnesAndRefusesChangedOnes) {
  PinMap pins;
  pins[test::filled_id(1)] = pin_for(keys_of(1, 10), "an@example.nl", true);
  pins[test::filled_id(3)] = pin_for(keys_of(3, 30), std::nullopt, false);
  struct Case {
    std::string_view name;
    core::Id16 user;
    core::AccountPublicKeys keys;
    bool trust;
    ClientResult<bool> expected;
  };
  // True means the pin has to be written, false that it already matches, and an error that the
  // keys are refused. Trust accepts changed keys of the same user only: keys that name another
  // user are refused even when trusted and even without a pin. The error names the address from
  // the pin, if it has one.
  const Case cases[] = {
      {"no pin yet", test::filled_id(2), keys_of(2, 20), false, true},
      {"equal to the pin", test::filled_id(1), keys_of(1, 10), false, false},
      {"changed, trusted", test::filled_id(1), keys_of(1, 11), true, true},
      {"changed, not trusted", test::filled_id(1), keys_of(1, 11), false,
       std::unexpected(ClientError::key_changed("an@example.nl", test::filled_id(1)))},
      {"changed, pin without e-mail", test::filled_id(3), keys_of(3, 31), false,
       std::unexpected(ClientError::key_changed(std::nullopt, test::filled_id(3)))},
      {"keys of another user, even trusted", test::filled_id(1), keys_of(2, 10), true,
       std::unexpected(ClientError::key_changed("an@example.nl", test::filled_id(1)))},
      {"keys of another user, no pin", test::filled_id(2), keys_of(1, 10), true,
       std::unexpected(ClientError::key_changed(std::nullopt, test::filled_id(2)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_in(pins, c.user, c.keys, c.trust), c.expected);
  }
}

TEST(PinsCheckOrPin, PinsFirstSightUnconfirmedEvenWithAnAddress) {
  PinMap map;
  // The wrapper works on the caller's map itself, so results are read from `map`. The second
  // argument is the trust flag.
  Pins pins(map, false, [] { return kNow; });
  EXPECT_EQ(pins.check_or_pin(test::filled_id(1), keys_of(1, 10), "an@example.nl"), true);
  EXPECT_EQ(map.at(test::filled_id(1)),
            (Pin{keys_of(1, 10).encode(), fingerprint_of(keys_of(1, 10)), "an@example.nl", kNow,
                 /*confirmed=*/false}));
  EXPECT_EQ(pins.check_or_pin(test::filled_id(2), keys_of(2, 20), std::nullopt), true);
  EXPECT_FALSE(map.at(test::filled_id(2)).email.has_value());
  EXPECT_FALSE(map.at(test::filled_id(2)).confirmed);

  // The same keys again: nothing to write, the pin stays as it was.
  const Pin before = map.at(test::filled_id(1));
  // The differing address is not taken over either, since equal keys leave the whole pin alone.
  EXPECT_EQ(pins.check_or_pin(test::filled_id(1), keys_of(1, 10), "ander@example.nl"), false);
  EXPECT_EQ(map.at(test::filled_id(1)), before);
}

TEST(PinsCheckOrPin, ChangedKeysAreRepinnedOnlyWhenTrusted) {
  PinMap map;
  map[test::filled_id(1)] = pin_for(keys_of(1, 10), "an@example.nl", true);
  const Pin old_pin = map.at(test::filled_id(1));

  Pins careful(map, false, [] { return kNow; });
  EXPECT_EQ(careful.check_or_pin(test::filled_id(1), keys_of(1, 11), std::nullopt).error(),
            ClientError::key_changed("an@example.nl", test::filled_id(1)));
  // A refusal must leave the old pin in place; the trusting run below also starts from it.
  EXPECT_EQ(map.at(test::filled_id(1)), old_pin);

  Pins trusting(map, true, [] { return kNow; });
  EXPECT_EQ(trusting.check_or_pin(test::filled_id(1), keys_of(1, 11), std::nullopt), true);
  // The carried-over address does not confirm the new keys.
  EXPECT_EQ(map.at(test::filled_id(1)),
            (Pin{keys_of(1, 11).encode(), fingerprint_of(keys_of(1, 11)), "an@example.nl", kNow,
                 /*confirmed=*/false}));
}

TEST(PinsPin, KeepsTheEarlierAddressAndTakesTheFlagAsGiven) {
  PinMap map;
  map[test::filled_id(1)] = pin_for(keys_of(1, 10), "an@example.nl", false);
  Pins pins(map, false, [] { return kNow; });

  // Unlike the check, pin() writes even when the keys are equal: first_seen moves from kEarlier to
  // kNow. A missing address does not erase the known one.
  pins.pin(test::filled_id(1), keys_of(1, 10), std::nullopt, true);
  EXPECT_EQ(map.at(test::filled_id(1)).email, "an@example.nl");
  EXPECT_EQ(map.at(test::filled_id(1)).first_seen, kNow);
  EXPECT_TRUE(map.at(test::filled_id(1)).confirmed);

  pins.pin(test::filled_id(1), keys_of(1, 10), "nieuw@example.nl", false);
  EXPECT_EQ(map.at(test::filled_id(1)).email, "nieuw@example.nl");
  // The flag can also go back from true to false; an earlier confirmation is not kept.
  EXPECT_FALSE(map.at(test::filled_id(1)).confirmed);

  pins.pin(test::filled_id(2), keys_of(2, 20), std::nullopt, false);
  EXPECT_FALSE(map.at(test::filled_id(2)).email.has_value());
}

TEST(PinnedKeys, ReturnsOnlyKeysThatDecodeForTheirOwnUser) {
  PinMap map;
  map[test::filled_id(1)] = pin_for(keys_of(1, 10), std::nullopt, true);
  map[test::filled_id(2)] = pin_for(keys_of(3, 30), std::nullopt, true);  // stored bytes name user 3
  // Two bytes are too short to hold keys, so decoding fails and the answer is empty instead of an
  // error.
  map[test::filled_id(4)] = Pin{{0x01, 0x02}, "x", std::nullopt, kEarlier, true};

  EXPECT_EQ(pinned_keys(map, test::filled_id(1)), keys_of(1, 10));
  EXPECT_FALSE(pinned_keys(map, test::filled_id(2)).has_value());
  EXPECT_FALSE(pinned_keys(map, test::filled_id(4)).has_value());
  EXPECT_FALSE(pinned_keys(map, test::filled_id(5)).has_value());
}

TEST(FingerprintsMatch, IgnoresOnlyWhiteSpace) {
  const std::string fingerprint = fingerprint_of(keys_of(1, 10));
  // The 71 characters are 60 digits and 11 spaces. The case with one changed digit relies on this,
  // as it replaces the last digit, at index 59.
  ASSERT_EQ(fingerprint.size(), 71u);
  std::string squeezed;
  std::string hyphenated;
  for (char c : fingerprint) {
    if (c != ' ') squeezed.push_back(c);
    hyphenated.push_back(c == ' ' ? '-' : c);
  }
  struct Case {
    std::string_view name;
    std::string a;
    std::string b;
    bool match;
  };
  // Texts with nothing left after dropping white space do not match, even though they are equal,
  // so empty input can never confirm a key. The changed digit becomes "1" if it was "0" and "0"
  // otherwise, so it differs for every fingerprint.
  const Case cases[] = {
      {"same text", fingerprint, fingerprint, true},
      {"spacing removed", fingerprint, squeezed, true},
      {"line breaks, tabs and no-break spaces", fingerprint,
       "\n" + squeezed.substr(0, 30) + "\t\u00a0" + squeezed.substr(30) + "\u3000 \r\n", true},
      {"hyphens are not spaces", fingerprint, hyphenated, false},
      {"one digit differs", fingerprint, squeezed.substr(0, 59) + (squeezed[59] == '0' ? "1" : "0"), false},
      {"both empty", "", "", false},
      {"only spaces", "   ", " \n ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprints_match(c.a, c.b), c.match);
  }
}

}  // namespace
}  // namespace kestrove::client
