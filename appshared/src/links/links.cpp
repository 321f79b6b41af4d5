/*
 * Turns pasted text into an invitation link in one fixed form, masks such links for display and
 * extracts the secret from an otpauth link. normalize cleans raw text, from_url checks a URL and
 * rebuilds it on prefix_, and masked recognises a link by that same prefix_. from_url and
 * totp_secret share split_url, whose parts are views into the caller's string, so that string must
 * outlive them. In the parsing functions, input that does not fit gives nullopt rather than a
 * partial result.
 */
#include "kestrove/appshared/links/links.h"

#include <array>
#include <cstddef>

#include "kestrove/core/utf8.h"
#include "unicode/unicode.h"

namespace kestrove::appshared::links {
namespace {

constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
constexpr std::string_view kInvitationPath = "/uitnodiging";
constexpr std::string_view kSchemeHost = "uitnodiging";

bool is_zero_width(char32_t c) {
  return c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF;
}

// Bytes outside A-Z stay as they are, so UTF-8 sequences survive and the locale plays no part.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The parts of a URL as RFC 3986 cuts them; `has_*` tells an absent part from an empty one.
struct UrlParts {
  std::string_view scheme;
  bool has_authority = false;
  std::string_view user_info;
  bool has_user_info = false;
  std::string_view host;
  bool has_port = false;
  std::string_view path;
  bool has_query = false;
  std::string_view query;
  bool has_fragment = false;
  std::string_view fragment;
};

std::optional<UrlParts> split_url(std::string_view url) {
  UrlParts parts;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  parts.scheme = url.substr(0, colon);
  for (const char c : parts.scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  auto rest = url.substr(colon + 1);
  // The order of the cuts matters: a '?' after '#' belongs to the fragment, and a '/' after '?'
  // belongs to the query, so both must be gone before the authority and path are split.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.has_fragment = true;
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parts.has_query = true;
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    parts.has_authority = true;
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    parts.path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // The last '@' ends the user info: "a@b@host" gives user info "a@b" and host "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      parts.has_user_info = true;
      parts.user_info = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    // A ']' after the last ':' means the colon is inside an IPv6 literal: "[::1]" stays whole,
    // while "[::1]:443" gives host "[::1]" and a port. A bare "host:" also sets has_port.
    if (const auto port = authority.rfind(':'); port != std::string_view::npos && authority.find(']', port) ==
                                                                                     std::string_view::npos) {
      parts.has_port = true;
      authority = authority.substr(0, port);
    }
    parts.host = authority;
  } else {
    parts.path = rest;
  }
  return parts;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after '%': "%4" fails here, while "%41" gives 4 * 16 + 1 =
    // 65, 'A'. A '+' is copied unchanged, not turned into a space.
    if (text.size() - i < 3) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

// prefix_ reads the member site_host_, because the parameter has been moved from by then. Members
// initialise in declaration order, so site_host_ must be declared before prefix_.
InvitationLinks::InvitationLinks(std::string site_host)
    : site_host_(std::move(site_host)), prefix_("https://" + site_host_ + "/uitnodiging#") {}

std::optional<std::string> InvitationLinks::normalize(std::string_view pasted) {
  std::string text;
  text.reserve(pasted.size());
  while (!pasted.empty()) {
    const auto seq = core::utf8::next(pasted);
    // Malformed bytes are kept, so they reach the later checks instead of silently vanishing from
    // the link.
    const bool drop = seq.well_formed && (unicode::is_white_space(seq.value) || is_zero_width(seq.value));
    if (!drop) text.append(pasted.substr(0, seq.length));
    pasted.remove_prefix(seq.length);
  }
  // Angle brackets first: a link in quotes inside angle brackets loses both, one in angle brackets inside
  // quotes only the quotes.
  static constexpr std::array<std::pair<char, char>, 4> kPairs = {{{'<', '>'}, {'"', '"'}, {'\'', '\''}, {'(', ')'}}};
  for (const auto& [open, close] : kPairs) {
    // The size test keeps a lone quote from matching itself as both ends. Each pair is tried once,
    // in array order, so repeated pairs lose one layer.
    if (text.size() >= 2 && text.front() == open && text.back() == close) text = text.substr(1, text.size() - 2);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> InvitationLinks::from_url(std::string_view url) const {
  const auto parts = split_url(url);
  if (!parts || !parts->has_fragment || parts->fragment.empty()) return std::nullopt;
  // These flags are also set by empty parts, so a bare "?" before the fragment is refused, and so
  // is an explicit ":443".
  if (parts->has_query || parts->has_user_info || parts->has_port) return std::nullopt;
  if (!parts->has_authority || parts->host.empty()) return std::nullopt;
  const auto scheme = lower_ascii(parts->scheme);
  const auto host = lower_ascii(parts->host);
  if (scheme == "https") {
    const auto site = lower_ascii(site_host_);
    if (host != site && host != "www." + site) return std::nullopt;
    // The path is compared exactly: other capitals or a trailing slash are refused, unlike the
    // scheme and host, which ignore case.
    if (parts->path != kInvitationPath) return std::nullopt;
  } else if (scheme == kScheme) {
    if (host != kSchemeHost) return std::nullopt;
    if (!parts->path.empty() && parts->path != "/") return std::nullopt;
  } else {
    return std::nullopt;
  }
  return prefix_ + std::string(parts->fragment);
}

std::string InvitationLinks::masked(std::string_view link) const {
  // The match is case-sensitive and fits what from_url returns. The run of bullets has a fixed
  // length, so it does not show how long the fragment is.
  if (link.starts_with(prefix_)) return site_host_ + std::string(kInvitationPath) + "#" + std::string(kBullets);
  return std::string(kBullets);
}

std::optional<std::string> totp_secret(std::string_view link) {
  if (!link.starts_with("otpauth://")) return std::nullopt;
  const auto parts = split_url(link);
  if (!parts || !parts->has_query) return std::nullopt;
  std::optional<std::string> secret;
  auto query = parts->query;
  while (!secret) {
    const auto amp = query.find('&');
    const auto item = query.substr(0, amp);
    const auto eq = item.find('=');
    // Names are decoded before the comparison, so "%73ecret" also counts as "secret". A broken
    // escape in a name met before the secret rejects the whole link.
    const auto name = percent_decode(item.substr(0, eq));
    if (!name) return std::nullopt;
    if (*name == "secret") {
      // Without this test, eq + 1 would wrap from npos to 0 and the name itself would be taken as
      // the value.
      if (eq == std::string_view::npos) return std::nullopt;  // a name without a value
      auto value = percent_decode(item.substr(eq + 1));
      if (!value || value->empty()) return std::nullopt;
      secret = std::move(*value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!secret) return std::nullopt;
  std::string grouped;
  std::size_t in_group = 0;
  std::string_view rest = *secret;
  while (!rest.empty()) {
    // The space goes in before the fifth character, not after the fourth, so none trails:
    // "ABCDEFGH" becomes "ABCD EFGH".
    if (in_group == 4) {
      grouped += ' ';
      in_group = 0;
    }
    const auto length = core::utf8::next(rest).length;
    grouped.append(rest.substr(0, length));
    rest.remove_prefix(length);
    ++in_group;
  }
  return grouped;
}

}  // namespace kestrove::appshared::links
