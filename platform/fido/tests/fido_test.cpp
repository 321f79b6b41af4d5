// The libfido2 backend on this machine: it lists the keys plugged in (none in CI) without failing, and opening a
// path that is no key fails as a device failure. The byte-string unwrapping of an assertion's authenticator data.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrove/platform/fido/fido2.h"

namespace kestrove::platform::fido {
namespace {

TEST(Fido2Authenticator, ListsTheKeysPluggedInAndRefusesAPathThatIsNoKey) {
  Fido2Authenticator authenticator;
  const auto keys = authenticator.keys();
  ASSERT_TRUE(keys.has_value());
  for (const auto& key : *keys) EXPECT_FALSE(key.path.empty());
  std::printf("security keys found: %zu\n", keys->size());
  const auto opened = authenticator.open(KeyInfo{"/dev/null", "", ""});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), FidoError::Device);
}

TEST(CborByteString, UnwrapsOneDefiniteByteStringAndRefusesAnythingElse) {
  const std::vector<std::uint8_t> small = {0x43, 1, 2, 3};
  EXPECT_EQ(cbor_byte_string(small.data(), small.size()), std::optional<Bytes>(Bytes{1, 2, 3}));
  std::vector<std::uint8_t> longer = {0x58, 37};
  longer.insert(longer.end(), 37, 0xab);
  EXPECT_EQ(cbor_byte_string(longer.data(), longer.size()), std::optional<Bytes>(Bytes(37, 0xab)));
  std::vector<std::uint8_t> two_byte = {0x59, 0x01, 0x00};
  two_byte.insert(two_byte.end(), 256, 7);
  EXPECT_EQ(cbor_byte_string(two_byte.data(), two_byte.size())->size(), 256u);

  const std::vector<std::vector<std::uint8_t>> refused = {
      {},                  // nothing
      {0x63, 'a', 'b', 'c'},  // a text string
      {0x43, 1, 2},        // shorter than it says
      {0x42, 1, 2, 3},     // longer than it says
      {0x58},              // a length that is missing
      {0x5f, 0x41, 1, 0xff},  // indefinite length
  };
  for (const auto& encoded : refused) {
    EXPECT_FALSE(cbor_byte_string(encoded.data(), encoded.size()).has_value()) << encoded.size();
  }
}

}  // namespace
}  // namespace kestrove::platform::fido
