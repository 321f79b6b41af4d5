// The view components every window builds from: the logo, an initials badge, a button in four kinds, a labelled
// text field, a switch and a row with a switch, a segmented picker, a progress bar, a card, a bullet line, a
// warning notice and a check box. Each draws only with the colours, corner, hairline and fonts of the style it
// finds (style_of) and the looks of model/component_looks.h; none keeps state beyond what its caller binds:
// after the caller changes a bound value, refresh() redraws from it. Main thread only.
#pragma once

#include <QAbstractButton>
#include <QLineEdit>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/binding.h"
#include "model/component_looks.h"
#include "model/style.h"
#include "model/symbols.h"

class QLabel;
class QBoxLayout;

namespace kestrove::app::ui {

// A text that wraps onto as many lines as it needs, or cuts at `max_lines` lines with an ellipsis (0: no limit).
// Its height follows its width.
class WrappingText : public QWidget {
 public:
  WrappingText(std::string text, model::FontSpec font, model::Color color, std::size_t max_lines = 0,
               QWidget* parent = nullptr);
  // Draws the lines in the middle of a taller box instead of at its top (a row whose parts are centred).
  void set_centred_vertically(bool centred) { centred_ = centred; }
  void set_text(std::string text);
  const std::string& text() const { return text_; }
  // The lines as drawn at `width`: the last one ends in "…" when the text was cut.
  QStringList lines_at(int width) const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The height the text needs at the width it was last given (or at its natural width before that).
  int needed_height() const;

  std::string text_;
  model::FontSpec font_;
  model::Color color_;
  std::size_t max_lines_;
  bool centred_ = false;
  // The width the layout last gave; the size hints follow it, so a layout that asks for sizes rather than for
  // heights at widths still leaves room for every line.
  int laid_out_width_ = 0;
};

// A symbol image in a frame of its own width, as icon(n, colour, w) in the layouts.
class SymbolView : public QWidget {
 public:
  SymbolView(model::Symbol symbol, double size, model::Color color, double frame_width, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  model::Symbol symbol_;
  double size_;
  model::Color color_;
};

class LogoMark : public QWidget {
 public:
  explicit LogoMark(double size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double size_;
};

class Initials : public QWidget {
 public:
  Initials(std::string name, double size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string name_;
  double size_;
};

class StyledButton : public QAbstractButton {
 public:
  StyledButton(std::string title, std::optional<model::Symbol> symbol, model::ButtonKind kind, bool disabled,
               bool large, std::function<void()> action, QWidget* parent = nullptr);
  void set_disabled(bool disabled);
  model::ButtonLook look() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string title_;
  std::optional<model::Symbol> symbol_;
  model::ButtonKind kind_;
  bool disabled_;
  bool large_;
  std::function<void()> action_;
};

class Field : public QWidget {
 public:
  Field(std::string label, model::Binding<std::string> text, std::string placeholder, bool secure, bool monospaced,
        bool live = true, QWidget* parent = nullptr);
  // Live: an editable entry. Not live: the bound text as a static line (bullets when secure).
  void set_live(bool live);
  void refresh();
  // The editable entry while live, none otherwise.
  QLineEdit* entry() const { return entry_; }
  // What the static line shows while not live.
  QString shown_text() const;

 private:
  void rebuild_box();

  model::Binding<std::string> text_;
  std::string placeholder_;
  bool secure_;
  bool monospaced_;
  bool live_;
  QWidget* box_ = nullptr;
  QLineEdit* entry_ = nullptr;
  WrappingText* static_line_ = nullptr;
};

class StyledSwitch : public QAbstractButton {
 public:
  explicit StyledSwitch(model::Binding<bool> is_on, QWidget* parent = nullptr);
  void refresh();
  // 0 with the knob at the leading end (off), 1 at the trailing end (on); in between while it slides.
  double knob_position() const { return position_; }
  QVariantAnimation& animation() { return animation_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  model::Binding<bool> is_on_;
  double position_ = 0;
  QVariantAnimation animation_;
};

class SwitchRow : public QWidget {
 public:
  SwitchRow(std::string title, std::optional<std::string> detail, model::Binding<bool> is_on,
            QWidget* parent = nullptr);
  StyledSwitch& toggle() const { return *switch_; }
  bool has_detail() const { return detail_ != nullptr; }

 private:
  StyledSwitch* switch_;
  WrappingText* detail_ = nullptr;
};

class SegmentPicker : public QWidget {
 public:
  SegmentPicker(std::vector<std::string> options, model::Binding<int> selection, bool small, QWidget* parent = nullptr);
  void refresh() { update(); }
  // Segment i's rectangle, inside the track's padding.
  QRectF segment_rect(std::size_t index) const;
  std::optional<std::size_t> selected() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::vector<double> segment_widths() const;
  model::FontSpec font_of(bool selected) const;

  std::vector<std::string> options_;
  model::Binding<int> selection_;
  bool small_;
};

class ProgressBar : public QWidget {
 public:
  ProgressBar(double value, double height, std::optional<model::Color> color = std::nullopt, QWidget* parent = nullptr);
  void set_value(double value);
  // The width of the fill at the bar's present width.
  double fill_width() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double value_;
  double height_;
  std::optional<model::Color> color_;
};

class Card : public QWidget {
 public:
  Card(std::optional<model::Color> fill, double padding, QWidget* content, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<model::Color> fill_;
};

class Bullet : public QWidget {
 public:
  Bullet(model::Symbol symbol, std::string text, QWidget* parent = nullptr);
};

class Notice : public QWidget {
 public:
  Notice(std::string text, model::Symbol symbol, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class CheckBox : public QAbstractButton {
 public:
  CheckBox(model::Binding<bool> is_on, std::string text, QWidget* parent = nullptr);
  void refresh() { update(); }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  model::Binding<bool> is_on_;
  std::string text_;
};

}  // namespace kestrove::app::ui
