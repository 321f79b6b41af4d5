/*
 * Bridges the toolkit-free style model to Qt: colours, fonts, texts, icons and the style a widget
 * tree draws with. The two install functions change application-wide Qt state and report whether
 * it worked. set_style leaves a pointer on a root widget, and style_of finds it again by climbing
 * the parents, so drawing code needs only its own widget. Icons are rendered from SVG in the asked
 * colour and kept in a process-wide cache.
 */
#include "ui/qt_style.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QLibraryInfo>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>
#include <QTranslator>
#include <cmath>
#include <memory>

namespace kestrove::app::ui {
namespace {

// Where the symbol images are read from (adwaita-icon-theme, in scripts/packages.txt).
constexpr const char* kIconRoot = "/usr/share/icons/Adwaita/scalable";
constexpr const char* kStyleProperty = "kestroveStyle";

// Tries each subfolder of the icon root and returns the first that holds the file; an empty path
// means that none does.
QString icon_path(std::string_view icon) {
  const QDir root(QString::fromLatin1(kIconRoot));
  const auto file = to_qstring(icon) + QStringLiteral(".svg");
  for (const auto& context : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const auto path = root.filePath(context + QLatin1Char('/') + file);
    if (QFile::exists(path)) return path;
  }
  return {};
}

QFont::Weight to_qweight(model::FontWeight weight) {
  switch (weight) {
    case model::FontWeight::Regular:
      return QFont::Normal;
    case model::FontWeight::Medium:
      return QFont::Medium;
    case model::FontWeight::Semibold:
      return QFont::DemiBold;
    case model::FontWeight::Bold:
      return QFont::Bold;
  }
  return QFont::Normal;
}

}  // namespace

QColor to_qcolor(model::Color color, double opacity) {
  QColor out(color.red, color.green, color.blue);
  out.setAlphaF(static_cast<float>(opacity));
  return out;
}

QString to_qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QFont to_qfont(const model::FontSpec& font_spec) {
  QFont font(to_qstring(model::family_of(font_spec.design)));
  font.setWeight(to_qweight(font_spec.weight));
  if (font_spec.design == model::FontDesign::Monospaced) font.setStyleHint(QFont::Monospace);
  // Qt sizes points by the screen's logical resolution; the style's points are meant as pixels.
  double dpi = 96;
  if (const auto* screen = QGuiApplication::primaryScreen()) dpi = screen->logicalDotsPerInchY();
  // Points are 1/72 inch, so this cancels Qt's own conversion: size 13 at 96 dpi becomes 9.75
  // points, which Qt turns back into 13 pixels.
  font.setPointSizeF(font_spec.size * 72.0 / dpi);
  return font;
}

bool install_dutch_qt_texts() {
  // Owned by the application from here on; installed once however often this is called.
  static QTranslator* installed = nullptr;
  if (installed != nullptr) return true;
  // Until installation succeeds the unique_ptr owns the translator and deletes it on either early
  // return, leaving `installed` null so that a later call tries again. After release the parent,
  // the application object, deletes it.
  auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
  if (!translator->load(QStringLiteral("qtbase_nl"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return false;
  if (!QCoreApplication::installTranslator(translator.get())) return false;
  installed = translator.release();
  return true;
}

bool install_fonts() {
  struct Pinned {
    const char* family;
    const char* files[2];
  };
  static const Pinned pinned[] = {
      {"Noto Sans",
       {"/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", "/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf"}},
      {"Noto Serif",
       {"/usr/share/fonts/truetype/noto/NotoSerif-Regular.ttf", "/usr/share/fonts/truetype/noto/NotoSerif-Bold.ttf"}},
      {"DejaVu Sans Mono",
       {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"}},
  };
  bool all = true;
  // A family the system already offers is left alone. Otherwise one loadable file of the two is
  // enough for the family to count as loaded, and one family without any makes the result false,
  // though the remaining families are still tried.
  for (const auto& font : pinned) {
    if (QFontDatabase::hasFamily(QString::fromLatin1(font.family))) continue;
    bool loaded = false;
    // The call stands left of the || on purpose: with `loaded` first, a loaded regular file would
    // short-circuit and the bold file would never be added.
    for (const auto* file : font.files)
      loaded = QFontDatabase::addApplicationFont(QString::fromLatin1(file)) >= 0 || loaded;
    all = all && loaded;
  }
  return all;
}

void set_style(QWidget& root, const model::Style& style) {
  // Only the address is stored, so the style must outlive every widget under `root` that may still
  // ask for it.
  root.setProperty(kStyleProperty, QVariant::fromValue(reinterpret_cast<quintptr>(&style)));
  root.update();
}

const model::Style& style_of(const QWidget* widget) {
  // The nearest ancestor with the property wins, the widget itself included, so a subtree can
  // carry its own style. A null widget, or a chain without the property, gets the default style.
  for (; widget != nullptr; widget = widget->parentWidget()) {
    const auto value = widget->property(kStyleProperty);
    if (value.isValid()) return *reinterpret_cast<const model::Style*>(value.value<quintptr>());
  }
  return model::Style::moss_on_washi();
}

QPixmap symbol_pixmap(model::Symbol symbol, double size, const QColor& color, double device_pixel_ratio) {
  return icon_pixmap(symbol.icon(), size, color, device_pixel_ratio);
}

QPixmap icon_pixmap(std::string_view icon, double size, const QColor& color, double device_pixel_ratio) {
  // Everything that affects the pixels is in the key, alpha included through HexArgb; a new input
  // to the drawing must be added here, or calls would get each other's pictures.
  const auto key = QStringLiteral("%1|%2|%3|%4")
                       .arg(to_qstring(icon))
                       .arg(size)
                       .arg(color.name(QColor::HexArgb))
                       .arg(device_pixel_ratio);
  static QHash<QString, QPixmap> cache;
  if (auto found = cache.find(key); found != cache.end()) return *found;

  // Rendered at device resolution: size 16 at ratio 1.25 gives 20 pixels. The minimum of 1 keeps
  // the image valid when the size rounds to zero.
  const int pixels = std::max(1, static_cast<int>(std::lround(size * device_pixel_ratio)));
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QSvgRenderer renderer(icon_path(icon));
  {
    // The inner scope ends the painter before the image is converted to a pixmap.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    // The symbolic icons are drawn in one dark grey; keep their shape and paint it in the asked colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn keeps the alpha already drawn and takes the colour from this fill; an icon that
    // drew nothing therefore stays fully transparent.
    painter.fillRect(image.rect(), color);
  }
  auto pixmap = QPixmap::fromImage(image);
  // Makes Qt lay the pixmap out in logical units: 32 pixels at ratio 2 take up 16. Set before the
  // insert so that cached copies carry it too.
  pixmap.setDevicePixelRatio(device_pixel_ratio);
  cache.insert(key, pixmap);
  return pixmap;
}

}  // namespace kestrove::app::ui
