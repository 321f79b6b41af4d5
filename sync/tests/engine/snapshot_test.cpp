// The unit snapshot record: a round trip, null for absent values, and the strict reader's refusals.
#include "snapshot/snapshot.h"

#include <gtest/gtest.h>

#include "kestrove/test/ids.h"

namespace kestrove::sync::snapshot {
namespace {

using kestrove::test::id;

// The damaged cases further down search the encoded text for these values, so they have to change
// together: anchor_seq 42, scopes 1 and 3, a Viewer as the last member, and the append key, which
// stays unset here so that it is written as null.
Snapshot sample() {
  Snapshot s;
  s.state.folder_id = id(1);
  s.state.anchor_seq = 42;
  s.state.anchor_hash.fill(0xaa);
  s.state.owner = id(2);
  s.state.members = {{id(2), core::Role::Owner}, {id(3), core::Role::Viewer}};
  s.state.member_keys = {{id(2), {}}, {id(3), {}}};
  core::WriterEntry device;
  device.scope = 1;
  device.ed25519.fill(0x11);
  // A copy of the device entry, so both writers carry the same key and differ in scope and folder
  // only.
  core::WriterEntry app = device;
  app.scope = 3;
  app.folder_id = id(1);
  s.state.writers = {{{id(2), id(20)}, device}, {{id(3), id(30)}, app}};
  s.state.revoked_writers = {{id(2), id(21)}};
  s.state.generation = 4;
  s.state.ring_hash.fill(0x33);
  s.root_node = id(9);
  s.ever_shared = true;
  s.owners = {id(3), id(2)};
  s.authors = {id(2), id(3)};
  s.purged = {{id(9), 2}, {id(9), 1}};
  return s;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Snapshot, RoundTripsAndWritesAbsentValuesAsNull) {
  const auto full = sample();
  const auto decoded = decode(encode(full));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, full);

  Snapshot bare;
  bare.state.folder_id = id(1);
  const auto text = text_of(encode(bare));
  EXPECT_TRUE(text.starts_with(R"({"v":1,"state":{"folder_id":")")) << text;
  for (const auto part : {R"("append_key":null)", R"("root_node":null)", R"("members":[])", R"("purged":[])"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  // Both sides are a Result, so a refused decode shows up as a mismatch instead of a read of a
  // value that is not there.
  EXPECT_EQ(decode(bytes_of(text)), Result<Snapshot>(bare));
}

TEST(Snapshot, RefusesEveryDamagedForm) {
  const auto good = text_of(encode(sample()));
  // Replaces the first match only; the state's folder_id opens the text, so the id cases damage
  // that one. A search text that is not found is reported, and the undamaged text is returned.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    auto text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    std::string_view name;
    std::string text;
  };
  // The role cases search up to "member_keys" to hit the last member, whose Viewer role is written
  // as 3. Id 1 is 16 bytes, or 22 characters without padding: one case adds "==", the other drops
  // two characters, which leaves 15 bytes.
  const Case cases[] = {
      {"empty", ""},
      {"version 2", replaced(R"("v":1)", R"("v":2)")},
      {"role 0", replaced(R"(",3]],"member_keys")", R"(",0]],"member_keys")")},
      {"role 4", replaced(R"(",3]],"member_keys")", R"(",4]],"member_keys")")},
      {"scope 5", replaced(R"("scope":3)", R"("scope":5)")},
      {"scope 0", replaced(R"("scope":1)", R"("scope":0)")},
      {"anchor seq -1", replaced(R"("anchor_seq":42)", R"("anchor_seq":-1)")},
      {"anchor seq 1.5", replaced(R"("anchor_seq":42)", R"("anchor_seq":1.5)")},
      {"append key left out", replaced(R"("append_key":null,)", "")},
      {"extra key", replaced(R"({"v":1,)", R"({"v":1,"x":0,)")},
      {"repeated key", replaced(R"({"v":1,)", R"({"v":1,"v":1,)")},
      {"padded id", replaced(R"("folder_id":"AQAAAAAAAAAAAAAAAAAAAA")", R"("folder_id":"AQAAAAAAAAAAAAAAAAAAAA==")")},
      {"short id", replaced(R"("folder_id":"AQAAAAAAAAAAAAAAAAAAAA")", R"("folder_id":"AQAAAAAAAAAAAAAAAAAA")")},
      {"trailing bytes", good + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode(bytes_of(c.text));
    // ASSERT ends the whole test, so the first damaged text that is accepted keeps later cases
    // from running; the trace names it.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), SyncError::Kind::Storage);
    EXPECT_EQ(decoded.error().message(), kUnreadableSnapshot);
  }
}

}  // namespace
}  // namespace kestrove::sync::snapshot
