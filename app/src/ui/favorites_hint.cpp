/*
 * Draws, in code, a small file manager window with the Kestrove folder selected in its sidebar,
 * and shows it below an optional sentence. favorites_picture() paints the image at double
 * resolution; Picture keeps that image and scales it to the width it gets. The constants kWidth
 * and kHeight tie both together: they are the coordinate space of the drawing and the aspect ratio
 * of the widget.
 */
#include "ui/favorites_hint.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <string_view>

#include "model/reworded_texts.h"
#include "model/texts.h"
#include "ui/components.h"
#include "ui/qt_style.h"

namespace kestrove::app::ui {
namespace {

using namespace model::symbol_literals;

constexpr int kWidth = 600;
constexpr int kHeight = 236;

// The picture scaled to fit at most 600 points wide, keeping its aspect ratio, with rounded, outlined corners.
class Picture : public QWidget {
 public:
  // The image is drawn once here, and painting only scales it.
  explicit Picture(QWidget* parent) : QWidget(parent), image_(favorites_picture()) {
    setAccessibleName(to_qstring(FavoritesHintView::sentence()));
    setMaximumWidth(kWidth);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  }
  bool hasHeightForWidth() const override { return true; }
  // Multiplies before dividing, because integer division first would give 0 below 600. A width of
  // 300 gives 118, and a width of 800 is capped at 600 and gives 236.
  int heightForWidth(int width) const override { return std::min(width, kWidth) * kHeight / kWidth; }
  QSize sizeHint() const override { return {kWidth, kHeight}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& style = style_of(this);
    const int width = std::min(this->width(), kWidth);
    const QRectF frame(0, 0, width, width * double(kHeight) / kWidth);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath rounded;
    // A pen is centred on its path, so the path moves in by half a line to keep the whole outline
    // inside the widget; a line of 1 moves it by 0.5.
    rounded.addRoundedRect(frame.adjusted(style.line / 2, style.line / 2, -style.line / 2, -style.line / 2),
                           style.corner, style.corner);
    // The clip applies to the image only. Still in force, it would cut off the outer half of the
    // outline drawn below.
    painter.save();
    painter.setClipPath(rounded);
    painter.drawImage(frame, image_);
    painter.restore();
    painter.setPen(QPen(to_qcolor(style.border), style.line));
    painter.drawPath(rounded);
  }

 private:
  QImage image_;
};

}  // namespace

std::string_view FavoritesHintView::sentence() { return model::reworded::kFolderInSidebar; }

FavoritesHintView::FavoritesHintView(bool show_sentence, QWidget* parent) : QWidget(parent) {
  const auto& style = style_of(parent != nullptr ? parent : this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  // Without the visible sentence, Picture still carries it as its accessible name.
  if (show_sentence) {
    column->addWidget(new WrappingText(std::string(sentence()), style.font(14, model::FontWeight::Regular),
                                       style.text_soft, 0, this));
  }
  column->addWidget(new Picture(this));
}

QImage favorites_picture() {
  // A fixed style, so the picture does not follow the style of the widget that shows it.
  const auto& style = model::Style::moss_on_washi();
  QImage image(kWidth * 2, kHeight * 2, QImage::Format_ARGB32_Premultiplied);
  // The image has 1200 by 472 pixels, and with this ratio the painter works in 600 by 236. It must
  // be set before the painter starts.
  image.setDevicePixelRatio(2);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor soft = to_qcolor(style.text_soft);
  const QColor text = to_qcolor(style.text);

  // The title bar with its three window buttons on the right, as a Linux desktop draws them.
  p.fillRect(QRectF(0, 0, kWidth, 34), QColor(0xEB, 0xEA, 0xE6));
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 3; ++i) {
    p.setBrush(QColor(0xC9, 0xC7, 0xC1));
    // Counted from the right: the centres lie at 578, 556 and 534.
    p.drawEllipse(QPointF(kWidth - 22 - i * 22, 17), 6, 6);
  }
  QFont bold = to_qfont(style.font(12, model::FontWeight::Semibold));
  p.setFont(bold);
  p.setPen(text);
  p.drawText(QRectF(0, 0, kWidth, 34), Qt::AlignCenter, QStringLiteral("Kestrove"));

  // The sidebar with the places; Kestrove among them, selected.
  const QRectF sidebar(0, 34, 190, kHeight - 34);
  p.fillRect(sidebar, QColor(0xF4, 0xF3, 0xF0));
  p.setPen(QPen(QColor(0xDD, 0xDB, 0xD5), 1));
  p.drawLine(sidebar.topRight(), sidebar.bottomRight());
  p.drawLine(QPointF(0, 34), QPointF(kWidth, 34));
  struct Place {
    std::string_view name;
    model::Symbol symbol;
  };
  const Place places[] = {{"Persoonlijke map", "person.circle"_sym}, {"Documenten", "doc"_sym},
                          {"Downloads", "arrow.down.circle"_sym},   {"Kestrove", "folder.fill"_sym},
                          {"Prullenbak", "trash.slash"_sym}};
  QFont body = to_qfont(style.font(12.5, model::FontWeight::Regular));
  // Rows of 28 follow each other every 34. The five start at 48, 82, 116, 150 and 184, and the
  // last ends at 212; a sixth would end at 246, below the picture's 236.
  double y = 48;
  for (const auto& place : places) {
    // The selected row is recognised by its name, so the text here and in the list must stay the
    // same.
    const bool ours = place.name == "Kestrove";
    const QRectF line(8, y, sidebar.width() - 16, 28);
    if (ours) {
      p.setPen(Qt::NoPen);
      p.setBrush(to_qcolor(style.accent_soft));
      p.drawRoundedRect(line, 6, 6);
    }
    const auto colour = ours ? to_qcolor(style.accent) : soft;
    p.drawPixmap(QPointF(line.left() + 8, line.top() + 6), symbol_pixmap(place.symbol, 16, colour, 2));
    p.setFont(ours ? bold : body);
    p.setPen(ours ? text : soft);
    p.drawText(line.adjusted(34, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, to_qstring(place.name));
    y += 34;
  }

  // The folder's content: a few files and folders in a grid.
  constexpr std::string_view items[] = {"Foto's", model::texts::kSharedWithAnna, "offerte.pdf", "begroting.ods",
                                        "notities.txt"};
  double x = 214;
  double top = 56;
  for (const std::string_view item : items) {
    // Folders are told from files by name, so a new folder in the list has to be added here too.
    const bool folder = item == "Foto's" || item == model::texts::kSharedWithAnna;
    const auto symbol = folder ? "folder.fill"_sym : "doc"_sym;
    // The icon of 40 starts at x + 22 and the label of 96 at x - 6, so both are centred on x + 42.
    p.drawPixmap(QPointF(x + 22, top), symbol_pixmap(symbol, 40, folder ? to_qcolor(style.accent) : soft, 2));
    p.setFont(body);
    p.setPen(text);
    p.drawText(QRectF(x - 6, top + 46, 96, 36), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
               to_qstring(item));
    x += 96;
    // Columns start at 214, 310, 406 and 502. After the fourth item x is 598, above 510, so the
    // fifth begins a second row at 214, 90 lower.
    if (x > kWidth - 90) {
      x = 214;
      top += 90;
    }
  }
  return image;
}

}  // namespace kestrove::app::ui
