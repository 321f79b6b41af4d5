// The value encoding against the golden bytes of tests/vectors/values.txt, which were written by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrove/coreapi/error/core_error.h"
#include "records/account.h"
#include "records/config.h"
#include "records/engine.h"
#include "values/core_error_codec.h"
#include "values/top_level.h"

namespace kestrove::ffi::values {
namespace {

using coreapi::CoreError;
using Bytes = std::vector<std::uint8_t>;

// One read that has to fail: `reader` is the key failure_of turns into a type, and `text` is the
// whole expected message, compared exactly.
struct Failure {
  std::string reader;
  Bytes bytes;
  std::string text;
};

struct Vectors {
  std::map<std::string, Bytes> values;
  std::vector<Failure> failures;
};

// Turns hex digits into bytes, skipping spaces and dashes, so "00 0a-ff" gives 0, 10, 255 and a
// lone "-" gives no bytes. With an odd number of digits the test is marked failed and the last
// digit is dropped.
Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (const char c : text) {
    if (c != ' ' && c != '-') digits.push_back(c);
  }
  EXPECT_EQ(digits.size() % 2, 0u) << text;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

const Vectors& vectors() {
  // A function-local static: the file is read once, on first use, and nothing changes it
  // afterwards. The references that golden returns therefore stay valid for the whole run.
  static const Vectors loaded = [] {
    Vectors v;
    std::ifstream in(KESTROVE_FFI_VECTORS);
    EXPECT_TRUE(in.good()) << KESTROVE_FFI_VECTORS;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind;
      // The first word chooses the kind of line. Blank lines and lines that start with any other
      // word are passed over.
      words >> kind;
      if (kind == "value") {
        std::string name;
        words >> name;
        std::string rest;
        // Takes the rest of the line with its leading space, which hex ignores.
        std::getline(words, rest);
        v.values[name] = hex(rest);
      } else if (kind == "fail") {
        std::string reader;
        words >> reader;
        std::string rest;
        std::getline(words, rest);
        // The separator divides bytes from message, and a fail line must contain it. For "fail
        // bool 02 | text" the rest is " 02 | text", bar is 3, the bytes come from " 02" and the
        // message starts at 6. Only the first separator counts, so a message may contain another.
        const auto bar = rest.find(" | ");
        v.failures.push_back({reader, hex(rest.substr(0, bar)), rest.substr(bar + 3)});
      }
    }
    return v;
  }();
  return loaded;
}

const Bytes& golden(const std::string& name) {
  const auto found = vectors().values.find(name);
  EXPECT_NE(found, vectors().values.end()) << name;
  // Static, because the function returns a reference. An unknown name is reported above and then
  // yields no bytes, so the test goes on instead of dereferencing end().
  static const Bytes kNone;
  return found == vectors().values.end() ? kNone : found->second;
}

// Encodes with the core's writer and hands the bytes back, releasing the buffer.
template <class T>
Bytes written(const T& value) {
  // The bytes are copied out before the release, since the buffer's storage must not be read after
  // it.
  const CoreBuffer buffer = encode(value);
  Bytes out(buffer.data, buffer.data + buffer.len);
  buffer::release(buffer);
  return out;
}

// Reads `bytes` as a whole argument of type T, through a buffer the core allocated.
template <class T>
Read<T> read_all(const Bytes& bytes) {
  // The fresh buffer is handed straight to decode and nothing here releases it, so taking it over
  // is decode's part.
  return decode<T>(buffer::copy_of(bytes));
}

TEST(Vectors, CoreErrorsEncodeToTheGoldenBytesAndReadBack) {
  const std::vector<std::pair<std::string, CoreError>> rows = {
      {"core_error.offline", CoreError::of(CoreError::Kind::Offline)},
      {"core_error.rate_limited_900", CoreError::rate_limited(900)},
      {"core_error.storage_path", CoreError::storage("path")},
      {"core_error.needs_confirmation_ab_cd_changed", CoreError::needs_confirmation("AB-CD", true)},
      {"core_error.needs_confirmation_empty_unchanged", CoreError::needs_confirmation("", false)},
      {"core_error.blocked_tamper", CoreError::blocked("tamper")},
      {"core_error.busy_0", CoreError::busy(0)},
      {"core_error.internal_callback", CoreError::internal("callback")},
      {"core_error.web_unavailable", CoreError::of(CoreError::Kind::WebUnavailable)},
  };
  for (const auto& [name, error] : rows) {
    SCOPED_TRACE(name);
    // Writing is compared with the golden bytes, and reading starts from those same bytes and not
    // from the writer's output. A mistake made alike by writer and reader would otherwise cancel
    // out.
    EXPECT_EQ(written(error), golden(name));
    const auto back = read_all<CoreError>(golden(name));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, error);
  }
  // A case without payload is its four-byte tag and nothing more.
  EXPECT_EQ(golden("core_error.offline").size(), 4u);
  // Four bytes of tag and eight for the number 900.
  EXPECT_EQ(golden("core_error.rate_limited_900").size(), 12u);
}

TEST(Vectors, EveryCaseEncodesToItsTag) {
  // Walks the whole tag range, so a new case without payload is covered as soon as kLastTag moves.
  for (std::int32_t tag = CoreError::kFirstTag; tag <= CoreError::kLastTag; ++tag) {
    const auto kind = static_cast<CoreError::Kind>(tag);
    // CoreError::of sets no payload, so the cases that need one are left to the rows of the test
    // above.
    if (CoreError::has_payload(kind)) continue;
    SCOPED_TRACE(tag);
    // The tag is a big-endian 32-bit number. For tags up to 255 the first three bytes are zero and
    // the tag is the last one.
    const Bytes expected = {0, 0, 0, static_cast<std::uint8_t>(tag)};
    EXPECT_EQ(written(CoreError::of(kind)), expected);
    const auto back = read_all<CoreError>(expected);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->kind(), kind);
  }
}

// Policy and Invitation are composed here from the primitive writers the way their records compose them.
TEST(Vectors, PolicyAndInvitationExamples) {
  buffer::Sink policy;
  write_i32(policy, 2);
  EXPECT_EQ(Bytes(policy.view().begin(), policy.view().end()), golden("policy.always_local"));

  buffer::Sink optional_policy;
  // An optional is a presence byte and then the value, so this one is 01 00 00 00 02.
  optional_policy.push(1);
  write_i32(optional_policy, 2);
  EXPECT_EQ(Bytes(optional_policy.view().begin(), optional_policy.view().end()), golden("optional_policy.always_local"));
  // An absent optional has no value bytes, so an optional number can stand in for an optional
  // policy here.
  EXPECT_EQ(written(std::optional<std::uint64_t>{}), golden("optional_policy.absent"));

  buffer::Sink invitation;
  Codec<std::string>::write(invitation, "a");
  Codec<std::string>::write(invitation, "");
  Codec<std::string>::write(invitation, "vw");
  EXPECT_EQ(Bytes(invitation.view().begin(), invitation.view().end()), golden("invitation.example"));
  // Three length prefixes of four bytes and three characters of text: 12 + 3 = 15.
  EXPECT_EQ(golden("invitation.example").size(), 15u);

  EXPECT_EQ(written(std::string()), golden("string.empty"));
  EXPECT_EQ(written(std::vector<std::string>{}), golden("sequence.empty"));
  // The presence byte 1 and then 7 as an eight-byte number, nine bytes in all.
  EXPECT_EQ(written(std::optional<std::uint64_t>{7}), golden("optional_u64.7"));
}

// Each failing read, by the reader the vectors file names.
std::optional<std::string> failure_of(const std::string& reader, const Bytes& bytes) {
  // Turns a read into its error text, or into nullopt when the read succeeded, which the caller
  // treats as the failure. It is generic because each reader below has a different result type.
  const auto text = [](auto read) -> std::optional<std::string> {
    if (read) return std::nullopt;
    return read.error();
  };
  if (reader == "core_error") return text(read_all<CoreError>(bytes));
  if (reader == "bool") return text(read_all<bool>(bytes));
  if (reader == "optional_u64") return text(read_all<std::optional<std::uint64_t>>(bytes));
  if (reader == "string") return text(read_all<std::string>(bytes));
  if (reader == "bytes") return text(read_all<std::vector<std::uint8_t>>(bytes));
  if (reader == "sequence_string") return text(read_all<std::vector<std::string>>(bytes));
  if (reader == "role") return text(read_all<records::Role>(bytes));
  if (reader == "policy") return text(read_all<coreapi::engine::Policy>(bytes));
  if (reader == "optional_policy") return text(read_all<std::optional<coreapi::engine::Policy>>(bytes));
  if (reader == "config") return text(read_all<records::ConfigArg>(bytes));
  // An unknown reader name is reported on its own; the nullopt after it also stops the caller's
  // loop.
  ADD_FAILURE() << "no reader " << reader;
  return std::nullopt;
}

TEST(Vectors, EveryDecodeFailureHasItsExactText) {
  // Keeps the test from passing on an empty list, for instance when the vectors file was not found
  // or its fail lines were not recognised.
  ASSERT_GE(vectors().failures.size(), 15u);
  for (const auto& failure : vectors().failures) {
    SCOPED_TRACE(failure.reader + " -> " + failure.text);
    const auto text = failure_of(failure.reader, failure.bytes);
    // Has to stop the test here, because the next line dereferences the text.
    ASSERT_TRUE(text.has_value()) << "read succeeded";
    EXPECT_EQ(*text, failure.text);
  }
}

namespace engine = coreapi::engine;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Vectors, ItemsEncodeToTheGoldenBytes) {
  // Fields not set here keep their defaults, and the golden bytes were written for those. Changing
  // a default in CoreItem can therefore break this test without any change to the codec.
  engine::CoreItem folder;
  folder.id = "u/f";
  folder.parent = "u/r";
  folder.name = "map";
  folder.name_bytes = text_bytes("map");
  folder.is_folder = true;
  folder.modified_ms = 1000;
  folder.version = 7;
  folder.meta_version = 3;
  folder.metadata_version = "7:3";
  folder.content_hash = "ab";
  EXPECT_EQ(written(folder), golden("core_item.folder"));

  engine::CoreItem file;
  file.id = "u/x";
  file.parent = "u/f";
  // The name holds U+FFFD, the replacement character, where the raw name has the byte 0xFF, which
  // is not valid UTF-8. The two fields must be encoded separately: text built from name_bytes
  // would not match.
  file.name = "a\xEF\xBF\xBD";
  file.name_bytes = {0x61, 0xFF};
  file.size = 5;
  // A negative time checks that the field is written as a signed number.
  file.modified_ms = -1;
  file.version = 2;
  file.meta_version = 1;
  file.content_version = "ab";
  file.metadata_version = "2:1";
  file.content_hash = "ab";
  file.mount = "m";
  file.trashed = file.corrupt = file.orphaned = true;
  file.policy = engine::Policy::OnlineOnly;
  file.materialized = file.appended = file.pending = true;
  EXPECT_EQ(written(file), golden("core_item.file"));

  // The bindings' sample: the fields a file fills, policy alwaysLocal, then absent.
  engine::CoreItem sample{.id = "i", .name = "n", .name_bytes = {0x6E}, .size = 1, .modified_ms = 2, .version = 3,
                          .meta_version = 4, .content_version = "c", .metadata_version = "m", .content_hash = "h",
                          .policy = engine::Policy::AlwaysLocal, .materialized = true, .pending = true};
  EXPECT_EQ(written(sample), golden("item.always_local"));
  // The only change between the two encodings, so any difference between the golden values comes
  // from the policy being absent.
  sample.policy.reset();
  EXPECT_EQ(written(sample), golden("item.no_policy"));

  // Inside a created record, after its op id.
  Bytes created = {0, 0, 0, 1, '9'};
  // The bytes before this are the op id "9": its length 1 in four bytes, then the character. The
  // item follows directly, with no separator or length of its own. Both calls of golden return the
  // same stored vector, so the iterators belong together.
  created.insert(created.end(), golden("core_item.folder").begin(), golden("core_item.folder").end());
  EXPECT_EQ(written(engine::CoreCreated{"9", folder}), created);
}

TEST(Vectors, EnumerationsWithValuesEncodeToTheGoldenBytes) {
  using Status = engine::CoreFolderStatus;
  // Some values stand under two names, such as DeviceRevoked, because the vectors file has an
  // entry for each; one writer has to match both. The blocked cases cover the optional second
  // field both present and absent.
  const std::vector<std::pair<std::string, Status>> statuses = {
      {"core_folder_status.ok", Status{Status::Ok{}}},
      {"core_folder_status.paused_busy", Status{Status::Paused{engine::CorePauseReason::Busy}}},
      {"core_folder_status.blocked_owner_f", Status{Status::Blocked{"needs_owner_confirmation", "F"}}},
      {"core_folder_status.blocked_tamper", Status{Status::Blocked{"tamper", std::nullopt}}},
      {"core_folder_status.device_revoked", Status{Status::DeviceRevoked{}}},
      {"folder_status.blocked_x_no_fingerprint", Status{Status::Blocked{"x", std::nullopt}}},
      {"folder_status.device_revoked", Status{Status::DeviceRevoked{}}},
  };
  for (const auto& [name, status] : statuses) {
    SCOPED_TRACE(name);
    EXPECT_EQ(written(status), golden(name));
  }
  using Kind = engine::CoreOpKind;
  EXPECT_EQ(written(Kind{Kind::CreateMount{"0123"}}), golden("core_op_kind.create_mount"));
  EXPECT_EQ(written(Kind{Kind::CreateMount{"u"}}), golden("op_kind.create_mount_u"));
  EXPECT_EQ(written(Kind{Kind::CreateFile{}}), golden("core_op_kind.create_file"));
  // Two different numbers, so writing them in the wrong order would show.
  EXPECT_EQ(written(engine::CoreSplitState{engine::CoreSplitState::Moving{2, 5}}), golden("split_state.moving_2_of_5"));
  EXPECT_EQ(written(engine::CoreProgress{3, 10}), golden("progress.3_of_10"));
  // The last plain case of each enumeration is its count: a shifted tag shows here.
  EXPECT_EQ(written(engine::CorePauseReason::Busy), (Bytes{0, 0, 0, 6}));
  // The parentheses around Bytes{...} are needed: the macro would otherwise take the commas
  // between the braces as separators of its own arguments.
  EXPECT_EQ(written(engine::CoreOpState::Cancelled), (Bytes{0, 0, 0, 7}));
  EXPECT_EQ(written(engine::CoreTamper::Other), (Bytes{0, 0, 0, 5}));
  EXPECT_EQ(written(engine::CoreItemState::Unknown), (Bytes{0, 0, 0, 3}));
  EXPECT_EQ(written(engine::CoreMoveOutcome::Cancelled), (Bytes{0, 0, 0, 4}));
  EXPECT_EQ(written(engine::CoreChangeKind::Deleted), (Bytes{0, 0, 0, 2}));
}

TEST(Vectors, AccountRecordsEncodeToTheGoldenBytes) {
  // The key is filled with 0x22 and the recovery check, set below, with 0x33, so the two 32-byte
  // fields cannot be mistaken for each other in the output.
  records::Session session{"u", "w", "e", core::SecretBuffer(Bytes(32, 0x22)), true, std::nullopt};
  EXPECT_EQ(written(session), golden("session.without_check"));
  session.recovery_check = Bytes(32, 0x33);
  EXPECT_EQ(written(session), golden("session.with_check"));

  // The same golden entry was matched above by strings written one after another, so the record
  // adds nothing around its three fields.
  EXPECT_EQ(written(records::Invitation{"a", "", "vw"}), golden("invitation.example"));
  EXPECT_EQ(written(records::CoreLink{"a", records::SecretText{core::SecretBuffer::from_text("b")}}),
            golden("link.a_b"));
  // This device and the next differ only in the fourth field, which shows the optional once absent
  // and once holding 2.
  EXPECT_EQ(written(records::CoreDevice{"w", "n", 1, std::nullopt, true}), golden("device.last_seen_absent"));
  EXPECT_EQ(written(records::CoreDevice{"w", "n", 1, 2, true}), golden("device.last_seen_2"));
  EXPECT_EQ(written(records::Role::Edit), golden("role.edit"));
  EXPECT_EQ(written(engine::Policy::AlwaysLocal), golden("policy.always_local"));
}

TEST(Vectors, TheEnumerationArgumentsAndTheConfigurationRead) {
  const auto role = read_all<records::Role>(golden("role.edit"));
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ(*role, records::Role::Edit);
  const auto policy = read_all<std::optional<engine::Policy>>(golden("optional_policy.always_local"));
  ASSERT_TRUE(policy.has_value());
  // The outer value says whether the read worked and the inner one whether a policy was present.
  // Comparing the inner optional with a policy is also false when it is absent.
  EXPECT_EQ(*policy, engine::Policy::AlwaysLocal);
  const auto cleared = read_all<std::optional<engine::Policy>>(golden("optional_policy.absent"));
  // Reading an absent policy is a success with nothing inside, which must stay distinct from a
  // failed read.
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->has_value());

  // Not const, because the record is moved into into_config below. The checks on its own fields
  // therefore come before that move.
  auto config = read_all<records::ConfigArg>(golden("config.kek_32"));
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->home, "h");
  EXPECT_EQ(config->temp_dir, "t");
  EXPECT_EQ(config->process_label, "p");
  EXPECT_FALSE(config->default_always_local);
  EXPECT_EQ(config->display_name, "x");
  // The database path and the key are checked on the converted configuration, so they cover the
  // conversion as well as the read.
  const auto opened = records::into_config(std::move(*config));
  EXPECT_EQ(opened.db_path, "d");
  EXPECT_EQ(opened.kek, Bytes(32, 0x11));
}

}  // namespace
}  // namespace kestrove::ffi::values
