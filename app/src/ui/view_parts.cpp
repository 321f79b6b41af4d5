/*
 * Widgets that work out their size from fonts and hints, and a base view that replaces its whole
 * content when the model changes. A model change reaches RebuildingView through its observer, goes
 * through schedule_once to the next turn of the event loop, and ends in rebuild_now, which calls
 * the subclass's build() on a fresh widget. ButtonArea uses one test, fits(), both for the height
 * it reports and for the placing of its buttons, so the two have to stay in step.
 */
#include "ui/view_parts.h"

#include <QFontMetrics>
#include <QPainter>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "ui/qt_style.h"

namespace kestrove::app::ui {

// Nothing here clears the flag: `rebuild` has to, or later calls are dropped for good. The timer
// keeps a reference to `scheduled`, so the flag must live as long as `owner`, normally as its
// member. If a rebuild clears the flag early and a new call sets it again, two timers are pending;
// the first one rebuilds and the second finds the flag down.
void schedule_once(QObject& owner, bool& scheduled, std::function<void()> rebuild) {
  if (scheduled) return;
  scheduled = true;
  QTimer::singleShot(0, &owner, [&scheduled, rebuild = std::move(rebuild)] {
    if (scheduled) rebuild();
  });
}

QVBoxLayout* column(int spacing) {
  auto* layout = new QVBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

QHBoxLayout* row(int spacing) {
  auto* layout = new QHBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

QWidget* holder(QLayout* layout, QWidget* parent) {
  auto* widget = new QWidget(parent);
  widget->setLayout(layout);
  return widget;
}

OneLineText::OneLineText(std::string text, model::FontSpec font, model::Color color, QWidget* parent)
    : QWidget(parent), text_(to_qstring(text)), font_(font), color_(color) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Cut anew from the full text at each call, so a widget that grows shows more again.
QString OneLineText::shown() const { return QFontMetrics(to_qfont(font_)).elidedText(text_, Qt::ElideMiddle, width()); }

QSize OneLineText::sizeHint() const {
  const QFontMetrics metrics(to_qfont(font_));
  return {metrics.horizontalAdvance(text_) + 1, metrics.height()};
}

// A layout may squeeze the text to 20 pixels wide, but not below the height of one line.
QSize OneLineText::minimumSizeHint() const { return {20, QFontMetrics(to_qfont(font_)).height()}; }

void OneLineText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(to_qfont(font_));
  painter.setPen(to_qcolor(color_));
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown());
}

Spinner::Spinner(double size, QWidget* parent) : QWidget(parent) {
  // Rounded up, so a size of 15.5 gives a 16-pixel square and the ring is not clipped.
  const int side = static_cast<int>(std::ceil(size));
  setFixedSize(side, side);
  timer_.setInterval(80);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    // Twelve steps of 30 degrees at 80 ms each make a full turn in 960 ms.
    angle_ = (angle_ + 30) % 360;
    update();
  });
  timer_.start();
}

void Spinner::paintEvent(QPaintEvent*) {
  const auto& style = style_of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The 2-pixel pen is centred on the outline and reaches 1 pixel past it; the inset keeps it
  // inside the widget.
  const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
  painter.setPen(QPen(to_qcolor(style.border), 2));
  painter.drawEllipse(box);
  painter.setPen(QPen(to_qcolor(style.accent), 2, Qt::SolidLine, Qt::RoundCap));
  // Qt counts arc angles in sixteenths of a degree, counter-clockwise; the negated start makes the
  // 100-degree arc turn clockwise.
  painter.drawArc(box, -angle_ * 16, 100 * 16);
}

namespace {
constexpr int kRowSpacing = 8;
constexpr int kColumnSpacing = 6;
}  // namespace

ButtonArea::ButtonArea(std::vector<QWidget*> buttons, QWidget* parent) : QWidget(parent), buttons_(std::move(buttons)) {
  // The buttons become children, deleted with this widget. No layout holds them: resizeEvent
  // places them.
  for (auto* button : buttons_) button->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Buttons 60, 80 and 50 wide need 190 + 2 × 8 = 206 pixels: at 206 they form a row, at 205 a
// column.
bool ButtonArea::fits(int width) const {
  int total = 0;
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    total += buttons_[i]->sizeHint().width() + (i > 0 ? kRowSpacing : 0);
  }
  return total <= width;
}

int ButtonArea::heightForWidth(int width) const {
  int height = 0;
  if (fits(width)) {
    for (auto* button : buttons_) height = std::max(height, button->sizeHint().height());
    return height;
  }
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    height += buttons_[i]->sizeHint().height() + (i > 0 ? kColumnSpacing : 0);
  }
  return height;
}

// The width asked for is that of the row, even while the buttons stand in a column, so a parent
// with room to give brings the row back.
QSize ButtonArea::sizeHint() const {
  int width = 0;
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    width += buttons_[i]->sizeHint().width() + (i > 0 ? kRowSpacing : 0);
  }
  return {width, heightForWidth(this->width() > 0 ? this->width() : width)};
}

QSize ButtonArea::minimumSizeHint() const {
  int width = 0;
  for (auto* button : buttons_) width = std::max(width, button->sizeHint().width());
  return {width, heightForWidth(this->width() > 0 ? this->width() : width)};
}

void ButtonArea::resizeEvent(QResizeEvent* event) {
  const int width = event->size().width();
  const bool was_row = in_row_;
  in_row_ = fits(width);
  if (in_row_) {
    int height = 0;
    for (auto* button : buttons_) height = std::max(height, button->sizeHint().height());
    int x = 0;
    for (auto* button : buttons_) {
      const auto hint = button->sizeHint();
      button->setGeometry(x, (height - hint.height()) / 2, hint.width(), hint.height());
      x += hint.width() + kRowSpacing;
    }
  } else {
    int y = 0;
    for (auto* button : buttons_) {
      const auto hint = button->sizeHint();
      button->setGeometry(0, y, std::min(hint.width(), width), hint.height());
      y += hint.height() + kColumnSpacing;
    }
  }
  // The hinted height depends on the arrangement, so the parent's layout is told when it flips,
  // and not on other resizes.
  if (was_row != in_row_) updateGeometry();
}

// The subclass's build() cannot be reached from a base constructor, so the view starts empty until
// its first rebuild.
RebuildingView::RebuildingView(model::AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* layout = column(0);
  setLayout(layout);
  token_ = model_.observe([this] { schedule_rebuild(); });
}

RebuildingView::~RebuildingView() { model_.stop_observing(token_); }

void RebuildingView::schedule_rebuild() { schedule_once(*this, scheduled_, [this] { rebuild_now(); }); }

void RebuildingView::rebuild_now() {
  // Cleared before build(), so a pending timer does nothing and a change made during the build
  // schedules a new rebuild.
  scheduled_ = false;
  if (content_ != nullptr) {
    layout()->removeWidget(content_);
    // Deletion waits for the event loop because a button inside may still be running its click;
    // hiding keeps the old content from showing beside the new until then.
    content_->hide();
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  auto* content_column = column(0);
  content_->setLayout(content_column);
  build(*content_column);
  layout()->addWidget(content_);
  content_->show();
}

StyledButton* make_button(const model::ButtonPlan& plan, std::function<void()> action, QWidget* parent) {
  return new StyledButton(plan.title, plan.symbol, plan.kind, plan.disabled, plan.large, std::move(action), parent);
}

}  // namespace kestrove::app::ui
