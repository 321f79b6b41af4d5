// The app's entry: one application object, the pinned fonts, the one model, and the main window's frame. The
// coordinator, the panel and the account windows are built on this frame.
#include <QApplication>

#include "model/app_model.h"
#include "ui/components.h"
#include "ui/qt_style.h"
#include "ui/window.h"

namespace {

using namespace kestrove::app;

// The status of the model as two lines, redrawn whenever the model changes.
class StatusLines : public QWidget {
 public:
  StatusLines(model::AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    const auto& style = ui::style_of(parent);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    headline_ = new ui::WrappingText({}, style.title(20), style.text, 0, this);
    subline_ = new ui::WrappingText({}, style.font(13, model::FontWeight::Regular), style.text_soft, 0, this);
    column->addWidget(headline_);
    column->addWidget(subline_);
    token_ = model_.observe([this] { redraw(); });
    redraw();
  }
  ~StatusLines() override { model_.stop_observing(token_); }

 private:
  void redraw() {
    headline_->set_text(model_.panel_headline());
    subline_->set_text(model::subline(model_.status(), model_.last_checked(), model_.unsent()));
  }

  model::AppModel& model_;
  ui::WrappingText* headline_;
  ui::WrappingText* subline_;
  std::uint64_t token_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kestrove"));
  ui::install_fonts();
  model::AppModel model;
  ui::Window window("Kestrove", model::Style::moss_on_washi());
  auto* row = new QHBoxLayout;
  row->setSpacing(14);
  row->addWidget(new ui::LogoMark(48, &window), 0, Qt::AlignTop);
  row->addWidget(new StatusLines(model, &window), 1);
  window.content().addLayout(row);
  window.content().addStretch(1);
  window.resize(480, 200);
  window.show();
  return QApplication::exec();
}
