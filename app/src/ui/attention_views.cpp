/*
 * Builds two rounded notice boxes for the window: one shows an attention item, the other says that
 * notifications are off and offers two buttons. Wording, symbols and button states come from plans
 * made by the model code, so the widgets only lay them out and paint the box behind them. Both
 * constructors start with the same helper, which installs the widget's layout and hands back the
 * column for the texts.
 */
#include "ui/attention_views.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/components.h"
#include "ui/paint_internal.h"
#include "ui/qt_style.h"

namespace kestrove::app::ui {
namespace {

// row(top, 10) of icon(15, colour, 20) and column(leading, 2) of a title and a detail.
QVBoxLayout* symbol_row(QWidget* owner, model::Symbol symbol, model::Color color) {
  // Passing the owner installs this as its layout, so call this once per widget, before anything
  // uses layout().
  auto* outer = new QVBoxLayout(owner);
  outer->setContentsMargins(12, 12, 12, 12);
  outer->setSpacing(8);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  row->addWidget(new SymbolView(symbol, 15, color, 20, owner), 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  // Stretch 1 gives the texts all width the icon leaves, so they wrap as late as possible.
  row->addLayout(column, 1);
  outer->addLayout(row);
  return column;
}

}  // namespace

AttentionLine::AttentionLine(const model::AttentionItem& item, QWidget* parent)
    : QWidget(parent), plan_(model::plan_attention_line(style_of(parent), item)) {
  const auto& style = style_of(parent);
  auto* column = symbol_row(this, plan_.symbol, plan_.symbol_color);
  column->addWidget(new WrappingText(plan_.title, style.font(13, model::FontWeight::Semibold), style.text, 0, this));
  detail_ = new WrappingText(plan_.detail, style.font(12, model::FontWeight::Regular), style.text_soft,
                             plan_.detail_lines, this);
  column->addWidget(detail_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The line shows; it does not react to clicks.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void AttentionLine::paintEvent(QPaintEvent*) {
  const auto& style = style_of(this);
  QPainter painter(this);
  // The box colour is the one planned at construction, while the corner is read from the style at
  // each paint.
  paint_rounded(painter, rect(), model::corner_fraction::kNotice * style.corner, to_qcolor(plan_.box_color));
}

NotificationsOffNote::NotificationsOffNote(const model::AppModel& model, QWidget* parent) : QWidget(parent) {
  const auto& style = style_of(parent);
  const auto plan = model::plan_notifications_off_note();
  auto* column = symbol_row(this, plan.symbol, style.accent);
  column->addWidget(new WrappingText(plan.title, style.font(13, model::FontWeight::Semibold), style.text, 0, this));
  column->addWidget(
      new WrappingText(plan.detail, style.font(12, model::FontWeight::Regular), style.text_soft, 0, this));
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  // The click handlers keep this address, so the model must outlive the buttons.
  const auto* observed = &model;
  buttons->addWidget(new StyledButton(
      plan.turn_on.title, plan.turn_on.symbol, plan.turn_on.kind, plan.turn_on.disabled, plan.turn_on.large,
      [observed] { model::turn_on_notifications(*observed); }, this));
  buttons->addWidget(new StyledButton(
      plan.hide.title, plan.hide.symbol, plan.hide.kind, plan.hide.disabled, plan.hide.large,
      [observed] { model::hide_notifications_off_note(*observed); }, this));
  buttons->addStretch(1);
  // layout() is the outer column made by symbol_row, which makes the cast valid; the buttons land
  // below the icon and texts, starting at the left margin.
  static_cast<QVBoxLayout*>(layout())->addLayout(buttons);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void NotificationsOffNote::paintEvent(QPaintEvent*) {
  const auto& style = style_of(this);
  QPainter painter(this);
  paint_rounded(painter, rect(), model::corner_fraction::kNotice * style.corner, to_qcolor(style.card));
}

}  // namespace kestrove::app::ui
