/*
 * Decides how file provider requests are handled: which names stay out of sync, where a new item
 * goes, which changes need the engine, and what a deletion means. The functions work on their
 * arguments alone and return a plan without carrying it out. In create_target() and delete_plan()
 * the order of the cases is part of the rule, because the first match wins.
 */
#include "kestrove/appshared/extension/decisions.h"

#include <algorithm>
#include <array>

namespace kestrove::appshared::extension {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_decimal(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

bool all_hex_with_a_digit(std::string_view text) {
  // The digit requirement keeps ordinary words made of hexadecimal letters, such as "facade", from
  // matching.
  return !text.empty() && std::ranges::all_of(text, is_hex) && std::ranges::any_of(text, is_decimal);
}

// Temporary files of the office programs: "~…", eight hexadecimal characters (a digit and a letter among
// them), or "ppt" and a hexadecimal number, each followed by ".tmp" in any letter case.
bool is_office_temporary(std::string_view name) {
  // The length test must come first: substr would throw or wrap around on a name shorter than the
  // suffix.
  if (name.size() < 4 || !equals_ignoring_case(name.substr(name.size() - 4), ".tmp")) return false;
  const auto stem = name.substr(0, name.size() - 4);
  if (stem.starts_with('~')) return true;
  // "1A2B3C4D.tmp" matches, but "20240131.tmp" has no letter and "deadbeef.tmp" no digit, so both
  // are synced like other files.
  if (stem.size() == 8 && all_hex_with_a_digit(stem) &&
      std::ranges::any_of(stem, [](char c) { return is_hex(c) && !is_decimal(c); })) {
    return true;
  }
  // "ppt1F.tmp" matches; "pptA.tmp" does not, because its number needs a decimal digit.
  return stem.size() >= 3 && equals_ignoring_case(stem.substr(0, 3), "ppt") && all_hex_with_a_digit(stem.substr(3));
}

// This desktop's own transient files: the temporaries of an atomic save, an office suite's lock file (it
// would show every other member the document as locked), and an editor's swap files.
bool is_desktop_transient(std::string_view name) {
  if (name.starts_with(".goutputstream-")) return true;
  if (name.starts_with(".~lock.") && name.ends_with('#')) return true;
  // ".<name>.swp": the leading dot must be more than the suffix's own.
  constexpr std::array<std::string_view, 3> kSwap = {".swp", ".swo", ".swx"};
  // ".a.swp" matches, while a file called just ".swp" has four characters and is not excluded.
  return name.size() > 4 && name.starts_with('.') &&
         std::ranges::any_of(kSwap, [name](std::string_view suffix) { return name.ends_with(suffix); });
}

}  // namespace

bool is_excluded_from_sync(std::string_view filename) {
  // These names are compared exactly, including case; the last one ends in a carriage return.
  if (filename == ".DS_Store" || filename == ".localized" || filename == "Icon\r") return true;
  if (filename.starts_with("~$")) return true;
  return is_office_temporary(filename) || is_desktop_transient(filename);
}

CreateTarget create_target(const provider::ItemRef& parent, std::string_view root_id, bool deletion_conflicted) {
  using K = provider::ItemRef::Kind;
  switch (parent.kind()) {
    case K::RootContainer: return {CreateTarget::Kind::Parent, std::string(root_id)};
    case K::TrashContainer:
      // An item whose deletion conflicted is placed in the root, so it becomes visible again
      // instead of being left out of sync.
      if (deletion_conflicted) return {CreateTarget::Kind::Parent, std::string(root_id)};
      return {CreateTarget::Kind::NotSynced, {}};
    case K::WorkingSet: return {CreateTarget::Kind::RetryLater, {}};
    case K::Item: return {CreateTarget::Kind::Parent, parent.id()};
  }
  return {CreateTarget::Kind::RetryLater, {}};
}

bool fields_need_engine(std::uint32_t changed_fields) {
  using namespace provider::item_field;
  // One of these bits is enough; a change limited to other fields can be answered without the
  // engine.
  return (changed_fields & (kContents | kFilename | kParentItemIdentifier)) != 0;
}

BusyAnswer busy_answer(std::uint32_t changed_fields, bool contents_applied) {
  using namespace provider::item_field;
  if (!contents_applied) return {BusyAnswer::Kind::RetryLater, 0};
  // Contents that were applied are not reported as pending again. Only the rename and move bits
  // survive, and the mask is 0 if neither was requested.
  return {BusyAnswer::Kind::StillPending, changed_fields & (kFilename | kParentItemIdentifier)};
}

DeletePlan delete_plan(const DeleteFacts& f) {
  using Row = DeleteFacts::Row;
  using P = DeletePlan::Kind;
  // A missing row is not proof of deletion, so it waits like a landing one; only an explicit
  // Unknown counts as already gone.
  if (!f.row || *f.row == Row::Landing) return {P::RetryLater, {}};
  if (*f.row == Row::Unknown) return {P::Done, {}};
  // Tested before Trashed, so a refusing device rejects the deletion even of an item that is
  // already in the trash.
  if (f.device_refuses) return {P::Rejected, {}};
  if (*f.row == Row::Trashed) return {P::HideOnly, {}};
  // The create has not been sent yet, so the deletion waits until it has. This precedes the base
  // check, which would otherwise turn a temporary state into a rejection.
  if (f.unsent_create) return {P::RetryLater, {}};
  if (!f.base_readable) return {P::Rejected, {}};
  // An owned mount leaves here, before the read-only and children tests, so neither of them can
  // refuse it.
  if (f.mount_owned == true) return {P::StopSharingThenTrash, {}};
  // The only rejection that carries a notice; the other two return an empty one.
  if (f.read_only && !f.mount_owned) return {P::Rejected, requests::ExtensionNotice::ReadOnlyRefused};
  if (!f.mount_owned && f.has_children && !f.recursive) return {P::NotEmpty, {}};
  return {P::ToServerTrash, {}};
}

}  // namespace kestrove::appshared::extension
