/*
 * Builds the small panel that drops from the tray icon, and the host that shows it.
 * MenuBarPanel::build() lays out the plan from plan_panel from top to bottom, and its buttons and
 * menu rows pass their actions to perform(), which adds the host's window callbacks. PanelHost
 * puts up the tray icon when there is a tray and creates the popup on first use, then keeps it and
 * places it afresh each time it is shown. The callbacks it gives the panel hide the popup before
 * they open a window.
 */
#include "ui/panel.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "model/panel_plan.h"
#include "ui/attention_views.h"
#include "ui/paint_internal.h"
#include "ui/qt_style.h"

namespace kestrove::app::ui {

using namespace model::symbol_literals;
using model::FontWeight;

namespace {

// row(top, 10) of a symbol and a column of texts.
QHBoxLayout* symbol_beside(QWidget* parent, model::Symbol symbol, double size, model::Color color, double frame,
                           QLayout* texts) {
  auto* line = row(10);
  // Aligned to the top, so the symbol stays beside the first line when the texts wrap.
  line->addWidget(new SymbolView(symbol, size, color, frame, parent), 0, Qt::AlignTop);
  line->addLayout(texts, 1);
  return line;
}

// A rectangle of the border colour, as high as the hairline.
class Divider : public QWidget {
 public:
  explicit Divider(QWidget* parent) : QWidget(parent) {
    // Rounded to whole pixels but at least 1: a line of 1.4 gives 1, and one of 0.3 would round to
    // 0 and vanish without the lower bound.
    setFixedHeight(std::max(1, static_cast<int>(std::lround(style_of(parent).line))));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), to_qcolor(style_of(this).border));
  }
};

// The recent change's symbol on a filled circle.
class DocBadge : public QWidget {
 public:
  explicit DocBadge(QWidget* parent) : QWidget(parent) { setFixedSize(26, 26); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& style = style_of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(to_qcolor(style.accent_soft));
    painter.drawEllipse(rect());
    // The centre at 13 is half of the fixed size of 26; the two have to change together.
    paint_symbol(painter, "doc"_sym, 13, to_qcolor(style.accent), QPointF(13, 13), devicePixelRatioF());
  }
};

}  // namespace

// Members come first, because rebuild_now() runs build(), which reads `zone_`. The width is fixed,
// so the content decides just the height.
MenuBarPanel::MenuBarPanel(model::AppModel& model, model::HostWindows host, std::string zone, QWidget* parent)
    : RebuildingView(model, parent), host_(std::move(host)), zone_(std::move(zone)) {
  setFixedWidth(kWidth);
  rebuild_now();
}

// The buttons and menu rows made in build() come through here and not straight to model::perform,
// so that actions which open a window get the callbacks in `host_`.
void MenuBarPanel::perform(const model::Action& action) const { model::perform(model(), action, host_); }

void MenuBarPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), to_qcolor(style_of(this).background));
}

// The blocks are independent of one another: each is added when its part of the plan is present,
// and the order of the tests is the order on screen. Header, divider and menu do not depend on
// such a test.
void MenuBarPanel::build(QVBoxLayout& outer) {
  const auto& style = style_of(this);
  const auto plan = model::plan_panel(style, model(), zone_);
  auto* owner = outer.parentWidget();
  outer.setContentsMargins(18, 18, 18, 18);
  outer.setSpacing(14);
  const auto text = [&](const std::string& value, double size, FontWeight weight, model::Color color,
                        std::size_t lines = 0) {
    return new WrappingText(value, style.font(size, weight), color, lines, owner);
  };
  // The click handler copies the action, because the plan it comes from is local to this build and
  // gone when the click arrives.
  const auto button = [&](const model::ActionButton& b) {
    return make_button(
        b.look, [this, action = b.action] { perform(action); }, owner);
  };

  // Header.
  auto* header = row(10);
  header->addWidget(new LogoMark(32, owner));
  header->addWidget(new WrappingText("Kestrove", style.title(18), style.text, 0, owner), 1);
  outer.addLayout(header);

  if (plan.status) {
    const auto& card = *plan.status;
    auto* content = column(8);
    auto* texts = column(2);
    texts->addWidget(text(card.headline, 14, FontWeight::Semibold, style.text));
    texts->addWidget(text(card.subline, 12, FontWeight::Regular, style.text_soft));
    content->addLayout(symbol_beside(owner, card.symbol, 21, card.icon_color, 24, texts));
    if (card.bar) {
      content->addWidget(new ProgressBar(*card.bar, 8, std::nullopt, owner));
      // Nested under the bar on purpose: a progress line without a bar is not shown.
      if (card.progress_line) {
        content->addWidget(
            new OneLineText(*card.progress_line, style.font(12, FontWeight::Regular), style.text_soft, owner));
      }
    }
    if (card.look) {
      // The stretch after the button takes the rest of the row, so the button keeps its own width
      // at the left. The other cards below use the same pattern.
      auto* buttons = row(0);
      buttons->addWidget(button(*card.look));
      buttons->addStretch(1);
      content->addLayout(buttons);
    }
    outer.addWidget(new Card(card.fill, 14, holder(content, owner), owner));
  }
  if (plan.extension_off) {
    const auto& card = *plan.extension_off;
    auto* content = column(8);
    auto* texts = column(2);
    texts->addWidget(text(card.headline, 14, FontWeight::Semibold, style.text));
    texts->addWidget(text(card.detail, 12, FontWeight::Regular, style.text_soft));
    content->addLayout(symbol_beside(owner, "puzzlepiece.extension"_sym, 21, style.warning, 24, texts));
    auto* buttons = row(0);
    buttons->addWidget(button(card.button));
    buttons->addStretch(1);
    content->addLayout(buttons);
    outer.addWidget(new Card(style.warning_soft, 14, holder(content, owner), owner));
  }
  // The plan just says whether to show this card; its texts are constants of the model.
  if (plan.signed_out_card) {
    auto* texts = column(2);
    texts->addWidget(text(std::string(model::kSignedOutTitle), 14, FontWeight::Semibold, style.text));
    texts->addWidget(text(std::string(model::kSignedOutDetail), 12, FontWeight::Regular, style.text_soft));
    outer.addWidget(new Card(
        std::nullopt, 14,
        holder(symbol_beside(owner, "person.crop.circle.badge.questionmark"_sym, 22, style.accent, 22, texts), owner),
        owner));
  }
  if (plan.crash_resume) {
    auto* texts = column(0);
    texts->addWidget(text(*plan.crash_resume, 12, FontWeight::Regular, style.text));
    outer.addWidget(new Card(
        std::nullopt, 12,
        holder(symbol_beside(owner, "arrow.clockwise.circle"_sym, 17, style.accent, 22, texts), owner), owner));
  }
  if (plan.other_copies) {
    auto* content = column(8);
    auto* texts = column(0);
    texts->addWidget(text(plan.other_copies->text, 12, FontWeight::Regular, style.text));
    content->addLayout(symbol_beside(owner, "square.on.square"_sym, 17, style.warning, 22, texts));
    // The text stands alone when the plan offers nothing to reveal, and no empty button row is
    // left behind.
    if (plan.other_copies->reveal) {
      auto* buttons = row(0);
      buttons->addWidget(button(*plan.other_copies->reveal));
      buttons->addStretch(1);
      content->addLayout(buttons);
    }
    outer.addWidget(new Card(style.warning_soft, 12, holder(content, owner), owner));
  }
  if (plan.attention) {
    auto* section = column(8);
    for (const auto& item : plan.attention->lines) section->addWidget(new AttentionLine(item, owner));
    auto* buttons = row(0);
    buttons->addWidget(button(plan.attention->more));
    buttons->addStretch(1);
    section->addLayout(buttons);
    outer.addLayout(section);
  }
  if (plan.sharing) {
    auto* section = column(8);
    section->setContentsMargins(2, 0, 2, 0);
    for (const auto& line : plan.sharing->lines) {
      auto* texts = column(2);
      texts->addWidget(text(line.title, 12.5, FontWeight::Medium, style.text, 2));
      texts->addWidget(text(line.detail, 11.5, FontWeight::Regular, style.text_soft, 2));
      // The bar is optional, while the spinner below is shown for every line, so a share without
      // known progress still looks busy.
      if (line.progress) texts->addWidget(new ProgressBar(*line.progress, 4, std::nullopt, owner));
      auto* spinner_frame = row(0);
      spinner_frame->setContentsMargins(2, 0, 2, 0);
      spinner_frame->addWidget(new Spinner(16, owner));
      auto* entry = row(10);
      entry->addLayout(spinner_frame);
      // Has to follow addLayout(), since setAlignment() finds just layouts that are already in the
      // row. It keeps the spinner beside the title when the texts take several lines.
      entry->setAlignment(spinner_frame, Qt::AlignTop);
      entry->addLayout(texts, 1);
      section->addLayout(entry);
    }
    if (plan.sharing->more) section->addWidget(text(*plan.sharing->more, 11.5, FontWeight::Regular, style.text_soft));
    outer.addLayout(section);
  }
  if (plan.notifications_off_note) outer.addWidget(new NotificationsOffNote(model(), owner));
  // Tested as a whole, so the heading does not appear over an empty list.
  if (!plan.recent.empty()) {
    auto* section = column(8);
    section->addWidget(text(std::string(model::kRecentHeading), 12, FontWeight::Semibold, style.text_soft));
    for (const auto& entry : plan.recent) {
      auto* line = row(10);
      line->addWidget(new DocBadge(owner));
      auto* texts = column(1);
      texts->addWidget(new OneLineText(entry.name, style.font(12.5, FontWeight::Regular), style.text, owner));
      texts->addWidget(new OneLineText(entry.time, style.font(11.5, FontWeight::Regular), style.text_soft, owner));
      line->addLayout(texts, 1);
      section->addLayout(line);
    }
    outer.addLayout(section);
  }

  outer.addWidget(new Divider(owner));
  auto* menu = column(0);
  for (const auto& entry : plan.menu) {
    menu->addWidget(new PanelRow(
        entry.symbol, entry.title, [this, action = entry.action] { perform(action); }, owner));
  }
  outer.addLayout(menu);
  // Takes leftover height, which keeps the menu directly under the divider.
  outer.addStretch(1);
}

// The row paints `title_` itself; setText() gives the same title to whatever asks the button for
// its text, such as accessibility tools. The row stretches across the panel, and its height is
// fixed to that of sizeHint().
PanelRow::PanelRow(model::Symbol symbol, std::string title, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), title_(to_qstring(title)) {
  setText(title_);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  QObject::connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

// The 20 for the symbol's column and the gap of 10 make the 30 at which paintEvent starts the
// title, with the same font. The height has a floor for small fonts: a font 12 high gives 16 + 14
// = 30, one 18 high gives 18 + 14 = 32.
QSize PanelRow::sizeHint() const {
  const auto& style = style_of(this);
  const QFontMetrics metrics(to_qfont(style.font(13.5, FontWeight::Regular)));
  return {20 + 10 + metrics.horizontalAdvance(title_), std::max(metrics.height(), 16) + 14};
}

void PanelRow::paintEvent(QPaintEvent*) {
  const auto& style = style_of(this);
  QPainter painter(this);
  // Size 14 centred on 10 covers x from 3 to 17, the middle of the 20 wide symbol column.
  paint_symbol(painter, symbol_, 14, to_qcolor(style.accent), QPointF(10, height() / 2.0), devicePixelRatioF());
  painter.setFont(to_qfont(style.font(13.5, FontWeight::Regular)));
  painter.setPen(to_qcolor(style.text));
  painter.drawText(QRect(30, 0, width() - 30, height()), Qt::AlignLeft | Qt::AlignVCenter, title_);
}

// Without a system tray `tray_` stays null and no icon appears; show_panel_under() does not use
// it, so the panel can still be opened from another anchor. The icon's colour comes directly from
// the style, as there is no widget here to read it from.
PanelHost::PanelHost(model::AppModel& model, model::HostWindows host, QObject* parent)
    : QObject(parent), model_(model), host_(std::move(host)) {
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setIcon(QIcon(symbol_pixmap("cloud.fill"_sym, 22, to_qcolor(model::Style::moss_on_washi().accent))));
    tray_->setToolTip(QStringLiteral("Kestrove"));
    // The reason is ignored, so every kind of activation the tray reports toggles the panel.
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason) {
      auto anchor = tray_->geometry();
      // A status-notifier host may not say where the icon is: drop from the pointer instead.
      if (!anchor.isValid()) anchor = QRect(QCursor::pos(), QSize(1, 1));
      show_panel_under(anchor);
    });
    tray_->show();
  }
}

// Works as a toggle: a visible popup is hidden and nothing else happens. Otherwise the popup is
// made if needed, sized, placed and shown.
void PanelHost::show_panel_under(const QRect& anchor) {
  if (window_ && window_->isVisible()) {
    window_->hide();
    return;
  }
  if (!window_) {
    window_ = std::make_unique<QWidget>(nullptr, Qt::Popup | Qt::FramelessWindowHint);
    // Must come before the panel is made, because the panel's constructor builds its content at
    // once and reads the style while doing so.
    set_style(*window_, model::Style::moss_on_washi());
    auto* layout = column(0);
    window_->setLayout(layout);
    // Wraps a window callback so that the popup is gone before the other window opens. An empty
    // callback is allowed and just hides the popup. The callbacks are copied out of `host_` when
    // the popup is first made.
    auto hide_then = [this](std::function<void()> open) {
      return [this, open = std::move(open)] {
        window_->hide();
        if (open) open();
      };
    };
    layout->addWidget(
        new MenuBarPanel(model_, {hide_then(host_.open_main), hide_then(host_.open_settings)}, {}, window_.get()));
  }
  // Repeated for every showing, since the kept panel may have been rebuilt to another height; the
  // position below is worked out from this size.
  window_->adjustSize();
  // Centred under the anchor with a gap. For an anchor at x 1000, 24 wide, center().x() is 1011,
  // so a popup 360 wide starts at 1011 - 180 = 831.
  QPoint at(anchor.center().x() - window_->width() / 2, anchor.bottom() + 4);
  if (const auto* screen = QGuiApplication::screenAt(anchor.center())) {
    const auto area = screen->availableGeometry();
    // Keeps the popup within the screen's usable area. With an area from 0 to 1919 and a width of
    // 360, a start of 1700 becomes 1919 - 360 = 1559. The inner max covers a popup wider than the
    // area: std::clamp needs a lower bound no greater than the upper, and the popup then starts at
    // the left edge.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - window_->width())));
    // With no room below, as with a bar at the bottom of the screen, it goes above the anchor: an
    // anchor top of 1050 and a height of 500 give 1050 - 500 - 4 = 546, but no higher than the
    // area's top.
    if (at.y() + window_->height() > area.bottom()) at.setY(std::max(area.top(), anchor.top() - window_->height() - 4));
  }
  window_->move(at);
  window_->show();
}

}  // namespace kestrove::app::ui
