#include "account/helpers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kestrove/client/client_error.h"

namespace kestrove::coreapi::account {
namespace {

// A buffer whose storage outlives the call, so the test can look at what kek_from left in it.
struct Watched {
  std::vector<std::uint8_t> bytes;
  std::uint8_t* storage = nullptr;
  std::size_t capacity = 0;
  explicit Watched(std::size_t length) {
    bytes.assign(length + 16, 0xA5);  // the tail beyond the length holds key-like bytes too
    bytes.resize(length);
    storage = bytes.data();
    capacity = bytes.capacity();
  }
};

TEST(KekFrom, TakesExactly32BytesAndZeroesTheWholeBufferEitherWay) {
  for (std::size_t length : {0u, 31u, 32u, 33u}) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> copy(length, 0xA5);
    Watched watched(length);
    auto key = kek_from(watched.bytes);
    EXPECT_EQ(key.has_value(), length == 32);
    if (key) {
      EXPECT_TRUE(std::equal(copy.begin(), copy.end(), key->view().begin()));
    }
    EXPECT_TRUE(watched.bytes.empty());
    // The vector still owns its storage: all of it, beyond the length too, is zero.
    ASSERT_EQ(watched.bytes.data(), watched.storage);
    EXPECT_TRUE(std::all_of(watched.storage, watched.storage + watched.capacity, [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(CheckedPath, AbsoluteOnly) {
  EXPECT_EQ(checked_path("/home/a").value(), "/home/a");
  for (const char* bad : {"", "home/a", "./a", "~/a"}) {
    auto result = checked_path(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), CoreError::storage("path"));
  }
}

TEST(ProfileFailure, DamagedMeansWrongKeyElseStorage) {
  EXPECT_EQ(profile_failure(client::ClientError::profile_damaged()), CoreError::of(CoreError::Kind::WrongKek));
  EXPECT_EQ(profile_failure(client::ClientError::wrong_password()), CoreError::storage("profile"));
}

}  // namespace
}  // namespace kestrove::coreapi::account
