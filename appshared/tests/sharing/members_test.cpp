/*
 * Checks the decisions and texts around sharing a folder: how members are ordered and described,
 * what a looked-up contact key means, whether an item can be shared and how, and what is said
 * about a split. Most tests are tables that feed plain records to a function and compare the
 * result, so a new rule usually means a new row. Only the last test touches the disk: it keeps
 * split watches in a settings file inside a temporary directory and then puts damaged values under
 * the same key.
 */
#include "kestrove/appshared/sharing/members.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/test/temp_dir.h"

namespace kestrove::appshared::sharing {
namespace {

using kern::records::CoreContactKey;
using kern::records::CoreMember;
using kern::records::CoreSplitState;
using kern::records::Role;

// The role is Edit and the fingerprint is filled for links as well. That lets the first test show
// that a link reads "Kijken" and gets no warning whatever the record says.
CoreMember member(std::string user, std::string email, bool owner = false, bool pseudo = false) {
  CoreMember m;
  m.user_id = std::move(user);
  m.email = std::move(email);
  m.owner = owner;
  m.pseudo = pseudo;
  m.role = Role::Edit;
  m.fingerprint = "AB CD";
  return m;
}

// Lines are grouped as owners, people and links, and keep their incoming order within a group. The
// number in an id is the position in the incoming list, not in the result, so the input u0, u1,
// u2, u3 comes out as 0, 3, 2, 1. u3 is both owner and link: it sorts with the owners but keeps
// the title of a link.
TEST(MemberLines, OwnersThenPeopleThenLinksKeepingTheCoresOrder) {
  const std::vector<CoreMember> members{member("u0", "eigenaar@x.nl", true), member("u1", "", false, true),
                                        member("u2", "gewoon@x.nl"), member("u3", "", true, true)};
  const auto lines = member_lines(members, "ik@x.nl");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].id, "0-u0");
  EXPECT_EQ(lines[1].id, "3-u3");
  EXPECT_EQ(lines[2].id, "2-u2");
  EXPECT_EQ(lines[3].id, "1-u1");
  EXPECT_EQ(lines[1].title, "Een deellink of gekoppelde app");
  EXPECT_EQ(lines[1].role_text(), "Eigenaar");
  EXPECT_EQ(lines[3].role_text(), "Kijken");
  EXPECT_EQ(lines[2].role_text(), "Bewerken");
  EXPECT_EQ(lines[3].name, "deze deellink of gekoppelde app");
  EXPECT_EQ(lines[3].confirmed_email, "");
  EXPECT_FALSE(lines[3].warning.has_value());
}

TEST(MemberLines, TheSignedInUserAndMembersWithoutAddress) {
  auto me = member("me", "oud@x.nl");
  me.me = true;
  auto listed = member("l", "  ");
  listed.listed_email = " lijst@x.nl ";
  auto deleted = member("d", "");
  deleted.deleted = true;
  auto nameless = member("n", "");

  struct Row {
    CoreMember member;
    const char* my_email;
    const char* title;
    const char* name;
    const char* email;
    const char* confirmed;
  };
  // A copy without an address, to reach the last fallback for the signed-in user.
  auto me_without = me;
  me_without.email = "";
  // For the user's own line the address passed in wins after trimming, then the one in the member
  // record, and with neither the title is just "Jij". A listed address is shown when the member
  // has none, but the confirmed address stays empty, because it is known only from the list.
  const std::vector<Row> rows{
      {me, " Profiel@x.nl\n", "Profiel@x.nl (jij)", "jezelf", "Profiel@x.nl", "Profiel@x.nl"},
      {me, "", "oud@x.nl (jij)", "jezelf", "oud@x.nl", "oud@x.nl"},
      {me_without, "  ", "Jij", "jezelf", "", ""},
      {listed, "ik@x.nl", "lijst@x.nl", "lijst@x.nl", "lijst@x.nl", ""},
      {deleted, "ik@x.nl", "Account bestaat niet meer", "dit opgeheven account", "", ""},
      {nameless, "ik@x.nl", "Een lid van deze map", "dit lid", "", ""},
  };
  for (const auto& row : rows) {
    const auto lines = member_lines({row.member}, row.my_email);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].title, row.title) << row.title;
    EXPECT_EQ(lines[0].name, row.name) << row.title;
    EXPECT_EQ(lines[0].email, row.email) << row.title;
    EXPECT_EQ(lines[0].confirmed_email, row.confirmed) << row.title;
  }
  // Listed-only addresses and links do not count as members' addresses; the user's own does.
  const auto lines = member_lines({me, listed, member("p", "link@x.nl", false, true), member("g", " Gewoon@X.nl ")},
                                  "profiel@x.nl");
  EXPECT_EQ(already_member_emails(lines), (std::vector<std::string>{"profiel@x.nl", "Gewoon@X.nl"}));
}

TEST(MemberLines, WarningsFollowTrust) {
  constexpr const char* kUnverified =
      "Deze controlecode is nog niet met jou vergeleken. Wil je extra zekerheid, vergelijk hem dan samen.";
  constexpr const char* kNoCode = "Van deze persoon is nog geen controlecode bekend.";
  struct Row {
    const char* what;
    bool owner;
    const char* fingerprint;
    bool verified;
    FingerprintTrust trust;
    std::optional<std::string> warning;
  };
  // The code is trimmed before it is judged, so " AB\t" is held as "AB". One that is blank, even
  // through a no-break space, is Unknown although the record says verified. An owner without a
  // code gets no warning where a member does, but an owner with an unverified code is treated like
  // anyone else.
  const std::vector<Row> rows{
      {"member, verified", false, "AB", true, {FingerprintTrust::Trusted{"AB"}}, std::nullopt},
      {"member, unverified", false, " AB\t", false, {FingerprintTrust::Unverified{"AB"}}, kUnverified},
      {"member, spaces only", false, "   ", false, {FingerprintTrust::Unknown{}}, kNoCode},
      {"member, no-break space only", false, "\u00a0\n", true, {FingerprintTrust::Unknown{}}, kNoCode},
      {"owner, no code", true, "", false, {FingerprintTrust::Unknown{}}, std::nullopt},
      {"owner, unverified", true, "AB", false, {FingerprintTrust::Unverified{"AB"}}, kUnverified},
      {"owner, verified", true, "AB", true, {FingerprintTrust::Trusted{"AB"}}, std::nullopt},
  };
  for (const auto& row : rows) {
    auto m = member("u", "a@x.nl", row.owner);
    m.fingerprint = row.fingerprint;
    m.verified = row.verified;
    const auto lines = member_lines({m}, "ik@x.nl");
    EXPECT_EQ(lines[0].trust, row.trust) << row.what;
    EXPECT_EQ(lines[0].warning, row.warning) << row.what;
  }
  // The user's own line has no warning even with an empty code, where another member would get the
  // text about a missing code.
  auto me = member("me", "ik@x.nl");
  me.me = true;
  me.fingerprint = "";
  EXPECT_FALSE(member_lines({me}, "ik@x.nl")[0].warning.has_value());
}

TEST(ContactLookupTest, ChangedWinsAndExplains) {
  struct Row {
    bool first_seen;
    bool changed;
    ContactCheck check;
    const char* explanation;
  };
  // A key that is both first seen and changed must count as changed; otherwise sharing would go
  // ahead without the user having acknowledged the new code.
  const std::vector<Row> rows{
      {true, true, ContactCheck::Changed,
       "De controlecode van a@x.nl is veranderd sinds de vorige keer. Dat gebeurt alleen als deze persoon een nieuw "
       "Kestrove-account heeft. Twijfel je, vraag het dan even na."},
      {true, false, ContactCheck::FirstSeen, "a@x.nl heeft een Kestrove-account. Je kunt meteen delen."},
      {false, false, ContactCheck::Confirmed, "Je hebt al eerder met a@x.nl gedeeld."},
  };
  for (const auto& row : rows) {
    const auto lookup = ContactLookup::from_key(CoreContactKey{"u", "a@x.nl", "FP", row.first_seen, row.changed});
    // The two records order their first fields differently: the key starts with the user id, the
    // lookup with the email.
    EXPECT_EQ(lookup, (ContactLookup{"a@x.nl", "u", "FP", row.check}));
    EXPECT_EQ(lookup.must_acknowledge(), row.check == ContactCheck::Changed);
    EXPECT_EQ(lookup.shares_right_away(), row.check != ContactCheck::Changed);
    EXPECT_EQ(lookup.explanation(), row.explanation);
  }
}

// The rules are tried in a fixed order and the first match decides: trashed, root, mount, folder,
// file. The first row would fit several of them and has to end as Trashed.
TEST(ShareTargetTest, FirstRuleThatApplies) {
  struct Row {
    const char* what;
    ShareItemFacts facts;
    ShareTarget target;
  };
  using T = ShareTarget;
  // The last two flags both speak of ownership and the rows set them against each other. For a
  // mount only the last one counts; for a plain folder or a file it is the one before it. A file
  // id is cut at its first slash, so "unit/node/x" gives "unit" and "node/x", and an id with no
  // slash or an empty half can't be shared.
  const std::vector<Row> rows{
      {"trashed root", {"u/r", true, true, "m", true, true, true}, T{T::NotPossible{ShareImpossible::Trashed}}},
      {"root", {"u/r", true, true, "m", false, true, true}, T{T::NotPossible{ShareImpossible::Root}}},
      {"mount, not owned", {"u/m", true, false, "unit9", false, true, false}, T{T::Unit{"unit9", false}}},
      {"mount, owned", {"u/m", true, false, "unit9", false, false, true}, T{T::Unit{"unit9", true}}},
      {"own folder", {"u/f", true, false, std::nullopt, false, true, false}, T{T::SplitFirst{"u/f"}}},
      {"someone else's folder", {"u/f", true, false, std::nullopt, false, false, true}, T{T::NotPossible{ShareImpossible::NotOwner}}},
      {"file", {"unit/node/x", false, false, std::nullopt, false, true, false}, T{T::FileLink{"unit", "node/x", true}}},
      {"file, not owned", {"unit/node", false, false, std::nullopt, false, false, false}, T{T::FileLink{"unit", "node", false}}},
      {"file without /", {"unitnode", false, false, std::nullopt, false, true, false}, T{T::NotPossible{ShareImpossible::NotOwner}}},
      {"file, empty unit", {"/node", false, false, std::nullopt, false, true, false}, T{T::NotPossible{ShareImpossible::NotOwner}}},
      {"file, empty node", {"unit/", false, false, std::nullopt, false, true, false}, T{T::NotPossible{ShareImpossible::NotOwner}}},
  };
  for (const auto& row : rows) EXPECT_EQ(share_target(row.facts), row.target) << row.what;
  EXPECT_EQ(impossible_text(ShareImpossible::Root), "Je hele Kestrove-map kun je niet in één keer delen. Kies een map erin.");
}

TEST(SplitTexts, QuestionSizesAndProgress) {
  struct Size {
    std::uint64_t bytes;
    const char* text;
  };
  // Units step by 1000, with one decimal, a comma and no trailing zero. Rounding can move a value
  // up a unit: 999,960 bytes is 999.96 kB, which would round to 1000 kB and so reads "1 MB". The
  // largest unsigned value reads "9,2 EB" because sizes are capped at the signed 64-bit maximum.
  for (const auto& row : std::vector<Size>{{0, "0 bytes"},
                                           {1, "1 byte"},
                                           {999, "999 bytes"},
                                           {1000, "1 kB"},
                                           {1500, "1,5 kB"},
                                           {999'960, "1 MB"},
                                           {123'456'789, "123,5 MB"},
                                           {std::numeric_limits<std::uint64_t>::max(), "9,2 EB"}}) {
    EXPECT_EQ(file_size_text(row.bytes), row.text) << row.bytes;
  }
  EXPECT_EQ(split_question(" \n ", 2'500'000'000),
            "Om Een gedeelde map te kunnen delen, zet Kestrove de map eerst apart. De map blijft op dezelfde plek "
            "staan, met dezelfde bestanden. Daarvoor is tijdelijk ongeveer 2,5 GB extra ruimte op dit systeem nodig.");
  // The question applies the same cap to its size and trims the name, so both calls must give an
  // identical text.
  EXPECT_EQ(split_question(" Foto's ", std::numeric_limits<std::uint64_t>::max()),
            split_question("Foto's", static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));

  using St = CoreSplitState;
  struct Progress {
    St state;
    const char* text;
  };
  // Counts appear once the total is known: 0 of 5 is shown, 3 of 0 is not. A failure shows its own
  // reason, and a general sentence if that is empty.
  for (const auto& row : std::vector<Progress>{
           {St{St::Creating{}}, "De map wordt klaargezet om te delen."},
           {St{St::Moving{3, 0}}, "De map wordt klaargezet om te delen."},
           {St{St::Moving{0, 5}}, "De map wordt klaargezet om te delen: 0 van de 5 onderdelen zijn over."},
           {St{St::Finishing{}}, "Bijna klaar met klaarzetten."},
           {St{St::Done{}}, "De map is klaar om te delen."},
           {St{St::Failed{"Schijf vol."}}, "Schijf vol."},
           {St{St::Failed{""}}, "Het klaarzetten is gestopt; alles blijft staan."}}) {
    EXPECT_EQ(split_progress_text(row.state), row.text);
  }
}

// Loading has no error result: whatever can't be read as a full list gives an empty one, the same
// as when nothing was stored.
TEST(SplitWatches, StoredInTheSettingsAndOnlyCompleteListsRead) {
  test::TempDir dir("watches");
  platform::settings::SettingsFile settings(dir.path() / "instellingen.json");
  EXPECT_TRUE(load_split_watches(settings).empty());
  const std::vector<SplitWatch> watches{{"unit1", "u/1", "Foto's"}, {"unit2", "u/2", "Één"}};
  ASSERT_TRUE(save_split_watches(settings, watches).has_value());
  EXPECT_EQ(load_split_watches(settings), watches);

  // Writes raw bytes under the key, past save_split_watches, so the loader can be given text that
  // the writer would not produce.
  const auto put = [&](std::string text) {
    ASSERT_TRUE(settings.set(kSplitWatchesKey, platform::settings::Bytes(text.begin(), text.end())).has_value());
  };
  put(R"([{"unitId":"a","itemId":"b","name":"c","extra":1}])");
  EXPECT_EQ(load_split_watches(settings), (std::vector<SplitWatch>{{"a", "b", "c"}}));
  // In turn: a missing member, a name of the wrong type, an object where a list belongs, and text
  // that is not JSON.
  for (const char* bad : {R"([{"unitId":"a","itemId":"b"}])", R"([{"unitId":"a","itemId":"b","name":3}])",
                          R"({"unitId":"a","itemId":"b","name":"c"})", "niet json"}) {
    put(bad);
    EXPECT_TRUE(load_split_watches(settings).empty()) << bad;
  }
  // Here the key holds a settings value of the text type instead of bytes, so the loader has to
  // cope with the wrong type before any JSON is parsed.
  ASSERT_TRUE(settings.set(kSplitWatchesKey, std::string("tekst")).has_value());
  EXPECT_TRUE(load_split_watches(settings).empty());
}

}  // namespace
}  // namespace kestrove::appshared::sharing
