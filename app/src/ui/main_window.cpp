#include "ui/main_window.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/components.h"
#include "ui/overview.h"
#include "ui/panel.h"
#include "ui/qt_style.h"

namespace kestrove::app::ui {
namespace {

// The status of the model as two lines.
class StatusLines : public QWidget {
 public:
  StatusLines(model::AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    const auto& style = style_of(parent);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    headline_ = new WrappingText({}, style.title(20), style.text, 0, this);
    subline_ = new WrappingText({}, style.font(13, model::FontWeight::Regular), style.text_soft, 0, this);
    column->addWidget(headline_);
    column->addWidget(subline_);
    token_ = model_.observe([this] { redraw(); });
    redraw();
  }
  StatusLines(const StatusLines&) = delete;
  StatusLines& operator=(const StatusLines&) = delete;
  ~StatusLines() override { model_.stop_observing(token_); }

 private:
  void redraw() {
    headline_->set_text(model_.panel_headline());
    subline_->set_text(model::subline(model_.status(), model_.last_checked(), model_.unsent()));
  }

  model::AppModel& model_;
  WrappingText* headline_;
  WrappingText* subline_;
  std::uint64_t token_ = 0;
};

}  // namespace

std::unique_ptr<Window> make_main_window(model::AppModel& model, PanelHost* panel, std::string zone) {
  using namespace model::symbol_literals;
  auto window = std::make_unique<Window>("Kestrove", model::Style::moss_on_washi());
  window->setMinimumWidth(860);
  window->content().setSpacing(20);
  auto* row = new QHBoxLayout;
  row->setSpacing(14);
  row->addWidget(new LogoMark(48, window.get()), 0, Qt::AlignTop);
  auto* status = new StatusLines(model, window.get());
  status->setMinimumWidth(380);
  row->addWidget(status, 1);
  if (panel != nullptr && !panel->has_tray()) {
    // No tray: the panel drops from this button instead.
    auto* button = new StyledButton(
        "Menu", "chevron.down"_sym, model::ButtonKind::Quiet, false, false, [] {}, window.get());
    button->setObjectName(kPanelButtonName);
    QObject::connect(button, &QAbstractButton::clicked, button, [panel, button] {
      panel->show_panel_under(QRect(button->mapToGlobal(QPoint(0, 0)), button->size()));
    });
    row->addWidget(button, 0, Qt::AlignTop);
  }
  window->content().addLayout(row);
  window->content().addWidget(new AttentionOverview(model, std::move(zone), window.get()));
  window->content().addStretch(1);
  return window;
}

}  // namespace kestrove::app::ui
