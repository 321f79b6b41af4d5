// The components that only show: texts, symbols, the logo, initials, the card, bullets and notices.
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QTextLayout>
#include <cmath>

#include "ui/components.h"
#include "ui/paint_internal.h"
#include "ui/qt_style.h"

namespace kestrove::app::ui {

using namespace model::symbol_literals;

WrappingText::WrappingText(std::string text, model::FontSpec font, model::Color color, std::size_t max_lines,
                           QWidget* parent)
    : QWidget(parent), text_(std::move(text)), font_(font), color_(color), max_lines_(max_lines) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // The flag says in the policy what hasHeightForWidth() reports: the height follows from the
  // width.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void WrappingText::set_text(std::string text) {
  text_ = std::move(text);
  // A new text can need another number of lines, so the layout has to ask for the sizes again;
  // update() alone would repaint within the old height.
  updateGeometry();
  update();
}

// Both the height calculation and the painting use this method, so the room reserved and the lines
// drawn agree. It lays the text out afresh on each call and keeps nothing.
QStringList WrappingText::lines_at(int width) const {
  const auto font = to_qfont(font_);
  const auto text = to_qstring(text_);
  QTextLayout layout(text, font);
  QTextOption option;
  // Breaks at word boundaries where possible, but inside a word that is wider than the line, so
  // long unbroken text stays within the width.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QStringList lines;
  std::vector<int> starts;
  layout.beginLayout();
  for (auto line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // A width of zero or less is raised to 1.
    line.setLineWidth(std::max(1, width));
    // The start of each line is kept so that a cut can go back to the source text, not to the
    // already trimmed lines.
    starts.push_back(line.textStart());
    lines << text.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  if (max_lines_ > 0 && static_cast<std::size_t>(lines.size()) > max_lines_) {
    const QFontMetricsF metrics(font);
    // With a limit of 2 and 4 lines laid out, the first line stays and everything from starts[1]
    // on is joined into one string, which elidedText() then cuts to the width. Eliding the second
    // line alone would not work: it already fits, so it would get no ellipsis.
    const auto rest = text.mid(starts[max_lines_ - 1]).simplified();
    lines = lines.mid(0, static_cast<qsizetype>(max_lines_ - 1));
    lines << metrics.elidedText(rest, Qt::ElideRight, std::max(1, width));
  }
  return lines;
}

int WrappingText::heightForWidth(int width) const {
  const QFontMetricsF metrics(to_qfont(font_));
  // An empty text still takes the height of one line, so a row does not collapse.
  const auto count = std::max<qsizetype>(1, lines_at(width).size());
  return static_cast<int>(std::ceil(count * metrics.lineSpacing()));
}

QSize WrappingText::sizeHint() const {
  const QFontMetricsF metrics(to_qfont(font_));
  // The extra pixel leaves room for rounding, so a text given its natural width does not wrap.
  const int natural = static_cast<int>(std::ceil(metrics.horizontalAdvance(to_qstring(text_)))) + 1;
  // The preferred width stops at 420; a longer text asks for more lines instead of a wider window.
  return {std::min(natural, 420), needed_height()};
}

// The minimum width is at most 60, so a layout can squeeze the text and let it wrap, while the
// height still covers each line at the last known width.
QSize WrappingText::minimumSizeHint() const { return {std::min(sizeHint().width(), 60), needed_height()}; }

int WrappingText::needed_height() const {
  if (laid_out_width_ > 0) return heightForWidth(laid_out_width_);
  const QFontMetricsF metrics(to_qfont(font_));
  const int natural = static_cast<int>(std::ceil(metrics.horizontalAdvance(to_qstring(text_)))) + 1;
  return heightForWidth(std::min(natural, 420));
}

void WrappingText::resizeEvent(QResizeEvent*) {
  // Only the width affects wrapping, so a change of height alone is ignored.
  if (width() == laid_out_width_) return;
  // Has to be taken before laid_out_width_ changes, since needed_height() reads it. Asking for a
  // new layout only when the height differs keeps a resize from setting off needless further
  // layouts.
  const int before = needed_height();
  laid_out_width_ = width();
  if (needed_height() != before) updateGeometry();
}

void WrappingText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const auto font = to_qfont(font_);
  const QFontMetricsF metrics(font);
  painter.setFont(font);
  painter.setPen(to_qcolor(color_));
  const auto lines = lines_at(width());
  double y = metrics.ascent();
  // Two lines of 18 in a box of 60 move down by (60 - 36) / 2 = 12. In a box that is too low the
  // shift stays 0, so the first line remains visible.
  if (centred_) y += std::max(0.0, (height() - static_cast<double>(lines.size()) * metrics.lineSpacing()) / 2);
  for (const auto& line : lines) {
    painter.drawText(QPointF(0, y), line);
    y += metrics.lineSpacing();
  }
}

SymbolView::SymbolView(model::Symbol symbol, double size, model::Color color, double frame_width, QWidget* parent)
    : QWidget(parent), symbol_(symbol), size_(size), color_(color) {
  setFixedSize(static_cast<int>(std::ceil(frame_width)), static_cast<int>(std::ceil(std::max(frame_width, size))));
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint_symbol(painter, symbol_, size_, to_qcolor(color_), QPointF(width() / 2.0, size_ / 2 + 1), devicePixelRatioF());
}

LogoMark::LogoMark(double size, QWidget* parent) : QWidget(parent), size_(size) {
  const int side = static_cast<int>(std::ceil(size));
  setFixedSize(side, side);
}

void LogoMark::paintEvent(QPaintEvent*) {
  const auto& style = style_of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF square(0, 0, size_, size_);
  const QPointF center = square.center();
  painter.setPen(Qt::NoPen);
  painter.setBrush(to_qcolor(style.accent_soft));
  painter.drawEllipse(square);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(to_qcolor(style.accent, 0.25), style.line));
  // A pen draws half its width on each side of the path, so the ring is moved inwards by that half
  // to stay inside the disc.
  const double inset = style.line / 2;
  painter.drawEllipse(square.adjusted(inset, inset, -inset, -inset));
  // The sizes and offsets scale with the logo: at size 100 the cloud is 46 and centred at (50,
  // 48), and the lock is 17 and centred at (50, 56). The lock is painted second, in the disc's
  // colour, so it looks cut out of the cloud.
  paint_symbol(painter, "cloud.fill"_sym, 0.46 * size_, to_qcolor(style.accent), center - QPointF(0, 0.02 * size_),
               devicePixelRatioF());
  paint_symbol(painter, "lock.fill"_sym, 0.17 * size_, to_qcolor(style.accent_soft),
               center + QPointF(0, 0.02 * size_ + 0.04 * size_), devicePixelRatioF());
}

Initials::Initials(std::string name, double size, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), size_(size) {
  const int side = static_cast<int>(std::ceil(size));
  setFixedSize(side, side);
}

void Initials::paintEvent(QPaintEvent*) {
  const auto& style = style_of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF square(0, 0, size_, size_);
  painter.setPen(Qt::NoPen);
  painter.setBrush(to_qcolor(style.accent_soft));
  painter.drawEllipse(square);
  // The letter scales with the badge: a size of 40 gives a font of 16.8.
  painter.setFont(to_qfont(style.font(0.42 * size_, model::FontWeight::Semibold)));
  painter.setPen(to_qcolor(style.accent));
  painter.drawText(square, Qt::AlignCenter, to_qstring(model::initial_of(name_)));
  // The brush is cleared before the ring is drawn; otherwise the second ellipse would fill over
  // the letter.
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(to_qcolor(style.accent, 0.2), style.line));
  const double inset = style.line / 2;
  painter.drawEllipse(square.adjusted(inset, inset, -inset, -inset));
}

Card::Card(std::optional<model::Color> fill, double padding, QWidget* content, QWidget* parent)
    : QWidget(parent), fill_(fill) {
  auto* layout = new QVBoxLayout(this);
  const int pad = static_cast<int>(std::lround(padding));
  layout->setContentsMargins(pad, pad, pad, pad);
  // Adding the content to the layout makes the card its parent, so the card deletes it. The
  // content must not be null, as the next line uses it directly.
  layout->addWidget(content);
  // The content fills the card's width but keeps its own vertical policy.
  content->setSizePolicy(QSizePolicy::Expanding, content->sizePolicy().verticalPolicy());
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void Card::paintEvent(QPaintEvent*) {
  const auto& style = style_of(this);
  QPainter painter(this);
  const auto outline = to_qcolor(style.border);
  // The style's card colour is looked up at each paint when no fill was given, so it follows the
  // style the card finds then.
  paint_rounded(painter, rect(), model::corner_fraction::kCard * style.corner, to_qcolor(fill_.value_or(style.card)),
                &outline, style.line);
}

namespace {

// The 30-point disc behind a bullet's symbol.
class BulletDisc : public QWidget {
 public:
  BulletDisc(model::Symbol symbol, QWidget* parent) : QWidget(parent), symbol_(symbol) { setFixedSize(30, 30); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& style = style_of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(to_qcolor(style.accent_soft));
    painter.drawEllipse(QRectF(0, 0, 30, 30));
    paint_symbol(painter, symbol_, 14, to_qcolor(style.accent), QPointF(15, 15), devicePixelRatioF());
  }

 private:
  model::Symbol symbol_;
};

}  // namespace

Bullet::Bullet(model::Symbol symbol, std::string text, QWidget* parent) : QWidget(parent) {
  // The text's font and colour are taken from the parent's style once, here; the disc reads its
  // own at each paint.
  const auto& style = style_of(parent);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(new BulletDisc(symbol, this), 0, Qt::AlignVCenter);
  // Without an alignment the text gets the height its width needs; it centres its lines itself.
  auto* label = new WrappingText(std::move(text), style.font(13.5, model::FontWeight::Regular), style.text, 0, this);
  label->set_centred_vertically(true);
  // The stretch gives the text the width left beside the disc, and that width decides how many
  // lines it needs.
  row->addWidget(label, 1);
}

Notice::Notice(std::string text, model::Symbol symbol, QWidget* parent) : QWidget(parent) {
  const auto& style = style_of(parent);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 14, 14, 14);
  row->setSpacing(10);
  // Aligned to the top, the symbol stays beside the first line when the text wraps onto several.
  row->addWidget(new SymbolView(symbol, 16, style.warning, 16, this), 0, Qt::AlignTop);
  row->addWidget(new WrappingText(std::move(text), style.font(13, model::FontWeight::Regular), style.text, 0, this), 1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void Notice::paintEvent(QPaintEvent*) {
  const auto& style = style_of(this);
  QPainter painter(this);
  paint_rounded(painter, rect(), model::corner_fraction::kNotice * style.corner, to_qcolor(style.warning_soft));
}

}  // namespace kestrove::app::ui
