#include "kestrove/appshared/notices/update_notice.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "kestrove/appshared/texts/white_space.h"

// The notes are scanned by hand rather than with std::regex: libstdc++'s matcher recurses once per character
// of a run like "[^>]+" (a long tag overflows the stack) and backtracks quadratically on an opening heading
// without its ">". The scanners below match what these expressions match, in linear time:
//   a tag "<[^>]+>", an opening heading "<h[1-6][^>]*>", a closing heading "</h[1-6]>", case ignored.
namespace kestrove::appshared::notices {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view lower_word) {
  if (text.size() - std::min(at, text.size()) < lower_word.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i) {
    if (lower(text[at + i]) != lower_word[i]) return false;
  }
  return true;
}

std::size_t find_ci(std::string_view text, std::string_view lower_word, std::size_t from) {
  for (std::size_t at = from; at < text.size(); ++at) {
    if (starts_with_ci(text, at, lower_word)) return at;
  }
  return std::string_view::npos;
}

bool is_regex_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_level(char c) { return c >= '1' && c <= '6'; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (auto found = text.find(from); found != std::string::npos; found = text.find(from, at)) {
    out.append(text, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

std::string clean(std::string_view raw) {
  // Every tag becomes a space: "<", at least one character other than ">", then ">".
  std::string text;
  text.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size();) {
    if (raw[at] == '<') {
      const auto close = raw.find('>', at + 1);
      if (close == std::string_view::npos) {
        // No ">" anywhere after: no later "<" can close either.
        text.append(raw.substr(at));
        break;
      }
      if (close > at + 1) {
        text.push_back(' ');
        at = close + 1;
        continue;
      }
    }
    text.push_back(raw[at]);
    ++at;
  }
  // "&amp;" last, so that text escaped twice is decoded once: "&amp;lt;" gives "&lt;".
  replace_all(text, "&nbsp;", " ");
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&#39;", "'");
  replace_all(text, "&amp;", "&");
  std::string collapsed;
  collapsed.reserve(text.size());
  for (const char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!space) {
      collapsed.push_back(c);
    } else if (collapsed.empty() || collapsed.back() != ' ') {
      collapsed.push_back(' ');
    }
  }
  return texts::trim_white_space(collapsed);
}

// The raw content of the first element named `tag` (lower case), when it cleans to something.
std::optional<std::string> first_element(std::string_view tag, std::string_view html) {
  std::size_t open = std::string_view::npos;
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    const auto after = at + 1 + tag.size();
    if (starts_with_ci(html, at + 1, tag) && after < html.size() &&
        (html[after] == '>' || html[after] == '/' || is_regex_space(html[after]))) {
      open = after;
      break;
    }
  }
  if (open == std::string_view::npos) return std::nullopt;
  const auto content_start = html.find('>', open);
  if (content_start == std::string_view::npos) return std::nullopt;
  const auto close = find_ci(html, "</" + std::string(tag) + ">", content_start);
  if (close == std::string_view::npos) return std::nullopt;
  const auto raw = html.substr(content_start + 1, close - content_start - 1);
  if (clean(raw).empty()) return std::nullopt;
  return std::string(raw);
}

// Where the first opening heading starts and ends, from `from` on.
std::optional<std::pair<std::size_t, std::size_t>> opening_heading(std::string_view html, std::size_t from) {
  for (std::size_t at = html.find('<', from); at != std::string_view::npos; at = html.find('<', at + 1)) {
    if (at + 2 < html.size() && lower(html[at + 1]) == 'h' && is_level(html[at + 2])) {
      // "[^>]*>": the first ">" after it ends the match; without one no later heading can match either.
      const auto close = html.find('>', at + 3);
      if (close == std::string_view::npos) return std::nullopt;
      return std::pair{at, close + 1};
    }
  }
  return std::nullopt;
}

std::size_t closing_heading_end(std::string_view html, std::size_t from) {
  for (auto at = find_ci(html, "</h", from); at != std::string_view::npos; at = find_ci(html, "</h", at + 1)) {
    if (at + 4 < html.size() && is_level(html[at + 3]) && html[at + 4] == '>') return at + 5;
  }
  return std::string_view::npos;
}

std::optional<std::string> plain_without_headings(std::string_view html) {
  std::string rest(html);
  std::size_t from = 0;
  for (;;) {
    const auto opening = opening_heading(rest, from);
    if (!opening) break;
    const auto end = closing_heading_end(rest, opening->second);
    if (end == std::string_view::npos) break;
    rest.erase(opening->first, end - opening->first);
    // Nothing before the removed heading could open one, but its last two characters ("<" or "<h") may now
    // do so with what follows.
    from = opening->first >= 2 ? opening->first - 2 : 0;
  }
  auto cleaned = clean(rest);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

// A part of a version as a signed 64-bit number; anything else is 0.
std::int64_t version_number(std::string_view part) {
  if (part.size() > 1 && part.front() == '+' && part[1] != '-') part.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

std::vector<std::int64_t> version_numbers(std::string_view version) {
  std::vector<std::int64_t> numbers;
  std::size_t at = 0;
  while (at <= version.size()) {
    const auto dot = std::min(version.find('.', at), version.size());
    if (dot > at) numbers.push_back(version_number(version.substr(at, dot - at)));
    at = dot + 1;
  }
  return numbers;
}

}  // namespace

bool UpdateNotice::should_notify(std::string_view running, const std::optional<std::string>& previous,
                                 const NoticeLedger& ledger) {
  if (!previous || *previous == running || !is_newer(running, *previous)) return false;
  return !ledger.contains(key(running));
}

bool UpdateNotice::is_newer(std::string_view a, std::string_view b) {
  const auto left = version_numbers(a);
  const auto right = version_numbers(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const auto x = i < left.size() ? left[i] : 0;
    const auto y = i < right.size() ? right[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::optional<std::string> UpdateNotice::body(std::string_view running,
                                              const std::optional<std::string>& stored_version,
                                              const std::optional<std::string>& stored_line) {
  if (!stored_version || *stored_version != running || !stored_line) return std::nullopt;
  auto line = texts::trim_white_space(*stored_line);
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<std::string> UpdateNotice::first_line(const std::optional<std::string>& notes, std::size_t limit) {
  if (!notes || notes->empty()) return std::nullopt;
  const std::string_view html = std::string_view(*notes).substr(0, kMaxNotesBytes);
  auto picked = first_element("li", html);
  if (!picked) picked = first_element("p", html);
  if (!picked) picked = plain_without_headings(html);
  if (!picked) return std::nullopt;
  const auto line = clean(*picked);
  if (line.empty()) return std::nullopt;

  const auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<std::int32_t>(line.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::int32_t cut = 0;
  std::size_t counted = 0;
  if (U_SUCCESS(status) && characters) {
    characters->setText(unicode);
    characters->first();
    for (auto next = characters->next(); next != icu::BreakIterator::DONE && counted < limit;
         next = characters->next()) {
      cut = next;
      ++counted;
    }
  } else {
    // Without break rules, count code points.
    while (cut < unicode.length() && counted < limit) {
      cut = unicode.moveIndex32(cut, 1);
      ++counted;
    }
  }
  if (cut >= unicode.length()) return line;
  std::string prefix;
  unicode.tempSubString(0, cut).toUTF8String(prefix);
  if (const auto space = prefix.rfind(' '); space != std::string::npos) prefix.erase(space);
  return prefix + "...";
}

}  // namespace kestrove::appshared::notices
