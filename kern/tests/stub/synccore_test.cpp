// The SyncCore wrapper against the stub core: what the opening sends, its future and the core object's
// references given back once on every path, and a method's result lifted as it came.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/stub_core.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "vectors.h"

namespace kestrove::kern {
namespace {

using error::BindingError;
using error::CoreError;
using error::Error;
using records::CoreConfig;
using records::Secret;
using synccore::SyncCore;
using Bytes = std::vector<std::uint8_t>;

class SyncCoreStub : public ::testing::Test {
 protected:
  void SetUp() override { stub::reset(); }
  static CoreConfig config() { return CoreConfig{"h", "d", "t", Secret::from_bytes(Bytes(32, 0x11)), "p", false, "x"}; }
};

TEST_F(SyncCoreStub, OpeningSendsTheConfigurationAndGivesEverythingBackOnce) {
  const std::size_t before = stub::live_sync_cores();
  auto opened = SyncCore::open(config());
  ASSERT_TRUE(opened.has_value()) << opened.error().describe();
  EXPECT_EQ(stub::last_open_config(), testing::golden("config.kek_32"));
  EXPECT_EQ(stub::futures_freed(), 1);
  EXPECT_EQ(stub::open_futures(), 0u);
  EXPECT_EQ(stub::live_sync_cores(), before + 1);

  // Every call passes a reference of its own, which the core consumes.
  auto core = std::move(*opened);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(core->root_item().has_value());
  EXPECT_EQ(stub::live_sync_cores(), before + 1);
  EXPECT_EQ(stub::sync_core_frees(), 0);

  auto other = core;  // a second holder: still one reference in the core
  core.reset();
  EXPECT_EQ(stub::sync_core_frees(), 0);
  other.reset();
  EXPECT_EQ(stub::sync_core_frees(), 1);
  EXPECT_EQ(stub::live_sync_cores(), before);

  // A wrapper without a core object gives nothing back.
  { SyncCore placeholder{SyncCore::NoHandle{}}; }
  EXPECT_EQ(stub::sync_core_frees(), 1);
}

TEST_F(SyncCoreStub, ARefusedOpeningArrivesUnchangedAndItsFutureIsFreedOnce) {
  struct Row {
    const char* what;
    std::int8_t code;
    Bytes error;
    Error expected;
  };
  const std::vector<Row> rows = {
      {"the core's refusal", 1, testing::golden("core_error.rate_limited_900"), Error(CoreError::rate_limited(900))},
      {"a panic", 2, {'b', 'o', 'e', 'm'}, Error(BindingError::core_panic("boem"))},
      {"a malformed refusal", 1, testing::hex("0000002C"),
       Error(BindingError::of(BindingError::Kind::UnexpectedEnumCase))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    stub::reset();
    const std::size_t before = stub::live_sync_cores();
    stub::script_open_failure(row.code, stub::make_buffer(row.error));
    auto opened = SyncCore::open(config());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), row.expected);
    EXPECT_EQ(stub::futures_freed(), 1);
    EXPECT_EQ(stub::open_futures(), 0u);
    EXPECT_EQ(stub::live_sync_cores(), before);
    EXPECT_EQ(stub::live_buffers(), 0u) << "the error buffer is given back";
  }
}

TEST_F(SyncCoreStub, AMethodsResultIsLiftedAndItsBufferFreed) {
  auto core = SyncCore::open(config());
  ASSERT_TRUE(core.has_value());
  // Absent, present, a surplus byte, and the core's refusal.
  stub::script_next_result(stub::make_buffer(testing::hex("00")));
  EXPECT_EQ((*core)->root_item(), Result<std::optional<records::CoreItem>>(std::nullopt));

  Bytes present = testing::hex("01");
  const auto& item = testing::golden("item.no_policy");
  present.insert(present.end(), item.begin(), item.end());
  stub::script_next_result(stub::make_buffer(present));
  const auto root = (*core)->root_item();
  ASSERT_TRUE(root.has_value() && root->has_value());
  EXPECT_EQ((*root)->id, "i");

  present.push_back(0);
  stub::script_next_result(stub::make_buffer(present));
  EXPECT_EQ((*core)->root_item().error(), Error(BindingError::of(BindingError::Kind::IncompleteData)));

  stub::script_next_status(1, stub::make_buffer(testing::golden("core_error.offline")));
  EXPECT_EQ((*core)->root_item().error(), Error(CoreError::of(CoreError::Kind::Offline)));
  EXPECT_EQ(stub::live_buffers(), 0u);
}

TEST_F(SyncCoreStub, ResultBytesAndTextsAreReadLeniently) {
  auto core = SyncCore::open(config());
  ASSERT_TRUE(core.has_value());
  for (const std::int8_t byte : {std::int8_t{1}, std::int8_t{2}, std::int8_t{-128}}) {
    stub::script_next_byte(byte);
    EXPECT_EQ((*core)->evictable("x"), Result<bool>(true)) << int{byte};
  }
  stub::script_next_byte(0);
  EXPECT_EQ((*core)->evictable("x"), Result<bool>(false));
  // Ill-formed UTF-8 in a result text becomes U+FFFD; a null buffer is the empty text.
  stub::script_next_result(stub::make_text_buffer("a\xFF" "b"));
  EXPECT_EQ((*core)->current_anchor(), Result<std::string>("a\xEF\xBF\xBD" "b"));
  EXPECT_EQ((*core)->current_anchor(), Result<std::string>(""));
  EXPECT_EQ(stub::live_buffers(), 0u);
}

}  // namespace
}  // namespace kestrove::kern
