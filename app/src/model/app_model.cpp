/*
 * Carries out the model's compound updates and derives the values and Dutch texts the views show.
 * Both updates write through the published setters, so observers hear of them like any other
 * change. The derived lists filter attention() without reordering it, and the headline and subline
 * texts are chosen by testing which case a status holds.
 */
#include "model/app_model.h"

#include <algorithm>
#include <cassert>
#include <random>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "model/reworded_texts.h"

namespace kestrove::app::model {
namespace {


// The generator is seeded once per thread and then reused, so later ids cost no new random_device
// read.
Uuid random_uuid() {
  // Ids only tell entries apart in the views; they need to be unique, not secret.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  Uuid id;
  for (std::size_t i = 0; i < id.bytes.size(); i += 8) {
    // Two rounds fill the 16 bytes: each 64-bit word is spread over eight of them, lowest byte
    // first.
    auto word = generator();
    for (std::size_t j = 0; j < 8; ++j) id.bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  // Must follow the filling loop, which would overwrite these marks. The low four bits stay
  // random: 0xAB becomes 0x4B.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

template <class T>
bool holds(const AttentionItem& item) {
  return std::holds_alternative<T>(item);
}

// Urgent is the default: a kind of item not named here falls through to true, so a kind added
// later is shown until it is excluded.
bool is_urgent_item(const AttentionItem& item) {
  using namespace attention;
  if (holds<ShareNotInTree>(item) || holds<MountHeldBack>(item) || holds<Sharing>(item)) return false;
  if (const auto* split = std::get_if<Splitting>(&item)) {
    // A split without a state yet counts as not failed, and so as not urgent.
    return split->state && std::holds_alternative<CoreSplitState::Failed>(split->state->value);
  }
  if (const auto* invite = std::get_if<Invite>(&item)) {
    return !invite->postponed || invite->stalls_file_manager;
  }
  return true;
}

}  // namespace

// An empty function is replaced here, so note_recent can call make_id_ without testing it.
AppModel::AppModel(std::function<Uuid()> make_id) : make_id_(make_id ? std::move(make_id) : random_uuid) {}

std::vector<ShareJobLine> sharing_lines(const AppModel& model) {
  std::vector<ShareJobLine> lines;
  for (const auto& item : model.attention()) {
    if (const auto* sharing = std::get_if<attention::Sharing>(&item)) lines.push_back(sharing->line);
  }
  return lines;
}

std::vector<AttentionItem> urgent_attention(const AppModel& model) {
  std::vector<AttentionItem> urgent;
  std::ranges::copy_if(model.attention(), std::back_inserter(urgent), is_urgent_item);
  return urgent;
}

std::string panel_headline(const AppModel& model) {
  // This state outranks the sync status, whose headline is then not consulted.
  if (model.domain() == DomainState::ExtensionOff) return std::string(reworded::kPanelHeadlineExtensionOff);
  return headline(model.status());
}

void AppModel::note_recent(const std::vector<std::string>& names, Date date) {
  check_thread();
  if (names.empty()) return;
  // Works on a copy so that observers see one finished list instead of every step.
  auto entries = recent_entries_;
  // Each name is put at the front, so walking backwards keeps the given order. With A, B and a
  // list of B, C: B is removed and put first, then A goes before it, giving A, B, C. A name given
  // twice ends at its first position.
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    std::erase_if(entries, [&](const RecentEntry& entry) { return entry.name == *name; });
    entries.insert(entries.begin(), RecentEntry{make_id_(), *name, date});
  }
  // Cuts from the tail, so the entries longest untouched go first.
  if (entries.size() > AppModel::kRecentKept) entries.resize(AppModel::kRecentKept);
  set_recent_entries(std::move(entries));
}

// Each setter notifies by itself, so observers run between these lines: the first sees SignedOut
// while the other fields still hold their old values. A new field tied to the signed-in account
// needs its own line here.
void AppModel::reset_after_sign_out() {
  set_phase(Phase::SignedOut);
  set_status(SyncStatus{sync_status::UpToDate{}});
  set_recent_entries({});
  set_progress(std::nullopt);
  set_current_name(std::nullopt);
  set_attention({});
  set_last_checked(std::nullopt);
  set_unsent(0);
  set_domain(DomainState::Unknown);
  set_working(std::nullopt);
  set_feedback(std::nullopt);
  set_failed_sends({});
  set_lost_sends({});
  set_trashed({});
  set_resumed_after_crash(std::nullopt);
  set_changed_keys({});
  set_notifications_off(false);
}

std::string headline(const SyncStatus& status) {
  using namespace sync_status;
  if (const auto* syncing = std::get_if<Syncing>(&status.value)) {
    // Only exactly 1 takes the singular; 0 would read as a plural.
    if (syncing->remaining == 1) return "1 bestand wordt verstuurd";
    return std::to_string(syncing->remaining) + " bestanden worden verstuurd";
  }
  if (const auto* blocked = std::get_if<Blocked>(&status.value)) return blocked->block.title();
  if (std::holds_alternative<Problem>(status.value)) return "Er is iets niet gelukt";
  if (std::holds_alternative<UpToDate>(status.value)) return "Alles bijgewerkt";
  if (std::holds_alternative<Offline>(status.value)) return "Geen verbinding";
  // Reached by whatever status was not tested above, so a new status needs its own test before
  // this line. The last return of subline works the same way.
  return "Je ruimte is vol";
}

std::string subline(const SyncStatus& status, const std::optional<Date>& last_checked, std::uint64_t unsent,
                    std::string_view zone) {
  using namespace sync_status;
  if (std::holds_alternative<Syncing>(status.value)) return "Je kunt gewoon doorwerken";
  if (std::holds_alternative<Blocked>(status.value)) return std::string(reworded::kSublineBlocked);
  if (const auto* problem = std::get_if<Problem>(&status.value)) return problem->text;
  if (std::holds_alternative<UpToDate>(status.value)) {
    if (!last_checked) return "Je bestanden staan veilig";
    return "Laatst gecontroleerd om " + short_time(*last_checked, zone);
  }
  if (std::holds_alternative<Offline>(status.value)) {
    // The count only selects the sentence; the number itself is not shown.
    if (unsent != 0) {
      return "Je wijzigingen staan veilig op dit systeem en gaan mee zodra er weer verbinding is";
    }
    return "Kestrove werkt verder zodra er weer verbinding is";
  }
  return "Nieuwe wijzigingen wachten tot er weer ruimte is. Ruim op of breid uit op " + std::string(kServiceWebDomain) +
         ".";
}

std::string short_time(Date date, std::string_view zone) {
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale("nl", "NL")));
  if (!format) return {};
  if (!zone.empty()) {
    // The format takes ownership of the zone, so it is not freed here. For an id ICU does not know
    // it supplies a zone that behaves as GMT, so a misspelt id shifts the time instead of failing.
    format->adoptTimeZone(icu::TimeZone::createTimeZone(
        icu::UnicodeString::fromUTF8(icu::StringPiece(zone.data(), static_cast<std::int32_t>(zone.size())))));
  }
  // UDate counts milliseconds since the Unix epoch, whereas the tick of system_clock differs
  // between standard libraries, hence the conversion.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  icu::UnicodeString text;
  format->format(static_cast<UDate>(millis), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace kestrove::app::model
