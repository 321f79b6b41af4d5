/*
 * Draws the share window as a tree of Qt widgets that is thrown away and made anew at each redraw.
 * A change in the controller, or a redraw asked for by a card, goes through schedule_rebuild to
 * rebuild_now, which calls build to turn the controller's current plan into a page. What must
 * outlast a redraw therefore lives outside the tree: the cards' fields in state_, passed to the
 * cards, and the focus and cursor, carried over by hand.
 */
#include "ui/share_window.h"

#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>

#include "sharing/share_plans.h"
#include "ui/qt_style.h"
#include "ui/view_parts.h"

namespace kestrove::app::ui {
namespace {

using namespace model::symbol_literals;
using model::ButtonKind;
using model::FontWeight;
using sharing::WindowPlan;

WrappingText* share_wrapped(const std::string& line, double size, FontWeight weight, model::Color color, QWidget* parent,
                      std::size_t max_lines = 0) {
  return new WrappingText(line, style_of(parent).font(size, weight), color, max_lines, parent);
}

}  // namespace

ShareWindow::ShareWindow(sharing::ShareController& share, account::Clipboard& clipboard, QWidget* parent)
    : QWidget(parent), share_(share), clipboard_(clipboard) {
  // Only a window without a parent, as make_share_view makes it, is given the style here.
  if (parent == nullptr) set_style(*this, model::Style::moss_on_washi());
  setFixedSize(kWidth, kHeight);
  auto* frame = new QVBoxLayout(this);
  frame->setContentsMargins(0, 0, 0, 0);
  // The observer captures this, so the token is kept for the destructor to end the observation.
  token_ = share_.observe([this] { schedule_rebuild(); });
  // Built directly, so the window has content before the controller reports any change.
  rebuild_now();
}

ShareWindow::~ShareWindow() { share_.stop_observing(token_); }

void ShareWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), to_qcolor(style_of(this).background));
}

void ShareWindow::schedule_rebuild() { schedule_once(*this, scheduled_, [this] { rebuild_now(); }); }

void ShareWindow::rebuild_now() {
  // Cleared before the work, so a redraw requested during it is not taken for one that is already
  // waiting.
  scheduled_ = false;
  // The cards' fields start afresh at each opening and whenever the folder screen is entered again.
  const auto kind = share_.screen().value.index();
  // Compares the variant's index with that of the last redraw: going from a file to a folder
  // counts as entering, while redrawing the folder screen already shown has the same index and
  // keeps what was typed.
  const bool entered_folder = kind != screen_kind_ && share_.screen().folder() != nullptr;
  if ((share_.active() && !was_active_) || entered_folder) state_ = ShareViewState{};
  // Stored only after the comparisons above, which need the values of the previous redraw.
  was_active_ = share_.active();
  screen_kind_ = kind;

  // A typing user keeps the field: the new one takes the focus and the cursor back.
  QString focused;
  int cursor = 0;
  // The focus widget is the application's, so a field outside this window is left alone. The
  // object name is what links the old field to its successor; a field without one does not get the
  // focus back.
  if (auto* entry = qobject_cast<QLineEdit*>(QApplication::focusWidget()); entry != nullptr && isAncestorOf(entry)) {
    focused = entry->objectName();
    cursor = entry->cursorPosition();
  }
  // Null at the first build. Later the focus must be read before this point, because hiding the
  // old tree takes the focus from its field.
  if (content_ != nullptr) {
    layout()->removeWidget(content_);
    content_->hide();
    // Deletion waits for the event loop, since a handler of the old tree may still be running
    // further up the call stack.
    content_->deleteLater();
  }
  // A tall screen (the link form opened beside many people) scrolls rather than squeezing its fields.
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  QPalette ground = scroll->palette();
  ground.setColor(QPalette::Window, to_qcolor(style_of(this).background));
  scroll->setPalette(ground);
  // The viewport gets the colour as well, as it is the surface that lies behind the page.
  scroll->viewport()->setPalette(ground);
  auto* page = build();
  page->setAutoFillBackground(false);
  // The scroll area takes ownership of the page here, so deleting content_ at the next redraw
  // removes the page and its cards with it.
  scroll->setWidget(page);
  content_ = scroll;
  layout()->addWidget(content_);
  content_->show();
  if (!focused.isEmpty()) {
    // Searched from content_ and not from the window: the old tree is still a child of the window
    // and holds a field of the same name. If the new screen lacks the field, the focus is not
    // restored.
    if (auto* entry = content_->findChild<QLineEdit*>(focused); entry != nullptr) {
      entry->setFocus();
      entry->setCursorPosition(cursor);
    }
  }
}

QWidget* ShareWindow::build() {
  const auto& style = style_of(this);
  const auto plan = sharing::window_plan(share_);
  auto* page = new QWidget(this);
  auto* layout = column(18);
  layout->setContentsMargins(26, 26, 26, 26);
  page->setLayout(layout);
  // Cards get the scheduled redraw rather than rebuild_now, so that one can ask for it from its
  // own handler without being replaced in the middle of it.
  const auto redraw = [this] { schedule_rebuild(); };

  auto* header = row(12);
  header->addWidget(new SymbolView(plan.file_symbol ? "doc.fill"_sym : "folder.fill"_sym, 26, style.accent, 30, page));
  auto* titles = column(1);
  titles->addWidget(new OneLineText(plan.title, style.title(22), style.text, page));
  titles->addWidget(share_wrapped(plan.subtitle, 12.5, FontWeight::Regular, style.text_soft, page, 1));
  // The stretch gives the titles the spare width and keeps the close button at the right edge.
  header->addLayout(titles, 1);
  auto* close = new StyledButton(std::string(sharing::WindowTexts::kClose), "xmark"_sym, ButtonKind::Quiet, false,
                                 false, [this] { share_.close(); }, page);
  close->setObjectName(share_names::kClose);
  header->addWidget(close);
  layout->addLayout(header);

  // Confirmation and message exclude each other; with another outcome the header is followed
  // directly by the content.
  if (plan.outcome == WindowPlan::Outcome::Confirmation) {
    auto* line = row(8);
    line->setAlignment(Qt::AlignTop);
    line->addWidget(new SymbolView("checkmark.circle.fill"_sym, 15, style.accent, 17, page), 0, Qt::AlignTop);
    line->addWidget(share_wrapped(plan.outcome_text, 13, FontWeight::Medium, style.text, page), 1);
    layout->addLayout(line);
  } else if (plan.outcome == WindowPlan::Outcome::Message) {
    layout->addWidget(share_wrapped(plan.outcome_text, 13, FontWeight::Medium, style.accent, page));
  }

  switch (plan.content) {
    case WindowPlan::Content::Folder: {
      // Dereferenced without a test: the plan may choose Folder only while the controller's screen
      // holds one.
      const auto target = *share_.screen().folder();
      auto* cards = row(18);
      cards->setAlignment(Qt::AlignTop);
      cards->addWidget(new PeopleCard(share_, target, state_, redraw, page), 1, Qt::AlignTop);
      cards->addWidget(new FolderLinkCard(share_, clipboard_, target, state_, redraw, page), 0, Qt::AlignTop);
      layout->addLayout(cards);
      break;
    }
    case WindowPlan::Content::FileLink: {
      // Here too plan and screen must agree, as std::get throws when the screen is of another
      // kind.
      const auto file = std::get<sharing::Screen::FileLink>(share_.screen().value);
      auto* cards = row(18);
      cards->setAlignment(Qt::AlignTop);
      auto* people = column(10);
      people->addWidget(share_wrapped(std::string(sharing::WindowTexts::kPeopleWithAccess), 13.5, FontWeight::Semibold,
                                style.text, page));
      people->addWidget(share_wrapped(std::string(appshared::sharing::ShareTexts::kFileNotShareable), 12.5,
                                FontWeight::Regular, style.text_soft, page));
      cards->addWidget(new Card(std::nullopt, 16, holder(people, nullptr), page), 1, Qt::AlignTop);
      auto* link = column(11);
      link->addWidget(share_wrapped(std::string(sharing::WindowTexts::kShareLink), 13.5, FontWeight::Semibold, style.text,
                              page));
      link->addWidget(share_wrapped(std::string(sharing::WindowTexts::kForPeopleWithout), 12, FontWeight::Regular,
                              style.text_soft, page));
      link->addWidget(new LinkForm(share_, clipboard_, file.folder_id, file.node_id, file.owner, state_, redraw, page));
      auto* link_card = new Card(std::nullopt, 16, holder(link, nullptr), page);
      // The margins leave 960 - 2 × 26 = 908 pixels; this card takes 360 and the people card, with
      // stretch 1, gets what remains after the gap.
      link_card->setFixedWidth(360);
      cards->addWidget(link_card, 0, Qt::AlignTop);
      layout->addLayout(cards);
      break;
    }
    case WindowPlan::Content::NotPossible:
      layout->addWidget(new Notice(plan.notice, "info.circle"_sym, page));
      break;
    case WindowPlan::Content::Loading: {
      auto* waiting = column(0);
      waiting->addWidget(share_wrapped(std::string(sharing::WindowTexts::kLoading), 13.5, FontWeight::Regular,
                                 style.text_soft, page));
      layout->addWidget(new Card(std::nullopt, 16, holder(waiting, nullptr), page));
      break;
    }
  }
  if (plan.fair_note) layout->addWidget(new FairNote(std::string(sharing::kFairNote), page));
  // Takes up the spare height, so a short screen stays at the top instead of spreading out.
  layout->addStretch(1);
  return page;
}

std::unique_ptr<QWidget> make_share_view(sharing::ShareController& share, account::Clipboard& clipboard) {
  return std::make_unique<ShareWindow>(share, clipboard);
}

}  // namespace kestrove::app::ui
