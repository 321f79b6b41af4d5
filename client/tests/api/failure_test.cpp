/*
 * Checks how failures are made and shown, without any server. A bare HTTP status becomes a server
 * failure with a fixed code and a Dutch text, and the code alone decides whether the failure
 * counts as transient. Transport errors and unreadable replies become connection failures, which
 * hold a text but no status. Both kinds end in describe(), which must neutralise whatever text
 * came from the server before it is shown.
 */
#include "kestrove/client/api/failure.h"

#include <gtest/gtest.h>

namespace kestrove::client::api {
namespace {

// The code and the text are chosen separately: 404 has a code of its own but shares the general
// text with 302 and 418. From the status alone, 501 is just "http"; "not_supported" has to come
// from elsewhere.
TEST(StatusFailure, GivesTheFixedCodeAndTextPerStatus) {
  struct Case {
    std::uint16_t status;
    std::string_view code;
    std::string_view message;
  };
  const Case cases[] = {
      {401, "unauthorized", "De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in."},
      {404, "not_found", "De server antwoordde met status 404."},
      {500, "internal", "De server gaf een interne fout (status 500); probeer het zo opnieuw."},
      {502, "unavailable", "De server is tijdelijk niet bereikbaar (status 502); probeer het zo opnieuw."},
      {503, "unavailable", "De server is tijdelijk niet bereikbaar (status 503); probeer het zo opnieuw."},
      {504, "unavailable", "De server is tijdelijk niet bereikbaar (status 504); probeer het zo opnieuw."},
      {302, "http", "De server antwoordde met status 302."},
      {418, "http", "De server antwoordde met status 418."},
      {501, "http", "De server antwoordde met status 501."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto failure = status_failure(c.status);
    ASSERT_EQ(failure.kind(), ApiFailure::Kind::Server);
    EXPECT_EQ(failure.server()->code, c.code);
    EXPECT_EQ(failure.server()->message, c.message);
    EXPECT_EQ(failure.server()->reason, std::nullopt);
    EXPECT_EQ(failure.server()->status, c.status);
  }
}

// The match is exact, so a different case or a trailing space makes a code non-transient.
TEST(IsTransientCode, MatchesExactlyTheThreeCodes) {
  EXPECT_TRUE(is_transient_code("internal"));
  EXPECT_TRUE(is_transient_code("unavailable"));
  EXPECT_TRUE(is_transient_code("too_many_attempts"));
  for (std::string_view code : {"not_found", "", "Internal", "INTERNAL", "internal ", "unauthorized"}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(is_transient_code(code));
  }
}

TEST(ApiFailure, UnsupportedAndConnectionTexts) {
  const auto unsupported = not_supported();
  EXPECT_EQ(unsupported, ApiFailure::unsupported());
  // The empty braces stand for no reason. The outer parentheses keep the commas of the initializer
  // from splitting the macro's arguments.
  EXPECT_EQ(*unsupported.server(), (ApiFailure::Server{"not_supported", "Dit kan via deze verbinding niet.", {}, 501}));
  EXPECT_EQ(connection(TransportError::TimedOut).connection_failure()->text, "de server antwoordde niet op tijd");
  EXPECT_EQ(connection(TransportError::NotConnected).connection_failure()->text, "kon geen verbinding maken");
  EXPECT_EQ(connection(TransportError::Other).connection_failure()->text, "het verzoek mislukte");
  EXPECT_EQ(ApiFailure::unreadable().connection_failure()->text, "onleesbaar antwoord van de server");
  // Asking a failure for a part that belongs to another kind gives a null pointer, so callers can
  // test for it.
  EXPECT_EQ(ApiFailure::unreadable().chain_conflict(), nullptr);
}

TEST(ApiFailure, DescribeShowsServerTextsSanitised) {
  struct Case {
    std::string_view name;
    ApiFailure failure;
    std::string_view described;
  };
  // Each unwanted character becomes one question mark and its neighbours stay: of an escape
  // sequence only the escape byte goes, leaving "[31m" as harmless text, and a CR LF pair gives
  // two marks. U+202E takes three bytes in UTF-8 but gives a single mark, while bytes that are not
  // UTF-8 give one each. Without a reason, the part in parentheses is left out entirely.
  const Case cases[] = {
      {"plain", ApiFailure::Server{"forbidden", "Nee.", "geen lid", 403}, "403 forbidden: Nee. (reden: geen lid)"},
      {"bell, escape and line breaks",
       ApiFailure::Server{"x\ay", "a\x1b[31mb\r\nc", "d\x7f", 400},
       "400 x?y: a?[31mb??c (reden: d?)"},
      {"direction overrides and invisible characters",
       ApiFailure::Server{"code", "gnp.\u202Eexe", "\u200Bz\u2066", 409},
       "409 code: gnp.?exe (reden: ?z?)"},
      {"bytes that are not UTF-8", ApiFailure::Server{"c", "\xff\xfe", std::nullopt, 500}, "500 c: ??"},
      {"connection texts are ours", ApiFailure::connection(kTimedOut), kTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.failure.describe(), c.described);
  }
}

}  // namespace
}  // namespace kestrove::client::api
