#include "kestrove/appshared/links/links.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrove::appshared::links {
namespace {

const std::string kLink = "https://kestrove.nl/uitnodiging#tok3n";

TEST(InvitationLinkNormalize, CleansPastedText) {
  struct Case {
    const char* name;
    std::string pasted;
    std::optional<std::string> cleaned;
  };
  const Case cases[] = {
      {"angle brackets with spaces around", "  <" + kLink + ">  ", kLink},
      {"only spaces and zero-width spaces", " \u200B \u2060\uFEFF ", std::nullopt},
      {"empty", "", std::nullopt},
      {"two layers of parentheses lose the outer", "((" + kLink + "))", "(" + kLink + ")"},
      {"quotes inside angle brackets lose both", "<\"" + kLink + "\">", kLink},
      {"angle brackets inside quotes lose only the quotes", "\"<" + kLink + ">\"", "<" + kLink + ">"},
      {"single quotes then parentheses", "'(" + kLink + ")'", kLink},
      {"broken over two lines", "https://kestrove.nl/uitnod\r\niging#tok\n3n", kLink},
      {"zero-width characters inside", "https://kestrove.nl/\u200Cuitnodiging#tok\u200D3n", kLink},
      {"no-break and ideographic space", "\u00A0" + kLink + "\u3000", kLink},
      {"a lone bracket is kept", "<", "<"},
      {"a pair around nothing leaves nothing", "<>", std::nullopt},
      {"unbalanced pair is kept", "<" + kLink, "<" + kLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InvitationLinks::normalize(c.pasted), c.cleaned);
  }
}

TEST(InvitationLinkFromUrl, AcceptsOnlyTheTwoInvitationForms) {
  const InvitationLinks links;
  struct Case {
    const char* name;
    const char* url;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {"scheme form", "kestrove://uitnodiging#tok3n", kLink},
      {"scheme form with a slash", "kestrove://uitnodiging/#tok3n", kLink},
      {"scheme form in capitals", "KESTROVE://Uitnodiging#tok3n", kLink},
      {"site form", "https://kestrove.nl/uitnodiging#tok3n", kLink},
      {"site form with www", "https://www.kestrove.nl/uitnodiging#tok3n", kLink},
      {"site form in capitals", "HTTPS://KESTROVE.NL/uitnodiging#tok3n", kLink},
      {"scheme form with a port", "kestrove://uitnodiging:8080#tok3n", std::nullopt},
      {"scheme form with a query", "kestrove://uitnodiging?a=b#tok3n", std::nullopt},
      {"scheme form with an empty query", "kestrove://uitnodiging?#tok3n", std::nullopt},
      {"scheme form with a user", "kestrove://piet@uitnodiging#tok3n", std::nullopt},
      {"scheme form with user and password", "kestrove://piet:geheim@uitnodiging#tok3n", std::nullopt},
      {"empty fragment", "kestrove://uitnodiging#", std::nullopt},
      {"no fragment", "kestrove://uitnodiging", std::nullopt},
      {"scheme form with a path", "kestrove://uitnodiging/x#tok3n", std::nullopt},
      {"scheme form with another host", "kestrove://uitloggen#tok3n", std::nullopt},
      {"scheme form without host", "kestrove:uitnodiging#tok3n", std::nullopt},
      {"site form on another host", "https://kestrove.example/uitnodiging#tok3n", std::nullopt},
      {"site form on a look-alike host", "https://evilkestrove.nl/uitnodiging#tok3n", std::nullopt},
      {"site form with a longer path", "https://kestrove.nl/uitnodiging/extra#tok3n", std::nullopt},
      {"site form with a port", "https://kestrove.nl:443/uitnodiging#tok3n", std::nullopt},
      {"plain http", "http://kestrove.nl/uitnodiging#tok3n", std::nullopt},
      {"not a URL", "uitnodiging#tok3n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(links.from_url(c.url), c.link);
  }
}

TEST(InvitationLinkFromUrl, FollowsTheSiteHostSetting) {
  const InvitationLinks links("proef.example");
  EXPECT_EQ(links.from_url("https://www.proef.example/uitnodiging#t"), "https://proef.example/uitnodiging#t");
  EXPECT_EQ(links.from_url("https://kestrove.nl/uitnodiging#t"), std::nullopt);
}

TEST(InvitationLinkMasked, HidesTheToken) {
  const InvitationLinks links;
  const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  EXPECT_EQ(links.masked(kLink), "kestrove.nl/uitnodiging#" + bullets);
  EXPECT_EQ(links.masked("kestrove://uitnodiging#tok3n"), bullets);
  EXPECT_EQ(links.masked("https://www.kestrove.nl/uitnodiging#tok3n"), bullets);
}

TEST(TotpSecret, GroupsTheSecretInFours) {
  struct Case {
    const char* name;
    const char* link;
    std::optional<std::string> secret;
  };
  const Case cases[] = {
      {"ten characters", "otpauth://totp/Kestrove:a@b.nl?secret=JBSWY3DPEH&issuer=Kestrove", "JBSW Y3DP EH"},
      {"eight characters", "otpauth://totp/x?issuer=K&secret=abcdefgh", "abcd efgh"},
      {"first of two secrets", "otpauth://totp/x?secret=AAAAB&secret=CCCC", "AAAA B"},
      {"escaped", "otpauth://totp/x?secret=AB%3DC", "AB=C"},
      {"name is case-sensitive", "otpauth://totp/x?Secret=ABCD", std::nullopt},
      {"empty secret", "otpauth://totp/x?secret=&issuer=K", std::nullopt},
      {"secret without value", "otpauth://totp/x?secret", std::nullopt},
      {"no query", "otpauth://totp/x", std::nullopt},
      {"other scheme", "https://totp/x?secret=ABCD", std::nullopt},
      {"broken escape", "otpauth://totp/x?secret=AB%G1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(totp_secret(c.link), c.secret);
  }
}

}  // namespace
}  // namespace kestrove::appshared::links
