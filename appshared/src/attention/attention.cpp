/*
 * Turns one reading of the sync state into the list of cards that ask for the user's attention.
 * aandacht_uit_toestand walks the input in a fixed sequence, and the order of its add calls is the
 * order of the cards. Invite and Blocked cards carry their own stall flag, so a folder that has
 * one gets no separate Stalled card. id(), title() and detail() each choose their text by the type
 * held in the variant, without going back to the input.
 */
#include "kestrove/appshared/attention/attention.h"

#include <algorithm>
#include <set>
#include <utility>

#include "kestrove/appshared/extension/notices.h"
#include "kestrove/appshared/texts/reworded.h"
#include "kestrove/appshared/texts/white_space.h"
#include "texts/repeated.h"

namespace kestrove::appshared::attention {
namespace {

using kern::records::CoreFolderStatus;
using kern::records::CoreOpKind;
using kern::records::CoreOpState;
using kern::records::CorePauseReason;
using kern::records::CorePendingOp;
using kern::records::CoreSplitState;
using Item = AttentionItem;

// A pause for another reason, such as RotationRequired, gives false, and so does a unit that is
// not paused.
bool is_paused_unavailable(const CoreFolderStatus& status) {
  const auto* paused = std::get_if<CoreFolderStatus::Paused>(&status.value);
  return paused != nullptr && paused->reason == CorePauseReason::Unavailable;
}

const status::UnitSnapshot* unit_of(const AttentionInput& input, std::string_view folder_id) {
  for (const auto& unit : input.units) {
    if (unit.folder_id == folder_id) return &unit;
  }
  return nullptr;
}

// A folder id that is not among the units still gets a usable text: the general name for a shared
// folder.
std::string unit_name(const AttentionInput& input, std::string_view folder_id) {
  const auto* unit = unit_of(input, folder_id);
  if (unit == nullptr) return texts::kSharedFolderName;
  return unit_display_name(unit->name, is_paused_unavailable(unit->status));
}

// Deletes and mounts are left out on purpose: a delete has its own test in is_stuck_delete, and
// refused mounts arrive in a list of their own.
bool is_failed_content_op(const CorePendingOp& op) {
  if (op.state != CoreOpState::Failed) return false;
  const auto& kind = op.kind.value;
  return std::holds_alternative<CoreOpKind::CreateFile>(kind) ||
         std::holds_alternative<CoreOpKind::CreateFolder>(kind) || std::holds_alternative<CoreOpKind::Modify>(kind) ||
         std::holds_alternative<CoreOpKind::Rename>(kind) || std::holds_alternative<CoreOpKind::Restore>(kind);
}

// A failed delete counts at once. A queued one counts from the tenth attempt, and only while it
// carries an error: 9 attempts with an error is not stuck, nor is 10 without one. A delete that is
// uploading or committing is not stuck.
bool is_stuck_delete(const CorePendingOp& op) {
  if (!std::holds_alternative<CoreOpKind::Delete>(op.kind.value)) return false;
  if (op.state == CoreOpState::Failed) return true;
  return op.state == CoreOpState::Queued && op.attempts >= 10 && op.error.has_value();
}

// The added sentence begins with a space, so the text passed in should not end with one.
std::string with_stall(std::string text, bool stalls) {
  if (stalls) text += texts::reworded::kStallsFileManager;
  return text;
}

}  // namespace

// For an unavailable unit the given name is ignored and a fixed phrase takes its place.
std::string unit_display_name(std::string_view name, bool unavailable) {
  if (unavailable) return "Een map waar je geen toegang meer toe hebt";
  return texts::shown_folder_name(name);
}

std::vector<AttentionItem> aandacht_uit_toestand(const AttentionInput& input) {
  std::vector<Item> items;
  const auto add = [&items](auto value) { items.push_back(Item{std::move(value)}); };

  if (input.domain == DomainState::ExtensionOff) add(Item::ExtensionOff{});
  if (input.domain == DomainState::OlderExtension) add(Item::OlderExtension{});

  // Stays empty unless the scan may touch copies. With that flag off, no card gets the stall
  // sentence and no Stalled card is made, whatever input.stalling holds.
  std::set<std::string, std::less<>> stall;
  if (input.scan_may_touch_copies) stall.insert(input.stalling.begin(), input.stalling.end());

  const auto invites = notices::pending_invites(input.units, input.invites_in_tree, {});
  // Two passes over the same invites put the postponed ones last and keep the order within each
  // group. With A and C postponed and B not, the cards come out as B, A, C.
  for (const bool postponed : {false, true}) {
    for (const auto& invite : invites) {
      if (input.postponed_invites.contains(invite.folder_id) != postponed) continue;
      add(Item::Invite{invite, postponed, stall.contains(invite.folder_id)});
    }
  }

  // The folders that already have an Invite or Blocked card; the Stalled loop below skips them.
  std::set<std::string, std::less<>> shown;
  for (const auto& invite : invites) shown.insert(invite.folder_id);
  for (const auto& unit : input.units) {
    const auto* blocked = std::get_if<CoreFolderStatus::Blocked>(&unit.status.value);
    if (blocked == nullptr) continue;
    // A blocked unit that is pending as an invite was handled above; a Blocked card as well would
    // show the same folder twice.
    const bool invited = std::any_of(invites.begin(), invites.end(),
                                     [&unit](const auto& invite) { return invite.folder_id == unit.folder_id; });
    if (invited) continue;
    shown.insert(unit.folder_id);
    add(Item::Blocked{status::BlockInfo::from_code(unit.folder_id, unit.name, blocked->reason, blocked->fingerprint),
                      stall.contains(unit.folder_id)});
  }

  // Walks the input rather than the set, so the cards follow the order of input.stalling. A folder
  // gets a card here only when stalling counts and nothing above has shown it.
  for (const auto& id : input.stalling) {
    if (!stall.contains(id) || shown.contains(id)) continue;
    add(Item::Stalled{id, unit_name(input, id)});
  }

  // Failed content operations end up in at most two cards. Three failures of which one lost its
  // copy give one ContentLost card and one SendFailed card with two item ids; several lost copies
  // still give a single ContentLost card.
  bool lost = false;
  std::vector<std::string> failed;
  for (const auto& op : input.ops) {
    if (!is_failed_content_op(op)) continue;
    if (status::lost_its_copy(op)) {
      lost = true;
    } else {
      failed.push_back(op.item);
    }
  }
  if (lost) add(Item::ContentLost{});
  if (!failed.empty()) add(Item::SendFailed{std::move(failed)});

  for (const auto& id : input.mounts_refused) add(Item::MountRefused{id, unit_name(input, id)});
  for (const auto& share : input.unmounted_shares) {
    add(Item::ShareNotInTree{share.mount_item_id, texts::shown_folder_name(share.name)});
  }
  for (const auto& id : input.mounts_held_back) {
    const auto* unit = unit_of(input, id);
    // A unit that is paused as unavailable gets no waiting card. An id without a unit does get
    // one, under the general name.
    if (unit != nullptr && is_paused_unavailable(unit->status)) continue;
    add(Item::MountHeldBack{id, unit_name(input, id)});
  }
  for (const auto& unit : input.units) {
    const auto* paused = std::get_if<CoreFolderStatus::Paused>(&unit.status.value);
    // Of the paused units only those that need a rotation get a repair card; an unavailable one is
    // passed over here.
    if (paused == nullptr || paused->reason != CorePauseReason::RotationRequired) continue;
    add(Item::NeedsRepair{unit.folder_id, unit_name(input, unit.folder_id)});
  }
  for (const auto& op : input.ops) {
    if (is_stuck_delete(op)) add(Item::StuckOp{op.op_id, op.kind, op.item});
  }
  for (const auto& split : input.splits) add(Item::Splitting{split.watch, split.state});
  // The jobs are walked twice so that the issues of all jobs come before the progress line of any
  // job.
  for (const auto& job : input.share_jobs) {
    for (auto& issue : sharing::share_job_issues(job)) add(Item::ShareIssue{std::move(issue)});
  }
  for (const auto& job : input.share_jobs) {
    // Stays empty when the job has no unit yet or when no split state is known for its unit;
    // share_job_line takes that as its second argument and may return no line at all.
    std::optional<CoreSplitState> state;
    if (job.unit_id) {
      if (const auto found = input.share_split_states.find(*job.unit_id); found != input.share_split_states.end()) {
        state = found->second;
      }
    }
    if (auto line = sharing::share_job_line(job, state)) add(Item::Sharing{std::move(*line)});
  }

  const bool has_content_lost = lost;
  // Repeated notices are dropped and the first of each keeps its place. The linear search keeps
  // that order without needing a hash or an ordering for the notice type.
  std::vector<requests::ExtensionNotice> seen;
  for (const auto notice : input.notices) {
    if (std::find(seen.begin(), seen.end(), notice) != seen.end()) continue;
    seen.push_back(notice);
    // The operations above already produced a ContentLost card, so the extension's notice of the
    // same kind is left out. Without such an operation the notice is shown.
    if (notice == requests::ExtensionNotice::ContentLost && has_content_lost) continue;
    add(Item::Notice{notice});
  }
  return items;
}

// The id is made from what the card is about, not from its wording or progress: an invite keeps
// its id when it is postponed, a split while its state changes, and SendFailed when its items
// change. Sharing and ShareIssue both start with "delen-", so only the part after it keeps them
// apart.
std::string AttentionItem::id() const {
  return std::visit(
      [](const auto& item) -> std::string {
        using T = std::decay_t<decltype(item)>;
        // The final else stands for ContentLost, here and in title() and detail(). A new
        // alternative without a branch of its own would compile and take on the ContentLost texts,
        // so add it to all three chains.
        if constexpr (std::is_same_v<T, Invite>) return "uitnodiging-" + item.invite.folder_id;
        else if constexpr (std::is_same_v<T, Blocked>) return "blokkade-" + item.block.folder_id;
        else if constexpr (std::is_same_v<T, Stalled>) return "stilstand-" + item.folder_id;
        else if constexpr (std::is_same_v<T, SendFailed>) return "mislukt";
        else if constexpr (std::is_same_v<T, MountRefused>) return "geweigerd-" + item.folder_id;
        else if constexpr (std::is_same_v<T, ShareNotInTree>) return "niet-in-boom-" + item.mount_item_id;
        else if constexpr (std::is_same_v<T, MountHeldBack>) return "wacht-" + item.folder_id;
        else if constexpr (std::is_same_v<T, Notice>) return "melding-" + std::string(requests::raw_value(item.notice));
        else if constexpr (std::is_same_v<T, NeedsRepair>) return "herstel-" + item.folder_id;
        else if constexpr (std::is_same_v<T, StuckOp>) return "hangt-" + item.op_id;
        else if constexpr (std::is_same_v<T, Splitting>) return "afsplitsen-" + item.watch.unit_id;
        else if constexpr (std::is_same_v<T, Sharing>) return "delen-" + item.line.job_id;
        else if constexpr (std::is_same_v<T, ShareIssue>) return "delen-" + item.issue.id();
        else if constexpr (std::is_same_v<T, ExtensionOff>) return "extensie-uit";
        else if constexpr (std::is_same_v<T, OlderExtension>) return "oude-extensie";
        else return "kopie-weg";
      },
      value);
}

std::string AttentionItem::title() const {
  return std::visit(
      [](const auto& item) -> std::string {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, Invite>) {
          return item.postponed ? notices::InviteTexts::postponed_title(item.invite)
                                : notices::InviteTexts::headline(item.invite);
        } else if constexpr (std::is_same_v<T, Blocked>) {
          return item.block.title();
        } else if constexpr (std::is_same_v<T, Stalled>) {
          return item.name + std::string(texts::reworded::kStalledTitleSuffix);
        } else if constexpr (std::is_same_v<T, SendFailed>) {
          // One item gets the singular sentence, and from two on the number is written out.
          // aandacht_uit_toestand makes no SendFailed card for an empty list, so zero does not
          // come from there.
          if (item.item_ids.size() == 1) return "Een bestand is niet verstuurd";
          return std::to_string(item.item_ids.size()) + " bestanden zijn niet verstuurd";
        } else if constexpr (std::is_same_v<T, MountRefused>) {
          return item.name + " staat nog niet in je map";
        } else if constexpr (std::is_same_v<T, ShareNotInTree>) {
          return item.name + " staat niet meer in je map";
        } else if constexpr (std::is_same_v<T, MountHeldBack>) {
          return item.name + " komt zo";
        } else if constexpr (std::is_same_v<T, Notice>) {
          return "Bericht van Kestrove";
        } else if constexpr (std::is_same_v<T, NeedsRepair>) {
          return item.name + " moet even in orde worden gemaakt";
        } else if constexpr (std::is_same_v<T, StuckOp>) {
          return "Iets weggooien lukt niet";
        } else if constexpr (std::is_same_v<T, Splitting>) {
          const auto name = texts::shown_folder_name(item.watch.name);
          // Without a known state, or with one that is neither failed nor done, the title falls
          // through to "being prepared"; detail() does tell the unknown state apart.
          if (item.state && std::holds_alternative<CoreSplitState::Failed>(item.state->value)) {
            return name + " is niet klaargezet";
          }
          if (item.state && std::holds_alternative<CoreSplitState::Done>(item.state->value)) {
            return name + texts::kIsReadyToShare;
          }
          return name + texts::kIsBeingPrepared;
        } else if constexpr (std::is_same_v<T, Sharing>) {
          // share_job_line composed both title and detail when the list was built; they are only
          // passed on here.
          return item.line.title;
        } else if constexpr (std::is_same_v<T, ShareIssue>) {
          return item.issue.title();
        } else if constexpr (std::is_same_v<T, ExtensionOff>) {
          return std::string(texts::reworded::kExtensionOffTitle);
        } else if constexpr (std::is_same_v<T, OlderExtension>) {
          return "Een oudere Kestrove draait nog";
        } else {
          return "Bewaar een bestand nog eens";
        }
      },
      value);
}

std::string AttentionItem::detail() const {
  return std::visit(
      [](const auto& item) -> std::string {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, Invite>) {
          if (item.postponed) {
            // The stall sentence follows the card's own text in both the postponed and the open
            // form, because this card replaces the Stalled one.
            return with_stall(notices::InviteTexts::postponed_detail(item.invite), item.stalls_file_manager);
          }
          return with_stall(std::string(notices::InviteTexts::detail(item.invite)), item.stalls_file_manager);
        } else if constexpr (std::is_same_v<T, Blocked>) {
          return with_stall(std::string(item.block.detail()), item.stalls_file_manager);
        } else if constexpr (std::is_same_v<T, Stalled>) {
          return std::string(texts::reworded::kStalledDetail);
        } else if constexpr (std::is_same_v<T, SendFailed>) {
          return "Het staat nog veilig op dit systeem. Bewaar het nog eens of zet het ergens anders neer. Gooi je het "
                 "weg, dan wacht dat tot het verstuurd is.";
        } else if constexpr (std::is_same_v<T, MountRefused>) {
          return "Iemand deelt deze map met je, maar ze kon nog niet in je Kestrove-map worden gezet. Probeer het "
                 "opnieuw.";
        } else if constexpr (std::is_same_v<T, ShareNotInTree>) {
          return "Je hebt deze gedeelde map uit je Kestrove-map gehaald. De anderen hebben haar nog. Zet haar terug als "
                 "je haar weer wilt zien.";
        } else if constexpr (std::is_same_v<T, MountHeldBack>) {
          return "Deze gedeelde map wacht op een andere map die nog geladen wordt. Dat lost zichzelf op.";
        } else if constexpr (std::is_same_v<T, Notice>) {
          return std::string(extension::notice_text(item.notice));
        } else if constexpr (std::is_same_v<T, NeedsRepair>) {
          return "Na een wijziging in wie erbij kan, moet deze map een nieuw slot krijgen. Tot dan kan er niets in "
                 "veranderen. Het in orde maken gaat vanzelf als je op de knop drukt.";
        } else if constexpr (std::is_same_v<T, StuckOp>) {
          return "Kestrove kan iets wat je weggooide niet bij de server weghalen. Stop je ermee, dan komt het weer in "
                 "je map te staan. Er gaat niets verloren.";
        } else if constexpr (std::is_same_v<T, Splitting>) {
          // Must come first: the lines below dereference the state, which is empty while the
          // progress of the split is unknown.
          if (!item.state) return std::string(texts::reworded::kSplitUnknownDetail);
          // Only a failed split gets the sentence about trying again; other states show the
          // progress text alone.
          if (std::holds_alternative<CoreSplitState::Failed>(item.state->value)) {
            return sharing::split_progress_text(*item.state) + " Je kunt het opnieuw proberen.";
          }
          return sharing::split_progress_text(*item.state);
        } else if constexpr (std::is_same_v<T, Sharing>) {
          return item.line.detail;
        } else if constexpr (std::is_same_v<T, ShareIssue>) {
          return item.issue.detail();
        } else if constexpr (std::is_same_v<T, ExtensionOff>) {
          return std::string(texts::reworded::kExtensionOffDetail);
        } else if constexpr (std::is_same_v<T, OlderExtension>) {
          return "Er draait nog een oudere versie van Kestrove. Kestrove probeert het zelf opnieuw; lukt dat over een "
                 "paar minuten nog niet, start je systeem dan opnieuw op.";
        } else {
          // Uses the constant from the status code instead of a second copy of the sentence, so a
          // change of wording there reaches this card too.
          return std::string(status::kLostCopy);
        }
      },
      value);
}

}  // namespace kestrove::appshared::attention
