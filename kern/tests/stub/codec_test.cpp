// The codecs against golden bytes, and lift and lower against the stub core, which counts every buffer freed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buffer/codec.h"
#include "call/core_buffer.h"
#include "core/stub_core.h"
#include "kestrove/kern/records/account.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/sharing.h"
#include "vectors.h"

namespace kestrove::kern {
namespace {

using buffer::Codec;
using error::BindingError;
using error::CoreError;
using Bytes = std::vector<std::uint8_t>;
using Kind = BindingError::Kind;
using namespace records;
using testing::golden;

// The fixture for all codec tests; expect_golden covers both directions of one value, and the
// stub's counters cover who frees a buffer.
class Codecs : public ::testing::Test {
 protected:
  // The freed list starts empty for each test, which the exact counts of freed buffers below need.
  void SetUp() override { stub::reset(); }

  // The value writes exactly the golden bytes, and the golden bytes read back as the value.
  template <class T>
  void expect_golden(const std::string& name, const T& value) {
    // Writing and reading are each held against the golden bytes, so a mistake made the same way
    // in both directions still fails. A plain round trip would let it pass.
    buffer::Writer writer;
    buffer::write_value(writer, value);
    EXPECT_EQ(Bytes(writer.bytes().begin(), writer.bytes().end()), golden(name)) << name;
    // read_all accepts the bytes only when the value uses up all of them, so a golden entry with a
    // surplus byte fails here.
    const auto read = buffer::read_all<T>(golden(name));
    // The value is dereferenced next, so a failed read has to leave the helper here. The assertion
    // returns from expect_golden alone; the test goes on with its next element.
    ASSERT_TRUE(read.has_value()) << name << ": " << read.error().describe();
    EXPECT_TRUE(*read == value) << name;
  }
};

// Builds an item in which only the policy varies. The numbers 1 to 4 and the one-letter texts
// differ from each other, so two swapped fields of the same type change the bytes.
CoreItem item(std::optional<Policy> policy) {
  return CoreItem{"i", std::nullopt, "n", {0x6E}, false, 1, 2, 3, 4, "c", "m", "h", std::nullopt,
                  false, false, false, policy, true, false, true};
}

TEST_F(Codecs, GoldenElements) {
  // The std::string is spelled out because T is deduced from the argument: a bare literal would
  // make T a char array.
  expect_golden("string.abc", std::string("abc"));
  expect_golden("string.empty", std::string());
  expect_golden("sequence.empty", std::vector<std::string>{});
  expect_golden("optional_i64.absent", std::optional<std::int64_t>{});
  expect_golden("optional_i64.5", std::optional<std::int64_t>{5});
  expect_golden("optional_u64.7", std::optional<std::uint64_t>{7});
  expect_golden("policy.always_local", Policy::AlwaysLocal);
  expect_golden("optional_policy.always_local", std::optional<Policy>{Policy::AlwaysLocal});
  expect_golden("optional_policy.absent", std::optional<Policy>{});
}

TEST_F(Codecs, GoldenCoreErrors) {
  expect_golden("core_error.offline", CoreError::of(CoreError::Kind::Offline));
  expect_golden("core_error.web_unavailable", CoreError::of(CoreError::Kind::WebUnavailable));
  expect_golden("core_error.rate_limited_900", CoreError::rate_limited(900));
  // The payload follows the error's tag field by field: the text first, then the flag as one byte.
  expect_golden("core_error.needs_confirmation_ab_changed", CoreError::needs_confirmation("ab", true));
  expect_golden("core_error.needs_confirmation_ab_cd_changed", CoreError::needs_confirmation("AB-CD", true));
  expect_golden("core_error.needs_confirmation_empty_unchanged", CoreError::needs_confirmation("", false));
  expect_golden("core_error.blocked_tamper", CoreError::blocked("tamper"));
  expect_golden("core_error.busy_0", CoreError::busy(0));
  expect_golden("core_error.busy_1", CoreError::busy(1));
  expect_golden("core_error.storage_io", CoreError::storage("io"));
  expect_golden("core_error.storage_path", CoreError::storage("path"));
  expect_golden("core_error.internal_io", CoreError::internal("io"));
  expect_golden("core_error.internal_callback", CoreError::internal("callback"));
}

TEST_F(Codecs, GoldenRecordsAndEnumerations) {
  expect_golden("folder_status.blocked_x_no_fingerprint",
                CoreFolderStatus{CoreFolderStatus::Blocked{"x", std::nullopt}});
  expect_golden("folder_status.device_revoked", CoreFolderStatus{CoreFolderStatus::DeviceRevoked{}});
  expect_golden("op_kind.create_mount_u", CoreOpKind{CoreOpKind::CreateMount{"u"}});
  expect_golden("split_state.moving_2_of_5", CoreSplitState{CoreSplitState::Moving{2, 5}});
  expect_golden("progress.3_of_10", CoreProgress{3, 10});
  expect_golden("link.a_b", CoreLink{"a", SecretText::from_text("b")});
  expect_golden("invitation.example", Invitation{"a", "", "vw"});
  // The same device with and without its optional number, so both the bare tag and the tag
  // followed by a value are covered inside a record.
  expect_golden("device.last_seen_absent", CoreDevice{"w", "n", 1, std::nullopt, true});
  expect_golden("device.last_seen_2", CoreDevice{"w", "n", 1, 2, true});
  expect_golden("item.always_local", item(Policy::AlwaysLocal));
  expect_golden("item.no_policy", item(std::nullopt));
  expect_golden("config.kek_32",
                CoreConfig{"h", "d", "t", Secret::from_bytes(Bytes(32, 0x11)), "p", false, "x"});
}

// Each row reads bytes as one type and expects that failure.
TEST_F(Codecs, ReadFailures) {
  struct Row {
    const char* what;
    std::function<std::optional<Kind>(const Bytes&)> read;
    std::string bytes;
    Kind expected;
  };
  // Turns a type into a reader: the type_identity object carries T as a plain argument, so rows
  // for different types can share one table behind std::function.
  const auto as = [](auto type_tag) {
    using T = typename decltype(type_tag)::type;
    return [](const Bytes& bytes) -> std::optional<Kind> {
      const auto r = buffer::read_all<T>(bytes);
      // A read that succeeds gives no kind, which differs from each expected one, so a row that
      // wrongly reads well fails instead of passing.
      if (r) return std::nullopt;
      return r.error().kind();
    };
  };
  using I64 = std::type_identity<std::int64_t>;
  using OptU64 = std::type_identity<std::optional<std::uint64_t>>;
  using Text = std::type_identity<std::string>;
  using Texts = std::type_identity<std::vector<std::string>>;
  using Pause = std::type_identity<CorePauseReason>;
  using Err = std::type_identity<CoreError>;
  using Device = std::type_identity<CoreDevice>;
  // Numbers are big-endian and enumeration tags count from 1, so 0 is refused like a tag past the
  // end. BufferOverflow stands for too few bytes and IncompleteData for bytes left over. A text
  // length of 0000000A asks for 10 bytes where 4 remain; 80000000 is negative as a signed length.
  // In the last row the texts "w" and "n" and the number 1 read well, and then the byte 02 stands
  // where the optional's tag must be 0 or 1.
  const std::vector<Row> rows = {
      {"7 of 8 bytes", as(I64{}), "00000000000000", Kind::BufferOverflow},
      {"nothing", as(Err{}), "", Kind::BufferOverflow},
      {"optional tag 2", as(OptU64{}), "02", Kind::UnexpectedOptionalTag},
      {"pause reason 7", as(Pause{}), "00000007", Kind::UnexpectedEnumCase},
      {"pause reason 0", as(Pause{}), "00000000", Kind::UnexpectedEnumCase},
      {"error tag 0", as(Err{}), "00000000", Kind::UnexpectedEnumCase},
      {"error tag 44", as(Err{}), "0000002C", Kind::UnexpectedEnumCase},
      {"error tag -1", as(Err{}), "FFFFFFFF", Kind::UnexpectedEnumCase},
      {"payload cut short", as(Err{}), "00000006 00000000000003", Kind::BufferOverflow},
      {"one byte too many", as(Err{}), "00000001 00", Kind::IncompleteData},
      {"text longer than the rest", as(Text{}), "0000000A 41424344", Kind::BufferOverflow},
      {"negative text length", as(Text{}), "80000000 41", Kind::BufferOverflow},
      {"sequence count beyond the rest", as(Texts{}), "7FFFFFFF 00000000", Kind::BufferOverflow},
      {"negative sequence count", as(Texts{}), "FFFFFFFF", Kind::BufferOverflow},
      // Two texts announced, only room for one: no element can be 0 bytes long.
      {"sequence needs 4 bytes each", as(Texts{}), "00000002 00000000", Kind::BufferOverflow},
      {"bad tag inside a record", as(Device{}), "00000001 77 00000001 6E 0000000000000001 02", Kind::UnexpectedOptionalTag},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.read(testing::hex(row.bytes)), row.expected) << row.what;
  }
}

TEST_F(Codecs, LenientReads) {
  // Any non-zero byte is true, also inside an error's payload.
  EXPECT_EQ(buffer::read_all<bool>(Bytes{0x02}), true);
  // Tag 0000000C, an empty text of length 0, then the flag byte 02, which reads as true.
  EXPECT_EQ(buffer::read_all<CoreError>(testing::hex("0000000C 00000000 02")), CoreError::needs_confirmation("", true));
  // Ill-formed UTF-8 becomes U+FFFD in texts, secret texts included; key bytes stay as they are.
  const Bytes ill = testing::hex("00000003 C3 28 FF");
  // C3 opens a two-byte character but 28 cannot continue it, so C3 alone is replaced and 28 stays
  // as "(". FF cannot occur in UTF-8 and is replaced as well. EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(buffer::read_all<std::string>(ill), "\xEF\xBF\xBD(\xEF\xBF\xBD");
  EXPECT_EQ(buffer::read_all<SecretText>(ill)->text(), "\xEF\xBF\xBD(\xEF\xBF\xBD");
  // A key is not text: replacing bytes would change it, so the same input must come back as the
  // three bytes it holds.
  const auto key = buffer::read_all<Secret>(ill);
  EXPECT_EQ(Bytes(key->view().begin(), key->view().end()), (Bytes{0xC3, 0x28, 0xFF}));
}

// Three endings of lift, by success, by surplus bytes and by too few bytes; in each the buffer
// belongs to lift and must go back to the core once.
TEST_F(Codecs, LiftFreesTheBufferOnEveryPath) {
  const CoreBuffer good = stub::make_buffer(golden("progress.3_of_10"));
  EXPECT_EQ(call::lift<CoreProgress>(good), (CoreProgress{3, 10}));
  // Two 4-byte numbers, 3 and 10, make the whole value, so the ninth byte is left over.
  const CoreBuffer surplus = stub::make_buffer(testing::hex("00000003 0000000A 00"));
  EXPECT_EQ(call::lift<CoreProgress>(surplus).error().kind(), Kind::IncompleteData);
  const CoreBuffer short_one = stub::make_buffer(testing::hex("000000"));
  EXPECT_EQ(call::lift<CoreProgress>(short_one).error().kind(), Kind::BufferOverflow);

  // The memory behind these entries is gone by now, so the pointers may be compared but not read.
  const auto freed = stub::freed_buffers();
  ASSERT_EQ(freed.size(), 3u);
  EXPECT_EQ(freed[0].data, good.data);
  EXPECT_EQ(freed[1].data, surplus.data);
  EXPECT_EQ(freed[2].data, short_one.data);
  EXPECT_EQ(stub::live_buffers(), 0u);
}

TEST_F(Codecs, TopLevelTexts) {
  // A text that is the whole buffer has no length prefix, since the buffer's len already gives it:
  // "abc" is 3 bytes here but would be 4 + 3 inside a record.
  const CoreBuffer abc = call::lower_text("abc");
  EXPECT_EQ(stub::bytes_of(abc), (Bytes{0x61, 0x62, 0x63}));
  EXPECT_EQ(call::lift_text(abc), "abc");
  // A null data pointer is the empty text, and the buffer still goes back.
  EXPECT_EQ(call::lift_text(CoreBuffer{0, 0, nullptr}), "");
  EXPECT_EQ(call::lift_text(stub::make_text_buffer("\xC3(")), "\xEF\xBF\xBD(");
  // The core answers an empty copy in either of two forms; both lift and go back.
  for (const bool with_pointer : {false, true}) {
    stub::set_empty_buffer_with_pointer(with_pointer);
    const CoreBuffer empty = call::lower_text("");
    EXPECT_EQ(empty.len, 0u);
    EXPECT_EQ(empty.data != nullptr, with_pointer);
    EXPECT_EQ(call::lift_text(empty), "");
  }
  // One each for "abc", the null buffer and the ill-formed text, and two for the empty forms: 5.
  // The stub records a freed buffer even when it has no memory to release.
  EXPECT_EQ(stub::freed_buffers().size(), 5u);
  EXPECT_EQ(stub::live_buffers(), 0u);
}

TEST_F(Codecs, RoundTripsThroughCoreBuffers) {
  // The value nests records, lists and enumerations with payloads, with empty lists, an absent
  // optional and the negative number -5 among them, so a field read out of step would upset what
  // follows it.
  const CoreSyncReport report{
      {CorePullReport{"f", 2, {CoreChange{"f/1", CoreChangeKind::Deleted, 3, 4}}, {"f/2"},
                      CoreFolderStatus{CoreFolderStatus::Paused{CorePauseReason::QuotaFull}}, CoreTamper::Fork}},
      {CorePushReport{"g",
                      {CoreOpOutcome{"7", CoreOpKind{CoreOpKind::Rename{}},
                                     CoreOpResult{CoreOpResult::ConflictCopy{"a", "b", "b (1)", 9}}},
                       CoreOpOutcome{"8", CoreOpKind{}, CoreOpResult{CoreOpResult::Deferred{CorePauseReason::Busy}}}},
                      {},
                      CoreFolderStatus{},
                      std::nullopt,
                      {CoreMoveNotice{-5, "s", CoreMoveOutcome::Cancelled, "m"}}}},
      {"u1"},
      {},
      {"u2", "u3"},
      {"u4"}};
  // lower allocates in the stub and lift frees again, so the count below also covers the path
  // where the bindings make the buffer themselves.
  EXPECT_EQ(call::lift<CoreSyncReport>(call::lower(report)), report);

  const Session session{"u", "w", "e@x", Secret::from_bytes(Bytes(32, 0xAB)), true, Bytes{1}};
  // The lifted value is dereferenced without a check of its own, so this line relies on the read
  // succeeding.
  EXPECT_TRUE(*call::lift<Session>(call::lower(session)) == session);
  const ReauthChallenge challenge{{Factor::WebAuthn, Factor::Totp}, "{}"};
  EXPECT_EQ(call::lift<ReauthChallenge>(call::lower(challenge)), challenge);
  EXPECT_EQ(stub::live_buffers(), 0u);
}

}  // namespace
}  // namespace kestrove::kern
