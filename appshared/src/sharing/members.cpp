/*
 * Turns kernel member records, contact keys, item facts and split states into the Dutch texts and
 * small values used for sharing. The main path is member_lines: it titles a record, rates its
 * fingerprint, derives a warning from that rating and sorts the result; already_member_emails then
 * reads the finished lines. Separately, share_target picks the way an item can be shared, or the
 * reason it can't. The watch functions at the end keep a list of SplitWatch records as JSON under
 * one settings key.
 */
#include "kestrove/appshared/sharing/members.h"

#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrove/appshared/texts/white_space.h"
#include "kestrove/core/json.h"
#include "texts/decimal.h"
#include "texts/repeated.h"

namespace kestrove::appshared::sharing {
namespace {

using kern::records::CoreMember;
using kern::records::CoreSplitState;
using texts::trim_white_space;

// The fields are filled by position in member_title, so their order matters. email stays empty
// when there is no address to show.
struct Title {
  std::string title;
  std::string name;
  std::string email;
};

Title member_title(const CoreMember& member, const std::string& my_email) {
  if (member.pseudo) return {std::string(ShareTexts::kPseudoMember), "deze deellink of gekoppelde app", ""};
  if (member.me) {
    const auto address = my_email.empty() ? trim_white_space(member.email) : my_email;
    if (address.empty()) return {"Jij", "jezelf", ""};
    return {address + " (jij)", "jezelf", address};
  }
  if (auto email = trim_white_space(member.email); !email.empty()) return {email, email, email};
  if (auto listed = trim_white_space(member.listed_email.value_or("")); !listed.empty()) return {listed, listed, listed};
  if (member.deleted) return {std::string(ShareTexts::kDeletedMember), "dit opgeheven account", ""};
  return {std::string(ShareTexts::kMemberWithoutAddress), "dit lid", ""};
}

// Expects the trust that fingerprint_trust gave for the same member. An owner is still warned
// about an unverified code, but not about a missing one.
std::optional<std::string> warning_of(const CoreMember& member, const FingerprintTrust& trust) {
  if (member.pseudo || member.me) return std::nullopt;
  if (member.owner && member.verified) return std::nullopt;
  if (std::holds_alternative<FingerprintTrust::Unverified>(trust.value)) {
    return "Deze controlecode is nog niet met jou vergeleken. Wil je extra zekerheid, vergelijk hem dan samen.";
  }
  if (std::holds_alternative<FingerprintTrust::Unknown>(trust.value) && !member.owner) {
    return "Van deze persoon is nog geen controlecode bekend.";
  }
  return std::nullopt;
}

// Sort key for member_lines. owner is tested first, so it outranks pseudo.
int group_of(const MemberLine& line) {
  if (line.owner) return 0;
  return line.pseudo ? 2 : 1;
}

// One decimal with a comma; ",0" left off.
std::string one_decimal(double value) {
  std::string text = texts::one_decimal(value);
  // The size check keeps at least one character before the dropped ".0": "12.0" becomes "12",
  // while "12.5" goes on to become "12,5".
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  for (auto& c : text) {
    if (c == '.') c = ',';
  }
  return text;
}

}  // namespace

std::string ShareTexts::shared(std::string_view name) {
  return "Gedeeld met " + std::string(name) + ". Die krijgt in Kestrove een melding en accepteert de map met één klik.";
}

ContactLookup ContactLookup::from_key(const kern::records::CoreContactKey& key) {
  // changed outranks first_seen, so a key with both flags set is reported as Changed.
  const auto check = key.changed ? ContactCheck::Changed : key.first_seen ? ContactCheck::FirstSeen : ContactCheck::Confirmed;
  return ContactLookup{key.email, key.user_id, key.fingerprint, check};
}

std::string ContactLookup::explanation() const {
  switch (check) {
    case ContactCheck::FirstSeen:
      return email + " heeft een Kestrove-account. Je kunt meteen delen.";
    case ContactCheck::Confirmed:
      return "Je hebt al eerder met " + email + " gedeeld.";
    case ContactCheck::Changed:
      break;
  }
  return texts::kKeyOfPrefix + email +
         " is veranderd sinds de vorige keer. Dat gebeurt alleen als deze persoon een nieuw Kestrove-account heeft. "
         "Twijfel je, vraag het dan even na.";
}

std::string_view MemberLine::role_text() const {
  if (owner) return "Eigenaar";
  if (pseudo) return "Kijken";
  return role == kern::records::Role::Edit ? "Bewerken" : "Kijken";
}

// An empty fingerprint gives Unknown even when the member is marked verified, so Trusted and
// Unverified carry a non-empty, trimmed fingerprint.
FingerprintTrust fingerprint_trust(const CoreMember& member) {
  auto fingerprint = trim_white_space(member.fingerprint);
  if (fingerprint.empty()) return FingerprintTrust{FingerprintTrust::Unknown{}};
  if (member.verified) return FingerprintTrust{FingerprintTrust::Trusted{std::move(fingerprint)}};
  return FingerprintTrust{FingerprintTrust::Unverified{std::move(fingerprint)}};
}

std::vector<MemberLine> member_lines(const std::vector<CoreMember>& members, std::string_view my_email) {
  const auto me_address = trim_white_space(my_email);
  std::vector<MemberLine> lines;
  lines.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& member = members[i];
    auto [title, name, email] = member_title(member, me_address);
    MemberLine line;
    // The index keeps ids distinct when a user_id is empty or occurs twice, as in "0-u7" and
    // "1-u7". It is the position in the input, taken before the sort below.
    line.id = std::to_string(i) + "-" + member.user_id;
    line.user_id = member.user_id;
    line.title = std::move(title);
    line.name = std::move(name);
    line.email = std::move(email);
    if (!member.pseudo) {
      // Unlike line.email, this leaves out listed_email: a listed address can be shown on the
      // line, but already_member_emails does not report it as a member's address.
      line.confirmed_email = member.me && !me_address.empty() ? me_address : trim_white_space(member.email);
    }
    line.role = member.role;
    line.owner = member.owner;
    line.pseudo = member.pseudo;
    line.me = member.me;
    line.trust = fingerprint_trust(member);
    line.warning = warning_of(member, line.trust);
    lines.push_back(std::move(line));
  }
  // The sort has to be stable: group_of knows just three groups, and members within a group keep
  // their input order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const MemberLine& a, const MemberLine& b) { return group_of(a) < group_of(b); });
  return lines;
}

std::vector<std::string> already_member_emails(const std::vector<MemberLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (!line.pseudo && !line.confirmed_email.empty()) out.push_back(line.confirmed_email);
  }
  return out;
}

std::string_view impossible_text(ShareImpossible why) {
  switch (why) {
    case ShareImpossible::Root:
      return "Je hele Kestrove-map kun je niet in één keer delen. Kies een map erin.";
    case ShareImpossible::Trashed:
      return "Dit staat in de prullenbak. Zet het eerst terug als je het wilt delen.";
    case ShareImpossible::NotOwner:
      break;
  }
  return texts::kNotYourFolder;
}

// The order of the tests decides. Trashed comes before root, and an item with a mount unit is
// shared as that unit before its folder flag is looked at. A folder without one must first be
// split off, which needs ownership of the containing unit.
ShareTarget share_target(const ShareItemFacts& facts) {
  if (facts.trashed) return ShareTarget{ShareTarget::NotPossible{ShareImpossible::Trashed}};
  if (facts.is_root) return ShareTarget{ShareTarget::NotPossible{ShareImpossible::Root}};
  if (facts.mount_unit) return ShareTarget{ShareTarget::Unit{*facts.mount_unit, facts.owns_mount_unit}};
  if (facts.is_folder) {
    if (facts.owns_containing_unit) return ShareTarget{ShareTarget::SplitFirst{facts.item_id}};
    return ShareTarget{ShareTarget::NotPossible{ShareImpossible::NotOwner}};
  }
  // A file id is "<unit>/<node>": split once at the first "/", empty parts dropped.
  const std::string_view id = facts.item_id;
  // "u1/n/2" gives "u1" and "n/2", since later slashes stay in the node part. "/n" and "u1/" leave
  // one part and end as NotOwner below.
  const auto slash = id.find('/');
  std::vector<std::string_view> parts;
  if (slash == std::string_view::npos) {
    if (!id.empty()) parts.push_back(id);
  } else {
    if (slash > 0) parts.push_back(id.substr(0, slash));
    if (slash + 1 < id.size()) parts.push_back(id.substr(slash + 1));
  }
  if (parts.size() == 2) {
    return ShareTarget{ShareTarget::FileLink{std::string(parts[0]), std::string(parts[1]), facts.owns_containing_unit}};
  }
  return ShareTarget{ShareTarget::NotPossible{ShareImpossible::NotOwner}};
}

// Units are decimal: 999 gives "999 bytes", 1500 gives "1,5 kB". The 999.95 limit keeps rounding
// from showing "1000 kB": 999949 bytes gives "999,9 kB", while 999950 moves up and gives "1 MB".
// Sizes above the signed 64-bit maximum are clamped to it, which reads "9,2 EB".
std::string file_size_text(std::uint64_t bytes) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (bytes > kMax) bytes = kMax;
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  constexpr std::array<std::string_view, 6> kUnits{"kB", "MB", "GB", "TB", "PB", "EB"};
  auto value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // Move up while the rounded value would read 1000 or more.
  while (unit + 1 < kUnits.size() && value >= 999.95) {
    value /= 1000.0;
    ++unit;
  }
  return one_decimal(value) + " " + std::string(kUnits[unit]);
}

std::string split_question(std::string_view name, std::uint64_t bytes) {
  return "Om " + texts::shown_folder_name(name) +
         " te kunnen delen, zet Kestrove de map eerst apart. De map blijft op dezelfde plek staan, met dezelfde "
         "bestanden. Daarvoor is tijdelijk ongeveer " +
         file_size_text(bytes) + texts::kSpaceNeededTail;
}

std::string split_progress_text(const CoreSplitState& state) {
  constexpr std::string_view kPreparing = "De map wordt klaargezet om te delen.";
  if (const auto* moving = std::get_if<CoreSplitState::Moving>(&state.value)) {
    // With a total of zero there is no useful count to show, so the text stays the general one.
    if (moving->total == 0) return std::string(kPreparing);
    return "De map wordt klaargezet om te delen: " + std::to_string(moving->done) + texts::kOfThe +
           std::to_string(moving->total) + texts::kPartsLeft;
  }
  if (std::holds_alternative<CoreSplitState::Finishing>(state.value)) return texts::kAlmostPrepared;
  if (std::holds_alternative<CoreSplitState::Done>(state.value)) return "De map is klaar om te delen.";
  if (const auto* failed = std::get_if<CoreSplitState::Failed>(&state.value)) {
    if (failed->reason.empty()) return "Het klaarzetten is gestopt; alles blijft staan.";
    return failed->reason;
  }
  return std::string(kPreparing);
}

namespace {
// read_watch refers to these keys by index, so their order must match its calls. The names must
// also match the ones save_split_watches writes.
constexpr std::array<std::string_view, 3> kWatchKeys{"unitId", "itemId", "name"};

core::JsonResult<SplitWatch> read_watch(const core::JsonDocument& document, const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(core::JsonError{"invalid type: expected an object"});
  SplitWatch watch;
  core::RecordReader in(document, value, "SplitWatch", kWatchKeys);
  in.required(0, watch.unit_id, core::read_text);
  in.required(1, watch.item_id, core::read_text);
  in.required(2, watch.name, core::read_text);
  // The results of the required calls are not looked at one by one; finish is where a failed read
  // comes out.
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return watch;
}
}  // namespace

// Absent settings, text that does not parse and a list that cannot be read all give an empty list,
// so the caller cannot tell them apart.
std::vector<SplitWatch> load_split_watches(const platform::settings::SettingsFile& settings) {
  const auto data = settings.bytes(kSplitWatchesKey);
  if (!data) return {};
  const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  auto document = core::parse_json(text);
  if (!document) return {};
  auto watches = core::read_list(*document, document->root(), read_watch);
  if (!watches) return {};
  return std::move(*watches);
}

platform::files::FileResult<void> save_split_watches(platform::settings::SettingsFile& settings,
                                                     const std::vector<SplitWatch>& watches) {
  auto list = nlohmann::json::array();
  for (const auto& watch : watches) {
    list.push_back({{"unitId", watch.unit_id}, {"itemId", watch.item_id}, {"name", watch.name}});
  }
  // dump throws on text that is not valid UTF-8, so this test must come first. One such string in
  // a watch means the stored list is removed as a whole, and the next load returns an empty one.
  if (!core::is_utf8_throughout(list)) return settings.remove(kSplitWatchesKey);
  const auto text = list.dump();
  return settings.set(kSplitWatchesKey, platform::settings::Bytes(text.begin(), text.end()));
}

}  // namespace kestrove::appshared::sharing
