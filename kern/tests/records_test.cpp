/*
 * Pins how the records and CoreError behave as values: equality, hashing, case tags, cloning and
 * the text of an error. The tests build their values in place and share no state, so they run in
 * any order. The item test changes one field of a copied sample at a time, while the error test
 * walks the whole tag range. Tags are written out as numbers, so renumbering one of those cases
 * fails here.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/kern/error/core_error.h"
#include "kestrove/kern/records/account.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/sharing.h"

namespace kestrove::kern {
namespace {

using error::CoreError;
using records::CoreFolderStatus;
using records::CoreItem;

// Values go by position, in the order of the record's fields. Each must differ from what its
// change row below assigns, as size 10 does from 11, or that row would change nothing and fail.
CoreItem sample_item() {
  return CoreItem{"u/n", "u/p", "a.txt", {0x61}, false, 10, 1700, 3, 4, "c3", "m4", "h", std::nullopt,
                  false, false, false, records::Policy::AlwaysLocal, true, false, false};
}

// One change per field. A field left out of the field list, or out of ==, makes its row fail: the codecs and
// the hash walk that list, so a missing field there would be lost on the wire.
TEST(Records, EveryFieldCountsForEqualityAndHash) {
  // Twenty rows for the twenty values of sample_item, in the same order. The table is kept by
  // hand: a new field goes untested until it gets a row.
  const std::vector<std::function<void(CoreItem&)>> changes = {
      [](CoreItem& i) { i.id = "u/x"; },
      [](CoreItem& i) { i.parent.reset(); },
      [](CoreItem& i) { i.name = "b.txt"; },
      [](CoreItem& i) { i.name_bytes.push_back(0); },
      [](CoreItem& i) { i.is_folder = true; },
      [](CoreItem& i) { i.size = 11; },
      [](CoreItem& i) { i.modified_ms = -1; },
      [](CoreItem& i) { i.version = 4; },
      [](CoreItem& i) { i.meta_version = 5; },
      [](CoreItem& i) { i.content_version = "c4"; },
      [](CoreItem& i) { i.metadata_version = "m5"; },
      [](CoreItem& i) { i.content_hash = "g"; },
      [](CoreItem& i) { i.mount = "u2"; },
      [](CoreItem& i) { i.trashed = true; },
      [](CoreItem& i) { i.corrupt = true; },
      [](CoreItem& i) { i.orphaned = true; },
      [](CoreItem& i) { i.policy = records::Policy::OnlineOnly; },
      [](CoreItem& i) { i.materialized = false; },
      [](CoreItem& i) { i.appended = true; },
      [](CoreItem& i) { i.pending = true; },
  };
  const CoreItem base = sample_item();
  EXPECT_EQ(base, sample_item());
  EXPECT_EQ(std::hash<CoreItem>{}(base), std::hash<CoreItem>{}(sample_item()));
  for (std::size_t field = 0; field < changes.size(); ++field) {
    // A fresh copy per row keeps the changes from adding up. Numbers are printed from 1, so index
    // 5, the size, shows as field 6.
    CoreItem changed = base;
    changes[field](changed);
    EXPECT_NE(changed, base) << "field " << field + 1;
    // Stricter than std::hash promises, since unequal values may collide; it is asked of these
    // fixed pairs only.
    EXPECT_NE(std::hash<CoreItem>{}(changed), std::hash<CoreItem>{}(base)) << "field " << field + 1;
  }
}

TEST(Records, VariantEnumerationsCarryTagAndPayload) {
  // Both are the same case and differ in the second value alone, so their inequality below must
  // come from the payload.
  const CoreFolderStatus blocked{CoreFolderStatus::Blocked{"tamper", std::nullopt}};
  const CoreFolderStatus pinned{CoreFolderStatus::Blocked{"tamper", "ab"}};
  EXPECT_EQ(blocked.tag(), 3);
  EXPECT_EQ(CoreFolderStatus{CoreFolderStatus::DeviceRevoked{}}.tag(), 4);
  EXPECT_EQ(CoreFolderStatus{}.tag(), 1);
  EXPECT_NE(blocked, pinned);
  // The extra parentheses are needed: braces do not group for the preprocessor, and the comma in
  // Moving{2, 5} would split the macro's arguments.
  EXPECT_EQ((records::CoreSplitState{records::CoreSplitState::Moving{2, 5}}.tag()), 2);
  EXPECT_EQ((records::CoreOpKind{records::CoreOpKind::CreateMount{"u"}}.tag()), 7);
  EXPECT_NE((records::CoreOpResult{records::CoreOpResult::Done{"i", 1}}),
            (records::CoreOpResult{records::CoreOpResult::Done{"i", 2}}));
  // Cases without a value are told apart by their case alone.
  EXPECT_NE((records::CoreSplitState{records::CoreSplitState::Finishing{}}),
            (records::CoreSplitState{records::CoreSplitState::Done{}}));
}

TEST(Records, SecretsCompareByContentAndCloneIndependently) {
  records::Session session{"u", "w", "e@x", records::Secret::from_text("k1"), true, records::Bytes{1, 2}};
  records::Session copy = records::clone(session);
  EXPECT_EQ(copy, session);
  EXPECT_EQ(std::hash<records::Session>{}(copy), std::hash<records::Session>{}(session));
  // Only the copy gets a new key; the source must still read k1 afterwards.
  copy.kek = records::Secret::from_text("k2");
  EXPECT_NE(copy, session);
  EXPECT_EQ(session.kek.text(), "k1");
  EXPECT_NE(records::Secret::from_text("k"), records::Secret::from_text("k1"));
  EXPECT_EQ(records::Secret{}, records::Secret::from_text(""));
}

TEST(CoreErrorValue, CasesPayloadsAndDescription) {
  EXPECT_EQ(CoreError::of(CoreError::Kind::Offline).tag(), 1);
  EXPECT_EQ(CoreError::of(CoreError::Kind::WebUnavailable).tag(), 43);
  EXPECT_EQ(CoreError::kind_name(CoreError::Kind::WebUnavailable), "WebUnavailable");
  EXPECT_EQ(CoreError::kind_name(CoreError::Kind::AnchorExpired), "AnchorExpired");
  EXPECT_NE(CoreError::busy(1), CoreError::busy(2));
  EXPECT_NE(CoreError::storage("io"), CoreError::internal("io"));
  EXPECT_EQ(CoreError::needs_confirmation("ab", true), CoreError::needs_confirmation("ab", true));

  int with_payload = 0;
  // Cases that compared equal would merge in the set and leave fewer than 37. Those with a payload
  // are only counted; 6 and 37 make up the 43 tags from Offline to WebUnavailable.
  std::unordered_set<CoreError> all;
  for (std::int32_t tag = CoreError::kFirstTag; tag <= CoreError::kLastTag; ++tag) {
    const auto kind = static_cast<CoreError::Kind>(tag);
    if (CoreError::has_payload(kind)) ++with_payload;
    else all.insert(CoreError::of(kind));
  }
  EXPECT_EQ(with_payload, 6);
  EXPECT_EQ(all.size(), 37u);

  struct Row {
    CoreError error;
    std::string text;
  };
  const std::vector<Row> rows = {
      {CoreError::of(CoreError::Kind::Offline), "kestrove::kern::error::CoreError::Offline"},
      {CoreError::rate_limited(900), "kestrove::kern::error::CoreError::RateLimited(retry_after_s: 900)"},
      {CoreError::needs_confirmation("ab", true),
       "kestrove::kern::error::CoreError::NeedsConfirmation(fingerprint: \"ab\", changed: true)"},
      {CoreError::busy(1), "kestrove::kern::error::CoreError::Busy(pending: 1)"},
      {CoreError::storage("io"), "kestrove::kern::error::CoreError::Storage(kind: \"io\")"},
      // A text of the core cannot break the log line it is written into.
      {CoreError::internal("a\"\n"), "kestrove::kern::error::CoreError::Internal(kind: \"a\\\"\\x0A\")"},
  };
  // Compares the whole text: numbers appear bare, texts quoted and escaped.
  for (const auto& row : rows) EXPECT_EQ(row.error.describe(), row.text);
}

}  // namespace
}  // namespace kestrove::kern
