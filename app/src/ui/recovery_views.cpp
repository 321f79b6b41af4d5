/*
 * Builds the two steps of handing out a recovery code: showing it, and asking for some of its
 * groups back. Both constructors read the model once and lay out a fixed text column beside a
 * column with a card and buttons; the buttons call straight back into the model. What the user
 * ticks or types is written through references into the caller's storage, so a view built anew
 * starts from the same input. Neither view watches the model here, so a new hint or message
 * appears only when the holder builds the view again.
 */
#include "ui/recovery_views.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/components.h"
#include "ui/qt_style.h"
#include "ui/view_parts.h"

namespace kestrove::app::ui {
namespace {

using namespace model::symbol_literals;
using model::ButtonKind;
using model::FontWeight;

// Width of the explaining column in both views; the right column takes what remains.
constexpr int kLeftColumn = 270;

WrappingText* recovery_text(const std::string& line, const model::FontSpec& font, model::Color color, QWidget* parent) {
  return new WrappingText(line, font, color, 0, parent);
}

}  // namespace

RecoveryShowView::RecoveryShowView(model::RecoveryCodePresenting& account, bool& written_down, QWidget* parent)
    : QWidget(parent), account_(account), written_down_(written_down) {
  // With a parent the style is looked up from there; a view without one starts the search at
  // itself.
  const auto& style = style_of(parent != nullptr ? parent : this);
  auto* layout = row(28);
  layout->setAlignment(Qt::AlignTop);
  setLayout(layout);

  auto* left = column(12);
  left->addWidget(new SymbolView("text.badge.checkmark"_sym, 26, style.accent, 26, this), 0, Qt::AlignLeft);
  left->addWidget(recovery_text(account_.recovery_code_title(), style.title(28), style.text, this));
  left->addWidget(recovery_text("Met deze code kom je weer bij je bestanden als je je wachtwoord vergeet. Schrijf hem op "
                       "papier, of druk hem af, en leg hem op een veilige plek.",
                       style.font(14, FontWeight::Regular), style.text_soft, this));
  // The model decides whether there is a note; without one the column closes up.
  if (auto note = account_.recovery_code_note()) {
    left->addWidget(recovery_text(*note, style.font(13, FontWeight::Medium), style.text, this));
  }
  left->addWidget(new Notice("Raak je wachtwoord én deze code kwijt, dan zijn je bestanden weg. Niemand, ook wij "
                             "niet, kan ze dan terughalen.",
                             "exclamationmark.circle"_sym, this));
  left->addWidget(recovery_text("Bewaar hem niet op je computer en deel hem met niemand.", style.font(12.5, FontWeight::Regular),
                       style.text_soft, this));
  auto* left_holder = holder(left, this);
  left_holder->setFixedWidth(kLeftColumn);
  layout->addWidget(left_holder, 0, Qt::AlignTop);

  auto* right = column(12);
  auto* grid = new QGridLayout;
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(22);
  grid->setVerticalSpacing(16);
  const auto& groups = account_.recovery_groups();
  // The groups fill the grid row by row, two to a row, numbered from 1: index 5 is shown as number
  // 6 in row 2, column 1, both counted from 0.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    auto* cell = row(8);
    auto* number = new WrappingText(std::to_string(i + 1), style.font(11, FontWeight::Medium), style.text_soft, 1);
    number->setFixedWidth(14);
    cell->addWidget(number, 0, Qt::AlignBaseline);
    cell->addWidget(new WrappingText(std::string(groups[i].text()),
                                     {24, FontWeight::Medium, model::FontDesign::Monospaced}, style.text, 1),
                    1);
    grid->addLayout(cell, static_cast<int>(i / 2), static_cast<int>(i % 2));
  }
  right->addWidget(new Card(std::nullopt, 22, holder(grid, nullptr), this));
  auto* outputs = row(10);
  outputs->addWidget(new StyledButton("Afdrukken", "printer"_sym, ButtonKind::Quiet, false, false,
                                      [this] { account_.print_recovery_code(); }, this));
  outputs->addWidget(new StyledButton("Kopiëren", "doc.on.doc"_sym, ButtonKind::Quiet, false, false,
                                      [this] { account_.copy_recovery_code(); }, this));
  outputs->addStretch(1);
  right->addLayout(outputs);
  if (account_.hint()) right->addWidget(recovery_text(*account_.hint(), style.font(12, FontWeight::Regular), style.text_soft, this));
  // Made before the check box, whose handler switches it, though it is placed below. It starts
  // from the stored tick, so a view rebuilt after ticking has the button enabled at once.
  auto* next = new StyledButton("Verder", std::nullopt, ButtonKind::Primary, !written_down_, false,
                                [this] { account_.show_recovery_check(); }, this);
  auto* box = new CheckBox({[this] { return written_down_; },
                            [this, next](bool on) {
                              // Stored in the caller's flag first, so the tick and the button
                              // agree and the tick outlives this view.
                              written_down_ = on;
                              next->set_disabled(!on);
                            }},
                           "Ik heb hem opgeschreven", this);
  right->addWidget(box, 0, Qt::AlignLeft);
  auto* go_on = row(8);
  go_on->addStretch(1);
  go_on->addWidget(next);
  right->addLayout(go_on);
  layout->addLayout(right, 1);
}

std::string RecoveryCheckView::field_label(std::size_t position, std::size_t groups) {
  // The position counts from 0, and a code with fewer than 8 groups is still labelled as one of 8:
  // position 0 of 0 groups gives "Groepje 1 van 8".
  return "Groepje " + std::to_string(position + 1) + " van " + std::to_string(std::max<std::size_t>(groups, 8));
}

RecoveryCheckView::RecoveryCheckView(model::RecoveryCodePresenting& account, std::vector<std::string>& answers,
                                     QWidget* parent)
    : QWidget(parent), account_(account), answers_(answers) {
  const auto& style = style_of(parent != nullptr ? parent : this);
  const auto& positions = account_.challenge().groups();
  // Only ever grows the list, so answers typed before a rebuild stay. Every index the fields use
  // below must exist in it.
  if (answers_.size() < positions.size()) answers_.resize(positions.size());
  auto* layout = row(28);
  layout->setAlignment(Qt::AlignTop);
  setLayout(layout);

  auto* left = column(12);
  left->addWidget(new SymbolView("checkmark.seal"_sym, 26, style.accent, 26, this), 0, Qt::AlignLeft);
  left->addWidget(recovery_text("Even controleren", style.title(28), style.text, this));
  left->addWidget(recovery_text("Zo weten we zeker dat je de code goed hebt opgeschreven. Pak je papier erbij en typ twee "
                       "groepjes over.",
                       style.font(14, FontWeight::Regular), style.text_soft, this));
  auto* left_holder = holder(left, this);
  left_holder->setFixedWidth(kLeftColumn);
  layout->addWidget(left_holder, 0, Qt::AlignTop);

  auto* right = column(12);
  auto* fields = column(12);
  const auto groups = account_.recovery_groups().size();
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // The label names the group asked for, while the answer is kept by its place in the challenge:
    // with positions 2 and 6, what is typed for "Groepje 7" lands in answers_[1]. The index is
    // captured by value, so each field keeps its own.
    fields->addWidget(new Field(field_label(positions[i], groups),
                                {[this, i] { return answers_[i]; },
                                 [this, i](std::string value) {
                                   answers_[i] = std::move(value);
                                   refresh_button();
                                 }},
                                "4 tekens", false, true, true, this));
  }
  right->addWidget(new Card(std::nullopt, 20, holder(fields, nullptr), this));
  if (account_.message()) right->addWidget(new Notice(*account_.message(), "exclamationmark.circle"_sym, this));
  auto* buttons = row(8);
  buttons->addWidget(new StyledButton("Toon de code opnieuw", std::nullopt, ButtonKind::Text, false, false,
                                      [this] { account_.show_recovery_again(); }, this));
  buttons->addStretch(1);
  auto* check = new StyledButton("Controleren", std::nullopt, ButtonKind::Primary, true, false, [this] {
    // The list may be longer than the challenge, so only as many answers as there are groups asked
    // are handed over. The challenge is read at the click, not when the view is built.
    std::vector<std::string> given(answers_.begin(), answers_.begin() + static_cast<std::ptrdiff_t>(
                                                                          account_.challenge().groups().size()));
    account_.check_recovery(given);
  }, this);
  // Must be set before refresh_button runs, which uses the pointer without a test.
  check_ = check;
  buttons->addWidget(check);
  right->addLayout(buttons);
  layout->addLayout(right, 1);
  refresh_button();
}

void RecoveryCheckView::refresh_button() {
  const auto asked = account_.challenge().groups().size();
  // Leftover entries beyond the groups asked do not count. With two asked and the answers "AB12"
  // and "", the button stays disabled until the second is typed.
  const bool any_empty = std::any_of(answers_.begin(), answers_.begin() + static_cast<std::ptrdiff_t>(asked),
                                     [](const std::string& answer) { return answer.empty(); });
  // A challenge without groups has no empty answer either, so it needs its own test to keep the
  // button off. The cast holds because the constructor stores a StyledButton in check_.
  static_cast<StyledButton*>(check_)->set_disabled(any_empty || asked == 0);
}

}  // namespace kestrove::app::ui
