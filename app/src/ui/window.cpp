/*
 * Stores the style on the window with set_style, so that paintEvent can read it back with
 * style_of, and puts one equal margin around the content column.
 */
#include "ui/window.h"

#include <QPainter>

#include "ui/qt_style.h"

namespace kestrove::app::ui {

Window::Window(std::string title, const model::Style& style, int margin, QWidget* parent) : QWidget(parent) {
  set_style(*this, style);
  setWindowTitle(to_qstring(title));
  content_ = new QVBoxLayout(this);
  content_->setContentsMargins(margin, margin, margin, margin);
}

void Window::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), to_qcolor(style_of(this).background));
}

}  // namespace kestrove::app::ui
