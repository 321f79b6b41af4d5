/*
 * Turns the model's overview plan into widgets: build() asks plan_overview what to show and adds
 * the parts from top to bottom, leaving cards, invitation and trash strip to make_card,
 * make_invite_card and make_trash_strip. Card buttons come back through click(), which changes the
 * confirmation state, schedules a rebuild and then performs the button's action; the invitation's
 * and the trash strip's buttons go straight to model::perform. The state maps are read while the
 * widgets are made, so build() first drops entries that no longer belong to a shown card or
 * invitation. CodeBox and Disclosure are small self-painted parts used by the cards.
 */
#include "ui/overview.h"

#include <QLabel>
#include <QPainter>

#include "ui/attention_views.h"
#include "ui/paint_internal.h"
#include "ui/qt_style.h"

namespace kestrove::app::ui {

using namespace model::symbol_literals;
using model::FontWeight;

namespace {

// A check code on a rounded box: monospaced, selectable, wrapping onto at most `max_lines` lines.
class CodeBox : public QWidget {
 public:
  // The label does the wrapping and the text selection, while the widget around it paints the box.
  // The margins set here keep the code clear of the rounded edge.
  CodeBox(const std::string& code, std::size_t max_lines, std::optional<model::Color> outline, QWidget* parent)
      : QWidget(parent), outline_(outline) {
    const auto& style = style_of(parent);
    auto* layout = column(0);
    layout->setContentsMargins(10, 6, 10, 6);
    auto* label = new QLabel(to_qstring(code), this);
    label->setFont(to_qfont({13, FontWeight::Medium, model::FontDesign::Monospaced}));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, to_qcolor(style.text));
    label->setPalette(palette);
    // QLabel has no line limit of its own, so the height cap is what enforces `max_lines`. With a
    // line spacing of 17 and three lines the label gets at most 17 * 3 + 2 = 53 pixels.
    label->setMaximumHeight(label->fontMetrics().lineSpacing() * static_cast<int>(max_lines) + 2);
    layout->addWidget(label);
    setLayout(layout);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& style = style_of(this);
    QPainter painter(this);
    // Converted into a local because paint_rounded takes a pointer: the colour has to live until
    // that call returns, and a null pointer means no outline.
    const auto outline = outline_ ? std::optional(to_qcolor(*outline_)) : std::nullopt;
    paint_rounded(painter, rect(), model::corner_fraction::kButton * style.corner, to_qcolor(style.card),
                  outline ? &*outline : nullptr, style.line);
  }

 private:
  // The warning colour for the codes on attention cards, none for the code on the invite card.
  std::optional<model::Color> outline_;
};

// A plain button whose label is the disclosure chevron and a text.
class Disclosure : public QAbstractButton {
 public:
  // paintEvent draws `text_`, not the base class's text. setText() is still needed so that
  // whatever asks the button for its text, such as accessibility tools, gets one.
  Disclosure(model::Symbol chevron, std::string text, std::function<void()> action, QWidget* parent)
      : QAbstractButton(parent), chevron_(chevron), text_(to_qstring(text)) {
    setText(text_);
    setCursor(Qt::PointingHandCursor);
    QObject::connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
  }
  model::Symbol chevron() const { return chevron_; }
  // Must agree with paintEvent: 11 for the chevron and 6 for the gap make the 17 at which the text
  // starts there, and both use the same font. A text 80 wide gives 11 + 6 + 80 + 2 = 99. Changing
  // one side alone cuts the text or leaves a hole.
  QSize sizeHint() const override {
    const QFontMetrics metrics(to_qfont(style_of(this).font(12.5, FontWeight::Medium)));
    return {11 + 6 + metrics.horizontalAdvance(text_) + 2, metrics.height() + 2};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& style = style_of(this);
    QPainter painter(this);
    // The centre at 5.5 is half the chevron's size of 11, so it fills x from 0 to 11.
    paint_symbol(painter, chevron_, 11, to_qcolor(style.accent), QPointF(5.5, height() / 2.0), devicePixelRatioF());
    painter.setFont(to_qfont(style.font(12.5, FontWeight::Medium)));
    painter.setPen(to_qcolor(style.accent));
    painter.drawText(QRect(17, 0, width() - 17, height()), Qt::AlignLeft | Qt::AlignVCenter, text_);
  }

 private:
  model::Symbol chevron_;
  QString text_;
};

}  // namespace

// The first build has to run from this constructor's body: by then `zone_` and the state maps
// exist and the virtual build() resolves to this class, neither of which holds in the base
// constructor.
AttentionOverview::AttentionOverview(model::AppModel& model, std::string zone, QWidget* parent)
    : RebuildingView(model, parent), zone_(std::move(zone)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  rebuild_now();
}

// Gives a copy, so the result stays valid when a later click or rebuild erases the entry.
// make_card hands it to the card's plan, which is how a click changes what the card says.
std::optional<model::Confirm> AttentionOverview::confirming(const std::string& key) const {
  const auto found = confirming_.find(key);
  return found == confirming_.end() ? std::nullopt : std::optional(found->second);
}

// Ending comes before starting, so a button that does both leaves the card with the new
// confirmation instead of none. A button with neither flag changes no state here and needs no
// rebuild. The rebuild is scheduled and not run on the spot, because the clicked button is itself
// one of the widgets that build() makes anew.
void AttentionOverview::click(const std::string& key, const model::CardButton& button) {
  if (button.ends_confirming) confirming_.erase(key);
  if (button.starts_confirming) confirming_.insert_or_assign(key, *button.starts_confirming);
  if (button.ends_confirming || button.starts_confirming) schedule_rebuild();
  // Comes after the state change, so a confirming button first closes its question and then acts.
  // A button without an action, such as one that just opens the question, stops here.
  if (button.action) model::perform(model(), *button.action);
}

void AttentionOverview::build(QVBoxLayout& outer) {
  const auto& style = style_of(this);
  const auto plan = model::plan_overview(model(), zone_);
  // `outer` has to be installed on a widget already, as parentWidget() finds the owner through it.
  // That widget becomes the parent of the parts made below.
  auto* owner = outer.parentWidget();
  outer.setSpacing(14);

  if (plan.feedback) {
    outer.addWidget(new WrappingText(*plan.feedback, style.font(13, FontWeight::Medium), style.accent, 0, owner));
  }
  if (plan.invite) {
    // The opened check code belongs to one folder. If folder A was opened and the plan now puts B
    // on top, the state is dropped: B starts closed, and so does A when it comes back.
    if (expanded_invite_ != plan.invite->invite.folder_id) expanded_invite_.reset();
    outer.addWidget(make_invite_card(*plan.invite, owner));
  } else {
    // Without an invitation the state goes too, so a later one for the same folder starts closed.
    expanded_invite_.reset();
  }
  if (plan.empty_subline) {
    auto* line = row(12);
    line->addWidget(new SymbolView("checkmark.circle.fill"_sym, 24, style.accent, 24, owner));
    auto* texts = column(2);
    texts->addWidget(new WrappingText(std::string(model::kEmptyTitle), style.font(14, FontWeight::Semibold), style.text, 0, owner));
    texts->addWidget(
        new WrappingText(*plan.empty_subline, style.font(12.5, FontWeight::Regular), style.text_soft, 0, owner));
    line->addLayout(texts, 1);
    outer.addWidget(new Card(std::nullopt, 16, holder(line, owner), owner));
  }
  // Cards that left the grid lose their state.
  std::set<std::string> keys;
  // Has to happen before make_card reads both containers. A card that leaves the grid and returns
  // under the same key starts without its question and with its box unticked, so the user must
  // acknowledge again. An empty grid clears both.
  for (const auto& cell : plan.grid) keys.insert(cell.key);
  std::erase_if(confirming_, [&](const auto& entry) { return !keys.contains(entry.first); });
  std::erase_if(acknowledged_, [&](const auto& key) { return !keys.contains(key); });
  if (!plan.grid.empty()) {
    // Three equal columns 14 apart, rows 14 apart, each card at the top of its cell. Rows of box layouts rather
    // than a grid layout, and no alignment flags: both size wrapping texts from hints instead of their height for
    // the cell's width, and cut them.
    auto* grid = column(14);
    // Three cells are made per row even when cards run out. With five cards, `first` is 0 and then
    // 3; the second row holds cards 3 and 4 and an empty cell for index 5, which keeps the columns
    // as wide as in the row above.
    for (std::size_t first = 0; first < plan.grid.size(); first += 3) {
      auto* cells = row(14);
      for (std::size_t i = first; i < first + 3; ++i) {
        auto* cell = column(0);
        if (i < plan.grid.size()) cell->addWidget(make_card(plan.grid[i], owner));
        // Takes up the spare height when a neighbour in the row is taller, which keeps the card at
        // the top.
        cell->addStretch(1);
        auto* box = holder(cell, owner);
        // Ignoring the width hints and giving the cells equal stretch makes the columns equal,
        // whatever width their cards would like.
        QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // Lets the row ask a filled cell for its height at the real column width, which wrapping
        // texts need. An empty cell has just a stretch and no such height.
        policy.setHeightForWidth(i < plan.grid.size());
        box->setSizePolicy(policy);
        box->setMinimumWidth(10);
        cells->addWidget(box, 1);
      }
      grid->addLayout(cells);
    }
    outer.addLayout(grid);
    if (plan.more) {
      outer.addWidget(new WrappingText(*plan.more, style.font(12, FontWeight::Regular), style.text_soft, 0, owner));
    }
  }
  if (plan.trash) outer.addWidget(make_trash_strip(owner));
  // Absorbs leftover height, so the parts above stay together at the top instead of spreading out.
  outer.addStretch(1);
}

// Shows at most one body, in this order: the question being confirmed, the changed key, the share
// key, the plain detail. A card that is asking its question therefore hides its key block. The
// progress bar and the plan's buttons are added independently of that choice.
QWidget* AttentionOverview::make_card(const model::GridCell& cell, QWidget* owner) {
  const auto& style = style_of(this);
  const auto plan = model::plan_attention_card(style, model(), cell.item, confirming(cell.key));
  const auto key = cell.key;
  // Captures copies of the key and the button, since the plan and `cell` are gone by the time a
  // click arrives.
  const auto clicker = [this, key](const model::CardButton& button) {
    return [this, key, button] { click(key, button); };
  };
  auto* content = column(8);
  auto* title_row = row(10);
  title_row->addWidget(new SymbolView(plan.symbol, 17, plan.symbol_color, 22, owner), 0, Qt::AlignTop);
  title_row->addWidget(new WrappingText(plan.title, style.font(14, FontWeight::Semibold), style.text, 0, owner), 1);
  content->addLayout(title_row);

  if (plan.confirm_text) {
    content->addWidget(
        new WrappingText(*plan.confirm_text, style.font(12.5, FontWeight::Regular), style.text, 0, owner));
  } else if (plan.changed_key) {
    auto* block = column(6);
    block->addWidget(
        new WrappingText(plan.changed_key->heading, style.font(12.5, FontWeight::Semibold), style.warning, 0, owner));
    block->addWidget(new CodeBox(plan.changed_key->fingerprint, 3, style.warning, owner));
    block->addWidget(
        new WrappingText(plan.changed_key->warning, style.font(12, FontWeight::Regular), style.warning, 0, owner));
    content->addLayout(block);
  } else if (plan.share_key) {
    const auto& block_plan = *plan.share_key;
    auto* block = column(8);
    block->addWidget(new WrappingText(block_plan.detail, style.font(12, FontWeight::Regular), style.warning, 0, owner));
    block->addWidget(new CodeBox(block_plan.fingerprint, 2, style.warning, owner));
    // Read once for this build. The check box's getter returns this captured value, and its setter
    // changes `acknowledged_` and schedules a rebuild, which makes a new box and a new confirm
    // button from the new value.
    const bool ticked = acknowledged_.contains(key);
    // The check box's sentence wraps beside it: the card is narrow.
    auto* check_row = row(0);
    auto* check = new CheckBox(model::Binding<bool>{[ticked] { return ticked; },
                                                    [this, key](bool on) {
                                                      if (on) {
                                                        acknowledged_.insert(key);
                                                      } else {
                                                        acknowledged_.erase(key);
                                                      }
                                                      schedule_rebuild();
                                                    }},
                               {}, owner);
    check->setObjectName(QStringLiteral("acknowledge"));
    check_row->addWidget(check, 0, Qt::AlignTop);
    check_row->addWidget(
        new WrappingText(block_plan.acknowledge, style.font(13.5, FontWeight::Medium), style.text, 0, owner), 1);
    block->addLayout(check_row);
    // Copied because the plan is const. The tick alone decides whether the look is disabled here,
    // replacing what the plan set; declining needs no tick.
    auto confirm = block_plan.confirm;
    confirm.look.disabled = !ticked;
    block->addWidget(new ButtonArea({make_button(confirm.look, clicker(confirm), owner),
                                     make_button(block_plan.decline.look, clicker(block_plan.decline), owner)},
                                    owner));
    content->addLayout(block);
  } else if (plan.detail) {
    content->addWidget(
        new WrappingText(*plan.detail, style.font(12.5, FontWeight::Regular), style.text_soft, 0, owner));
  }
  if (plan.bar) content->addWidget(new ProgressBar(*plan.bar, 8, std::nullopt, owner));
  if (!plan.buttons.empty()) {
    std::vector<QWidget*> buttons;
    for (const auto& button : plan.buttons) buttons.push_back(make_button(button.look, clicker(button), owner));
    content->addWidget(new ButtonArea(std::move(buttons), owner));
  }
  auto* card = new Card(plan.fill, 14, holder(content, owner), owner);
  // The same key that confirming() takes, so a card's widget and its state can be matched.
  card->setObjectName(to_qstring(key));
  return card;
}

QWidget* AttentionOverview::make_invite_card(const model::TopInvite& top, QWidget* owner) {
  const auto& style = style_of(this);
  // With no folder opened the optional is empty and compares unequal to any id, so the card is
  // closed.
  const bool expanded = expanded_invite_ == top.invite.folder_id;
  const auto plan = model::plan_invite_card(model(), top.invite, top.stalls_file_manager, expanded);
  const auto perform_of = [this](const model::ActionButton& button) {
    return [this, action = button.action] { model::perform(model(), action); };
  };
  // Lines the parts up under the headline: the symbol's frame of 40 plus the top row's spacing of
  // 14 make 54. Change it together with either of those.
  const auto indented = [](QLayout* layout) {
    layout->setContentsMargins(54, 0, 0, 0);
    return layout;
  };
  auto* content = column(14);
  auto* texts = column(4);
  texts->addWidget(new WrappingText(plan.headline, style.font(17, FontWeight::Semibold), style.text, 0, owner));
  texts->addWidget(new WrappingText(plan.detail, style.font(13, FontWeight::Regular), style.text_soft, 0, owner));
  auto* top_row = row(14);
  top_row->addWidget(new SymbolView("folder.badge.person.crop"_sym, 30, style.accent, 40, owner), 0, Qt::AlignTop);
  top_row->addLayout(texts, 1);
  content->addLayout(top_row);

  auto* buttons = row(10);
  buttons->addWidget(make_button(plan.accept.look, perform_of(plan.accept), owner));
  buttons->addWidget(make_button(plan.later.look, perform_of(plan.later), owner));
  buttons->addStretch(1);
  content->addLayout(indented(buttons));

  if (plan.notifications_off_note) {
    auto* note = column(0);
    note->addWidget(new NotificationsOffNote(model(), owner));
    content->addLayout(indented(note));
  }

  auto* extra = column(8);
  const auto folder = top.invite.folder_id;
  auto* disclosure_row = row(0);
  // Toggles against the state this card was drawn with, not the current one. Two clicks before the
  // rebuild both set the same result instead of cancelling each other out.
  disclosure_row->addWidget(new Disclosure(
      plan.chevron, plan.extra,
      [this, folder, expanded] {
        if (expanded) {
          expanded_invite_.reset();
        } else {
          expanded_invite_ = folder;
        }
        schedule_rebuild();
      },
      owner));
  disclosure_row->addStretch(1);
  extra->addLayout(disclosure_row);
  if (plan.fingerprint) {
    extra->addWidget(new CodeBox(*plan.fingerprint, 2, std::nullopt, owner));
    extra->addWidget(
        new WrappingText(*plan.extra_text, style.font(12, FontWeight::Regular), style.text_soft, 0, owner));
  }
  content->addLayout(indented(extra));
  auto* card = new Card(style.accent_soft, 20, holder(content, owner), owner);
  card->setObjectName(QStringLiteral("invite"));
  return card;
}

// Makes its own plan from the model; build() calls it just when the overview's plan asks for the
// strip.
QWidget* AttentionOverview::make_trash_strip(QWidget* owner) {
  const auto& style = style_of(this);
  const auto plan = model::plan_trash_strip(model());
  auto* content = column(10);
  auto* heading = row(8);
  heading->addWidget(new OneLineText(plan.title, style.font(13.5, FontWeight::Semibold), style.text, owner));
  heading->addWidget(new OneLineText(plan.note, style.font(12, FontWeight::Regular), style.text_soft, owner));
  heading->addStretch(1);
  // Items 0 and 1 are the two texts added above, and item 2 is the stretch, whose widget() is
  // null. Anything inserted before or between them shifts these indexes. The fixed policy keeps
  // the texts at their own size and leaves the rest to the stretch.
  for (int i = 0; i < 2; ++i) heading->itemAt(i)->widget()->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  content->addLayout(heading);
  auto* entries = row(12);
  for (const auto& entry : plan.entries) {
    auto* line = row(8);
    line->addWidget(new SymbolView(entry.symbol, 13, style.accent, 16, owner), 0, Qt::AlignVCenter);
    auto* name = new OneLineText(entry.name, style.font(12.5, FontWeight::Regular), style.text, owner);
    name->setObjectName(QStringLiteral("trash-name"));
    line->addWidget(name, 1);
    line->addSpacing(4);
    line->addWidget(make_button(
        entry.restore.look, [this, action = entry.restore.action] { model::perform(model(), action); }, owner));
    // Equal stretch shares the strip's width evenly among the entries, with the name taking what
    // symbol and button leave.
    entries->addLayout(line, 1);
  }
  content->addLayout(entries);
  if (plan.more)
    content->addWidget(new WrappingText(*plan.more, style.font(11.5, FontWeight::Regular), style.text_soft, 0, owner));
  auto* card = new Card(std::nullopt, 14, holder(content, owner), owner);
  card->setObjectName(QStringLiteral("trash"));
  return card;
}

}  // namespace kestrove::app::ui
