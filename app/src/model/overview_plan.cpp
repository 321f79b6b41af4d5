/*
 * Turns the model's attention items, invitations and trash into plain values that say what to draw
 * and which action a button stands for; no action is run here. plan_overview chooses the top
 * invite and the items that get a grid cell, and plan_attention_card then builds one card from one
 * item. Without a confirmation a card takes its text from card_detail or a key block and its
 * buttons from item_buttons; with one, confirm_text and confirm_buttons take over. Nothing is kept
 * between calls, so text and buttons agree only because both read the same model state and the
 * same `confirming`.
 */
#include "model/overview_plan.h"

#include <algorithm>
#include <map>

#include "kestrove/appshared/texts/white_space.h"
#include "model/reworded_texts.h"
#include "model/texts.h"

namespace kestrove::app::model {

using namespace symbol_literals;

namespace {

// Merges several lambdas into one visitor: the using line puts each operator() into one overload
// set, and std::visit picks by the type held. A visit without a generic lambda stops compiling
// when its variant gains a type, which keeps confirm_text, confirm_buttons and item_buttons
// complete.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

ButtonPlan look(std::string title, std::optional<Symbol> symbol, ButtonKind kind, bool disabled = false) {
  return ButtonPlan{.title = std::move(title), .symbol = symbol, .kind = kind, .disabled = disabled};
}

// For buttons that act at once: the card's confirmation is left as it is.
CardButton act(ButtonPlan plan, Action action) {
  return CardButton{.look = std::move(plan), .action = std::move(action)};
}
// For buttons that need a second step: no action is set, only the confirmation to enter. The
// action itself comes from confirm_buttons once the card is planned again with that confirmation.
CardButton ask(ButtonPlan plan, Confirm confirm) {
  return CardButton{.look = std::move(plan), .starts_confirming = std::move(confirm)};
}

action::OnFolder on_folder(action::OnFolder::Verb verb, std::string folder_id) {
  return action::OnFolder{verb, std::move(folder_id)};
}

// content_lost travels along because confirm_text later words the question by it, without looking
// the send up again.
StopChoice stop_choice_of(const FailedSend& send) {
  return StopChoice{send.op_id, send.item_id, send.kind, send.name, send.content_lost};
}

// The sentence that names the other failed sends after the first.
std::string more_failed(std::size_t count) {
  // The caller has already named the first send, so 3 sends give " Daarna nog 2." and 1 gives
  // nothing. The test also keeps count - 1 from wrapping around at 0.
  return count >= 2 ? " Daarna nog " + std::to_string(count - 1) + "." : std::string();
}

// For failed and lost sends the text is about the first entry of the model's list, not about data
// in the item. item_buttons takes the same first entry, so the name in the text and the send that
// gets stopped are one and the same. With an empty list the item's general text is used, and
// front() is not reached.
std::string card_detail(const AppModel& model, const AttentionItem& item) {
  if (std::holds_alternative<attention::SendFailed>(item) && !model.failed_sends().empty()) {
    const auto& sends = model.failed_sends();
    return sends.front().name +
           " staat nog veilig op dit systeem. Bewaar het nog eens, of stop met versturen; Kestrove bewaart dan eerst "
           "een kopie." +
           more_failed(sends.size());
  }
  if (std::holds_alternative<attention::ContentLost>(item) && !model.lost_sends().empty()) {
    const auto& sends = model.lost_sends();
    return "Kestrove kon " + sends.front().name +
           " niet versturen omdat de kopie ervan verdwenen is. Bewaar het bestand nog eens, of stop met versturen." +
           more_failed(sends.size());
  }
  return attention_detail(item);
}

// The item matters in one case only, a Stop for a kind without content; the other texts follow
// from the confirmation alone.
std::string confirm_text(const Confirm& confirming, const AttentionItem& item) {
  return std::visit(
      Overloaded{
          [](const confirm::Release&) {
            // std::visit needs the same return type from each lambda, so the literal is wrapped to
            // match the std::string of the Stop branch.
            return std::string(
                "De bestanden van deze map verdwijnen uit je Kestrove-map op dit systeem. Op de server en bij de "
                "anderen blijft alles staan. Werk je hier nog aan iets in deze map dat niet verstuurd is, zet dat dan "
                "eerst ergens anders neer.");
          },
          [](const confirm::Reload&) {
            return std::string(
                "Kestrove haalt de map opnieuw op en controleert alles. Klopt het, dan werkt de map weer. Klopt het "
                "niet, dan blijft ze stil en verandert er niets.");
          },
          [&](const confirm::Stop& stop) {
            const auto& c = stop.choice;
            // Lost content has to be tested first. has_content looks at the kind alone, so a lost
            // file would otherwise get the text below, which promises a copy and says that nothing
            // is lost.
            if (c.content_lost) {
              return "Kestrove probeert eerst nog een kopie van " + c.name +
                     " in de map Bewaard te zetten. Is er echt geen kopie meer, dan stopt het versturen zonder "
                     "kopie. Heb je het bestand nog ergens anders, zet het dan opnieuw in je Kestrove-map.";
            }
            if (appshared::signout::has_content(c.kind)) {
              return "Kestrove zet eerst een kopie van " + c.name +
                     " in de map Bewaard en stopt dan met versturen. Daarna kies je waar het bestand komt te staan. "
                     "Er gaat niets verloren.";
            }
            // Reached only for kinds without content. A stuck item gets a sentence without a name,
            // because its choice holds just the general words "dit onderdeel" that item_buttons
            // fills in.
            if (std::holds_alternative<attention::StuckOp>(item)) {
              return std::string("Het weggegooide komt dan weer in je map te staan. Er gaat niets verloren.");
            }
            return "Deze wijziging aan " + c.name + " gaat dan niet naar de server. Er gaat geen bestand verloren.";
          },
      },
      confirming);
}

// The folder a release or reload acts on.
std::optional<std::string> confirm_folder(const AttentionItem& item) {
  if (const auto* s = std::get_if<attention::Stalled>(&item)) return s->folder_id;
  if (const auto* b = std::get_if<attention::Blocked>(&item)) return b->block.folder_id;
  // Other items have no folder to release, so a caller checks for Stalled or Blocked before it
  // uses the value.
  return std::nullopt;
}

// Gives the confirm button, if the item still fits the confirmation, followed by the way back. If
// it does not fit, as with a Reload on a Stalled item, the way back is the only button and the
// user can still leave the question.
std::vector<CardButton> confirm_buttons(const AppModel& model, const Confirm& confirming, const AttentionItem& item) {
  const bool busy = model.working().has_value();
  std::vector<CardButton> buttons;
  // Sets disabled from `busy` whatever the plan said, so no confirmed action can be started while
  // the model is working. A confirm button does two things: it ends the confirmation and carries
  // the action.
  const auto confirm_with = [&](ButtonPlan plan, Action action) {
    plan.disabled = busy;
    buttons.push_back({.look = std::move(plan), .action = std::move(action), .ends_confirming = true});
  };
  std::visit(Overloaded{
                 [&](const confirm::Release&) {
                   const auto* blocked = std::get_if<attention::Blocked>(&item);
                   // The same condition under which item_buttons offers the release: a stalled
                   // folder, or a block that stalls the file manager. Both types give
                   // confirm_folder a value, which the dereference below relies on.
                   if (std::holds_alternative<attention::Stalled>(item) || (blocked && blocked->stalls_file_manager))
                     confirm_with(look("Ja, loslaten", std::nullopt, ButtonKind::Danger),
                                  on_folder(action::OnFolder::Verb::Release, *confirm_folder(item)));
                 },
                 [&](const confirm::Reload&) {
                   // Only a Blocked item can be reloaded. The reason of the block is not tested
                   // again here; item_buttons offers the question for Tamper and Other.
                   if (const auto* blocked = std::get_if<attention::Blocked>(&item))
                     confirm_with(look("Ja, opnieuw laden", std::nullopt, ButtonKind::Primary),
                                  on_folder(action::OnFolder::Verb::Reload, blocked->block.folder_id));
                 },
                 [&](const confirm::Stop& stop) {
                   // Decides the label and the colour, not the action: both buttons carry
                   // StopSending with the same choice. Stopping without a copy is drawn as Danger.
                   const bool keeps_copy = stop.choice.has_content();
                   confirm_with(keeps_copy ? look("Ja, bewaar en stop", std::nullopt, ButtonKind::Primary)
                                           : look("Ja, stoppen", std::nullopt, ButtonKind::Danger),
                                action::StopSending{stop.choice});
                 },
             },
             confirming);
  // Added for each confirmation and not tied to `busy`, so the question can be left while an
  // action runs. It carries no action and only ends the confirmation.
  buttons.push_back(
      {.look = look(model::texts::kNotAfterAll, std::nullopt, ButtonKind::Text), .ends_confirming = true});
  return buttons;
}

// One lambda per attention type; an empty body means that the card has no buttons. Order matters,
// as buttons are listed in the order they are pushed. Buttons made with ask are not disabled by
// `busy`, because asking changes nothing yet and confirm_buttons applies that check to the real
// action.
std::vector<CardButton> item_buttons(const AppModel& model, const AttentionItem& item) {
  using namespace attention;
  using Verb = action::OnFolder::Verb;
  const bool busy = model.working().has_value();
  std::vector<CardButton> b;
  std::visit(
      Overloaded{
          [&](const Invite& i) {
            b.push_back(act(look(std::string(InviteTexts::kAccept), "checkmark"_sym, ButtonKind::Primary, busy),
                            action::AcceptInvite{i.invite}));
          },
          [&](const Blocked& blocked) {
            const auto& block = blocked.block;
            switch (block.reason) {
              // These two reasons have no button of their own, so the card shows at most the
              // release button added after the switch.
              case BlockInfo::Reason::NeedsOwnerConfirmation:
              case BlockInfo::Reason::OwnKeyChanged:
                break;
              case BlockInfo::Reason::Tamper:
              case BlockInfo::Reason::Other:
                b.push_back(
                    ask(look("Opnieuw laden en controleren", std::nullopt, ButtonKind::Quiet), confirm::Reload{}));
                break;
              case BlockInfo::Reason::KeyChanged:
                // Whether the user can trust the new code depends on the model having an entry for
                // this folder. Without one, the buttons lead to the members or ask for the code to
                // be shown. plan_attention_card makes the same lookup, so the trust button and the
                // block with the fingerprint appear together.
                if (const auto entry = model.changed_keys().find(block.folder_id);
                    entry != model.changed_keys().end()) {
                  // The fingerprint goes along in the action, the same one that the card shows, so
                  // the handler learns which code the user agreed to and not just which folder.
                  b.push_back(act(look("Ja, ik vertrouw deze code", std::nullopt, ButtonKind::Danger, busy),
                                  action::TrustChangedKey{block.folder_id, entry->second.fingerprint}));
                  b.push_back(act(look(model::texts::kNotAfterAll, std::nullopt, ButtonKind::Text),
                                  on_folder(Verb::ForgetChangedKey, block.folder_id)));
                } else {
                  b.push_back(act(look("Wie zit erin", "person.2"_sym, ButtonKind::Quiet),
                                  action::OpenShareAndMain{block.folder_id, block.name}));
                  b.push_back(act(look("Nieuwe code bekijken", std::nullopt, ButtonKind::Text, busy),
                                  on_folder(Verb::ShowChangedKey, block.folder_id)));
                }
                break;
            }
            // Stands after the switch so that it holds for each reason. A block that waits for the
            // owner's confirmation and stalls the file manager has this as its only button.
            if (blocked.stalls_file_manager)
              b.push_back(ask(look(model::texts::kReleaseFolder, std::nullopt, ButtonKind::Text), confirm::Release{}));
          },
          [&](const Stalled&) {
            b.push_back(ask(look(model::texts::kReleaseFolder, std::nullopt, ButtonKind::Quiet), confirm::Release{}));
          },
          [&](const SendFailed&) {
            // With no failed send left there is nothing to reveal or stop, so the card keeps its
            // text and has no buttons. The return leaves only this lambda; `b` is still returned
            // below.
            if (model.failed_sends().empty()) return;
            const auto& first = model.failed_sends().front();
            b.push_back(act(look(std::string(reworded::kRevealInFileManager), "magnifyingglass"_sym, ButtonKind::Quiet),
                            action::Reveal{first.item_id}));
            b.push_back(ask(look(model::texts::kStopSending, std::nullopt, ButtonKind::Text),
                            confirm::Stop{stop_choice_of(first)}));
          },
          [&](const MountRefused& m) {
            b.push_back(act(look(model::texts::kTryAgain, "arrow.clockwise"_sym, ButtonKind::Primary, busy),
                            on_folder(Verb::RetryMount, m.folder_id)));
          },
          [&](const ShareNotInTree& s) {
            // The id passed here is the item id of the mount, where the other folder actions in
            // this function pass a folder id.
            b.push_back(act(look("Terugzetten in mijn map", "arrow.uturn.backward"_sym, ButtonKind::Quiet, busy),
                            on_folder(Verb::RestoreShare, s.mount_item_id)));
          },
          [](const MountHeldBack&) {},
          [&](const Notice& n) {
            b.push_back(act(look("Gezien", std::nullopt, ButtonKind::Text), action::DismissNotice{n.notice}));
          },
          [&](const NeedsRepair& n) {
            b.push_back(act(look("Nu in orde maken", "wrench.and.screwdriver"_sym, ButtonKind::Primary, busy),
                            on_folder(Verb::Repair, n.folder_id)));
          },
          [&](const StuckOp& s) {
            // This item brings no name, so a general one is filled in. content_lost is false,
            // which leaves the kind to decide what the confirmation says.
            b.push_back(ask(look("Stoppen", std::nullopt, ButtonKind::Quiet),
                            confirm::Stop{StopChoice{s.op_id, s.item, s.kind, "dit onderdeel", false}}));
          },
          [&](const Splitting& s) {
            // A watch without a state can only be dismissed, a failed split can be retried or
            // dropped, and a finished one leads on to sharing. Other states, such as Moving, get
            // no button; a moving split shows its bar instead.
            if (!s.state) {
              b.push_back(act(look("Gezien", std::nullopt, ButtonKind::Text), action::DismissSplit{s.watch.unit_id}));
            } else if (std::holds_alternative<CoreSplitState::Failed>(s.state->value)) {
              b.push_back(act(look(model::texts::kTryAgain, "arrow.clockwise"_sym, ButtonKind::Primary),
                              action::RetrySplit{s.watch}));
              b.push_back(
                  act(look(texts::kNeverMind, std::nullopt, ButtonKind::Text), action::DismissSplit{s.watch.unit_id}));
            } else if (std::holds_alternative<CoreSplitState::Done>(s.state->value)) {
              b.push_back(
                  act(look("Nu delen", "person.badge.plus"_sym, ButtonKind::Primary), action::ShareNow{s.watch}));
            }
          },
          [](const Sharing&) {},
          [&](const ShareIssue& s) {
            const auto& issue = s.issue;
            const auto retry = [&] {
              b.push_back(act(look(model::texts::kTryAgain, "arrow.clockwise"_sym, ButtonKind::Quiet),
                              action::RetryShareJob{issue.job_id, issue.email}));
            };
            const auto let_go = [&] {
              b.push_back(act(look(texts::kNeverMind, std::nullopt, ButtonKind::Text),
                              action::DismissShareJob{issue.job_id, issue.email}));
            };
            switch (issue.kind) {
              // The buttons for this kind belong to the share_key block that plan_attention_card
              // builds when the issue has an email. Adding them here would show them twice.
              case ShareJobIssue::Kind::ConfirmKey:
                break;
              case ShareJobIssue::Kind::Failed:
              case ShareJobIssue::Kind::SplitFailed:
                retry();
                let_go();
                break;
              case ShareJobIssue::Kind::UnknownContact:
                retry();
                b.push_back(act(look("Deellink maken", std::nullopt, ButtonKind::Text), action::MakeShareLink{issue}));
                let_go();
                break;
              case ShareJobIssue::Kind::Impossible:
              case ShareJobIssue::Kind::Gone:
                // Passes no address, unlike let_go, which hands on the email of the issue.
                b.push_back(act(look("Gezien", std::nullopt, ButtonKind::Text),
                                action::DismissShareJob{issue.job_id, std::nullopt}));
                break;
            }
          },
          [&](const ExtensionOff&) {
            b.push_back(act(look(std::string(reworded::kSwitchOnFileManagerLink), "gearshape"_sym, ButtonKind::Primary),
                            action::SwitchOnFileManagerLink{}));
          },
          [](const OlderExtension&) {},
          [&](const ContentLost&) {
            // Like SendFailed, but read from lost_sends() and without a reveal button.
            if (model.lost_sends().empty()) return;
            b.push_back(ask(look(model::texts::kStopSending, std::nullopt, ButtonKind::Text),
                            confirm::Stop{stop_choice_of(model.lost_sends().front())}));
          },
      },
      item);
  return b;
}

// The share window's way of naming a folder in a sentence: "de map “naam”", or "deze map" without a name.
std::string folder_phrase(std::string_view name) {
  // Trimmed before the test, so a name of white space alone counts as no name: "  " gives "deze
  // map", and " Werk " gives "de map “Werk”".
  const auto trimmed = appshared::texts::trim_white_space(name);
  return trimmed.empty() ? std::string("deze map") : "de map \u201c" + trimmed + "\u201d";
}

}  // namespace

// An invite is calm only if it was postponed and does not stall the file manager. A split is
// urgent only once it has failed; one that is still moving, or has no state, stays calm.
bool is_urgent(const AttentionItem& item) {
  using namespace attention;
  // The named lambdas win over the generic one, which catches the rest and answers true. A new
  // attention type is therefore drawn as a warning until it gets a line of its own here.
  return std::visit(
      Overloaded{
          [](const Invite& i) { return !i.postponed || i.stalls_file_manager; },
          [](const ShareNotInTree&) { return false; },
          [](const MountHeldBack&) { return false; },
          [](const Notice&) { return false; },
          [](const Sharing&) { return false; },
          [](const Splitting& s) { return s.state && std::holds_alternative<CoreSplitState::Failed>(s.state->value); },
          [](const auto&) { return true; },
      },
      item);
}

// Fills one middle block, tried in this order: the confirmation, the changed key, the key of a
// share, and else the plain detail. A confirmation therefore hides a key block until it ends. The
// caller passes the `confirming` that belongs to this very item, since text and buttons are worked
// out from the pair.
CardPlan plan_attention_card(const Style& style, const AppModel& model, const AttentionItem& item,
                             const std::optional<Confirm>& confirming) {
  const bool urgent = is_urgent(item);
  CardPlan card{
      .urgent = urgent,
      .fill = urgent ? std::optional(style.warning_soft) : std::nullopt,
      .symbol = symbol_of(item),
      .symbol_color = urgent ? style.warning : style.accent,
      .title = attention_title(item),
  };
  const auto* blocked = std::get_if<attention::Blocked>(&item);
  const auto* share_issue = std::get_if<attention::ShareIssue>(&item);
  if (confirming) {
    card.confirm_text = confirm_text(*confirming, item);
  } else if (blocked && blocked->block.reason == BlockInfo::Reason::KeyChanged &&
             model.changed_keys().contains(blocked->block.folder_id)) {
    // at() finds the entry because the condition above has just tested contains(). Without an
    // email the heading speaks of the code and names nobody.
    const auto& entry = model.changed_keys().at(blocked->block.folder_id);
    card.changed_key = ChangedKeyPlan{
        .heading = entry.email ? "De controlecode van " + *entry.email + " is veranderd sinds de vorige keer"
                               : std::string("De controlecode is veranderd sinds de vorige keer"),
        .fingerprint = entry.fingerprint,
        .warning = std::string(texts::kNewAccountOnly) +
                   "Klopt het niet, vertrouw de code dan niet: dan kan iemand zich voordoen als deze persoon.",
    };
  } else if (share_issue && share_issue->issue.email && share_issue->issue.kind == ShareJobIssue::Kind::ConfirmKey) {
    // The email was tested above because the confirm action dereferences it. kind_text is both the
    // fingerprint on the card and the one in the action, so the user confirms the code that was
    // shown.
    const auto& issue = share_issue->issue;
    card.share_key = ShareConfirmKeyPlan{
        .detail =
            texts::kNewAccountOnly + ("Kestrove deelt " + folder_phrase(issue.name)) + " pas als jij dat bevestigt.",
        .fingerprint = issue.kind_text,
        .acknowledge = "Ik weet zeker dat dit de juiste persoon is",
        .confirm = act(look("Toch delen", "person.badge.plus"_sym, ButtonKind::Danger),
                       action::ConfirmShareKey{issue.job_id, *issue.email, issue.kind_text}),
        .decline =
            act(look("Niet delen", std::nullopt, ButtonKind::Text), action::DismissShareJob{issue.job_id, issue.email}),
    };
  } else {
    card.detail = card_detail(model, item);
  }
  // The bar is independent of the middle block, so it also shows during a confirmation. 3 of 12
  // done gives 0.25; a total of 0 gives no bar, which avoids dividing by zero.
  if (const auto* split = std::get_if<attention::Splitting>(&item); split && split->state) {
    if (const auto* moving = std::get_if<CoreSplitState::Moving>(&split->state->value); moving && moving->total > 0) {
      card.bar = static_cast<double>(moving->done) / static_cast<double>(moving->total);
    }
  }
  // The fraction comes ready-made from the share job and is brought into 0 to 1: 1.2 fills the
  // bar, and NaN leaves it empty.
  if (const auto* sharing = std::get_if<attention::Sharing>(&item); sharing && sharing->line.progress) {
    card.bar = clamped_fraction(*sharing->line.progress);
  }
  // Uses the same test as the middle block, so a question is never shown with the item's ordinary
  // buttons under it.
  card.buttons = confirming ? confirm_buttons(model, *confirming, item) : item_buttons(model, item);
  return card;
}

// `expanded` moves three fields together: the chevron, the fingerprint and the explanation. The
// last two are empty while collapsed.
InviteCardPlan plan_invite_card(const AppModel& model, const PendingInvite& invite, bool stalls_file_manager,
                                bool expanded) {
  std::string detail(InviteTexts::detail(invite));
  // No separator is put in between, so the constant has to bring its own space.
  if (stalls_file_manager) detail += reworded::kStallsFileManager;
  // look() has no parameter for the size, so the plan is made first and `large` is set before it
  // moves into the card.
  auto accept = look(std::string(InviteTexts::kAccept), "checkmark"_sym, ButtonKind::Primary, model.working().has_value());
  accept.large = true;
  // Only accepting waits for running work; the button for later stays enabled.
  return InviteCardPlan{
      .headline = InviteTexts::headline(invite),
      .detail = std::move(detail),
      .accept = {std::move(accept), action::AcceptInvite{invite}},
      .later = {look(std::string(InviteTexts::kLater), std::nullopt, ButtonKind::Text),
                action::OnFolder{action::OnFolder::Verb::Postpone, invite.folder_id}},
      .notifications_off_note = model.notifications_off(),
      .chevron = expanded ? "chevron.down"_sym : "chevron.right"_sym,
      .extra = std::string(InviteTexts::kExtra),
      .fingerprint = expanded ? std::optional(invite.fingerprint) : std::nullopt,
      .extra_text = expanded ? std::optional<std::string>(InviteTexts::kExtraDetail) : std::nullopt,
  };
}

// Shows the first three entries in the model's own order; nothing is sorted here.
TrashStripPlan plan_trash_strip(const AppModel& model) {
  const auto& trashed = model.trashed();
  TrashStripPlan strip{.title = "Weggegooid", .note = "Terughalen kan 30 dagen lang.", .entries = {}, .more = {}};
  const bool busy = model.working().has_value();
  // The type is spelled out because size() and the literal 3 differ in type, and std::min could
  // not deduce one from both.
  for (std::size_t i = 0; i < std::min<std::size_t>(trashed.size(), 3); ++i) {
    const auto& entry = trashed[i];
    strip.entries.push_back({
        .key = entry.item_id,
        .symbol = entry.is_folder ? "folder"_sym : "doc"_sym,
        .name = entry.name,
        .restore = {look("Terughalen", "arrow.uturn.backward"_sym, ButtonKind::Quiet, busy),
                    action::RestoreFromTrash{entry}},
    });
  }
  // Exactly three entries leave `more` empty. From four on the subtraction gives at least 1: with
  // 5 entries the text counts 2.
  if (trashed.size() >= 4) {
    strip.more = model::texts::kAndMore + std::to_string(trashed.size() - 3) + ". Oudere dingen haal je terug op " +
                 std::string(kServiceWebDomain) + ".";
  }
  return strip;
}

// Takes the first invite that is not postponed; later ones stay in the grid. A postponed invite is
// passed over even if it stalls the file manager, and then shows as an urgent card in the grid.
std::optional<TopInvite> top_invite(const AppModel& model) {
  for (const auto& item : model.attention()) {
    if (const auto* invite = std::get_if<attention::Invite>(&item); invite && !invite->postponed)
      return TopInvite{invite->invite, invite->stalls_file_manager};
  }
  return std::nullopt;
}

OverviewPlan plan_overview(const AppModel& model, std::string_view zone) {
  OverviewPlan plan;
  // These three are set before the early return below, so feedback and trash also reach an
  // overview without cards.
  plan.feedback = model.feedback();
  plan.invite = top_invite(model);
  plan.trash = !model.trashed().empty();
  std::vector<AttentionItem> items;
  // Has to equal what attention_id gives for an invite. If the two came to differ, the invitation
  // would show both at the top and in the grid.
  const auto invite_id = plan.invite ? std::optional("uitnodiging-" + plan.invite->invite.folder_id) : std::nullopt;
  for (const auto& item : model.attention()) {
    if (!invite_id || attention_id(item) != *invite_id) items.push_back(item);
  }
  // An invitation with nothing else beside it is not the empty state, so the subline stays unset.
  // Trash makes no difference here: it asks nothing of the user.
  if (items.empty()) {
    if (!plan.invite) plan.empty_subline = subline(model.status(), model.last_checked(), model.unsent(), zone);
    return plan;
  }
  const std::size_t limit = plan.invite || plan.trash ? 3 : 6;
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < std::min(items.size(), limit); ++i) {
    auto id = attention_id(items[i]);
    // The value before the increment is the number of earlier cells with this id, and a new id
    // starts at 0: two items with id "a" become "a#0" and "a#1". The number follows the order of
    // the grid, so if the first one goes, the second becomes "a#0".
    const auto occurrence = seen[id]++;
    plan.grid.push_back({id + "#" + std::to_string(occurrence), items[i]});
  }
  // Counts what was cut off, leaving out the invite that was taken from the list: 8 items with a
  // limit of 3 give 5.
  if (items.size() > limit) {
    plan.more = model::texts::kAndMore + std::to_string(items.size() - limit) + " andere punten. Handel eerst deze af.";
  }
  return plan;
}

}  // namespace kestrove::app::model
