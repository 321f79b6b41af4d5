/*
 * Works out what the panel shows as plain values, from the status card down to the menu.
 * plan_panel looks at the model's phase first: Ready gives the full panel, any other phase a
 * signed-out card, the warning about copies and a shorter menu. In the full panel panel_attention
 * leaves out what another card already reports, so the two have to change together. Long lists are
 * cut here, and the attention and sharing parts still tell how many there are.
 */
#include "model/panel_plan.h"

#include <algorithm>
#include <cmath>

#include "model/reworded_texts.h"
#include "model/texts.h"

namespace kestrove::app::model {

using namespace symbol_literals;

// NaN is caught first because it fails both comparisons of std::clamp and would come back
// unchanged. Otherwise -0.2 gives 0 and 1.3 gives 1.
double clamped_fraction(double fraction) {
  if (std::isnan(fraction)) return 0;
  return std::clamp(fraction, 0.0, 1.0);
}

// Clamping before the conversion keeps the number within 0 to 100: 0.125 becomes 12.5 and reads
// "13 procent".
std::string percent_text(double fraction) {
  // std::lround rounds halves away from zero.
  return std::to_string(std::lround(clamped_fraction(fraction) * 100)) + " procent";
}

// The table is indexed by the position of the held type in the variant, so its rows must stay in
// the order of SyncStatus::Value.
Symbol status_symbol(const SyncStatus& status) {
  constexpr Symbol by_case[] = {
      "checkmark.circle.fill"_sym,                     // up to date
      "arrow.triangle.2.circlepath"_sym,               // syncing
      "wifi.slash"_sym,                                // offline
      "exclamationmark.shield.fill"_sym,               // blocked
      "externaldrive.fill.badge.exclamationmark"_sym,  // quota full
      "exclamationmark.circle.fill"_sym,               // problem
  };
  // Stops the build when a status is added or removed without a row here. It can't notice two that
  // trade places.
  static_assert(std::size(by_case) == std::variant_size_v<SyncStatus::Value>);
  return by_case[status.value.index()];
}

// Besides the colours of the status card, this decides whether that card can have a button.
bool is_warning(const SyncStatus& status) {
  return std::holds_alternative<sync_status::Blocked>(status.value) ||
         std::holds_alternative<sync_status::Problem>(status.value) ||
         std::holds_alternative<sync_status::QuotaFull>(status.value);
}

// Keeps the order of urgent_attention and only drops items, so the count in plan_panel is the
// number left after these rules.
std::vector<AttentionItem> panel_attention(const AppModel& model) {
  const auto& status = model.status();
  const auto* status_block = std::get_if<sync_status::Blocked>(&status.value);
  const bool problem = std::holds_alternative<sync_status::Problem>(status.value);
  std::vector<AttentionItem> items;
  for (auto& item : urgent_attention(model)) {
    // plan_panel has a separate card for this, with its own button.
    if (std::holds_alternative<attention::ExtensionOff>(item)) continue;
    // Drops only the block that the status itself carries; other blocks keep their line.
    if (const auto* blocked = std::get_if<attention::Blocked>(&item);
        blocked && status_block && blocked->block == status_block->block)
      continue;
    // Under a Problem status the status card already gives the warning. Under other statuses, such
    // as Syncing, failed and lost sends do get a line.
    if (problem &&
        (std::holds_alternative<attention::SendFailed>(item) || std::holds_alternative<attention::ContentLost>(item)))
      continue;
    items.push_back(std::move(item));
  }
  return items;
}

namespace {

ButtonPlan button(std::string title, std::optional<Symbol> symbol, ButtonKind kind) {
  return ButtonPlan{.title = std::move(title), .symbol = symbol, .kind = kind};
}

StatusCardPlan status_card(const Style& style, const AppModel& model, std::string_view zone) {
  const auto& status = model.status();
  const bool warning = is_warning(status);
  StatusCardPlan card{
      .symbol = status_symbol(status),
      .icon_color = warning ? style.warning : style.accent,
      .fill = warning ? std::optional(style.warning_soft) : std::nullopt,
      .headline = headline(status),
      .subline = subline(status, model.last_checked(), model.unsent(), zone),
      .bar = {},
      .progress_line = {},
      .look = {},
  };
  // Progress that is still in the model under another status is not drawn. The line also needs a
  // current name: "foto.jpg" at 0.4 gives "foto.jpg, 40 procent", and without a name there is just
  // the bar.
  if (std::holds_alternative<sync_status::Syncing>(status.value) && model.progress()) {
    const double fraction = model.progress()->fraction;
    card.bar = clamped_fraction(fraction);
    if (model.current_name()) card.progress_line = *model.current_name() + ", " + percent_text(fraction);
  }
  // The button opens the main window, so it is left out when no attention item would be waiting
  // there.
  if (warning && !model.attention().empty()) {
    card.look = ActionButton{button("Bekijken", "eye"_sym, ButtonKind::Primary), action::OpenMain{}};
  }
  return card;
}

// Singular is a sentence of its own because the verbs and the noun change along with the number.
std::string crash_resume_text(std::uint64_t count) {
  if (count == 1) return "Kestrove stopte onverwacht. Er stond nog 1 wijziging klaar; die wordt nu verstuurd.";
  return "Kestrove stopte onverwacht. Er stonden nog " + std::to_string(count) +
         " wijzigingen klaar; die worden nu verstuurd.";
}

// The warning text decides whether there is a card; a list of copies alone gives none. The button
// needs both the text and at least one copy to reveal.
std::optional<OtherCopiesCardPlan> other_copies_card(const AppModel& model) {
  if (!model.copy_warning()) return std::nullopt;
  OtherCopiesCardPlan card{.text = *model.copy_warning(), .reveal = {}};
  if (!model.other_copies().empty()) {
    card.reveal =
        ActionButton{button(std::string(reworded::kRevealInFileManager), "magnifyingglass"_sym, ButtonKind::Quiet),
                     action::RevealOtherCopies{}};
  }
  return card;
}

}  // namespace

PanelPlan plan_panel(const Style& style, const AppModel& model, std::string_view zone) {
  PanelPlan plan;
  const bool ready = model.phase() == AppModel::Phase::Ready;
  if (ready) {
    // Either this card or the status card is set, never both.
    if (model.domain() == DomainState::ExtensionOff) {
      plan.extension_off = ExtensionOffCardPlan{
          .headline = panel_headline(model),
          .detail = std::string(reworded::kExtensionOffCardDetail),
          .button = {button(std::string(reworded::kSwitchOnFileManagerLink), "gearshape"_sym, ButtonKind::Primary),
                     action::SwitchOnFileManagerLink{}},
      };
    } else {
      plan.status = status_card(style, model, zone);
    }
    if (model.resumed_after_crash()) plan.crash_resume = crash_resume_text(*model.resumed_after_crash());
    plan.other_copies = other_copies_card(model);

    auto items = panel_attention(model);
    if (!items.empty()) {
      // Taken before the list is cut, since the button names the full number: 5 items give two
      // lines and "Alles bekijken (5)".
      const auto count = items.size();
      // resize would add empty items to a list of one, hence the smaller of the two numbers.
      items.resize(std::min<std::size_t>(count, 2));
      plan.attention = PanelAttentionPlan{
          .lines = std::move(items),
          .more = {button(count >= 3 ? "Alles bekijken (" + std::to_string(count) + ")" : std::string("Bekijken"),
                          "arrow.up.forward.app"_sym, ButtonKind::Quiet),
                   action::OpenMain{}},
      };
    }

    const auto lines = sharing_lines(model);
    if (!lines.empty()) {
      PanelSharingPlan sharing;
      for (std::size_t i = 0; i < std::min<std::size_t>(lines.size(), 2); ++i) {
        const auto& line = lines[i];
        sharing.lines.push_back(
            {.key = line.job_id,
             .title = line.title,
             .detail = line.detail,
             .progress = line.progress ? std::optional(clamped_fraction(*line.progress)) : std::nullopt});
      }
      // Tells how many were left out: 5 jobs give two lines and a count of 3.
      if (lines.size() >= 3) sharing.more = model::texts::kAndMore + std::to_string(lines.size() - 2) + " mappen.";
      plan.sharing = std::move(sharing);
    }

    plan.notifications_off_note = model.notifications_off();
    const auto& recent = model.recent_entries();
    for (std::size_t i = 0; i < std::min<std::size_t>(recent.size(), 4); ++i) {
      plan.recent.push_back({.key = recent[i].id, .name = recent[i].name, .time = short_time(recent[i].date, zone)});
    }
  } else {
    // Any phase other than Ready ends up here. The warning about copies is kept, as it does not
    // depend on being signed in.
    plan.signed_out_card = true;
    plan.other_copies = other_copies_card(model);
  }

  if (ready) {
    plan.menu.push_back({"folder"_sym, model::texts::kOpenFolder, action::OpenKestroveFolder{}});
    plan.menu.push_back({"macwindow"_sym, "Open in de browser", action::OpenWebAccess{}});
  } else {
    plan.menu.push_back({"person.crop.circle"_sym, "Aanmelden", action::OpenMain{}});
  }
  // These entries close the menu in each phase, so settings and quitting stay within reach before
  // signing in.
  plan.menu.push_back({"globe"_sym, std::string(kServiceWebDomain), action::OpenWebsite{}});
  plan.menu.push_back({"gearshape"_sym, "Instellingen", action::OpenSettings{}});
  plan.menu.push_back({"power"_sym, "Kestrove stoppen", action::Quit{}});
  return plan;
}

}  // namespace kestrove::app::model
