/*
 * Carries out one user action by passing it to the object that handles it. The two actions that
 * open a window go to the host's callbacks before the model is consulted, so they work even when
 * the model has no action objects to give. Every other action needs the app, sync and share
 * objects together and is then dispatched on its type, with folder verbs and share links going
 * through helpers of their own.
 */
#include "model/user_action.h"

namespace kestrove::app::model {
namespace {

// Merges the lambdas into one callable whose overloads are picked by argument type. None of those
// passed below is generic, so an alternative without a lambda of its own does not compile.
template <class... Fs>
struct ActionOverloaded : Fs... {
  using Fs::operator()...;
};

void on_folder(SyncActions& actions, const action::OnFolder& a) {
  using Verb = action::OnFolder::Verb;
  // There is no default case, so a compiler that checks enum switches can point out a verb that
  // was added but not handled. A value outside the enumerators does nothing.
  switch (a.verb) {
    case Verb::Postpone:
      return actions.postpone_invite(a.id);
    case Verb::Release:
      return actions.release_unit(a.id);
    case Verb::RetryMount:
      return actions.retry_mount(a.id);
    case Verb::RestoreShare:
      return actions.restore_share(a.id);
    case Verb::Reload:
      return actions.reload(a.id);
    case Verb::ShowChangedKey:
      return actions.show_changed_key(a.id);
    case Verb::ForgetChangedKey:
      return actions.forget_changed_key(a.id);
    case Verb::Repair:
      return actions.repair_unit(a.id);
  }
}

// Picks the share view from the ids that the issue carries. With neither a unit nor an item,
// nothing happens.
void make_share_link(AppActions& app, ShareActions& share, const ShareJobIssue& issue) {
  if (issue.unit_id) {
    const auto phase = share.share_job_split_phase(issue.job_id);
    // A unit whose split is not known to be Ready is passed over in favour of its item. For
    // example, phase Running with an item id opens the item, while Running without one falls
    // through and opens the unit.
    if ((!phase || *phase != ShareSplitPhase::Ready) && issue.item_id) {
      share.open_share_for_item(*issue.item_id);
      return;
    }
    share.open_share(*issue.unit_id, issue.name);
    app.bring_main_window_forward();
  } else if (issue.item_id) {
    share.open_share_for_item(*issue.item_id);
  }
}

}  // namespace

void perform(const AppModel& model, const Action& what, const HostWindows& host) {
  if (std::holds_alternative<action::OpenMain>(what)) {
    // The host may leave a callback unset; the action then ends here without effect.
    if (host.open_main) host.open_main();
    return;
  }
  if (std::holds_alternative<action::OpenSettings>(what)) {
    if (host.open_settings) host.open_settings();
    return;
  }
  const auto app = model.actions();
  const auto sync = model.sync_actions();
  const auto share = model.share_actions();
  // All three are required, even for an action that uses just one; if one is absent, the action is
  // dropped without a message.
  if (!app || !sync || !share) return;
  auto& a = *app;
  auto& y = *sync;
  auto& h = *share;
  // The window actions have returned already, but std::visit needs a handler for each alternative,
  // hence their empty lambdas.
  std::visit(ActionOverloaded{
                 [](const action::OpenMain&) {},
                 [](const action::OpenSettings&) {},
                 [&](const action::OpenKestroveFolder&) { a.open_kestrove_folder(); },
                 [&](const action::OpenWebAccess&) { a.open_web_access(); },
                 [&](const action::OpenWebsite&) { a.open_website(); },
                 [&](const action::RevealOtherCopies&) { a.reveal_other_copies(); },
                 [&](const action::Quit&) { a.quit(); },
                 [&](const action::SwitchOnFileManagerLink&) { a.switch_on_file_manager_link(); },
                 [&](const action::OnFolder& f) { on_folder(y, f); },
                 [&](const action::AcceptInvite& i) { y.accept_invite(i.invite); },
                 [&](const action::DismissNotice& n) { y.dismiss_notice(n.notice); },
                 [&](const action::TrustChangedKey& t) { y.trust_changed_key(t.folder_id, t.fingerprint); },
                 [&](const action::RestoreFromTrash& r) { y.restore_from_trash(r.entry); },
                 [&](const action::Reveal& r) { a.reveal(r.item_id); },
                 [&](const action::StopSending& s) { a.stop_sending(s.choice); },
                 [&](const action::OpenShareAndMain& o) {
                   h.open_share(o.folder_id, o.name);
                   a.bring_main_window_forward();
                 },
                 [&](const action::RetrySplit& r) { h.retry_split(r.watch); },
                 [&](const action::DismissSplit& d) {
                   h.dismiss_split(d.unit_id);
                   // Asked for after the dismissal; in the reverse order a round could begin while
                   // the split was still listed.
                   y.request_round();
                 },
                 [&](const action::ShareNow& s) {
                   // Ends the watch on the split before opening the share of the same unit. Unlike
                   // OpenShareAndMain, this does not ask for the main window to come forward.
                   h.dismiss_split(s.watch.unit_id);
                   h.open_share(s.watch.unit_id, s.watch.name);
                 },
                 [&](const action::ConfirmShareKey& c) { h.confirm_share_key(c.job_id, c.email, c.fingerprint); },
                 [&](const action::RetryShareJob& r) { h.retry_share_job(r.job_id, r.email); },
                 [&](const action::DismissShareJob& d) { h.dismiss_share_job(d.job_id, d.email); },
                 [&](const action::MakeShareLink& m) { make_share_link(a, h, m.issue); },
             },
             what);
}

}  // namespace kestrove::app::model
