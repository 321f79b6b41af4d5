// The components that take input: buttons, fields, switches, the segment picker, the progress bar, check boxes.
#include <QEasingCurve>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "ui/components.h"
#include "ui/paint_internal.h"
#include "ui/qt_style.h"

namespace kestrove::app::ui {

using namespace model::symbol_literals;

// StyledButton

StyledButton::StyledButton(std::string title, std::optional<model::Symbol> symbol, model::ButtonKind kind,
                           bool disabled, bool large, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent),
      title_(std::move(title)),
      symbol_(symbol),
      kind_(kind),
      disabled_(disabled),
      large_(large),
      action_(std::move(action)) {
  // The base class's text is not painted, since paintEvent() draws title_; setting it gives the
  // button the name that Qt's accessibility support reports.
  setText(to_qstring(title_));
  setEnabled(!disabled_);
  setCursor(Qt::PointingHandCursor);
  // Fixed in both directions means a layout gives the button exactly its sizeHint(), which is
  // measured to fit the title and symbol.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // An empty action is allowed and makes a click do nothing; calling an empty std::function
    // would throw std::bad_function_call.
    if (!disabled_ && action_) action_();
  });
}

// disabled_ feeds look(), while the base class's enabled flag governs input, so both have to
// change together for the appearance and the behaviour to agree.
void StyledButton::set_disabled(bool disabled) {
  disabled_ = disabled;
  setEnabled(!disabled_);
  update();
}

// Computed anew on each call, so sizeHint() and paintEvent() work from the same fonts, paddings
// and gap and react to a changed style or disabled state.
model::ButtonLook StyledButton::look() const {
  return model::button_look(style_of(this), kind_, disabled_, large_, symbol_.has_value());
}

// With a title 50.3 wide, a padding of 12, a symbol of 14 and a gap of 6, the width is 51 + 24 +
// 20 = 95. Without a symbol neither the symbol's size nor the gap is counted, giving 75.
QSize StyledButton::sizeHint() const {
  const auto look = this->look();
  const QFontMetricsF metrics(to_qfont(look.title_font));
  // The title keeps its full width on one line: a long title makes the button wider, never cut.
  double width = std::ceil(metrics.horizontalAdvance(to_qstring(title_))) + 2 * look.horizontal_padding;
  double height = metrics.height();
  if (symbol_) {
    width += look.symbol_size + look.gap;
    height = std::max(height, look.symbol_size);
  }
  return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height + 2 * look.vertical_padding))};
}

void StyledButton::paintEvent(QPaintEvent*) {
  const auto& style = style_of(this);
  const auto look = this->look();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setOpacity(look.opacity);
  // A look without a fill still goes through paint_rounded(), with a transparent colour, so an
  // outline can be drawn alone.
  const QColor fill = look.fill ? to_qcolor(*look.fill) : QColor(Qt::transparent);
  if (look.outline) {
    const auto outline = to_qcolor(*look.outline);
    paint_rounded(painter, rect(), look.radius, fill, &outline, style.line);
  } else {
    paint_rounded(painter, rect(), look.radius, fill);
  }
  const auto font = to_qfont(look.title_font);
  const QFontMetricsF metrics(font);
  const auto title = to_qstring(title_);
  const double title_width = metrics.horizontalAdvance(title);
  const double content = title_width + (symbol_ ? look.symbol_size + look.gap : 0);
  // Symbol, gap and title are centred as one block: at a width of 100 and a content of 60 the
  // block starts at x = 20. A symbol moves x on past itself and the gap before the title is drawn.
  double x = (width() - content) / 2;
  const double middle = height() / 2.0;
  const auto foreground = to_qcolor(look.foreground);
  if (symbol_) {
    paint_symbol(painter, *symbol_, look.symbol_size, foreground, QPointF(x + look.symbol_size / 2, middle),
                 devicePixelRatioF());
    x += look.symbol_size + look.gap;
  }
  painter.setFont(font);
  painter.setPen(foreground);
  // drawText() takes the baseline, not the top. With middle 15, ascent 12 and descent 4 the
  // baseline is 19, so the text spans 7 to 23 and is centred on 15.
  painter.drawText(QPointF(x, middle + (metrics.ascent() - metrics.descent()) / 2), title);
}

// Field

namespace {

// The frame around a field's content. It looks up the style at each paint, and the same box stays
// in place when rebuild_box() swaps what is inside it.
class FieldBox : public QWidget {
 public:
  explicit FieldBox(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& style = style_of(this);
    QPainter painter(this);
    const auto outline = to_qcolor(style.border);
    paint_rounded(painter, rect(), model::corner_fraction::kField * style.corner, to_qcolor(style.card), &outline,
                  style.line);
  }
};

}  // namespace

Field::Field(std::string label, model::Binding<std::string> text, std::string placeholder, bool secure, bool monospaced,
             bool live, QWidget* parent)
    : QWidget(parent),
      text_(std::move(text)),
      placeholder_(std::move(placeholder)),
      secure_(secure),
      monospaced_(monospaced),
      live_(live) {
  // The label takes its font and colour from the parent's style once, here; rebuild_box() reads
  // the style again for the content each time it runs.
  const auto& style = style_of(parent);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(5);
  column->addWidget(
      new WrappingText(std::move(label), style.font(12, model::FontWeight::Medium), style.text_soft, 0, this));
  box_ = new FieldBox(this);
  // This layout has to exist before rebuild_box() runs, because that method fetches it through
  // box_->layout() and adds the content to it.
  auto* inside = new QHBoxLayout(box_);
  inside->setContentsMargins(12, 9, 12, 9);
  column->addWidget(box_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  rebuild_box();
}

void Field::set_live(bool live) {
  // Without this check, a repeated call would destroy the entry along with its cursor, selection
  // and undo history.
  if (live == live_) return;
  live_ = live;
  rebuild_box();
}

// Replaces the content of the box, reading the value from the binding. Afterwards exactly one of
// entry_ and static_line_ is set, matching live_. The old widget is deleted at once, so a pointer
// taken from entry() earlier must not be used after this runs.
void Field::rebuild_box() {
  const auto& style = style_of(this);
  auto* inside = box_->layout();
  // Deleting a widget also takes it out of its layout, and on the first call both pointers are
  // null, which delete accepts.
  delete entry_;
  delete static_line_;
  entry_ = nullptr;
  static_line_ = nullptr;
  const auto font = monospaced_ ? model::FontSpec{14, model::FontWeight::Regular, model::FontDesign::Monospaced}
                                : style.font(14, model::FontWeight::Regular);
  if (live_) {
    entry_ = new QLineEdit(box_);
    entry_->setFrame(false);
    entry_->setFont(to_qfont(font));
    entry_->setPlaceholderText(to_qstring(placeholder_));
    entry_->setEchoMode(secure_ ? QLineEdit::Password : QLineEdit::Normal);
    auto palette = entry_->palette();
    // The entry's own background is transparent so that the colour and rounded corners painted by
    // FieldBox show through.
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, to_qcolor(style.text));
    palette.setColor(QPalette::PlaceholderText, to_qcolor(style.text_soft));
    entry_->setPalette(palette);
    entry_->setTextMargins(0, 0, 0, 0);
    entry_->setText(to_qstring(text_.get()));
    // textEdited fires only for the user's edits, not for setText(), so filling the entry here or
    // in refresh() never writes back to the binding.
    connect(entry_, &QLineEdit::textEdited, this, [this](const QString& typed) { text_.set(typed.toStdString()); });
    inside->addWidget(entry_);
  } else {
    const auto value = text_.get();
    const bool empty = value.empty();
    // The placeholder stands in for an empty value and is shown unmasked even in a secure field;
    // only a real value goes through masked(). The colour below follows the same test.
    const auto shown = empty ? placeholder_ : (secure_ ? model::masked(value) : value);
    // The limit of one line cuts a long value with an ellipsis, so the static field stays as low
    // as a single-line entry.
    static_line_ = new WrappingText(shown, font, empty ? style.text_soft : style.text, 1, box_);
    static_line_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    inside->addWidget(static_line_);
  }
}

void Field::refresh() {
  if (live_) {
    const auto value = to_qstring(text_.get());
    // setText() moves the cursor to the end and clears the undo history, so it is called only when
    // the bound value really differs, for instance not after the user's own typing has reached the
    // binding.
    if (entry_->text() != value) entry_->setText(value);
  } else {
    // The static line is built again rather than given a new text, because a change between empty
    // and filled also switches the colour and the masking.
    rebuild_box();
  }
}

// An empty result means either that the field is live or that the static line itself is empty.
QString Field::shown_text() const { return static_line_ != nullptr ? to_qstring(static_line_->text()) : QString(); }

// StyledSwitch

StyledSwitch::StyledSwitch(model::Binding<bool> is_on, QWidget* parent)
    : QAbstractButton(parent), is_on_(std::move(is_on)) {
  setFixedSize(static_cast<int>(model::kSwitchWidth), static_cast<int>(model::kSwitchHeight));
  setCursor(Qt::PointingHandCursor);
  // The knob starts at rest on the bound value; only clicks make it slide.
  position_ = is_on_.get() ? 1 : 0;
  animation_.setDuration(model::kSwitchAnimationMs);
  animation_.setEasingCurve(QEasingCurve::InOutQuad);
  // Each animation step stores the knob's position and repaints; paintEvent() draws from position_
  // and not from the binding.
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    position_ = value.toDouble();
    update();
  });
  connect(this, &QAbstractButton::clicked, this, [this] {
    // The new value comes from the binding at the moment of the click, not from position_, which
    // may be halfway, nor from the base class's checked state, which is not used.
    const bool next = !is_on_.get();
    is_on_.set(next);
    animation_.stop();
    // Starting from the present position keeps a click during a slide smooth: if the knob is at
    // 0.6 on its way to 1, it turns and runs from 0.6 back to 0. Both ends are doubles, so the
    // animation interpolates between them.
    animation_.setStartValue(position_);
    animation_.setEndValue(next ? 1.0 : 0.0);
    animation_.start();
  });
}

// Jumps to the bound value without sliding. The animation is stopped first, or its next step would
// overwrite position_.
void StyledSwitch::refresh() {
  animation_.stop();
  position_ = is_on_.get() ? 1 : 0;
  update();
}

QSize StyledSwitch::sizeHint() const {
  return {static_cast<int>(model::kSwitchWidth), static_cast<int>(model::kSwitchHeight)};
}

void StyledSwitch::paintEvent(QPaintEvent*) {
  const auto& style = style_of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // The track's colour gets the same position as the knob, so both follow one animation.
  painter.setBrush(to_qcolor(model::switch_track(style, position_)));
  const double radius = model::kSwitchHeight / 2;
  painter.drawRoundedRect(QRectF(0, 0, model::kSwitchWidth, model::kSwitchHeight), radius, radius);
  painter.setBrush(Qt::white);
  painter.drawEllipse(
      QRectF(model::switch_knob_x(position_), model::kSwitchPadding, model::kSwitchKnob, model::kSwitchKnob));
}

// SwitchRow

SwitchRow::SwitchRow(std::string title, std::optional<std::string> detail, model::Binding<bool> is_on, QWidget* parent)
    : QWidget(parent) {
  // Both texts keep the fonts and colours found in the parent's style at this moment, while the
  // switch looks up its style at each paint.
  const auto& style = style_of(parent);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  column->addWidget(
      new WrappingText(std::move(title), style.font(13.5, model::FontWeight::Medium), style.text, 0, this));
  // Without a detail detail_ stays null, which is what has_detail() reports.
  if (detail) {
    detail_ =
        new WrappingText(std::move(*detail), style.font(12, model::FontWeight::Regular), style.text_soft, 0, this);
    column->addWidget(detail_);
  }
  // The stretch of 1 gives the column the spare width, which pushes the switch to the trailing end
  // of the row.
  row->addLayout(column, 1);
  row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Minimum, QSizePolicy::Minimum));
  switch_ = new StyledSwitch(std::move(is_on), this);
  row->addWidget(switch_, 0, Qt::AlignVCenter);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// SegmentPicker

namespace {
constexpr double kTrackPadding = 3;
constexpr double kSegmentSpacing = 2;
}  // namespace

SegmentPicker::SegmentPicker(std::vector<std::string> options, model::Binding<int> selection, bool small,
                             QWidget* parent)
    : QWidget(parent), options_(std::move(options)), selection_(std::move(selection)), small_(small) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

// An empty result means that no segment is drawn as chosen.
std::optional<std::size_t> SegmentPicker::selected() const {
  return model::selected_segment(options_.size(), selection_.get());
}

model::FontSpec SegmentPicker::font_of(bool selected) const {
  return style_of(this).font(small_ ? 12 : 13, selected ? model::FontWeight::Semibold : model::FontWeight::Regular);
}

// The widths depend on the selection, because the chosen segment is measured in semibold. A title
// 41.2 wide takes 42 + 28 = 70, or 42 + 20 = 62 in the small picker.
std::vector<double> SegmentPicker::segment_widths() const {
  const auto chosen = selected();
  const double padding = small_ ? 10 : 14;
  std::vector<double> widths;
  for (std::size_t i = 0; i < options_.size(); ++i) {
    // Comparing an empty optional with an index gives false, so without a selection each title is
    // measured in the regular weight.
    const QFontMetricsF metrics(to_qfont(font_of(chosen == i)));
    widths.push_back(std::ceil(metrics.horizontalAdvance(to_qstring(options_[i]))) + 2 * padding);
  }
  return widths;
}

QRectF SegmentPicker::segment_rect(std::size_t index) const {
  const auto widths = segment_widths();
  double x = kTrackPadding;
  // With widths 70, 50 and 60, segment 2 starts at 3 + 70 + 2 + 50 + 2 = 127. An index past the
  // end gives a rectangle of zero width instead of reading outside the vector.
  for (std::size_t i = 0; i < index && i < widths.size(); ++i) x += widths[i] + kSegmentSpacing;
  const double height = this->height() - 2 * kTrackPadding;
  return {x, kTrackPadding, index < widths.size() ? widths[index] : 0, height};
}

QSize SegmentPicker::sizeHint() const {
  const auto widths = segment_widths();
  double width = 2 * kTrackPadding;
  for (const auto w : widths) width += w;
  // There is one gap fewer than segments. The check for an empty picker matters because size() - 1
  // is unsigned and would wrap to a huge number.
  if (!widths.empty()) width += kSegmentSpacing * static_cast<double>(widths.size() - 1);
  // The height is measured in the chosen segment's font whatever is selected, so a new selection
  // does not alter it.
  const QFontMetricsF metrics(to_qfont(font_of(true)));
  const double height = metrics.height() + 2 * (small_ ? 4 : 6) + 2 * kTrackPadding;
  return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

void SegmentPicker::paintEvent(QPaintEvent*) {
  const auto& style = style_of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  // The track goes first, then the chosen segment's plate, then its title, since each is painted
  // over the one before.
  paint_rounded(painter, rect(), model::corner_fraction::kSegmentTrack * style.corner, to_qcolor(style.accent_soft));
  const auto chosen = selected();
  for (std::size_t i = 0; i < options_.size(); ++i) {
    const auto segment = segment_rect(i);
    const bool is_selected = chosen == i;
    if (is_selected) {
      paint_rounded(painter, segment, model::corner_fraction::kSegment * style.corner, to_qcolor(style.card));
    }
    painter.setFont(to_qfont(font_of(is_selected)));
    painter.setPen(to_qcolor(is_selected ? style.accent : style.text_soft));
    painter.drawText(segment, Qt::AlignCenter, to_qstring(options_[i]));
  }
}

void SegmentPicker::mouseReleaseEvent(QMouseEvent* event) {
  for (std::size_t i = 0; i < options_.size(); ++i) {
    // Hit testing uses the same rectangles as painting, so a release on the padding or between two
    // segments changes nothing.
    if (segment_rect(i).contains(event->position())) {
      selection_.set(static_cast<int>(i));
      update();
      // The semibold title moves to another segment, which can change the total width, so the
      // layout has to ask for sizeHint() again.
      updateGeometry();
      return;
    }
  }
}

// ProgressBar

ProgressBar::ProgressBar(double value, double height, std::optional<model::Color> color, QWidget* parent)
    : QWidget(parent), value_(value), height_(height), color_(color) {
  // The widget's height is rounded up to whole pixels while the bar is painted at its exact
  // height: 4.5 gives a widget of 5.
  setFixedHeight(static_cast<int>(std::ceil(height)));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ProgressBar::set_value(double value) {
  value_ = value;
  update();
}

// Derived from the present width on each call, so a resized bar needs no new value.
double ProgressBar::fill_width() const { return model::progress_fill_width(value_, height_, width()); }

void ProgressBar::paintEvent(QPaintEvent*) {
  const auto& style = style_of(this);
  QPainter painter(this);
  const double radius = height_ / 2;
  paint_rounded(painter, QRectF(0, 0, width(), height_), radius, to_qcolor(style.accent_soft));
  // The fill lies over the full-width track with the same radius, and takes the style's accent
  // when the caller gave no colour.
  paint_rounded(painter, QRectF(0, 0, fill_width(), height_), radius, to_qcolor(color_.value_or(style.accent)));
}

// CheckBox

namespace {
constexpr double kCheckSymbol = 18;
constexpr double kCheckGap = 10;
}  // namespace

CheckBox::CheckBox(model::Binding<bool> is_on, std::string text, QWidget* parent)
    : QAbstractButton(parent), is_on_(std::move(is_on)), text_(std::move(text)) {
  setText(to_qstring(text_));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The state lives in the binding alone. The base class's checked flag is not used, so
  // isChecked() does not tell whether the box is ticked.
  connect(this, &QAbstractButton::clicked, this, [this] {
    is_on_.set(!is_on_.get());
    update();
  });
}

QSize CheckBox::sizeHint() const {
  const QFontMetricsF metrics(to_qfont(style_of(this).font(13.5, model::FontWeight::Medium)));
  // A title 80.2 wide gives 18 + 10 + 81 = 109. The font must match the one in paintEvent(), or
  // the text would not fit the fixed size.
  const double width = kCheckSymbol + kCheckGap + std::ceil(metrics.horizontalAdvance(to_qstring(text_)));
  return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(std::max(kCheckSymbol, metrics.height())))};
}

void CheckBox::paintEvent(QPaintEvent*) {
  const auto& style = style_of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const bool on = is_on_.get();
  const double middle = height() / 2.0;
  // The symbol is placed by its centre, so half its size puts its left edge at x = 0.
  paint_symbol(painter, on ? "checkmark.square.fill"_sym : "square"_sym, kCheckSymbol,
               to_qcolor(on ? style.accent : style.text_soft), QPointF(kCheckSymbol / 2, middle), devicePixelRatioF());
  const auto font = to_qfont(style.font(13.5, model::FontWeight::Medium));
  const QFontMetricsF metrics(font);
  painter.setFont(font);
  painter.setPen(to_qcolor(style.text));
  painter.drawText(QPointF(kCheckSymbol + kCheckGap, middle + (metrics.ascent() - metrics.descent()) / 2),
                   to_qstring(text_));
}

}  // namespace kestrove::app::ui
