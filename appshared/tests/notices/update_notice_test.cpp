#include "kestrove/appshared/notices/update_notice.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrove::appshared::notices {
namespace {

TEST(UpdateNotice, ComparesVersionsPartByPart) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool newer;
  };
  const Case cases[] = {
      {"1.10", "1.9", true},
      {"1.9", "1.10", false},
      {"2", "1.9.9", true},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.1", "1.2", true},
      {"1.2.1-beta", "1.2", false},  // "1-beta" counts 0
      {"1.3-beta", "1.2.9", false},
      {"1..3", "1.2", true},                     // empty parts are dropped
      {"1.99999999999999999999", "1.1", false},  // too many digits: 0
      {"1.-1", "1", false},
      {"", "0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(UpdateNotice::is_newer(c.a, c.b), c.newer);
  }
}

TEST(UpdateNotice, AnnouncesANewerVersionOnce) {
  NoticeLedger ledger;
  EXPECT_FALSE(UpdateNotice::should_notify("1.4", std::nullopt, ledger)) << "first start";
  EXPECT_FALSE(UpdateNotice::should_notify("1.4", "1.4", ledger));
  EXPECT_FALSE(UpdateNotice::should_notify("1.3", "1.4", ledger)) << "downgrade";
  EXPECT_FALSE(UpdateNotice::should_notify("1.4.0", "1.4", ledger)) << "the same version, written otherwise";
  EXPECT_TRUE(UpdateNotice::should_notify("1.10", "1.9", ledger));
  UpdateNotice::mark_notified("1.10", ledger);
  EXPECT_TRUE(ledger.contains("versie:1.10"));
  EXPECT_FALSE(UpdateNotice::should_notify("1.10", "1.9", ledger));
  EXPECT_EQ(UpdateNotice::title("1.10"), "Kestrove is bijgewerkt naar 1.10");
  EXPECT_EQ(UpdateNotice::identifier("1.10"), "bijgewerkt-1.10");
}

TEST(UpdateNotice, BodyOnlyFromTheLineStoredForThisVersion) {
  EXPECT_EQ(UpdateNotice::body("2.0", "2.0", "  Sneller delen \n"), "Sneller delen");
  EXPECT_EQ(UpdateNotice::body("2.0", "1.9", "Sneller delen"), std::nullopt);
  EXPECT_EQ(UpdateNotice::body("2.0", std::nullopt, "Sneller delen"), std::nullopt);
  EXPECT_EQ(UpdateNotice::body("2.0", "2.0", std::nullopt), std::nullopt);
  EXPECT_EQ(UpdateNotice::body("2.0", "2.0", " \u00a0\n"), std::nullopt);
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(UpdateNotice, FirstLineOfReleaseNotes) {
  const std::string exactly_160 = repeat("abcd ", 31) + "abcde";  // 155 + 5 characters, no trailing space
  const std::string words_past_160 = exactly_160 + " fghij";
  // 160 user-perceived characters of two code points each: "e" and a combining acute accent.
  const std::string accents_160 = repeat("e\u0301", 160);
  struct Case {
    std::string_view name;
    std::optional<std::string> notes;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"no notes", std::nullopt, std::nullopt},
      {"empty notes", "", std::nullopt},
      {"the first item before the paragraph",
       "<h1>Nieuw</h1><p>Inleiding</p><ul><li class=\"x\">Sneller <b>delen</b></li><li>Tweede</li></ul>",
       "Sneller delen"},
      {"only paragraphs: the first", "<P>Eerste\n  alinea</P><p>Tweede</p>", "Eerste alinea"},
      {"headings only: nothing", "<h2>Versie 2</h2>\n<H3 id=a>Wat is er nieuw</h3>", std::nullopt},
      {"text outside headings", "<h1>Versie 2</h1>Alles is  sneller<h2>x</H4> en beter", "Alles is sneller en beter"},
      {"an item of tags and spaces: the paragraph next", "<li> <br/> </li><p>Alinea</p>", "Alinea"},
      {"a lookalike tag is not an item", "<link rel=x><list>Niet dit</list><p>Wel dit</p>", "Wel dit"},
      {"entities decoded once", "<li>&lt;b&gt; &amp;lt; &quot;a&quot; &#39;b&#39;&nbsp;&amp;</li>",
       "<b> &lt; \"a\" 'b' &"},
      {"an unclosed item: the paragraph", "<li>Open<p>Dicht</p>", "Dicht"},
      {"exactly 160 kept", "<li>" + exactly_160 + "</li>", exactly_160},
      {"longer: cut at the last space", "<li>" + words_past_160 + "</li>", repeat("abcd ", 30) + "abcd..."},
      {"no space: 160 and an ellipsis", "<p>" + repeat("x", 200) + "</p>", repeat("x", 160) + "..."},
      {"characters, not code points", "<p>" + accents_160 + "</p>", accents_160},
      {"plain text", "Gewoon een regel", "Gewoon een regel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UpdateNotice::first_line(c.notes, UpdateNotice::kLineLimit), c.line);
  }
}

// A megabyte of broken markup: the scan stays linear, so the test's time limit is never near.
TEST(UpdateNotice, HostileNotesEndQuickly) {
  const std::size_t size = 1 << 20;
  const std::string cases[] = {
      "<p>" + repeat("<a", size / 2),
      repeat("<h1", size / 3),
      "<" + std::string(size, 'a') + "> tekst",
      repeat("<h1>x</h1>", size / 10) + "rest",
  };
  for (const auto& notes : cases) {
    const auto line = UpdateNotice::first_line(notes, UpdateNotice::kLineLimit);
    if (line) {
      EXPECT_LE(line->size(), 4 * (UpdateNotice::kLineLimit + 3));
    }
  }
}

}  // namespace
}  // namespace kestrove::appshared::notices
