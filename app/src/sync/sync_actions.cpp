// The card actions: one at a time, each one core call on a worker, its result one Dutch line in the model.
#include <algorithm>
#include <utility>

#include "kestrove/appshared/extension/core_rules.h"
#include "kestrove/appshared/extension/remembered_ids.h"
#include "kestrove/appshared/notices/invites.h"
#include "kestrove/appshared/signout/core_stop_backend.h"
#include "kestrove/appshared/texts/user_text.h"
#include "model/texts.h"
#include "sync/card_actions.h"
#include "sync/core_calls.h"
#include "sync/model_bridge.h"

namespace kestrove::app::sync {
namespace {

using platform::loop::Task;
using kern::error::CoreError;
using Kind = CoreError::Kind;
using Notices = appshared::notices::InviteTexts;

// The file manager is named as this desktop has it.
constexpr std::string_view kReleased = "De map is losgelaten. Je bestandsbeheerder werkt weer bij.";
constexpr std::string_view kRetried = model::texts::kRetried;
constexpr std::string_view kShareBack = "De map komt terug in je Kestrove-map.";
constexpr std::string_view kReloaded = "Opnieuw geladen en gecontroleerd. De map werkt weer.";
constexpr std::string_view kStillWrong =
    "Het klopt nog steeds niet. De map blijft stil, zodat er niets verandert wat je niet wilt.";
constexpr std::string_view kTrusted = "De nieuwe controlecode is vertrouwd. De map werkt weer.";
constexpr std::string_view kNotTrusted =
    "De code die de server nu noemt is niet de code die je zag. Er is niets vertrouwd; vraag de nieuwe code opnieuw op.";
constexpr std::string_view kRepaired = model::texts::kFolderRepaired;
constexpr std::string_view kOwnerOnly = "Dit kan alleen de eigenaar van de map. Vraag het haar of hem.";
constexpr std::string_view kRestoredPrefix = "Teruggehaald uit de prullenbak: ";
// Shown by run_show_changed_key when the core answered without an error but had no key to give;
// that path also asks for a round.
constexpr std::string_view kNoKeyYet = "Kestrove kan de nieuwe code nu niet ophalen. Probeer het zo nog eens.";

constexpr std::string_view kWrongCode = "De code klopt niet. Vraag de deler om de code nog eens.";
constexpr std::string_view kBusy = model::texts::kBusy;
constexpr std::string_view kNoConnection = model::texts::kOffline;

// The line of an error without a text of the action's own. The user reads a sentence; the error's description
// goes to the log only.
std::string default_text(const CoreError& error) {
  // Kinds answered here return before the log line below, so expected refusals stay out of the
  // log. An action for which Blocked means something other than a wrong code passes its own text
  // through own_text, which run_action consults before it comes here.
  switch (error.kind()) {
    case Kind::Blocked:
    case Kind::WrongCode: return std::string(kWrongCode);
    case Kind::Busy: return std::string(kBusy);
    case Kind::Offline:
    case Kind::Unavailable: return std::string(kNoConnection);
    default: break;
  }
  calls::log().info("actie: " + error.describe());
  return appshared::texts::user_text(error);
}

// Builds the Failure of an action: the fixed line for the listed kinds, nullopt for others so that
// run_action falls back to default_text. The closure owns `kinds` but keeps `text` as a view, so
// pass only text that lives as long as the program, such as the constants above.
std::function<std::optional<std::string>(const CoreError&)> own_text(std::vector<Kind> kinds, std::string_view text) {
  return [kinds = std::move(kinds), text](const CoreError& error) -> std::optional<std::string> {
    if (std::ranges::find(kinds, error.kind()) != kinds.end()) return std::string(text);
    return std::nullopt;
  };
}

// For refusals decided in the worker closure itself, so that they reach run_action in the same
// form as an error from the core.
kern::Result<void> refused(CoreError error) { return std::unexpected(kern::Error(std::move(error))); }

}  // namespace

CardActions::CardActions(SyncController& sync, SyncParts parts) : sync_(sync), parts_(std::move(parts)) {}

// life_ goes first, so a timer callback that still runs finds it expired and leaves this object
// alone. The unfinished coroutines use members, so they are dropped here while the members still
// exist.
CardActions::~CardActions() {
  life_.reset();
  if (slot_timer_ != 0) parts_.loop.cancel_timer(slot_timer_);
  tasks_.clear();
}

// Holds a running coroutine until a later keep finds it done, or until the destructor. One that
// finished without suspending is not stored.
void CardActions::keep(Task<void> task) {
  std::erase_if(tasks_, [](const Task<void>& kept) { return kept.done(); });
  if (!task.done()) tasks_.push_back(std::move(task));
}

// Marks the card `key` as working, clears the last feedback line and starts the time limit. The
// caller must have seen that no action is working. The serial tells holders apart: if action 7
// runs out of time and action 8 takes the slot, the late release_slot(7) finds 8 there and changes
// nothing.
std::uint64_t CardActions::take_slot(std::string key) {
  const auto serial = ++next_serial_;
  slot_serial_ = serial;
  parts_.model.set_working(std::move(key));
  parts_.model.set_feedback(std::nullopt);
  std::weak_ptr<int> life = life_;
  // The limit frees the slot only; the call on the worker runs on, and its answer is still handled
  // by run_action when it comes.
  slot_timer_ = parts_.loop.post_after(kWorkingLimit, [life, this, serial] {
    // life is tested before any member is read, because `this` may be gone by then. The serial
    // test keeps an old timer from freeing a newer action's slot.
    if (!life.lock() || slot_serial_ != serial) return;
    // This timer has fired, so zero keeps release_slot and the destructor from cancelling it.
    slot_timer_ = 0;
    slot_serial_ = 0;
    calls::log().error("actie: na 120 s nog geen antwoord van de kern; andere acties kunnen weer");
    parts_.model.set_working(std::nullopt);
  });
  return serial;
}

// Frees the slot only for the action that holds it. It returns false when the time limit freed it
// before, whether or not another action has taken it since.
bool CardActions::release_slot(std::uint64_t serial) {
  if (slot_serial_ != serial) return false;
  slot_serial_ = 0;
  if (slot_timer_ != 0) parts_.loop.cancel_timer(slot_timer_);
  slot_timer_ = 0;
  parts_.model.set_working(std::nullopt);
  return true;
}

// Used after a success and after an error without a text of its own. The folder round also drops
// last_folders_, which a plain request_round leaves in place.
void CardActions::after_action() {
  parts_.domain.signal_working_set();
  sync_.request_folder_round();
}

// Starts `work` on a worker if there is a core and no other action is working. When it returns
// false nothing has happened: no feedback changes and `finished` is not called. The slot is taken
// before the coroutine is made, so a second click handled right after the first is already
// refused.
bool CardActions::perform(std::string key, std::string success, Failure failure, std::function<void(bool)> finished,
                             Work work) {
  if (!sync_.core()) return false;
  if (parts_.model.working()) return false;
  const auto serial = take_slot(std::move(key));
  keep(run_action(serial, std::move(success), std::move(failure), std::move(finished), std::move(work)));
  return true;
}

Task<void> CardActions::run_action(std::uint64_t serial, std::string success, Failure failure,
                                      std::function<void(bool)> finished, Work work) {
  // This copy keeps the core alive until the worker is done, even if the controller stops and lets
  // go of its own pointer meanwhile.
  const CorePointer core = sync_.core();
  // `work` runs off the main thread, so it must capture values and leave the model and the
  // controllers alone; those belong in `finished`, which runs after the await.
  auto running = platform::loop::on_worker(parts_.pool, parts_.loop, [core, work = std::move(work)] {
    return calls::held(work(*core), "actie");
  });
  auto result = co_await running;
  // A late answer, after the slot was freed, leaves the slot to whoever holds it now; its line is still shown.
  release_slot(serial);
  // Called on failure too, with false, and before the feedback line is set.
  if (finished) finished(result.has_value());
  if (result) {
    parts_.model.set_feedback(std::move(success));
    after_action();
    co_return;
  }
  // An error with a text of the action's own asks for a plain round; the fallback below asks for a
  // folder round through after_action.
  if (failure) {
    if (auto text = failure(result.error())) {
      parts_.model.set_feedback(std::move(*text));
      parts_.domain.signal_working_set();
      sync_.request_round();
      co_return;
    }
  }
  parts_.model.set_feedback(default_text(result.error()));
  after_action();
}

// Confirms the owner with a fingerprint worked out from the invitation as the user saw it and the
// folder's status now. If the two no longer fit, nothing is confirmed and the user reads that the
// invitation changed meanwhile.
void CardActions::accept_invite(const model::PendingInvite& invite) {
  const auto& shown = invite;
  // The same two conditions perform tests, read beforehand because the postponement is handled
  // before the action takes the slot.
  const bool can_start = sync_.core() && !parts_.model.working();
  sync_.clear_postponed(can_start, shown.folder_id);
  const std::string folder_id = shown.folder_id;
  perform("uitnodiging-" + folder_id, std::string(Notices::kAccepted),
          own_text({Kind::Blocked, Kind::Internal, Kind::WrongCode}, Notices::kChangedMeanwhile),
          [this, folder_id](bool succeeded) {
            // A failed acceptance keeps the notice on the desktop, since the invitation still
            // waits.
            if (succeeded) parts_.notifications.withdraw_invite(folder_id);
          },
          [shown](kern::synccore::SyncCoreProtocol& core) -> kern::Result<void> {
            // Stays empty when the status cannot be read; fingerprint_to_confirm then decides
            // without it.
            std::optional<kern::records::CoreFolderStatus> status;
            if (auto current = core.folder_status(shown.folder_id)) status = *current;
            auto fingerprint = appshared::notices::InviteAcceptance::fingerprint_to_confirm(shown, status);
            if (!fingerprint) {
              // Blocked is among the kinds own_text lists above, so this refusal shows
              // kChangedMeanwhile and not the wrong-code line of default_text.
              return refused(CoreError::blocked(std::string(appshared::notices::InviteAcceptance::kChangedReason)));
            }
            return core.confirm_owner(shown.folder_id, *fingerprint);
          });
}

void CardActions::release_unit(const std::string& folder_id) {
  perform("stilstand-" + folder_id, std::string(kReleased), {}, {},
          [folder_id](kern::synccore::SyncCoreProtocol& core) { return core.release_unit(folder_id); });
}

void CardActions::retry_mount(const std::string& folder_id) {
  perform("geweigerd-" + folder_id, std::string(kRetried), {}, {},
          [folder_id](kern::synccore::SyncCoreProtocol& core) -> kern::Result<void> {
            auto retried = core.retry_mount(folder_id);
            // Only success or failure matters to the card, so the value the core returns is
            // dropped.
            if (!retried) return std::unexpected(retried.error());
            return {};
          });
}

void CardActions::restore_share(const std::string& mount_item_id) {
  perform("niet-in-boom-" + mount_item_id, std::string(kShareBack), {}, {},
          [mount_item_id](kern::synccore::SyncCoreProtocol& core) -> kern::Result<void> {
            auto restored = core.restore(mount_item_id);
            if (!restored) return std::unexpected(restored.error());
            return {};
          });
}

// Shares the "blokkade-" key with show_changed_key and trust_changed_key, so for folder "f1" each
// of them marks "blokkade-f1" as working. A Blocked answer means here that the folder is still not
// right, hence the text of its own.
void CardActions::reload(const std::string& folder_id) {
  perform("blokkade-" + folder_id, std::string(kReloaded), own_text({Kind::Blocked}, kStillWrong), {},
          [folder_id](kern::synccore::SyncCoreProtocol& core) { return core.unblock(folder_id, false); });
}

// Does not go through perform, because a success yields a code to show and not a feedback line. It
// therefore repeats perform's two tests before taking the slot.
void CardActions::show_changed_key(const std::string& folder_id) {
  if (!sync_.core() || parts_.model.working()) return;
  const auto serial = take_slot("blokkade-" + folder_id);
  keep(run_show_changed_key(serial, folder_id));
}

Task<void> CardActions::run_show_changed_key(std::uint64_t serial, std::string folder_id) {
  const CorePointer core = sync_.core();
  auto asking = platform::loop::on_worker(parts_.pool, parts_.loop, [core, folder_id] {
    return calls::held(core->changed_key(folder_id), "code");
  });
  auto key = co_await asking;
  release_slot(serial);
  if (!key) {
    parts_.model.set_feedback(appshared::texts::user_text(key.error()));
    co_return;
  }
  // Two layers: the outer result says whether the call worked, the inner optional whether there is
  // a key. The key is put in a copy of the model's map, replacing an earlier one for this folder,
  // and the copy is set back as a whole.
  if (*key) {
    auto shown = parts_.model.changed_keys();
    shown.insert_or_assign(folder_id, model::ChangedKeyShown{(*key)->email, (*key)->fingerprint});
    parts_.model.set_changed_keys(std::move(shown));
    co_return;
  }
  parts_.model.set_feedback(std::string(kNoKeyYet));
  sync_.request_round();
}

// `fingerprint` is the code the user was shown, and the core gets exactly that one to trust.
// Blocked and Internal are reported as nothing having been trusted.
void CardActions::trust_changed_key(const std::string& folder_id, const std::string& fingerprint) {
  perform("blokkade-" + folder_id, std::string(kTrusted), own_text({Kind::Blocked, Kind::Internal}, kNotTrusted), {},
          [folder_id, fingerprint](kern::synccore::SyncCoreProtocol& core) {
            return core.trust_changed_key(folder_id, fingerprint);
          });
  // Happens once the action is started, without waiting for its answer: the shown code leaves the
  // card, and after a refusal the user has to ask for it again, as kNotTrusted says.
  auto shown = parts_.model.changed_keys();
  if (shown.erase(folder_id) > 0) parts_.model.set_changed_keys(std::move(shown));
}

void CardActions::repair_unit(const std::string& folder_id) {
  perform("herstel-" + folder_id, std::string(kRepaired), own_text({Kind::NotOwner}, kOwnerOnly), {},
          [folder_id](kern::synccore::SyncCoreProtocol& core) -> kern::Result<void> {
            auto repaired = core.repair_unit(folder_id);
            if (!repaired) return std::unexpected(repaired.error());
            return {};
          });
}

// Restores one entry and, for an ordinary folder, the descendants restore_set picks. All queries
// come before restore_tree, so an error in them that ends the action leaves the trash as it was.
void CardActions::restore_from_trash(const model::TrashedEntry& entry) {
  perform("prullenbak-" + entry.item_id, std::string(kRestoredPrefix) + entry.name + ".", {}, {},
          [id = entry.item_id, layout = parts_.layout](kern::synccore::SyncCoreProtocol& core) -> kern::Result<void> {
            // Read afresh, because the list on screen may be older than the core's state. An entry
            // that is gone or no longer trashed leaves nothing to do and counts as success.
            auto item = core.item(id);
            if (!item) return std::unexpected(item.error());
            if (!*item || !(*item)->trashed) return {};
            // Moved to another unit, where it lives on: bringing this copy back would make a second one.
            auto moved_away = core.moved_to(id);
            if (!moved_away) return std::unexpected(moved_away.error());
            if (moved_away->has_value()) return {};
            std::vector<std::string> ids{id};
            auto container = layout ? layout() : std::unexpected(appshared::SharedError::io());
            // Without the container the hidden-trash file cannot be found, so the action stops
            // before anything is restored.
            if (!container) return refused(CoreError::storage("io"));
            const auto hidden_file = container->group() / appshared::extension::kHiddenTrashFile;
            auto hidden = appshared::extension::RememberedIds::load(hidden_file);
            // A file, or a folder with a mount, is restored by its own id alone.
            if ((*item)->is_folder && !(*item)->mount) {
              auto removal = core.trash_removal(id);
              if (!removal) return std::unexpected(removal.error());
              auto trashed = core.trash_all();
              if (!trashed) return std::unexpected(trashed.error());
              appshared::extension::RestoreQueries queries{
                  .removal_of = [&core](const std::string& each) -> std::optional<std::uint64_t> {
                    // A failed read looks the same as an item without a removal number.
                    auto number = core.trash_removal(each);
                    return number ? *number : std::nullopt;
                  },
                  .is_loose = [&core](const std::string& each) {
                    auto loose = core.deleted_loose(each);
                    // A failed read counts as loose.
                    return !loose || *loose;
                  },
                  .is_hidden = [&hidden](const std::string& each) { return hidden.contains(each); },
                  .is_moved_away = [&core](const std::string& each) {
                    auto moved = core.moved_to(each);
                    // A failed read counts as not moved away, unlike the same question about the
                    // entry itself above, where an error ends the action.
                    return moved && moved->has_value();
                  },
              };
              for (const auto& descendant : appshared::extension::restore_set(id, *removal, *trashed, queries)) {
                ids.push_back(descendant.id);
              }
            }
            // One call for the whole set: the entry's own id first, then its descendants.
            auto restored = core.restore_tree(ids);
            if (!restored) return std::unexpected(restored.error());
            // Tested against the copy loaded earlier, so the file is locked and rewritten only
            // when a restored id was in it.
            if (std::ranges::any_of(ids, [&hidden](const auto& each) { return hidden.contains(each); })) {
              // Changed under the file's lock: the extension writes it too.
              auto updated = appshared::extension::RememberedIds::update(hidden_file, [&ids](auto& remembered) {
                for (const auto& each : ids) remembered.remove(each);
                return true;
              });
              // Only logged: the items are already back, so the action still counts as done.
              if (!updated) calls::log().error("prullenbak-weg.json niet bijgewerkt");
            }
            return {};
          });
}

// Empty when there is no layout or it fails; stop_sending turns that into a storage failure.
std::optional<appshared::signout::CopyDirs> CardActions::copy_dirs() const {
  if (!parts_.layout) return std::nullopt;
  auto container = parts_.layout();
  if (!container) return std::nullopt;
  return appshared::signout::CopyDirs{container->app_temp(), container->saved()};
}

// Hands its outcome to the caller and sets no feedback line. Without a core, or while another
// action works, it answers busy and takes no slot.
Task<appshared::signout::StopOutcome> CardActions::stop_sending(model::StopChoice choice) {
  using Outcome = appshared::signout::StopOutcome;
  if (!sync_.core() || parts_.model.working()) co_return Outcome{Outcome::Failed{CoreError::busy(0)}};
  const auto serial = take_slot("mislukt");
  const CorePointer core = sync_.core();
  const auto dirs = copy_dirs();
  auto stopping = platform::loop::on_worker(parts_.pool, parts_.loop, [core, dirs, choice = std::move(choice)] {
    // Failing here and not before the slot was taken lets this case end like the others, with the
    // round asked for and the slot released.
    if (!dirs) return Outcome{Outcome::Failed{CoreError::storage("io")}};
    appshared::signout::SyncCoreStopBackend backend(core);
    return appshared::signout::run(choice, backend, *dirs, core::system_random());
  });
  auto outcome = co_await stopping;
  parts_.domain.signal_working_set();
  sync_.request_round();
  release_slot(serial);
  co_return outcome;
}

}  // namespace kestrove::app::sync
