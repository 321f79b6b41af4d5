/*
 * Checks the encoding of content and append payloads by round trip and by feeding the decoders
 * damaged bytes. Both payloads start with a label and a counted entry list; a content payload adds
 * a counted list of trashed ids. Damaged input is written field by field with Encoder, built from
 * clashing ids, or altered after encoding. The refusals tested here must all give the same error,
 * Malformed.
 */
#include "kestrove/core/content.h"

#include <string_view>

#include <gtest/gtest.h>

#include "kestrove/core/labels.h"

#include "test_bytes.h"
#include "kestrove/test/ids.h"

namespace kestrove::core {
namespace {

using test::plus_byte;

// Ids differ in their last byte.
Id16 id_ending(std::uint8_t n) { return test::id(0, n); }

// Two calls with the same arguments give equal entries, which the comparisons rely on. Block ids
// count up from 1 in their first byte, so a changed order shows.
ContentEntry entry(std::uint8_t node, std::size_t chunks = 1) {
  ContentEntry e;
  e.node_id = id_ending(node);
  e.seq = 7;
  e.wrapped_node_key = Bytes(78, 0xaa);
  e.meta_blob = Bytes(554, 0xbb);
  for (std::size_t i = 0; i < chunks; ++i) e.chunk_ids.push_back(BlockId{static_cast<std::uint8_t>(i + 1)});
  return e;
}

// One raw entry whose block id list is written by hand: `count` ids announced, `written` written with length
// field `id_len`.
void put_raw_entry(Encoder& out, std::uint8_t node, std::uint32_t count, std::uint32_t written,
                   std::size_t id_len = 32) {
  // Fields go out in the order the decoder reads them: node id, sequence number, wrapped key, meta
  // blob, block id count. The count is separate from the number written, so a list can announce
  // more than it holds.
  out.put_id(id_ending(node)).put_u64(1).put_bytes(Bytes(78)).put_bytes(Bytes(10)).put_u32(count);
  for (std::uint32_t i = 0; i < written; ++i) out.put_bytes(Bytes(id_len, 0x11));
}

// The duplicate cases below are built here too, so repeated ids have to be caught on decoding.
Bytes content_with_entries(std::initializer_list<std::uint8_t> nodes, std::initializer_list<std::uint8_t> trashed) {
  ContentPayload payload;
  for (auto n : nodes) payload.entries.push_back(entry(n));
  for (auto t : trashed) payload.trashed.push_back(id_ending(t));
  return payload.encode();
}

TEST(ContentPayload, EmptyPayloadIs39BytesAndRoundTrips) {
  // The two zero counts take 8 of the 39 bytes; the label written first takes the other 31.
  const auto bytes = ContentPayload{}.encode();
  EXPECT_EQ(bytes.size(), 39u);
  auto decoded = ContentPayload::decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->entries.empty());
  EXPECT_TRUE(decoded->trashed.empty());
}

TEST(ContentPayload, RoundTripKeepsEntriesAndTrashOrder) {
  ContentPayload payload;
  // The ids run 9, 2 and then 5, 1, so a decoder that sorted either list would fail the
  // comparison.
  payload.entries = {entry(9, 3), entry(2, 1)};
  payload.trashed = {id_ending(5), id_ending(1)};
  auto decoded = ContentPayload::decode(payload.encode());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, payload);
}

TEST(ContentPayload, AcceptsTheLargestCounts) {
  ContentPayload payload;
  for (std::size_t i = 0; i < kMaxPayloadEntries; ++i) {
    ContentEntry e;
    // Two bytes of the index keep the node ids distinct past 256 entries (300 becomes 1, 44);
    // repeated ids would be refused.
    e.node_id.bytes[0] = static_cast<std::uint8_t>(i >> 8);
    e.node_id.bytes[1] = static_cast<std::uint8_t>(i);
    // An entry without block ids is refused, so each gets the minimum of one.
    e.chunk_ids.resize(1);
    payload.entries.push_back(std::move(e));
  }
  // Filling one entry to the limit is enough and keeps the input small. The added ids are
  // identical, so repeats within an entry are accepted, unlike repeated node ids.
  payload.entries[0].chunk_ids.resize(kMaxEntryChunks);
  auto decoded = ContentPayload::decode(payload.encode());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->entries.size(), kMaxPayloadEntries);
  EXPECT_EQ(decoded->entries[0].chunk_ids.size(), kMaxEntryChunks);
}

TEST(ContentPayload, RefusesEveryDamagedForm) {
  // Writes the correct label first, so a refusal comes from the body. finish() is called on an
  // rvalue, after which the encoder is not used again.
  auto raw = [](auto body) {
    Encoder out(labels::kContentPayload);
    body(out);
    return std::move(out).finish();
  };
  struct Case {
    std::string_view name;
    Bytes bytes;
  };
  // The 4097 ids are really written, so running out of bytes cannot be the reason for that
  // refusal. The trashed count meets two guards: the input is 39 bytes and 39 / 16 is 2, so a
  // count of 3 is over the bound, while 1 is within it and fails because no id follows.
  const Case cases[] = {
      {"entry count 1001 with nothing after it", raw([](Encoder& o) { o.put_u32(1001); })},
      {"entry with no block ids", raw([](Encoder& o) {
         o.put_u32(1);
         put_raw_entry(o, 1, 0, 0);
         o.put_u32(0);
       })},
      {"entry with 4097 block ids", raw([](Encoder& o) {
         o.put_u32(1);
         put_raw_entry(o, 1, 4097, 4097);
         o.put_u32(0);
       })},
      {"block id with length field 31", raw([](Encoder& o) {
         o.put_u32(1);
         put_raw_entry(o, 1, 1, 1, 31);
         o.put_u32(0);
       })},
      {"block id count past the end", raw([](Encoder& o) {
         o.put_u32(1);
         put_raw_entry(o, 1, 2, 1);
       })},
      {"meta blob length past the end",
       raw([](Encoder& o) { o.put_u32(1).put_id(id_ending(1)).put_u64(1).put_u32(0).put_u32(9); })},
      {"two entries for one node", content_with_entries({3, 3}, {})},
      {"entry and trashed id for one node", content_with_entries({3}, {3})},
      {"same trashed id twice", content_with_entries({}, {4, 4})},
      {"trashed count above input length / 16", raw([](Encoder& o) { o.put_u32(0).put_u32(3); })},
      {"trashed count one more than written", raw([](Encoder& o) { o.put_u32(0).put_u32(1); })},
      {"one byte after the trashed list", plus_byte(content_with_entries({1}, {2}), 0)},
      {"append label",
       [] {
         // Complete as a content payload except for the label, so the label alone must cause the
         // refusal.
         Encoder o(labels::kAppendPayload);
         content::encode_entries(o, std::vector{entry(1)});
         o.put_u32(0);
         return std::move(o).finish();
       }()},
      {"no trashed count",
       [] {
         // A missing trashed count must not be read as an empty list.
         Encoder o(labels::kContentPayload);
         content::encode_entries(o, std::vector{entry(1)});
         return std::move(o).finish();
       }()},
      {"empty input", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = ContentPayload::decode(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), CryptoError::malformed());
  }
}

// The same entry list as in a content payload, under another label and with nothing after it.
Bytes append_payload(std::initializer_list<std::uint8_t> nodes) {
  std::vector<ContentEntry> entries;
  for (auto n : nodes) entries.push_back(entry(n));
  Encoder out(labels::kAppendPayload);
  content::encode_entries(out, entries);
  return std::move(out).finish();
}

TEST(AppendPayload, DecodesEntriesAndRefusesDamagedForms) {
  auto decoded = AppendPayload::decode(append_payload({1, 2}));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->entries.size(), 2u);
  EXPECT_EQ(decoded->entries[1], entry(2));

  auto content_label = append_payload({1});
  // Index 16 skips the 4-byte length field and 12 label characters, so the length stays right and
  // only the text is damaged.
  content_label[4 + 12] = 'A';
  struct Case {
    std::string_view name;
    Bytes bytes;
  };
  // Unlike a content payload, an append with zero entries is refused. The last case is well formed
  // for the other decoder, so it shows that one kind of payload cannot pass for the other.
  const Case cases[] = {
      {"zero entries", append_payload({})},
      {"one trailing byte", plus_byte(append_payload({1}), 0)},
      {"two entries for one node", append_payload({1, 1})},
      {"damaged label", content_label},
      {"content payload", content_with_entries({1}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = AppendPayload::decode(c.bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CryptoError::malformed());
  }
}

}  // namespace
}  // namespace kestrove::core
