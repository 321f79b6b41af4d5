/*
 * Builds the account pages (sign-up, login, recovery) and a recovery reminder page as widget trees
 * that are discarded and built anew from controller state. A controller change schedules
 * rebuild_now, which picks the page, keeps or replaces the shared Typed record, and lets one page
 * function fill a Form. Input runs the other way: fields write into Typed through bindings,
 * refreshers then set the buttons again, and a button's action hands the text to the controller
 * through a Starter. Widgets do not survive a rebuild, so whatever must survive sits in Typed, in
 * the controller or, for the focus, in FocusMemory. The reminder page works alike, but leaves its
 * input with its own controller.
 */
#include "ui/account_window.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>
#include <vector>

#include "model/reworded_texts.h"
#include "model/texts.h"
#include "ui/components.h"
#include "ui/favorites_hint.h"
#include "ui/qr.h"
#include "ui/qt_style.h"
#include "ui/recovery_views.h"
#include "ui/view_parts.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::ui {

using account::AccountController;
using pages::Page;
using pages::TypedField;
using platform::loop::Task;

// What has been entered on one page. It is held by shared_ptr, because button actions and running
// operations go on using it after the widgets of the page have been replaced. A rebuild of the
// same page keeps the record; a change of page wipes it and starts another.
struct AccountFlowView::Typed {
  // The page this record was made for. rebuild_now compares it with the controller's page to
  // decide whether the typing may stay, and settle uses it as the page on which the button was
  // pressed.
  Page page = Page::Welcome;
  std::string pasted;
  std::string password;
  std::string repeated;
  std::string previous;
  // Shared by the login, second factor and recovery pages. They cannot mix up each other's input,
  // since each change of page begins with a new record.
  std::string code;
  // Flipped by the button under the QR code. It lives here rather than in a widget, because the
  // flip itself causes a rebuild that would lose it.
  bool show_secret = false;
  bool written_down = false;
  // Given to RecoveryCheckView each time its page is built, and wiped together with the other
  // text.
  std::vector<std::string> answers;

  Typed() = default;
  explicit Typed(Page on) : page(on) {}
  // Copying is off: a copy would be a second set of typed secrets that wiping the first does not
  // reach.
  Typed(const Typed&) = delete;
  Typed& operator=(const Typed&) = delete;
  // Runs when the last holder lets go, which can be an operation that finishes after the page has
  // left the screen.
  ~Typed() { wipe_all(); }

  // Overwrites the characters before clearing, since clear() alone sets the length to zero and
  // leaves the old characters in the buffer.
  static void wipe(std::string& typed) {
    std::fill(typed.begin(), typed.end(), '\0');
    typed.clear();
  }
  // Touches the text alone: page and the two flags keep their values, and answers keeps its number
  // of entries, each of them now empty.
  void wipe_all() {
    for (auto* typed : {&pasted, &password, &repeated, &previous, &code}) wipe(*typed);
    for (auto& answer : answers) wipe(answer);
  }
  // Translates the field a page names into the strings behind it. One name can cover several
  // strings: InvitationFields empties the pasted link and both passwords, LoginPassword just the
  // one password.
  void empty(TypedField field) {
    switch (field) {
      case TypedField::InvitationFields:
        for (auto* typed : {&pasted, &password, &repeated}) wipe(*typed);
        break;
      case TypedField::LoginPassword:
        wipe(password);
        break;
      case TypedField::LoginPrevious:
        wipe(previous);
        break;
      case TypedField::RecoveryPasswords:
        wipe(password);
        wipe(repeated);
        break;
      // These five names stand for different pages that all type into the same string.
      case TypedField::LoginCode:
      case TypedField::SecondFactorCode:
      case TypedField::RecoveryCode:
      case TypedField::RecoveryConfirmCode:
      case TypedField::NewCodeCode:
        wipe(code);
        break;
    }
  }
};

namespace {

using namespace model::symbol_literals;
using model::ButtonKind;
using model::FontWeight;
using Typed = AccountFlowView::Typed;

// Reads the typed text and leaves it in place. Emptying it is a separate step, done by settle or,
// on the old password page, by the button's own action.
core::SecretBuffer secret(const std::string& typed) { return core::SecretBuffer::from_text(typed); }

// The new widget gets `parent` as its Qt parent and is deleted with it, so callers pass the result
// on to a layout without keeping it.
WrappingText* text(const std::string& line, const model::FontSpec& font, model::Color color, QWidget* parent) {
  return new WrappingText(line, font, color, 0, parent);
}

// Waits for an operation a button started, then empties the field its page names for the outcome (while that
// page is still the one typed on) and redraws.
Task<void> settle(Task<void> operation, std::shared_ptr<Typed> typed, AccountController* account, TypedField field,
                  QPointer<AccountFlowView> view) {
  // The parameters are taken by value and so stay in the coroutine's frame while it is suspended:
  // the shared record remains alive, and the view's pointer turns null if the window goes away.
  // `account` is a plain pointer, so the controller must outlive the operation.
  co_await operation;
  // page_for is asked after the wait, so it gives the page the outcome leads to, while typed->page
  // is still the page of the button. After an invitation that moves on, for example, these are
  // Invitation and SecondFactor. If the view has meanwhile started a new record, this one is the
  // old record and the new page's typing is left alone.
  if (pages::empties_after(field, typed->page, pages::page_for(account->state()))) typed->empty(field);
  // Emptying the record notifies no observer, so without this call the fields would keep showing
  // the text that was just wiped.
  if (view) view->rebuild_now();
}

// The marker of step i: a disc (accent when done or current) with a checkmark or the step's number, and the bar
// to the next step below it.
class StepMarker : public QWidget {
 public:
  // The height is read from row_, because the parameter has already been moved from. With a bar it
  // is 46: the disc's 24 plus 22 for the bar that paintEvent draws below it.
  StepMarker(pages::RailRow row, QWidget* parent) : QWidget(parent), row_(std::move(row)) {
    setFixedSize(24, row_.bar_below ? 46 : 24);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& style = style_of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool lit = row_.look != pages::StepLook::Ahead;
    // A pen draws half its width on either side of the outline. Insetting by that half keeps the
    // whole stroke inside the 24-pixel square: with a line of 2 the ellipse runs from 1 to 23 and
    // its stroke from 0 to 24.
    const double half = style.line / 2;
    painter.setPen(QPen(to_qcolor(lit ? style.accent : style.border), style.line));
    painter.setBrush(to_qcolor(lit ? style.accent : style.card));
    painter.drawEllipse(QRectF(half, half, 24 - style.line, 24 - style.line));
    if (row_.look == pages::StepLook::Done) {
      // The 10-pixel mark starts at 7, which leaves 7 pixels on the other side as well (7 + 10 + 7
      // = 24). The device pixel ratio goes along so that the image suits the screen it is drawn
      // on.
      const auto image = symbol_pixmap("checkmark"_sym, 10, Qt::white, devicePixelRatioF());
      painter.drawPixmap(QPointF(7, 7), image);
    } else {
      painter.setFont(to_qfont(style.font(11, FontWeight::Semibold)));
      painter.setPen(row_.look == pages::StepLook::Current ? QColor(Qt::white) : to_qcolor(style.text_soft));
      painter.drawText(QRectF(0, 0, 24, 24), Qt::AlignCenter, to_qstring(row_.number));
    }
    if (row_.bar_below) {
      // Centred on x = 12, the middle of the disc, and running from y = 24 to 46, the full rest of
      // the widget's height. Its colour follows bar_filled, apart from the colour of the disc.
      painter.fillRect(QRectF(12 - style.line / 2, 24, style.line, 22),
                       to_qcolor(row_.bar_filled ? style.accent : style.border));
    }
  }

 private:
  pages::RailRow row_;
};

// The rail: mark, name and slogan, and the steps of the flow in progress, on the accent's soft colour.
class StepRail : public QWidget {
 public:
  StepRail(const std::vector<std::string>& steps, int current, QWidget* parent) : QWidget(parent) {
    const auto& style = style_of(parent);
    setFixedWidth(250);
    auto* layout = column(0);
    layout->setContentsMargins(28, 28, 28, 28);
    setLayout(layout);
    layout->addWidget(new LogoMark(46, this), 0, Qt::AlignLeft);
    layout->addSpacing(14);
    layout->addWidget(text("Kestrove", style.title(22), style.text, this));
    layout->addSpacing(4);
    layout->addWidget(text("Je bestanden, veilig bewaard in Europa", style.font(12.5, FontWeight::Regular),
                           style.text_soft, this));
    // This stretch and the one after the loop share the spare height, which centres the steps in
    // the space below the slogan.
    layout->addStretch(1);
    for (const auto& step : pages::rail_rows(steps, current)) {
      auto* line = row(12);
      line->setAlignment(Qt::AlignTop);
      line->addWidget(new StepMarker(step, this), 0, Qt::AlignTop);
      auto* title = column(0);
      // Lowers the title a little, because the row is aligned to the top and the disc beside the
      // title is 24 pixels high.
      title->addSpacing(3);
      const bool now = step.look == pages::StepLook::Current;
      title->addWidget(text(step.title, style.font(13, now ? FontWeight::Semibold : FontWeight::Regular),
                            now ? style.text : style.text_soft, this));
      title->addStretch(1);
      line->addLayout(title, 1);
      layout->addLayout(line);
    }
    layout->addStretch(1);
  }

 protected:
  // Qt paints a parent before its children, so this fill ends up behind the logo, the texts and
  // the markers.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), to_qcolor(style_of(this).accent_soft, 0.7));
  }
};

// One page under construction: its column, and the refreshers that set its buttons' states again after each
// keystroke (typing changes no controller state, so the page is not rebuilt for it).
class Form {
 public:
  // The Form is a local object of rebuild_now and is gone once the page is built, while the
  // widgets live on. Callbacks left on widgets therefore hold the controller, the shared record
  // and the guarded view, and not the Form. A width of 0 sets no maximum; the page functions then
  // set their own.
  Form(AccountController& account, std::shared_ptr<Typed> typed, QPointer<AccountFlowView> view, int width,
       QWidget* parent)
      : account_(account), typed_(std::move(typed)), view_(std::move(view)), widget_(new QWidget(parent)),
        style_(style_of(parent)) {
    layout_ = column(14);
    widget_->setLayout(layout_);
    if (width > 0) widget_->setMaximumWidth(width);
  }

  QWidget* widget() const { return widget_; }
  QVBoxLayout& layout() const { return *layout_; }
  const model::Style& style() const { return style_; }
  AccountController& account() const { return account_; }
  // For use while the page is being built. A callback that runs later needs typed_ptr(), which
  // keeps the record alive.
  Typed& typed() const { return *typed_; }

  void title(const std::string& line) { layout_->addWidget(text(line, style_.title(28), style_.text, widget_)); }
  void explanation(const std::string& line) {
    layout_->addWidget(text(line, style_.font(14, FontWeight::Regular), style_.text_soft, widget_));
  }
  void note(const std::string& line, double size = 12) {
    layout_->addWidget(text(line, style_.font(size, FontWeight::Regular), style_.text_soft, widget_));
  }
  void notice(const std::string& line, model::Symbol symbol) { layout_->addWidget(new Notice(line, symbol, widget_)); }
  // The message line: the controller's message as a notice, else its hint in the accent colour, else nothing.
  void line(const pages::FlowLine& line) {
    if (line.kind == pages::LineKind::Message) notice(line.text, "exclamationmark.circle"_sym);
    if (line.kind == pages::LineKind::Hint) {
      layout_->addWidget(text(line.text, style_.font(12.5, FontWeight::Regular), style_.accent, widget_));
    }
  }

  // Connects a field to one string of the record, chosen by a pointer to member. Both functions
  // hold the record and the refresher list by shared_ptr. The list is shared rather than copied
  // because it is still filling up: buttons made after the field must be refreshed by it too.
  model::Binding<std::string> bind(std::string Typed::*field) {
    auto typed = typed_;
    auto refreshers = refreshers_;
    return {[typed, field] { return (*typed).*field; },
            [typed, field, refreshers](std::string value) {
              (*typed).*field = std::move(value);
              // Runs after the value has been stored, since each refresher works out its button's
              // state from the record. In the reverse order every button would lag one keystroke
              // behind.
              for (const auto& refresh : *refreshers) refresh();
            }};
  }
  // Makes a field without placing it: the caller adds the result to a layout. A width of 0 leaves
  // it unlimited, and an empty on_return means that Return does nothing here.
  Field* field(const std::string& label, const char* name, model::Binding<std::string> binding,
               const std::string& placeholder, bool secure, bool monospaced, int width,
               std::function<void()> on_return = {}) {
    auto* field = new Field(label, std::move(binding), placeholder, secure, monospaced, true, widget_);
    if (width > 0) field->setMaximumWidth(width);
    if (field->entry() != nullptr) {
      // FocusMemory finds the entry by this name after a rebuild, so a name should occur once on a
      // page. An entry without a name loses the focus at the next rebuild.
      field->entry()->setObjectName(QString::fromUtf8(name));
      // The field is the context object of the connection, so Qt drops the connection when the
      // field is deleted.
      if (on_return) QObject::connect(field->entry(), &QLineEdit::returnPressed, field, std::move(on_return));
    }
    return field;
  }
  // A button whose disabled state follows `enabled` after every keystroke; nullptr for always enabled.
  StyledButton* button(const std::string& title, std::optional<model::Symbol> symbol, ButtonKind kind,
                       std::function<bool()> enabled, std::function<void()> action) {
    // The state is worked out once here for the first display; after that the refreshers keep it
    // current. A button made without `enabled` has no refresher, so a state its caller sets
    // afterwards with set_disabled is not overridden by typing.
    auto* button = new StyledButton(title, symbol, kind, enabled ? !enabled() : false, false, std::move(action),
                                    widget_);
    if (enabled) {
      // The bindings share the refresher list, so it can still exist when this button has been
      // deleted. The guarded pointer makes such a refresher do nothing.
      QPointer<StyledButton> guarded(button);
      refreshers_->push_back([guarded, enabled] {
        if (guarded) guarded->set_disabled(!enabled());
      });
    }
    return button;
  }
  Spinner* spinner() const { return new Spinner(14, widget_); }
  // Starts an operation; once it returns, empties the given field as its page says. Copyable, so that a button's
  // action can hold it after the page was built.
  struct Starter {
    std::shared_ptr<Typed> typed;
    AccountController* account;
    QPointer<AccountFlowView> view;
    void operator()(Task<void> operation, std::optional<TypedField> field = std::nullopt) const {
      // Without a field there is nothing to empty, so the operation runs by itself, and a redraw
      // then depends on the controller notifying its observers.
      if (!field) {
        operation.detach();
        return;
      }
      // settle takes over the operation and is itself detached: the click returns at once, and the
      // emptying and redrawing follow when the operation is done.
      settle(std::move(operation), typed, account, *field, view).detach();
    }
  };
  Starter starter() const { return {typed_, &account_, view_}; }
  std::shared_ptr<Typed> typed_ptr() const { return typed_; }
  QPointer<AccountFlowView> view() const { return view_; }
  // Puts the row in the page first and returns it for the caller to fill, so its place is set by
  // the moment of this call. A space of 0 adds no gap.
  QHBoxLayout* button_row(int space_above) {
    if (space_above > 0) layout_->addSpacing(space_above);
    auto* buttons = row(8);
    layout_->addLayout(buttons);
    return buttons;
  }

 private:
  AccountController& account_;
  std::shared_ptr<Typed> typed_;
  QPointer<AccountFlowView> view_;
  // Belongs to its Qt parent and not to the Form, so the page remains when the Form goes out of
  // scope.
  QWidget* widget_;
  QVBoxLayout* layout_;
  const model::Style& style_;
  // Holds one function for each button with an `enabled` condition. It is shared with the
  // bindings, which need it after the Form is gone.
  std::shared_ptr<std::vector<std::function<void()>>> refreshers_ =
      std::make_shared<std::vector<std::function<void()>>>();
};

// The key's badge: the symbol on a disc of the accent's soft colour, inside a faint accent ring when `ring`.
class KeyBadge : public QWidget {
 public:
  // The sizes follow from what is drawn: the disc has radius 24, so 48 across, and with the ring
  // the outer edge lies at 32, so 64 across.
  KeyBadge(bool ring, QWidget* parent) : QWidget(parent), ring_(ring) { setFixedSize(ring ? 64 : 48, ring ? 64 : 48); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& style = style_of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(width() / 2.0, height() / 2.0);
    if (ring_) {
      // A pen of 6 on a radius of 29 covers 26 to 32. That leaves a gap of 2 around the disc of
      // radius 24 and ends exactly at the widget's edge.
      painter.setPen(QPen(to_qcolor(style.accent, 0.25), 6));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(centre, 29, 29);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(to_qcolor(style.accent_soft));
    painter.drawEllipse(centre, 24, 24);
    const auto image = symbol_pixmap("key.horizontal"_sym, 20, to_qcolor(style.accent), devicePixelRatioF());
    // Half of the 20-pixel image is taken off on each axis, which puts its middle on the centre of
    // the disc for both badge sizes.
    painter.drawPixmap(QPointF(centre.x() - 10, centre.y() - 10), image);
  }

 private:
  bool ring_;
};

// A label: a symbol and a text side by side.
QWidget* label(model::Symbol symbol, const std::string& line, const model::FontSpec& font, model::Color color,
               QWidget* parent) {
  auto* layout = row(6);
  layout->addWidget(new SymbolView(symbol, font.size, color, font.size + 2, parent), 0, Qt::AlignVCenter);
  layout->addWidget(text(line, font, color, parent), 1);
  return holder(layout, parent);
}

// Returns a widget rather than a row, so that the done pages can add it to their form with
// addWidget.
QWidget* done_heading(const std::string& title, const model::Style& style, QWidget* parent) {
  auto* layout = row(12);
  layout->addWidget(new SymbolView("checkmark.circle.fill"_sym, 30, style.accent, 30, parent), 0, Qt::AlignVCenter);
  layout->addWidget(text(title, style.title(28), style.text, parent), 1);
  return holder(layout, parent);
}

// Closes the sign-up, login and recovery flows in the same way. The first action copies the
// function it is given, because the click comes long after this call, and it does nothing when
// that function is empty.
void done_buttons(Form& form, const std::function<void()>& open_folder) {
  auto* buttons = form.button_row(0);
  buttons->addStretch(1);
  buttons->addWidget(form.button("Kestrove-map openen", "folder"_sym, ButtonKind::Quiet, {}, [open_folder] {
    if (open_folder) open_folder();
  }));
  // Taken as a pointer so that the action holds the controller itself; the Form it comes from no
  // longer exists when the button is clicked.
  AccountController* account = &form.account();
  buttons->addWidget(form.button(model::texts::kDone, std::nullopt, ButtonKind::Primary, {},
                                 [account] { account->close_finished(); }));
}

// ---- Welcome and the sign-up wizard ----

void welcome(Form& form) {
  // Capturing this reference by reference binds to the controller and not to the local name, so
  // the actions stay valid after the function has returned. The other page functions rely on the
  // same rule.
  auto& account = form.account();
  const auto& style = form.style();
  form.widget()->setMaximumWidth(560);
  form.layout().setSpacing(16);
  form.layout().addWidget(text("Welkom bij Kestrove", style.title(28), style.text, form.widget()));
  form.explanation(
      "Het werkt zoals je gewend bent: één map op dit systeem, die overal bijgewerkt blijft. Met de rust dat alleen "
      "jij je bestanden kunt lezen.");
  auto* bullets = column(10);
  bullets->addWidget(new Bullet("folder"_sym, std::string(model::reworded::kWelcomeOneFolder), form.widget()));
  bullets->addWidget(new Bullet("person.2"_sym, "Delen met anderen, of met een link", form.widget()));
  bullets->addWidget(new Bullet("cloud"_sym, "Ruimte sparen met bestanden die alleen online staan", form.widget()));
  form.layout().addSpacing(4);
  form.layout().addLayout(bullets);
  form.layout().addSpacing(18);
  auto* buttons = row(10);
  buttons->addWidget(form.button("Ik heb een uitnodiging", std::nullopt, ButtonKind::Primary, {},
                                 [&account] { account.show_sign_up(); }));
  // No address is known at this point, so login is asked for without one. Other buttons that lead
  // to login pass the address they have.
  buttons->addWidget(form.button("Ik heb al een account", std::nullopt, ButtonKind::Quiet, {},
                                 [&account] { account.show_login(std::nullopt); }));
  buttons->addStretch(1);
  form.layout().addLayout(buttons);
  form.note("Een uitnodiging krijg je per mail. Klik op de link in die mail, of plak hem in de volgende stap.", 12.5);
}

// Lays out the invitation page from a plan that pages::invitation_plan works out from the
// controller's state and the typed text. The optional parts of the plan decide which rows appear;
// the choices themselves are made there and not here.
void invitation(Form& form) {
  auto& account = form.account();
  const auto& style = form.style();
  auto& typed = form.typed();
  const auto plan = pages::invitation_plan(account.state(), {typed.pasted, typed.password, typed.repeated});
  form.widget()->setMaximumWidth(600);
  form.title("Maak je account");
  form.explanation(plan.explanation);
  // With a mask the page shows it as fixed text plus a button for another link, and there is no
  // entry to paste into. Without one the entry appears, as a secure field just like the passwords.
  if (plan.link_mask) {
    auto* block = column(5);
    block->addWidget(text("Uitnodiging", style.font(12, FontWeight::Medium), style.text_soft, form.widget()));
    auto* box = row(8);
    box->setContentsMargins(12, 7, 12, 7);
    box->addWidget(new SymbolView("envelope.open"_sym, 14, style.accent, 16, form.widget()), 0, Qt::AlignVCenter);
    auto* mask = text(*plan.link_mask, style.font(14, FontWeight::Regular), style.text, form.widget());
    mask->set_centred_vertically(true);
    box->addWidget(mask, 1);
    box->addWidget(form.button("Andere link", std::nullopt, ButtonKind::Text, {}, [&account] { account.show_sign_up(); }));
    block->addWidget(new Card(style.card, 0, holder(box, nullptr), form.widget()));
    form.layout().addLayout(block);
  } else {
    form.layout().addWidget(form.field("Uitnodiging", field_name::kPasted, form.bind(&Typed::pasted),
                                       "Plak hier de link uit je mail", true, false, 0));
  }
  if (plan.for_email) {
    form.layout().addWidget(label("checkmark.circle"_sym, *plan.for_email, style.font(12.5, FontWeight::Regular),
                                  style.accent, form.widget()));
  }
  if (plan.unfinished_notice) form.notice(*plan.unfinished_notice, "info.circle"_sym);
  auto* passwords = row(14);
  passwords->addWidget(form.field(model::texts::kPassword, field_name::kPassword, form.bind(&Typed::password),
                                  model::texts::kYourNewPassword, true, false, 0),
                       1);
  passwords->addWidget(form.field(model::texts::kOnceMore, field_name::kRepeated, form.bind(&Typed::repeated),
                                  model::texts::kSamePassword, true, false, 0),
                       1);
  form.layout().addLayout(passwords);
  form.line(plan.line);
  if (plan.offer_login) {
    // The address is read from the state when the button is clicked, and not when the page is
    // built.
    form.layout().addWidget(form.button("Inloggen om het af te maken", "person.crop.circle"_sym, ButtonKind::Quiet, {},
                                        [&account] { account.show_login(account.state().unfinished_email); }),
                            0, Qt::AlignLeft);
  }
  form.layout().addSpacing(6);
  auto* buttons = row(8);
  buttons->addWidget(
      form.button(model::texts::kBack, std::nullopt, ButtonKind::Text, {}, [&account] { account.back_to_welcome(); }));
  buttons->addStretch(1);
  if (plan.busy) buttons->addWidget(form.spinner());
  // The actions below hold this pointer and read the text at the moment of the click, so they get
  // what has been typed since the page was built.
  auto state = form.typed_ptr();
  // The condition asks for a complete new plan each time and takes one flag from it. The rule for
  // going on thus stays in one place and cannot drift from what the page shows.
  buttons->addWidget(form.button(
      "Verder", std::nullopt, ButtonKind::Primary,
      [&account, state] {
        return pages::invitation_plan(account.state(), {state->pasted, state->password, state->repeated}).next_enabled;
      },
      [start = form.starter(), &account, state] {
        // Both passwords are wrapped as secrets for the controller, while the record keeps its
        // text for now. Whether the fields are emptied is settled after the operation, from the
        // page it leads to.
        start(account.sign_up().submit_invitation(state->pasted, secret(state->password), secret(state->repeated)),
                   TypedField::InvitationFields);
      }));
  form.layout().addLayout(buttons);
}

// Serves two pages, SecondFactor in sign-up and RecoveryEnroll in recovery; both run through
// account.sign_up(). Title, explanation and notices come from the plan, so the same layout fits
// either flow.
void second_factor(Form& form) {
  auto& account = form.account();
  const auto& style = form.style();
  auto& typed = form.typed();
  auto state = form.typed_ptr();
  // show_secret is part of the input because it affects which parts the plan shows. That is why
  // flipping it needs a rebuild, while typing a code does not.
  const auto plan = pages::second_factor_plan(account.state(), {typed.code, typed.show_secret});
  form.widget()->setMaximumWidth(620);
  form.title(plan.title);
  form.explanation(plan.subtitle);
  if (plan.hint_notice) form.notice(*plan.hint_notice, "info.circle"_sym);
  // The position in the label list is the choice: 0 is the phone app and 1 the key. The reading
  // function and the choosing function must keep to that same order; picking option 1 stores Key,
  // which reads back as 1.
  auto* picker = new SegmentPicker({"Code uit telefoonapp", model::texts::kKeyOrPasskey},
                                   {[&account] { return account.state().choice == account::Choice::Key ? 1 : 0; },
                                    [&account](int option) {
                                      account.sign_up().choose(option == 1 ? account::Choice::Key
                                                                           : account::Choice::Phone);
                                    }},
                                   false, form.widget());
  form.layout().addWidget(picker, 0, Qt::AlignLeft);
  // The key and the phone app exclude each other on this page: one branch builds the card, the
  // other the QR code and the code entry.
  if (plan.key_box) {
    auto* box = column(14);
    auto* top = row(16);
    auto* badge = new KeyBadge(true, form.widget());
    top->addWidget(badge, 0, Qt::AlignVCenter);
    auto* words = column(4);
    words->addWidget(text(model::texts::kKeyOrPasskey, style.font(14.5, FontWeight::Semibold), style.text, form.widget()));
    words->addWidget(text("Steek je YubiKey in dit systeem en raak het knopje aan als hij knippert. Een passkey op dit "
                          "systeem mag ook.",
                          style.font(12.5, FontWeight::Regular), style.text_soft, form.widget()));
    top->addLayout(words, 1);
    box->addLayout(top);
    auto* action = row(8);
    if (plan.busy) action->addWidget(form.spinner());
    // Nothing typed affects this button, so it gets no condition. Its state is set once from the
    // plan below, and a rebuild sets it again when the controller's state changes.
    auto* key = form.button(plan.key_button, "key.horizontal"_sym, ButtonKind::Primary, {},
                            [start = form.starter(), &account] { start(account.sign_up().start_passkey()); });
    key->set_disabled(!plan.key_enabled);
    action->addWidget(key);
    action->addStretch(1);
    box->addLayout(action);
    form.layout().addWidget(new Card(std::nullopt, 18, holder(box, nullptr), form.widget()));
  } else {
    auto* phone = row(22);
    phone->setAlignment(Qt::AlignTop);
    if (plan.qr_column) {
      auto* qr = column(8);
      std::optional<QImage> image;
      // The column can be there before its text is. The view then receives an empty optional, and
      // the place for the QR code is kept.
      if (plan.qr_text) image = qr_image(*plan.qr_text);
      auto* view = new QrView(std::move(image), form.widget());
      view->setObjectName(QStringLiteral("qr"));
      qr->addWidget(view, 0, Qt::AlignHCenter);
      qr->addWidget(form.button(plan.secret_button, std::nullopt, ButtonKind::Text, {},
                                [state, view = form.view()] {
                                  // The record survives the rebuild because the page stays the
                                  // same, so the new widgets are built with the flipped flag and
                                  // the typed code is still there.
                                  state->show_secret = !state->show_secret;
                                  if (view) view->rebuild_now();
                                }),
                    0, Qt::AlignHCenter);
      phone->addLayout(qr);
    }
    auto* code = column(10);
    code->addWidget(text(plan.instructions, style.font(13.5, FontWeight::Regular), style.text, form.widget()));
    if (plan.secret) {
      auto* secret_block = column(4);
      secret_block->addWidget(text("Typ deze code in je app:", style.font(12, FontWeight::Regular), style.text_soft,
                                   form.widget()));
      // Selectable, so that it can be copied into the phone's app.
      auto* shown = new QLabel(to_qstring(*plan.secret), form.widget());
      shown->setFont(to_qfont({13, FontWeight::Medium, model::FontDesign::Monospaced}));
      // Starts from the label's own palette and changes just the text colour, which leaves the
      // other colours, such as those of a selection, as they were.
      QPalette ink = shown->palette();
      ink.setColor(QPalette::WindowText, to_qcolor(style.text));
      shown->setPalette(ink);
      shown->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      shown->setObjectName(QStringLiteral("geheim"));
      secret_block->addWidget(shown);
      code->addLayout(secret_block);
    }
    // Used by both Return in the field and the button. Return does not pass through the button's
    // disabled state, so the check on a complete code has to be made here as well.
    const auto submit = [start = form.starter(), &account, state] {
      if (!pages::code_complete(state->code)) return;
      start(account.sign_up().finish_totp(secret(state->code)), TypedField::SecondFactorCode);
    };
    code->addWidget(form.field(model::texts::kCode, field_name::kCode, form.bind(&Typed::code), "000 000", false, true,
                               220, submit));
    auto* confirm = row(8);
    if (plan.busy) confirm->addWidget(form.spinner());
    confirm->addWidget(form.button("Bevestigen", std::nullopt, ButtonKind::Primary,
                                   [&account, state] {
                                     // show_secret is given as false, since this plan is asked for
                                     // confirm_enabled alone and displays nothing.
                                     return pages::second_factor_plan(account.state(), {state->code, false})
                                         .confirm_enabled;
                                   },
                                   submit));
    confirm->addStretch(1);
    code->addLayout(confirm);
    code->addStretch(1);
    phone->addLayout(code, 1);
    form.layout().addLayout(phone);
  }
  // Placed after both branches, so a message or hint appears below the key card as well as below
  // the phone part.
  form.line(plan.line);
}

// The hint receives true here, and false on the pages that end login and recovery.
void sign_up_done(Form& form, const std::function<void()>& open_folder) {
  form.layout().addWidget(done_heading("Je account staat klaar", form.style(), form.widget()));
  form.layout().addWidget(new FavoritesHintView(true, form.widget()));
  done_buttons(form, open_folder);
}

// ---- Login ----

void login(Form& form, const std::function<void()>& open_folder) {
  auto& account = form.account();
  const auto& style = form.style();
  auto& typed = form.typed();
  auto state = form.typed_ptr();
  // Refers to the state as it is while the page is being built. The callbacks do not use it but
  // call account.state() again when they run.
  const auto& now = account.state();
  const auto plan = pages::login_plan(now, {typed.password, typed.previous, typed.code});
  // Makes a condition for any flag of the plan: enabled(&pages::LoginPlan::code_enabled), for
  // instance, gives a function that works out a new plan and returns code_enabled. The returned
  // function holds its own pointer to the record, so it does not depend on this lambda still
  // existing.
  const auto enabled = [&account, state](bool pages::LoginPlan::*flag) {
    return [&account, state, flag] {
      return pages::login_plan(account.state(), {state->password, state->previous, state->code}).*flag;
    };
  };
  // The four login pages all arrive here, and the controller's login step decides which is drawn.
  // Only one step is on screen at a time, so they can share the record's strings.
  switch (now.login_step) {
    case account::LoginStep::Credentials: {
      form.widget()->setMaximumWidth(600);
      form.title("Inloggen");
      form.explanation("Vul het e-mailadres en het wachtwoord van je Kestrove-account in.");
      if (plan.unfinished_notice) form.notice(std::string(pages::text::kLoginUnfinished), "info.circle"_sym);
      // The address is bound to the controller and not to the record, so wiping the record does
      // not touch it. The password below it goes into the record and is wiped with it.
      form.layout().addWidget(form.field(
          "E-mailadres", field_name::kLoginEmail,
          {[&account] { return account.state().login_email; },
           [&account](std::string value) { account.login().set_login_email(std::move(value)); }},
          "naam@voorbeeld.nl", false, false, 380));
      // Checks again that both values are there, because Return in the password field can call
      // this while the button is disabled. An incomplete form is ignored without a message.
      const auto submit = [start = form.starter(), &account, state] {
        if (state->password.empty() || account.state().login_email.empty()) return;
        start(account.login().login(account.state().login_email, secret(state->password)), TypedField::LoginPassword);
      };
      form.layout().addWidget(form.field(model::texts::kPassword, field_name::kPassword, form.bind(&Typed::password),
                                         "Je wachtwoord", true, false, 380, submit));
      form.line(plan.line);
      // Leaves login for the recovery flow. The page changes with it, so a password typed here is
      // wiped at the next rebuild.
      form.layout().addWidget(form.button("Wachtwoord vergeten? Gebruik je herstelcode", std::nullopt, ButtonKind::Text,
                                          {}, [&account] { account.recovery().show_recovery(); }),
                              0, Qt::AlignLeft);
      form.layout().addSpacing(6);
      auto* buttons = row(8);
      buttons->addWidget(form.button(model::texts::kBack, std::nullopt, ButtonKind::Text, {},
                                     [&account] { account.back_to_welcome(); }));
      buttons->addStretch(1);
      if (plan.busy) buttons->addWidget(form.spinner());
      buttons->addWidget(form.button("Verder", std::nullopt, ButtonKind::Primary, enabled(&pages::LoginPlan::next_enabled),
                                     submit));
      form.layout().addLayout(buttons);
      break;
    }
    case account::LoginStep::OldPassword: {
      form.widget()->setMaximumWidth(600);
      form.title(model::texts::kPreviousPassword);
      form.explanation(
          "Je wachtwoord is veranderd sinds je hier voor het laatst was. Typ ook je vorige wachtwoord, dan kan "
          "Kestrove je gegevens op dit systeem openen.");
      form.layout().addWidget(form.field("Vorig wachtwoord", field_name::kPrevious, form.bind(&Typed::previous),
                                         model::texts::kPreviousPassword, true, false, 380));
      form.line(plan.line);
      auto* buttons = row(8);
      buttons->addWidget(form.button(model::texts::kBack, std::nullopt, ButtonKind::Text, {},
                                     [&account] { account.back_to_welcome(); }));
      buttons->addStretch(1);
      buttons->addWidget(form.button("Verder", std::nullopt, ButtonKind::Primary,
                                     enabled(&pages::LoginPlan::previous_next_enabled), [&account, state] {
                                       // The secret has to be made before the wipe; the other way
                                       // round an empty password would be handed over. This step
                                       // starts no operation through the Starter, so the action
                                       // empties the field itself instead of leaving that to
                                       // settle.
                                       account.login().old_password(secret(state->previous));
                                       Typed::wipe(state->previous);
                                     }));
      form.layout().addLayout(buttons);
      break;
    }
    case account::LoginStep::SecondFactor: {
      form.widget()->setMaximumWidth(620);
      form.title(model::texts::kOneMoreStep);
      form.explanation("Laat even zien dat jij het bent.");
      if (plan.hint_notice) form.notice(*plan.hint_notice, "info.circle"_sym);
      // The key card and the code section are tested separately, so the page can hold either or
      // both, with the card above.
      if (plan.passkey_card) {
        auto* card = row(16);
        auto* badge = new KeyBadge(false, form.widget());
        card->addWidget(badge, 0, Qt::AlignVCenter);
        auto* words = column(4);
        words->addWidget(text("Raak je YubiKey aan", style.font(14.5, FontWeight::Semibold), style.text, form.widget()));
        words->addWidget(text("Steek hem in dit systeem en raak het knopje aan als hij knippert. Een passkey op dit "
                              "systeem mag ook.",
                              style.font(12.5, FontWeight::Regular), style.text_soft, form.widget()));
        card->addLayout(words, 1);
        auto* use = form.button("Gebruiken", "key.horizontal"_sym, ButtonKind::Primary, {},
                                [start = form.starter(), &account] { start(account.login().use_passkey_for_login()); });
        // Follows the plan and not the fields: a code typed below does not change this button.
        use->set_disabled(!plan.passkey_enabled);
        card->addWidget(use, 0, Qt::AlignVCenter);
        form.layout().addWidget(new Card(std::nullopt, 18, holder(card, nullptr), form.widget()));
      }
      if (plan.code_section) {
        form.layout().addWidget(
            text(model::texts::kAuthenticatorHelp, style.font(13.5, FontWeight::Regular), style.text, form.widget()));
        // The same action serves Return and the button, so it refuses an incomplete code itself.
        // The code is emptied afterwards as LoginCode, if the outcome calls for it.
        const auto submit = [start = form.starter(), &account, state] {
          if (!pages::code_complete(state->code)) return;
          start(account.login().finish_login(secret(state->code)), TypedField::LoginCode);
        };
        // The field, the button and the spinner differ in height; aligning each to the bottom
        // gives them a common lower edge.
        auto* code = row(12);
        code->addWidget(form.field(model::texts::kCode, field_name::kCode, form.bind(&Typed::code), "000 000", false,
                                   true, 220, submit),
                        0, Qt::AlignBottom);
        code->addWidget(form.button("Inloggen", std::nullopt, ButtonKind::Primary,
                                    enabled(&pages::LoginPlan::code_enabled), submit),
                        0, Qt::AlignBottom);
        if (plan.busy) code->addWidget(form.spinner(), 0, Qt::AlignBottom);
        code->addStretch(1);
        form.layout().addLayout(code);
      }
      form.line(plan.line);
      auto* buttons = row(8);
      // Goes back to the first login step and passes the address already entered, so that login
      // can begin again with it.
      buttons->addWidget(form.button(model::texts::kStartOver, std::nullopt, ButtonKind::Text, {},
                                     [&account] { account.show_login(account.state().login_email); }));
      buttons->addStretch(1);
      form.layout().addLayout(buttons);
      break;
    }
    case account::LoginStep::Done: {
      form.layout().addWidget(done_heading("Welkom terug", style, form.widget()));
      form.explanation(std::string(model::reworded::kLoginDoneExplanation));
      form.layout().addWidget(new FavoritesHintView(false, form.widget()));
      done_buttons(form, open_folder);
      break;
    }
  }
}

// ---- Recovery ----

// Whether a recovery page's button is enabled, asked again as the fields change.
std::function<bool()> recovery_enabled(Form& form, bool pages::RecoveryPlan::*flag) {
  // Takes what it needs out of the Form now, so the returned function may outlive it. The
  // reference to the controller and the shared record are held, and the flag picks the answer from
  // a plan made anew on each call. The order in the braces is code, password, repeated.
  return [&account = form.account(), state = form.typed_ptr(), flag] {
    return pages::recovery_plan(account.state(), {state->code, state->password, state->repeated}).*flag;
  };
}

// The page that replaces the recovery code just used.
void new_recovery_code(Form& form, const pages::RecoveryPlan& plan) {
  auto& account = form.account();
  const auto& style = form.style();
  auto state = form.typed_ptr();
  // Holds the Form by reference, which is fine because it is called during building alone; the
  // function it returns no longer refers to the Form.
  const auto enabled = [&form](bool pages::RecoveryPlan::*flag) { return recovery_enabled(form, flag); };
  form.widget()->setMaximumWidth(620);
  form.title("Een nieuwe herstelcode");
  form.explanation(
      "Je bent weer binnen. Je vorige herstelcode heb je net gebruikt; vervang hem nu door een nieuwe, voor als "
      "iemand anders hem ooit vindt.");
  // Retry takes the place of the whole entry part: there is one button and no code field. In the
  // other case the phone code and the key are offered independently of each other.
  if (plan.new_code_block == pages::RecoveryPlan::NewCodeBlock::Retry) {
    // Starts without a field name, as this branch shows no field that would have to be emptied.
    auto* again = form.button(model::texts::kAgain, "arrow.clockwise"_sym, ButtonKind::Primary, {},
                              [start = form.starter(), &account] { start(account.recovery().retry_new_code()); });
    // Disabled while an operation is running, so that a second click does not start another. The
    // key button further down follows the same rule.
    again->set_disabled(plan.busy);
    form.layout().addWidget(again, 0, Qt::AlignLeft);
  } else {
    if (plan.new_code_totp) {
      form.layout().addWidget(text("Wacht op de volgende code in je telefoonapp en typ die hier.",
                                   style.font(13.5, FontWeight::Regular), style.text, form.widget()));
      // Return and the button both come through here, and a code that is not complete goes no
      // further.
      const auto submit = [start = form.starter(), &account, state] {
        if (!pages::code_complete(state->code)) return;
        start(account.recovery().finish_new_code(secret(state->code)), TypedField::NewCodeCode);
      };
      auto* code = row(12);
      code->addWidget(form.field(model::texts::kCode, field_name::kCode, form.bind(&Typed::code), "000 000", false,
                                 true, 220, submit),
                      0, Qt::AlignBottom);
      code->addWidget(form.button("Bevestigen", std::nullopt, ButtonKind::Primary,
                                  enabled(&pages::RecoveryPlan::new_code_confirm_enabled), submit),
                      0, Qt::AlignBottom);
      if (plan.busy) code->addWidget(form.spinner(), 0, Qt::AlignBottom);
      code->addStretch(1);
      form.layout().addLayout(code);
    }
    if (plan.new_code_passkey) {
      auto* key = form.button(model::texts::kKeyOrPasskey, "key.horizontal"_sym, ButtonKind::Quiet, {},
                              [start = form.starter(), &account] { start(account.recovery().use_new_code_passkey()); });
      key->set_disabled(plan.busy);
      form.layout().addWidget(key, 0, Qt::AlignLeft);
    }
  }
  form.line(plan.line);
  auto* buttons = row(8);
  // Leaves this step without a new code; the button is available in each state of the page, also
  // while an operation is running.
  buttons->addWidget(form.button("Later", std::nullopt, ButtonKind::Text, {},
                                 [&account] { account.recovery().skip_new_code(); }));
  buttons->addStretch(1);
  form.layout().addLayout(buttons);
}

// Draws the recovery pages that have no function of their own in rebuild_now. The page is passed
// in and not looked up again, so it is sure to be the one the record was made for.
void recovery(Form& form, Page page, const std::function<void()>& open_folder) {
  auto& account = form.account();
  const auto& style = form.style();
  auto& typed = form.typed();
  auto state = form.typed_ptr();
  // One plan is made for whichever page follows, and each case reads the parts that concern it.
  // Strings that the page does not use are simply empty, since the record began empty for this
  // page.
  const auto plan = pages::recovery_plan(account.state(), {typed.code, typed.password, typed.repeated});
  const auto enabled = [&form](bool pages::RecoveryPlan::*flag) { return recovery_enabled(form, flag); };
  switch (page) {
    case Page::RecoveryCode: {
      form.widget()->setMaximumWidth(600);
      form.title("Wachtwoord vergeten");
      form.explanation("Met je herstelcode kies je een nieuw wachtwoord. Je bestanden blijven gewoon bewaard.");
      form.layout().addWidget(form.field(
          "E-mailadres", field_name::kRecoveryEmail,
          {[&account] { return account.state().recovery_email; },
           [&account](std::string value) { account.recovery().set_recovery_email(std::move(value)); }},
          "naam@voorbeeld.nl", false, false, 380));
      // Tests just for missing input, as Return can arrive while the button is disabled. The
      // written form of the code, with or without dashes, is not judged here.
      const auto submit = [start = form.starter(), &account, state] {
        if (state->code.empty() || account.state().recovery_email.empty()) return;
        start(account.recovery().begin_recovery(secret(state->code)), TypedField::RecoveryCode);
      };
      // The code is typed into the same string as the short codes of other pages, but here as a
      // secure field and with an object name of its own.
      form.layout().addWidget(form.field(model::texts::kRecoveryCode, field_name::kRecoveryCode,
                                         form.bind(&Typed::code), "8 groepjes van 4 tekens", true, true, 460, submit));
      form.note("Typ de code van je papier over. Streepjes, spaties en kleine letters maken niet uit.");
      form.line(plan.line);
      form.layout().addSpacing(6);
      auto* buttons = row(8);
      // Returns to login and takes along the address that was entered for recovery.
      buttons->addWidget(form.button(model::texts::kBack, std::nullopt, ButtonKind::Text, {},
                                     [&account] { account.show_login(account.state().recovery_email); }));
      buttons->addStretch(1);
      if (plan.busy) buttons->addWidget(form.spinner());
      buttons->addWidget(
          form.button("Verder", std::nullopt, ButtonKind::Primary, enabled(&pages::RecoveryPlan::next_enabled), submit));
      form.layout().addLayout(buttons);
      break;
    }
    case Page::RecoveryConfirm: {
      form.widget()->setMaximumWidth(620);
      form.title(model::texts::kShowItsYou);
      form.explanation(plan.confirm_explanation);
      // Uses confirmation_fits where the other code pages use code_complete, because this one
      // field accepts a code from the mail as well as one from the phone app.
      const auto submit = [start = form.starter(), &account, state] {
        if (!pages::confirmation_fits(state->code)) return;
        start(account.recovery().confirm_recovery(secret(state->code)), TypedField::RecoveryConfirmCode);
      };
      auto* code = row(12);
      code->addWidget(form.field("Code uit de mail of je telefoonapp", field_name::kCode, form.bind(&Typed::code),
                                 "12345678", false, true, 260, submit),
                      0, Qt::AlignBottom);
      code->addWidget(form.button("Bevestigen", std::nullopt, ButtonKind::Primary,
                                  enabled(&pages::RecoveryPlan::confirm_enabled), submit),
                      0, Qt::AlignBottom);
      if (plan.busy) code->addWidget(form.spinner(), 0, Qt::AlignBottom);
      code->addStretch(1);
      form.layout().addLayout(code);
      auto* key = form.button("Een YubiKey of passkey gebruiken", "key.horizontal"_sym, ButtonKind::Quiet, {},
                              [start = form.starter(), &account] {
                                start(account.recovery().confirm_recovery_with_passkey());
                              });
      // The key can be used without any typed code, so its state comes from the plan at build time
      // and does not follow the keystrokes.
      key->set_disabled(!plan.passkey_enabled);
      form.layout().addWidget(key, 0, Qt::AlignLeft);
      form.note(
          "Geen mail gekregen? Kijk bij je ongewenste post. Komt er niets, dan klopt de herstelcode of het adres niet; "
          "begin dan opnieuw.");
      form.line(plan.line);
      auto* buttons = row(8);
      // Shows the recovery entry page again; the confirmation code typed here is wiped with the
      // record of this page.
      buttons->addWidget(form.button(model::texts::kStartOver, std::nullopt, ButtonKind::Text, {},
                                     [&account] { account.recovery().show_recovery(); }));
      buttons->addStretch(1);
      form.layout().addLayout(buttons);
      break;
    }
    case Page::RecoveryPassword: {
      form.widget()->setMaximumWidth(600);
      form.title("Kies een nieuw wachtwoord");
      form.explanation(pages::text::password_rule());
      form.notice(
          "Daarna log je overal opnieuw in, en stel je je telefoonapp of YubiKey opnieuw in. Je herstelcode vervang je "
          "meteen daarna door een nieuwe.",
          "info.circle"_sym);
      auto* passwords = row(14);
      passwords->addWidget(form.field(model::texts::kNewPassword, field_name::kPassword, form.bind(&Typed::password),
                                      model::texts::kYourNewPassword, true, false, 0),
                           1);
      passwords->addWidget(form.field(model::texts::kOnceMore, field_name::kRepeated, form.bind(&Typed::repeated),
                                      model::texts::kSamePassword, true, false, 0),
                           1);
      form.layout().addLayout(passwords);
      form.line(plan.line);
      form.layout().addSpacing(6);
      auto* buttons = row(8);
      buttons->addWidget(form.button(model::texts::kBack, std::nullopt, ButtonKind::Text, {},
                                     [&account] { account.back_to_welcome(); }));
      buttons->addStretch(1);
      if (plan.busy) buttons->addWidget(form.spinner());
      // Neither password field has an action for Return, so this button is the one way to submit
      // on this page, and its condition is what holds back passwords that the plan does not
      // accept.
      buttons->addWidget(form.button("Verder", std::nullopt, ButtonKind::Primary,
                                     enabled(&pages::RecoveryPlan::password_next_enabled), [start = form.starter(), &account, state] {
                                       // Both passwords go to the controller, as on the invitation
                                       // page. RecoveryPasswords then covers both strings, so they
                                       // are emptied together or not at all.
                                       start(account.recovery().set_recovery_password(secret(state->password),
                                                                                secret(state->repeated)),
                                                  TypedField::RecoveryPasswords);
                                     }));
      form.layout().addLayout(buttons);
      break;
    }
    case Page::NewRecoveryCode:
      new_recovery_code(form, plan);
      break;
    case Page::RecoveryDone: {
      form.layout().addWidget(done_heading("Je bent weer binnen", style, form.widget()));
      form.explanation(
          "Je Kestrove-map wordt nu bijgewerkt. Op je andere apparaten log je opnieuw in met je nieuwe wachtwoord.");
      if (plan.done_notice) form.notice(*plan.done_notice, "info.circle"_sym);
      form.layout().addWidget(new FavoritesHintView(false, form.widget()));
      done_buttons(form, open_folder);
      break;
    }
    // The remaining pages are sent to other functions by rebuild_now. A page that did end up here
    // would leave the form empty.
    default:
      break;
  }
}

// Remembers the focused field of `within` by its object name, with its cursor, to give it back after a rebuild.
struct FocusMemory {
  // Empty when no named entry had the focus, and give_back then leaves the focus as it is.
  QString name;
  int cursor = 0;
  static FocusMemory of(QWidget* within) {
    auto* focused = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    // Looks at the whole application's focus, so an entry in another window must be excluded; the
    // test for an ancestor does that. A missing page, as at the first build, is caught before it
    // is used.
    if (within == nullptr || focused == nullptr || !within->isAncestorOf(focused) || focused->objectName().isEmpty()) {
      return {};
    }
    return {focused->objectName(), focused->cursorPosition()};
  }
  // Works on the new widget tree, where the entry is a different object under the same name. If
  // the page now shown has no such entry, nothing happens; if another page does use the name, its
  // entry gets the focus.
  void give_back(QWidget* within) const {
    if (name.isEmpty() || within == nullptr) return;
    if (auto* entry = within->findChild<QLineEdit*>(name)) {
      entry->setFocus();
      // The text can be shorter than before, for example because settle emptied it. A cursor that
      // stood at 6 in a code that is now empty goes to min(6, 0) = 0.
      entry->setCursorPosition(std::min(cursor, static_cast<int>(entry->text().size())));
    }
  }
};

}  // namespace

// The layout must exist before the first rebuild, which fetches it and fills it. Building at once
// at the end gives the window its content without waiting for a controller change.
AccountFlowView::AccountFlowView(AccountController& account, std::function<void()> open_folder, QWidget* parent)
    : QWidget(parent), account_(account), open_folder_(std::move(open_folder)) {
  setFixedSize(960, 680);
  // A child widget does not by itself fill its background; with this setting Qt paints it in the
  // palette's Window colour, which is set just below.
  setAutoFillBackground(true);
  QPalette ground = palette();
  ground.setColor(QPalette::Window, to_qcolor(style_of(this).background));
  setPalette(ground);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // A change does not rebuild directly but goes through schedule_once with the scheduled_ flag.
  // The callback holds `this`, which is why the destructor has to stop the observing.
  token_ = account_.observe([this] { schedule_once(*this, scheduled_, [this] { rebuild_now(); }); });
  rebuild_now();
}

// Ends the callbacks before the members are destroyed, since the observer refers to this view.
AccountFlowView::~AccountFlowView() { account_.stop_observing(token_); }

// The page that was last built, which can be behind the controller while a rebuild is still
// waiting. Without a record it answers Welcome.
Page AccountFlowView::page() const { return typed_ ? typed_->page : Page::Welcome; }

// Replaces the rail and the page completely. It can run from the observer, from settle and from a
// button's own action, and the order of its steps matters: decide on the record, remember the
// focus, remove the old widgets, build and show the new ones, give back the focus.
void AccountFlowView::rebuild_now() {
  // Cleared at the start, so that a change arriving during the build can schedule a new rebuild.
  scheduled_ = false;
  const auto& state = account_.state();
  const auto page = pages::page_for(state);
  // A page that comes on screen starts with nothing typed; the old page's typing is overwritten.
  if (!typed_ || typed_->page != page) {
    // Wiped explicitly, because replacing the pointer need not destroy the record: callbacks of
    // the old widgets or a running operation may still share it.
    if (typed_) typed_->wipe_all();
    typed_ = std::make_shared<Typed>(page);
  }
  // Must come before the old page is hidden, since hiding a widget takes the focus away from the
  // entries in it.
  const auto focus = FocusMemory::of(page_);
  // The cast relies on the constructor having installed a QHBoxLayout.
  auto* outer = static_cast<QHBoxLayout*>(layout());
  for (QWidget* old : {rail_, page_}) {
    if (old == nullptr) continue;
    outer->removeWidget(old);
    old->hide();
    // Deletion waits for the event loop, because this call may come from the action of a button
    // inside the old page, which must still exist when its click handler returns. Hiding and
    // removing it first keeps the old page off the screen and out of the layout meanwhile.
    old->deleteLater();
  }
  // Made before the page, and added to the layout first, so that it stands on the left.
  rail_ = new StepRail(pages::rail_steps(state.mode), pages::rail_current(state), this);
  outer->addWidget(rail_);

  page_ = new QWidget(this);
  auto* column_layout = column(0);
  column_layout->setContentsMargins(40, 36, 40, 36);
  page_->setLayout(column_layout);
  // Gets the width 0, so the page function chosen below sets the maximum itself. The view is
  // passed as a guarded pointer, for actions that finish after the window has closed.
  Form form(account_, typed_, QPointer<AccountFlowView>(this), 0, page_);
  switch (page) {
    case Page::Welcome: welcome(form); break;
    case Page::Invitation: invitation(form); break;
    case Page::SecondFactor:
    case Page::RecoveryEnroll: second_factor(form); break;
    case Page::RecoveryShow: {
      // written_down comes from the record and not from the old widget, so the value stored there
      // is used again whenever this page is rebuilt. The answers of the check page below are kept
      // in the same way.
      auto* show = new RecoveryShowView(account_.code_pages(), typed_->written_down, form.widget());
      form.layout().addWidget(show);
      break;
    }
    case Page::RecoveryCheck: {
      auto* check = new RecoveryCheckView(account_.code_pages(), typed_->answers, form.widget());
      form.layout().addWidget(check);
      break;
    }
    case Page::SignUpDone: sign_up_done(form, open_folder_); break;
    case Page::LoginCredentials:
    case Page::LoginOldPassword:
    case Page::LoginSecondFactor:
    case Page::LoginDone: login(form, open_folder_); break;
    // Takes the recovery pages that are not named above; recovery() distinguishes them by `page`.
    default: recovery(form, page, open_folder_); break;
  }
  column_layout->addWidget(form.widget());
  // Takes up the height that is left, so a short form stays at the top instead of being spread
  // over the window.
  column_layout->addStretch(1);
  outer->addWidget(page_, 1);
  // A widget added to a parent that is already visible stays hidden until it is shown, and from
  // the second build on the window usually is visible.
  page_->show();
  rail_->show();
  focus.give_back(page_);
}

// ---- The reminder page ----

RecoveryReminderView::RecoveryReminderView(pages::RecoveryReminderController& reminder,
                                           std::function<appshared::reminders::Date()> now, QWidget* parent)
    : QWidget(parent), reminder_(reminder), now_(std::move(now)) {
  setFixedSize(960, 680);
  setAutoFillBackground(true);
  QPalette ground = palette();
  ground.setColor(QPalette::Window, to_qcolor(style_of(this).background));
  setPalette(ground);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(26, 26, 26, 26);
  // The same arrangement as in the account view: a change is scheduled through scheduled_, and the
  // observer holds `this` until the destructor removes it.
  token_ = reminder_.observe([this] { schedule_once(*this, scheduled_, [this] { rebuild_now(); }); });
  rebuild_now();
}

// The observer refers to this view, so it has to be removed before the view is gone.
RecoveryReminderView::~RecoveryReminderView() { reminder_.stop_observing(token_); }

// Builds the reminder page again for the controller's present stage. The header and the bullets
// are the same in each stage; the card between them is what changes.
void RecoveryReminderView::rebuild_now() {
  scheduled_ = false;
  namespace text_of = appshared::reminders::text;
  using Stage = pages::RecoveryReminderController::Stage;
  // At the first build content_ is null, which FocusMemory answers with an empty memory.
  const auto focus = FocusMemory::of(content_);
  if (content_ != nullptr) {
    layout()->removeWidget(content_);
    content_->hide();
    // Deleted later and not at once, for the buttons in this content act on the controller and may
    // still be handling a click.
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  const auto& style = style_of(this);
  auto* page = column(18);
  content_->setLayout(page);
  auto* head = row(12);
  head->addWidget(new LogoMark(38, content_), 0, Qt::AlignVCenter);
  head->addWidget(text(std::string(text_of::kTitle), style.title(22), style.text, content_), 1);
  page->addLayout(head);

  auto* body = row(18);
  body->setAlignment(Qt::AlignTop);
  auto* stage = column(14);
  auto* stage_holder = new QWidget(content_);
  stage_holder->setLayout(stage);
  // Lets the callbacks hold the controller instead of this view. The button for later is the
  // exception, as it needs now_ as well.
  auto& reminder = reminder_;
  switch (reminder_.stage()) {
    case Stage::Ask: {
      stage->addWidget(text(std::string(text_of::kIntro), style.font(13.5, FontWeight::Regular), style.text, content_));
      // Made before the field, although it is placed below it, because the field's setter has to
      // know the button to set its state.
      auto* check = new StyledButton("Controleren", std::nullopt, ButtonKind::Primary,
                                     !pages::reminder_check_enabled(reminder_), false,
                                     [&reminder] { reminder.verify(); }, content_);
      // The setter may be called when the button no longer exists; the guarded pointer is then
      // null and the update is skipped.
      QPointer<StyledButton> guarded(check);
      // Bound to the reminder controller, so the input outlives a rebuild without a Typed record.
      // With no Form here, the setter also does the work of a refresher.
      auto* field = new Field(model::texts::kCodeTitle,
                              {[&reminder] { return reminder.input(); },
                               [&reminder, guarded](std::string value) {
                                 // Stored first, because the condition on the next line looks at
                                 // the controller's input.
                                 reminder.set_input(std::move(value));
                                 if (guarded) guarded->set_disabled(!pages::reminder_check_enabled(reminder));
                               }},
                              "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX", false, true, true, content_);
      if (field->entry() != nullptr) {
        field->entry()->setObjectName(QString::fromUtf8(field_name::kReminderInput));
        // Tied to the field as context, so the connection ends with the field when the content is
        // replaced.
        QObject::connect(field->entry(), &QLineEdit::returnPressed, field, [&reminder] { reminder.verify(); });
      }
      stage->addWidget(field);
      if (reminder_.message()) stage->addWidget(new Notice(*reminder_.message(), "info.circle"_sym, content_));
      auto* buttons = row(10);
      buttons->addWidget(check);
      buttons->addWidget(new StyledButton("Ik ben hem kwijt", std::nullopt, ButtonKind::Quiet, false, false,
                                          [&reminder] { reminder.lost(); }, content_));
      buttons->addStretch(1);
      // The date is asked for at the click and not at the build, so a window that stays open past
      // midnight still passes on the right day.
      buttons->addWidget(new StyledButton("Nu niet", std::nullopt, ButtonKind::Text, false, false,
                                          [this] { reminder_.later(now_()); }, content_));
      stage->addLayout(buttons);
      break;
    }
    case Stage::Right:
      stage->addWidget(label("checkmark.circle.fill"_sym, std::string(text_of::kRight),
                             style.font(14, FontWeight::Regular), style.accent, content_));
      stage->addWidget(new StyledButton(
                           model::texts::kDone, std::nullopt, ButtonKind::Primary, false, false,
                           [&reminder] { reminder.close(); }, content_),
                       0, Qt::AlignLeft);
      break;
    // Both closing stages offer a single button that calls close(); they differ in text, and there
    // is no field left to fill in.
    case Stage::Lost:
      stage->addWidget(text(std::string(text_of::kLost), style.font(13.5, FontWeight::Regular), style.text, content_));
      stage->addWidget(new StyledButton("Begrepen", std::nullopt, ButtonKind::Primary, false, false,
                                        [&reminder] { reminder.close(); }, content_),
                       0, Qt::AlignLeft);
      break;
  }
  auto* card = new Card(std::nullopt, 22, stage_holder, content_);
  // A fixed width keeps the card equally wide in each stage. Of the at most 908 pixels between the
  // margins (960 - 2 * 26) it takes 560, and the bullets get the rest.
  card->setFixedWidth(560);
  body->addWidget(card, 0, Qt::AlignTop);
  auto* bullets = column(12);
  bullets->addWidget(new Bullet("doc.text"_sym,
                                "De herstelcode staat op het papier dat je bij het aanmelden bewaarde: 8 groepen van 4 "
                                "tekens.",
                                content_));
  bullets->addWidget(new Bullet("lock"_sym, "De controle gebeurt op dit systeem. De code gaat niet over internet.",
                                content_));
  bullets->addWidget(new Bullet("heart.circle"_sym, model::texts::kBothLost, content_));
  bullets->addStretch(1);
  body->addLayout(bullets, 1);
  page->addLayout(body);
  page->addStretch(1);
  layout()->addWidget(content_);
  // Needed for the same reason as in the account view: new content in a visible window is not
  // shown by itself.
  content_->show();
  // Keeps the cursor in the code field while the stage remains Ask, for instance when a message
  // appears. In the other stages that name is not found and the focus is left alone.
  focus.give_back(content_);
}

}  // namespace kestrove::app::ui

#pragma GCC diagnostic pop
