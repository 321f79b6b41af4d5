/*
 * Puts together the main window and swaps its content as the program's state changes. MainWindow
 * observes the app model, the account and the reminder, and each change leads to choose(), which
 * asks pages::main_content what to show and replaces the content widget if the answer differs. The
 * overview is one of those contents: a header that redraws itself, a scrolling list and a note.
 * make_main_window builds a separate, simpler window with the status, the attention items and,
 * without a tray, a menu button. Observers capture their widget, so each destructor removes what
 * its constructor registered, and the observed objects must outlive the widgets.
 */
#include "ui/main_window.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "model/reworded_texts.h"
#include "model/texts.h"
#include "ui/account_window.h"
#include "ui/components.h"
#include "ui/overview.h"
#include "ui/panel.h"
#include "ui/qt_style.h"
#include "ui/view_parts.h"

namespace kestrove::app::ui {
namespace {

// The status of the model as two lines.
class StatusLines : public QWidget {
 public:
  // Runs redraw directly on each notification. That is cheap enough here because the two text
  // widgets stay and just their text changes.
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
    // The texts start out empty; this fills them without waiting for the first change.
    redraw();
  }
  StatusLines(const StatusLines&) = delete;
  StatusLines& operator=(const StatusLines&) = delete;
  // The observer captures this, so it has to go before the object does.
  ~StatusLines() override { model_.stop_observing(token_); }

 private:
  void redraw() {
    headline_->set_text(panel_headline(model_));
    subline_->set_text(model::subline(model_.status(), model_.last_checked(), model_.unsent()));
  }

  model::AppModel& model_;
  WrappingText* headline_;
  WrappingText* subline_;
  std::uint64_t token_ = 0;
};

// The overview's header: the mark, "Kestrove" and the panel's headline (or "Nog niet aangemeld"), and the
// folder button once signed in; redrawn after every change of the model.
class OverviewHeader : public QWidget {
 public:
  OverviewHeader(model::AppModel& model, std::function<void()> open_folder, QWidget* parent)
      : QWidget(parent), model_(model), open_folder_(std::move(open_folder)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // Goes through schedule_once, unlike StatusLines, since redraw here throws widgets away and
    // builds new ones.
    token_ = model_.observe([this] { schedule_once(*this, scheduled_, [this] { redraw(); }); });
    redraw();
  }
  OverviewHeader(const OverviewHeader&) = delete;
  OverviewHeader& operator=(const OverviewHeader&) = delete;
  ~OverviewHeader() override { model_.stop_observing(token_); }

 private:
  void redraw() {
    using namespace model::symbol_literals;
    // Reset before the early return below; left set, it would still mark a redraw as pending after
    // this one is done.
    scheduled_ = false;
    const auto& style = style_of(this);
    const auto plan = pages::overview_header(model_.phase(), panel_headline(model_));
    // Most changes of the model leave the header as it is, so equal plans keep the widgets.
    // button_ doubles as the record of whether the button was drawn. built_ lets the first call
    // through even if the plan matches the initial members: an empty subline and no button.
    if (plan.subline == subline_ && plan.folder_button == (button_ != nullptr) && built_) return;
    built_ = true;
    subline_ = plan.subline;
    // The cast relies on the constructor, which installs a QHBoxLayout; another layout type there
    // has to be changed here too.
    auto* layout = static_cast<QHBoxLayout*>(this->layout());
    clear(*layout);
    layout->addWidget(new LogoMark(38, this), 0, Qt::AlignVCenter);
    auto* words = new QVBoxLayout;
    words->setSpacing(2);
    words->addWidget(new WrappingText("Kestrove", {22, model::FontWeight::Semibold, style.title_design}, style.text, 0, this));
    words->addWidget(new WrappingText(plan.subline, style.font(13, model::FontWeight::Regular), style.text_soft, 0, this));
    layout->addLayout(words, 1);
    // clear() has already scheduled the old button for deletion, so the pointer must not be kept,
    // least of all when the new plan has no button.
    button_ = nullptr;
    if (plan.folder_button) {
      button_ = new StyledButton(
          model::texts::kOpenFolder, "folder"_sym, model::ButtonKind::Quiet, false, false,
          [this] {
            if (open_folder_) open_folder_();
          },
          this);
      layout->addWidget(button_, 0, Qt::AlignVCenter);
    }
  }

  // Takes every item out, the widgets of nested layouts included: a widget left behind keeps its place and is
  // drawn under the new ones.
  static void clear(QLayout& layout) {
    while (auto* item = layout.takeAt(0)) {
      if (auto* widget = item->widget()) {
        // Deletion waits for the event loop; hiding takes the widget off the screen now. It also
        // lets a button's own click handler finish before the button goes.
        widget->hide();
        widget->deleteLater();
      }
      // The words column is such a nested layout. Its widgets belong to the header, not to the
      // layout, so deleting the layout alone would leave them behind.
      if (auto* nested = item->layout()) clear(*nested);
      // takeAt passes ownership of the item to the caller. For a nested layout the item is the
      // layout itself, so this comes after its contents are cleared.
      delete item;
    }
  }

  model::AppModel& model_;
  std::function<void()> open_folder_;
  std::uint64_t token_ = 0;
  bool scheduled_ = false;
  bool built_ = false;
  std::string subline_;
  QWidget* button_ = nullptr;
};

// The overview: header, the attention items and recent changes, and the note at the bottom; 960 × 680. The
// attention items take the height between header and note, and scroll when there are more than fit, so the note
// always shows whole.
QWidget* make_overview(model::AppModel& model, std::string zone, std::function<void()> open_folder, QWidget* parent) {
  auto* overview = new QWidget(parent);
  overview->setFixedSize(960, 680);
  const auto& style = style_of(parent);
  auto* layout = new QVBoxLayout(overview);
  // Of the 680 points of height, two margins of 26 and two gaps of 18 leave 592 for header, list
  // and note together.
  layout->setContentsMargins(26, 26, 26, 26);
  layout->setSpacing(18);
  layout->addWidget(new OverviewHeader(model, std::move(open_folder), overview));
  auto* scroller = new QScrollArea(overview);
  scroller->setObjectName(QString::fromUtf8(kOverviewScrollName));
  scroller->setFrameShape(QFrame::NoFrame);
  // The list follows the width of the viewport, so its texts wrap to fit and no horizontal bar is
  // needed.
  scroller->setWidgetResizable(true);
  scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller->viewport()->setAutoFillBackground(false);
  scroller->setWidget(new AttentionOverview(model, std::move(zone), scroller->viewport()));
  scroller->widget()->setAutoFillBackground(false);  // the window's background shows through (set after setWidget)
  // The only stretch factor in this layout: header and note keep the height they ask for and the
  // list gets the rest.
  layout->addWidget(scroller, 1);
  auto* note = new WrappingText(std::string(model::reworded::kOverviewTrashNote),
                                style.font(12, model::FontWeight::Regular), style.text_soft, 0, overview);
  note->setObjectName(QString::fromUtf8(kOverviewNoteName));
  layout->addWidget(note);
  return overview;
}

}  // namespace

MainWindow::MainWindow(Setup setup, QWidget* parent)
    : Window("Kestrove", model::Style::moss_on_washi(), 0, parent), setup_(std::move(setup)) {
  // close_main_windows finds the window by this name.
  setObjectName(QString::fromUtf8(kMainWindowName));
  // Every content is framed at 960 × 680; the window takes the size of its content and of what the program puts
  // above it (the menu button where no tray answers), so nothing of the content is cut off.
  content().setSizeConstraint(QLayout::SetFixedSize);
  // One callback and one flag for three sources, so changes in several of them can share a single
  // pass through choose().
  const auto later = [this] { schedule_once(*this, scheduled_, [this] { choose(); }); };
  model_token_ = setup_.model.observe(later);
  account_token_ = setup_.account.observe(later);
  reminder_token_ = setup_.reminder.observe(later);
  // Gives the window its first content before anything has changed.
  choose();
}

MainWindow::~MainWindow() {
  setup_.model.stop_observing(model_token_);
  setup_.account.stop_observing(account_token_);
  setup_.reminder.stop_observing(reminder_token_);
}

// For changes that none of the three observers reports, such as a new answer from share_active,
// which is a plain function asked on each choose().
void MainWindow::refresh() { choose(); }

void MainWindow::open_folder() const {
  // Without actions a click on the folder button does nothing.
  if (auto actions = setup_.model.actions()) actions->open_kestrove_folder();
}

void MainWindow::choose() {
  scheduled_ = false;
  // An unset share_active counts as no share in progress.
  const bool share = setup_.share_active && setup_.share_active();
  const auto next = pages::main_content(setup_.model.phase(), setup_.account.state().mode, share, setup_.reminder.due());
  // Keeps the widget while the choice stays the same, so a view is not rebuilt under the user's
  // hands and keeps its state. built_ is needed because shown_ means nothing before the first
  // choice.
  if (built_ && next == shown_) return;
  built_ = true;
  shown_ = next;
  if (content_ != nullptr) {
    // removeWidget takes the widget out of the layout but neither hides nor deletes it. The
    // deletion is deferred, as the change may have started in a handler of this very widget.
    content().removeWidget(content_);
    content_->hide();
    content_->deleteLater();
  }
  switch (next) {
    case pages::MainContent::AccountFlow:
      content_ = new AccountFlowView(setup_.account, [this] { open_folder(); }, this);
      break;
    case pages::MainContent::Share:
      content_ = setup_.share_view ? setup_.share_view(this) : nullptr;
      // An unset share_view, or one that returns null, gives an empty widget, so content_ is never
      // null when it is added and shown below.
      if (content_ == nullptr) content_ = new QWidget(this);
      break;
    case pages::MainContent::Reminder: {
      // The system clock is the default; setting now lets a caller fix the time the reminder works
      // with.
      auto now = setup_.now ? setup_.now : [] { return std::chrono::system_clock::now(); };
      content_ = new RecoveryReminderView(setup_.reminder, std::move(now), this);
      break;
    }
    case pages::MainContent::Overview:
      content_ = make_overview(setup_.model, setup_.zone, [this] { open_folder(); }, this);
      break;
  }
  content().addWidget(content_);
  // A child added to a window that is already visible needs its own show().
  content_->show();
}

void close_main_windows() {
  // topLevelWidgets returns a list of its own, so closing windows inside the loop does not disturb
  // the iteration. Hidden main windows are passed over.
  for (auto* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QString::fromUtf8(kMainWindowName) && widget->isVisible()) widget->close();
  }
}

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
  // With no panel at all there is nothing to open, so the button is left out in that case too.
  if (panel != nullptr && !panel->has_tray()) {
    // No tray: the panel drops from this button instead.
    auto* button = new StyledButton(
        "Menu", "chevron.down"_sym, model::ButtonKind::Quiet, false, false, [] {}, window.get());
    button->setObjectName(kPanelButtonName);
    // Connected after construction because the handler needs the button itself, which the
    // constructor's callback could not name yet. The button is also the context object, so the
    // connection ends with it; panel is a plain pointer and must live as long.
    QObject::connect(button, &QAbstractButton::clicked, button, [panel, button] {
      // Worked out at each click, since the window may have moved: a button of 80 × 30 at (300,
      // 200) on the screen gives the panel that rectangle to drop from.
      panel->show_panel_under(QRect(button->mapToGlobal(QPoint(0, 0)), button->size()));
    });
    row->addWidget(button, 0, Qt::AlignTop);
  }
  window->content().addLayout(row);
  window->content().addWidget(new AttentionOverview(model, std::move(zone), window.get()));
  // Takes the spare height, so the lines above stay together at the top.
  window->content().addStretch(1);
  return window;
}

}  // namespace kestrove::app::ui
