/*
 * Holds the rules for share jobs and their recipients: building them, asking about their state,
 * parsing typed addresses and hashing. ShareAddresses::parse cuts text into code points, splits
 * and trims it, lowercases the pieces and sorts them with looks_like_email into valid and invalid.
 * Lowercasing is shared with ShareAddresses::same, so parsed and compared addresses follow the
 * same case rule. The hashes at the end fold the fields of a recipient or job into one seed, in a
 * fixed order.
 */
#include "kestrove/appshared/sharing/records.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "kestrove/appshared/texts/white_space.h"
#include "kestrove/core/utf8.h"

namespace kestrove::appshared::sharing {
namespace {

template <class... Ts>
struct RecordCases : Ts... {
  using Ts::operator()...;
};
// Spelled out for the compilers that do not deduce an aggregate's bases from its initialisers (clang 16).
template <class... Ts>
RecordCases(Ts...) -> RecordCases<Ts...>;

// Full Unicode lowercasing; bytes that are not UTF-8 are kept as they are.
std::string lowercase(std::string_view text) {
  // ICU takes 32-bit lengths, so longer text is returned unchanged instead of having its size cut
  // off in the cast below.
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::string(text);
  }
  std::string out;
  std::string run;
  // Converts the well-formed bytes gathered so far and appends them to out. It must run before a
  // malformed byte is copied and once more after the loop, or text would land out of order or be
  // lost.
  const auto flush = [&] {
    if (run.empty()) return;
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(run.data(), static_cast<std::int32_t>(run.size())));
    // The root locale keeps the result independent of the machine's language; under Turkish rules
    // "I" would become a dotless i.
    unicode.toLower(icu::Locale::getRoot());
    unicode.toUTF8String(out);
    run.clear();
  };
  for (std::string_view rest = text; !rest.empty();) {
    const auto seq = core::utf8::next(rest);
    const auto piece = rest.substr(0, seq.length);
    rest.remove_prefix(seq.length);
    if (!seq.well_formed) {
      flush();
      // Malformed bytes go around ICU, which would put a replacement character in their place:
      // "A", 0xFF, "B" becomes "a", 0xFF, "b".
      out.append(piece);
    } else {
      run.append(piece);
    }
  }
  flush();
  return out;
}

// One code point (or one malformed byte, as -1) at a time.
struct CodePoint {
  // begin and end are byte offsets into the scanned text, end exclusive, so that parse can cut the
  // original bytes.
  std::size_t begin = 0;
  std::size_t end = 0;
  UChar32 c = 0;
};

std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  // Oversized text yields an empty list: parse then finds no addresses, and a domain of that size
  // fails the length test in looks_like_email.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return out;
  for (std::size_t at = 0; at < text.size();) {
    const auto seq = core::utf8::next(text.substr(at));
    out.push_back({at, at + seq.length, seq.well_formed ? static_cast<UChar32>(seq.value) : -1});
    at += seq.length;
  }
  return out;
}

// The test for c >= 0 keeps the -1 of a malformed byte away from ICU; such a byte stays part of
// the piece around it.
bool is_separator(UChar32 c) { return c == ',' || c == ';' || (c >= 0 && u_isUWhiteSpace(c)); }

bool is_trimmed(UChar32 c) {
  switch (c) {
    case '<': case '>': case '"': case '\'': case '(': case ')': case '[': case ']':
      return true;
    default:
      return c >= 0 && u_isUWhiteSpace(c);
  }
}

void add_once(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

}  // namespace

std::string_view role_text(ShareJobRole role) { return role == ShareJobRole::Edit ? "edit" : "view"; }

std::optional<ShareJobRole> role_from_text(std::string_view text) {
  if (text == "edit") return ShareJobRole::Edit;
  if (text == "view") return ShareJobRole::View;
  return std::nullopt;
}

// Whatever is not Edit becomes View, so an unexpected role gets the lesser right.
ShareJobRole role_from_core(kern::records::Role role) {
  return role == kern::records::Role::Edit ? ShareJobRole::Edit : ShareJobRole::View;
}

kern::records::Role core_role(ShareJobRole role) {
  return role == ShareJobRole::Edit ? kern::records::Role::Edit : kern::records::Role::View;
}

// These are the states of needs_user plus Done. A state added to one of the two functions has to
// be considered for the other.
bool ShareRecipientState::is_settled() const {
  return std::holds_alternative<ConfirmKey>(value) || std::holds_alternative<Failed>(value) ||
         std::holds_alternative<UnknownContact>(value) || std::holds_alternative<Done>(value);
}

bool ShareRecipientState::needs_user() const {
  return std::holds_alternative<ConfirmKey>(value) || std::holds_alternative<Failed>(value) ||
         std::holds_alternative<UnknownContact>(value);
}

ShareRecipient ShareRecipient::make(std::string email, ShareJobRole role, ShareRecipientState state) {
  return ShareRecipient{.email = std::move(email), .role = role, .state = std::move(state), .attempts = 0,
                        .next_try = std::nullopt};
}

ShareJob ShareJob::make(std::string id, std::string account, std::optional<std::string> item_id,
                        std::optional<std::string> parent_id, std::string name, std::optional<std::string> unit_id,
                        bool needs_split, std::vector<ShareRecipient> recipients, Moment created) {
  ShareSplitPhase split{ShareSplitPhase::Ready{}};
  if (needs_split) {
    // A split that already has a unit id starts as Running, one without it as Needed. This reads
    // unit_id before it is moved into the job below.
    split = unit_id ? ShareSplitPhase{ShareSplitPhase::Running{}} : ShareSplitPhase{ShareSplitPhase::Needed{}};
  }
  return ShareJob{.id = std::move(id),
                  .account = std::move(account),
                  .item_id = std::move(item_id),
                  .parent_id = std::move(parent_id),
                  .name = std::move(name),
                  .unit_id = std::move(unit_id),
                  .split = std::move(split),
                  .split_attempts = 0,
                  .split_waits = std::nullopt,
                  .next_try = std::nullopt,
                  .recipients = std::move(recipients),
                  .created = created};
}

// Failed counts here too, so a job whose split failed still reports true; Ready does not.
bool ShareJob::is_split_in_progress() const {
  return std::holds_alternative<ShareSplitPhase::Needed>(split.value) ||
         std::holds_alternative<ShareSplitPhase::Running>(split.value) ||
         std::holds_alternative<ShareSplitPhase::Failed>(split.value);
}

bool ShareJob::concerns(const std::optional<std::string>& item, const std::optional<std::string>& unit) const {
  // The argument is tested first because two empty optionals compare equal; without that, a query
  // without an item would match each job that has no item_id.
  if (item && item_id == item) return true;
  if (unit && unit_id == unit) return true;
  return false;
}

ShareAddresses::Parsed ShareAddresses::parse(std::string_view text) {
  Parsed parsed;
  const auto points = code_points(text);
  std::size_t at = 0;
  while (at < points.size()) {
    while (at < points.size() && is_separator(points[at].c)) ++at;
    std::size_t end = at;
    while (end < points.size() && !is_separator(points[end].c)) ++end;
    std::size_t first = at;
    std::size_t last = end;
    while (first < last && is_trimmed(points[first].c)) ++first;
    while (last > first && is_trimmed(points[last - 1].c)) --last;
    if (first < last) {
      auto piece = lowercase(text.substr(points[first].begin, points[last - 1].end - points[first].begin));
      if (!piece.empty()) {
        if (looks_like_email(piece)) {
          add_once(parsed.valid, std::move(piece));
        } else {
          add_once(parsed.invalid, std::move(piece));
        }
      }
    }
    at = end;
  }
  return parsed;
}

bool ShareAddresses::looks_like_email(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
  const auto local = text.substr(0, at);
  const auto domain = text.substr(at + 1);
  if (local.empty()) return false;
  // Counts code points, not bytes; "b.c" is the shortest domain that passes. It also ensures that
  // front and back below are not called on an empty domain.
  if (code_points(domain).size() < 3) return false;
  if (domain.find('.') == std::string_view::npos) return false;
  return domain.front() != '.' && domain.back() != '.';
}

bool ShareAddresses::same(std::string_view a, std::string_view b) {
  return lowercase(texts::trim_white_space(a)) == lowercase(texts::trim_white_space(b));
}

}  // namespace kestrove::appshared::sharing

namespace {
std::size_t moment_hash(const std::optional<kestrove::appshared::sharing::Moment>& moment) {
  return moment ? std::hash<std::int64_t>{}(moment->time_since_epoch().count()) : 0x51ED270B;
}
// The shifted seed makes the result depend on the order of mixing, so swapping two fields changes
// the hash.
void mix(std::size_t& seed, std::size_t hash) { seed ^= hash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }
template <class... T>
std::size_t hash_all(const T&... values) {
  std::size_t seed = 0;
  (mix(seed, kestrove::kern::records::hash_of(values)), ...);
  return seed;
}
}  // namespace

std::size_t std::hash<kestrove::appshared::sharing::ShareRecipient>::operator()(
    const kestrove::appshared::sharing::ShareRecipient& value) const noexcept {
  std::size_t seed = hash_all(value.email, value.role, value.state, value.attempts);
  mix(seed, moment_hash(value.next_try));
  return seed;
}

std::size_t std::hash<kestrove::appshared::sharing::ShareJob>::operator()(
    const kestrove::appshared::sharing::ShareJob& value) const noexcept {
  std::size_t seed = hash_all(value.id, value.account, value.item_id, value.parent_id, value.name, value.unit_id,
                              value.split, value.split_attempts, value.split_waits);
  mix(seed, moment_hash(value.next_try));
  // The count goes in before the recipients, so the length of the list takes part in the hash,
  // also when it is empty.
  mix(seed, value.recipients.size());
  for (const auto& recipient : value.recipients) mix(seed, std::hash<kestrove::appshared::sharing::ShareRecipient>{}(recipient));
  mix(seed, moment_hash(value.created));
  return seed;
}
