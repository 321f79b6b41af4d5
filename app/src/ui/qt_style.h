// The Style in Qt terms: colours, fonts at one pixel per point, the pinned font families, the style a widget
// finds in its surroundings, and the symbol images tinted as the views ask. Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <string_view>

#include "model/style.h"
#include "model/symbols.h"

namespace kestrove::app::ui {

QColor to_qcolor(model::Color color, double opacity = 1);
// The font of `font_spec`, sized so that one point of the style is one pixel on the screen.
QFont to_qfont(const model::FontSpec& font_spec);
QString to_qstring(std::string_view text);

// Makes sure the pinned families are there: those fontconfig does not list are loaded from their Debian files.
// Returns false when one of them could be found nowhere (the app then draws with what Qt substitutes).
bool install_fonts();

// Qt's own texts in Dutch (the buttons and labels of its dialogs: the save dialog's "Opslaan", "Annuleren",
// "Bestandsnaam:"), from the Dutch translations of the installed Qt. Returns false when they are not installed
// (package qt6-translations-l10n); Qt's dialogs then speak English. Call once, after the application exists.
bool install_dutch_qt_texts();

// Sets the style that `root` and every widget inside it draws with.
void set_style(QWidget& root, const model::Style& style);
// The style of the nearest widget, from `widget` up, that has one set; Style::moss_on_washi() when none has.
const model::Style& style_of(const QWidget* widget);

// The symbol's image, `size` pixels square (times the device pixel ratio), in one colour.
QPixmap symbol_pixmap(model::Symbol symbol, double size, const QColor& color, double device_pixel_ratio = 1);
// The same for an icon of the theme named directly (the symbol table's sheet shows them side by side).
QPixmap icon_pixmap(std::string_view icon, double size, const QColor& color, double device_pixel_ratio = 1);

}  // namespace kestrove::app::ui
