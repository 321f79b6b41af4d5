// Small pieces the panel and the overview build from: stacks with the spacing of the layouts, a one-line text cut
// in the middle, a spinner, a button area that puts its buttons in a row when they fit and in a column otherwise,
// and a container that rebuilds its content from a plan after every change of what it shows. Main thread only.
#pragma once

#include <QBoxLayout>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "model/overview_plan.h"
#include "model/style.h"
#include "ui/components.h"

namespace kestrove::app::ui {

// Runs `rebuild` once on the event loop: calls before it runs add nothing, and it runs only while `scheduled` is
// still set (a rebuild done meanwhile clears it). A view rebuilt this way never deletes, from inside a click's
// action, the button the click came from. `owner` outlives the flag's use; a destroyed owner runs nothing.
void schedule_once(QObject& owner, bool& scheduled, std::function<void()> rebuild);

// A vertical or horizontal stack without margins.
QVBoxLayout* column(int spacing);
QHBoxLayout* row(int spacing);
// A widget holding `layout`.
QWidget* holder(QLayout* layout, QWidget* parent);

// One line of text; a text that does not fit loses its middle ("begin…end").
class OneLineText : public QWidget {
 public:
  OneLineText(std::string text, model::FontSpec font, model::Color color, QWidget* parent = nullptr);
  // The text as drawn at the present width.
  QString shown() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  model::FontSpec font_;
  model::Color color_;
};

// A small indeterminate spinner.
class Spinner : public QWidget {
 public:
  explicit Spinner(double size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer timer_;
  int angle_ = 0;
};

// Buttons side by side (row(center, 8)) when they fit the width, else under each other (column(leading, 6)).
class ButtonArea : public QWidget {
 public:
  explicit ButtonArea(std::vector<QWidget*> buttons, QWidget* parent = nullptr);
  bool in_row() const { return in_row_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool fits(int width) const;
  std::vector<QWidget*> buttons_;
  bool in_row_ = true;
};

// Carries out an action of a plan. Coordinator actions go through the model's actions and do nothing without
// them; the host's windows open through `host`.
using Perform = std::function<void(const model::Action&)>;

// A view that rebuilds its content from the model: after a change it schedules one rebuild on the event loop (so
// a click whose action changes the model never deletes the button it came from while that runs).
class RebuildingView : public QWidget {
 public:
  RebuildingView(model::AppModel& model, QWidget* parent);
  RebuildingView(const RebuildingView&) = delete;
  RebuildingView& operator=(const RebuildingView&) = delete;
  ~RebuildingView() override;
  // Schedules a rebuild (after a change of the view's own state, too).
  void schedule_rebuild();
  // Rebuilds now.
  void rebuild_now();

 protected:
  // Fills `column` with the content for the model as it is now.
  virtual void build(QVBoxLayout& column) = 0;
  model::AppModel& model() const { return model_; }

 private:
  model::AppModel& model_;
  std::uint64_t token_ = 0;
  QWidget* content_ = nullptr;
  bool scheduled_ = false;
};

// A styled button for a plan's button.
StyledButton* make_button(const model::ButtonPlan& plan, std::function<void()> action, QWidget* parent);

}  // namespace kestrove::app::ui
