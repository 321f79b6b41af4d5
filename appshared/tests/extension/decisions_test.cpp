/*
 * Checks the decisions around a change to a file or folder: which names stay out of sync, where a
 * new item goes, what a deletion comes down to and which text goes with a refusal. Each is tested
 * by passing in facts and comparing the answer. Deletion is covered twice: a sweep over all
 * combinations counts the outcomes, and named cases then pin which facts lead to which plan. Both
 * use plan_name to make a plan readable.
 */
#include "kestrove/appshared/extension/decisions.h"

#include <map>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/appshared/extension/notices.h"

namespace kestrove::appshared::extension {
namespace {

using provider::ItemRef;
using provider::WriteKind;

TEST(ExcludedFromSync, KnowsTheTransientFilesOfTheDesktopAndOfficePrograms) {
  struct Case {
    std::string name;
    bool excluded;
  };
  // Matching differs per pattern. The .tmp patterns ignore case, as "ABCDEF12.TMP" and "ppt12.TmP"
  // show, while .DS_Store, Icon and the .swp endings must match exactly. A bare "~$" is enough by
  // itself, but ".swp" is not: a swap file needs a name between the leading dot and the ending.
  // The eight hexadecimal characters must mix letters and digits, which spares plain words and
  // plain numbers.
  const Case cases[] = {
      {".DS_Store", true},
      {".ds_store", false},
      {".DS_STORE", false},
      {".localized", true},
      {"Icon\r", true},
      {"icon\r", false},
      {"Icon", false},
      {"Icon\r\n", false},
      {"~$Begroting.xlsx", true},
      {"~$a", true},
      {"~$", true},
      {"a~$b", false},
      {"~WRL0001.tmp", true},
      {"~.tmp", true},
      {"ABCDEF12.TMP", true},
      {"a1b2c3d4.tmp", true},
      {"ABCDEFAB.tmp", false},  // no digit
      {"12345678.tmp", false},  // no letter
      {"ABCDEF1.tmp", false},   // seven characters
      {"ABCDEF123.tmp", false}, // nine
      {"ABCDEFG1.tmp", false},  // G is no hexadecimal digit
      {"ppt.tmp", false},       // nothing after "ppt"
      {"PPT0F3.tmp", true},
      {"ppt12.TmP", true},
      {"pptx1.tmp", false},
      {"pptab.tmp", false},     // no digit
      {".tmp", false},
      {"Rapport.tmp", false},
      {"A1B2C3D4.tmp.docx", false},
      // This desktop's own transient files.
      {".goutputstream-7QK2Z1", true},
      {"goutputstream-7QK2Z1", false},
      {".~lock.Begroting.ods#", true},
      {".~lock.Begroting.ods", false},
      {"~lock.Begroting.ods#", false},
      {".notities.txt.swp", true},
      {".notities.txt.swo", true},
      {".notities.txt.swx", true},
      {"notities.txt.swp", false},
      {".notities.txt.SWP", false},
      {".swp", false},
      {".notities.swq", false},
      {"Begroting.ods", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_excluded_from_sync(c.name), c.excluded);
  }
}

TEST(CreateRules, TargetsDedupeAndBusyAnswers) {
  using K = CreateTarget::Kind;
  // The root container is replaced by the identifier passed in. The third argument matters for the
  // trash, but not for the working set, which gives RetryLater even with true.
  EXPECT_EQ(create_target(ItemRef::root_container(), "r/0", false), (CreateTarget{K::Parent, "r/0"}));
  EXPECT_EQ(create_target(ItemRef::trash_container(), "r/0", false), (CreateTarget{K::NotSynced, ""}));
  EXPECT_EQ(create_target(ItemRef::trash_container(), "r/0", true), (CreateTarget{K::Parent, "r/0"}));
  EXPECT_EQ(create_target(ItemRef::working_set(), "r/0", true), (CreateTarget{K::RetryLater, ""}));
  EXPECT_EQ(create_target(ItemRef::item("u/p"), "r/0", false), (CreateTarget{K::Parent, "u/p"}));

  EXPECT_TRUE(should_dedupe(true, false));
  EXPECT_FALSE(should_dedupe(true, true));
  EXPECT_FALSE(should_dedupe(false, false));

  // Only the lowest three bits count: 129 is 128 + 1 and qualifies through its 1, while 0xFFFFFFF8
  // has every bit except those three and does not.
  for (std::uint32_t bits : {1u, 2u, 4u, 7u, 129u}) EXPECT_TRUE(fields_need_engine(bits)) << bits;
  for (std::uint32_t bits : {0u, 8u, 128u, 0xFFFFFFF8u}) EXPECT_FALSE(fields_need_engine(bits)) << bits;

  // Of the pending bits only 2 and 4 are reported back: 7 gives 6, and 129 gives 0. An answer with
  // no bits left is still StillPending; RetryLater comes from the second argument being false.
  EXPECT_EQ(busy_answer(7, true), (BusyAnswer{BusyAnswer::Kind::StillPending, 6}));
  EXPECT_EQ(busy_answer(1 | 128, true), (BusyAnswer{BusyAnswer::Kind::StillPending, 0}));
  EXPECT_EQ(busy_answer(7, false), (BusyAnswer{BusyAnswer::Kind::RetryLater, 0}));
}

std::string plan_name(const DeletePlan& plan) {
  using P = DeletePlan::Kind;
  switch (plan.kind) {
    case P::Done: return "done";
    case P::HideOnly: return "hideOnly";
    case P::ToServerTrash: return "toServerTrash";
    case P::StopSharingThenTrash: return "stopSharingThenTrash";
    case P::Rejected:
      // The notice becomes part of the name, so the sweep counts a rejection with a notice apart
      // from one without.
      return plan.notice ? "rejected(" + std::string(requests::raw_value(*plan.notice)) + ")" : "rejected";
    case P::NotEmpty: return "notEmpty";
    case P::RetryLater: return "retryLater";
  }
  return "?";
}

TEST(DeletePlanTest, EveryCombinationOfFactsFallsToItsRule) {
  using Row = DeleteFacts::Row;
  const std::optional<Row> rows[] = {std::nullopt, Row::Live, Row::Trashed, Row::Landing, Row::Unknown};
  const std::optional<bool> mounts[] = {std::nullopt, false, true};
  std::map<std::string, int> counts;
  int total = 0;
  for (const auto& row : rows) {
    for (const auto& mount : mounts) {
      for (int bits = 0; bits < 64; ++bits) {
        const DeleteFacts facts{row,          (bits & 1) != 0,  (bits & 2) != 0,  mount,
                                (bits & 4) != 0, (bits & 8) != 0, (bits & 16) != 0, (bits & 32) != 0};
        ++counts[plan_name(delete_plan(facts))];
        ++total;
      }
    }
  }
  // Five row values times three mount values times 64 settings of six flags.
  EXPECT_EQ(total, 960);
  // Each row value covers 192 combinations. No answer and Landing give 384 of the retries, Unknown
  // gives the 192 done. Trashed splits into 96 rejected by the device and 96 hidden. Live loses 96
  // to the device, 48 to unsent creations (432 retries) and 24 to an unreadable base (216
  // rejections). Of the last 24, our own mounts take 8 and others' mounts 8; without a mount 4 are
  // read-only, 1 is not empty and 3 go to the trash, making 11.
  const std::map<std::string, int> expected = {
      {"retryLater", 432}, {"rejected", 216},           {"done", 192},
      {"hideOnly", 96},    {"toServerTrash", 11},       {"stopSharingThenTrash", 8},
      {"rejected(readOnlyRefused)", 4}, {"notEmpty", 1},
  };
  EXPECT_EQ(counts, expected);
}

TEST(DeletePlanTest, NamedCases) {
  using Row = DeleteFacts::Row;
  using P = DeletePlan::Kind;
  // A live, readable, writable folder with children and no mount.
  const DeleteFacts folder{Row::Live, true, false, std::nullopt, true, false, false, false};
  struct Case {
    const char* name;
    DeleteFacts facts;
    DeletePlan plan;
  };
  // Changes a copy, so each row states just its difference from the base folder and the rows
  // cannot affect one another.
  auto with = [&folder](auto change) {
    auto facts = folder;
    change(facts);
    return facts;
  };
  // Rows that set two facts fix the order of the rules: an unknown row comes before the device's
  // refusal, that refusal before the trashed state, an unsent creation before an unreadable base,
  // and the base before the mount. Swapping two of these checks would change the plan.
  const Case cases[] = {
      {"non-empty folder", folder, {P::NotEmpty, {}}},
      {"recursive", with([](DeleteFacts& f) { f.recursive = true; }), {P::ToServerTrash, {}}},
      {"refused by the device even in the trash",
       with([](DeleteFacts& f) { f.row = Row::Trashed; f.device_refuses = true; }), {P::Rejected, {}}},
      {"unknown even when the device refuses",
       with([](DeleteFacts& f) { f.row = Row::Unknown; f.device_refuses = true; }), {P::Done, {}}},
      {"someone else's mount point, read-only and not empty",
       with([](DeleteFacts& f) { f.mount_owned = false; f.read_only = true; }), {P::ToServerTrash, {}}},
      {"our own read-only mount point",
       with([](DeleteFacts& f) { f.mount_owned = true; f.read_only = true; }), {P::StopSharingThenTrash, {}}},
      {"read-only", with([](DeleteFacts& f) { f.read_only = true; }),
       {P::Rejected, requests::ExtensionNotice::ReadOnlyRefused}},
      {"unsent creation below", with([](DeleteFacts& f) { f.unsent_create = true; f.base_readable = false; }),
       {P::RetryLater, {}}},
      {"base version unknown", with([](DeleteFacts& f) { f.base_readable = false; f.mount_owned = true; }),
       {P::Rejected, {}}},
      {"no answer", with([](DeleteFacts& f) { f.row.reset(); }), {P::RetryLater, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(delete_plan(c.facts), c.plan) << plan_name(delete_plan(c.facts));
  }
}

TEST(Notices, EachHasItsOwnTextAndRefusalsNameTheirNotice) {
  std::set<std::string_view> texts;
  // The cast relies on the notices being numbered 0 to 9 without gaps; an eleventh needs both tens
  // here raised. The set merges equal texts, so its size shows that no two notices share one.
  for (int i = 0; i < 10; ++i) {
    const auto notice = static_cast<ExtensionNotice>(i);
    texts.insert(notice_text(notice));
    EXPECT_EQ(requests::notice_from_raw(requests::raw_value(notice)), notice);
  }
  EXPECT_EQ(texts.size(), 10u);
  EXPECT_EQ(notice_text(ExtensionNotice::ReadOnlyRefused),
            "Deze map kun je alleen bekijken. Je wijziging is niet verstuurd, maar staat nog wel op dit systeem.");
  EXPECT_EQ(notice_text(ExtensionNotice::PhoneNotAllowed),
            "Op de iPhone kun je bestanden bekijken en toevoegen. Wijzigen doe je op de computer of de iPad.");
  EXPECT_EQ(device_refusal_notice(WriteKind::CreateFolder), ExtensionNotice::PhoneNoFolders);
  for (const auto kind : {WriteKind::CreateFile, WriteKind::ModifyContent, WriteKind::Rename, WriteKind::Move,
                          WriteKind::Trash, WriteKind::Delete}) {
    EXPECT_EQ(device_refusal_notice(kind), ExtensionNotice::PhoneNotAllowed);
  }
}

}  // namespace
}  // namespace kestrove::appshared::extension
