/*
 * Draws the two credential sheets and keeps the dialog around them in step with the credentials
 * model. CredentialSheets::follow() opens, swaps or closes the dialog when the model names another
 * sheet; the view inside observes the same model and rebuilds its content from a plan computed out
 * of the model and the typed text. The buttons act on the model, and the next step or message
 * comes back through the observers. Typing changes a member string and the enabled state of a
 * button, without a rebuild. A rebuild resets the button pointers, because the widgets they named
 * go with the old content.
 */
#include "ui/credential_sheets.h"

#include <QKeyEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "model/texts.h"
#include "settings/account_tab_plan.h"
#include "ui/components.h"
#include "ui/qt_style.h"
#include "ui/recovery_views.h"
#include "ui/view_parts.h"

namespace kestrove::app::ui {
namespace {

using namespace model::symbol_literals;
using model::ButtonKind;
using model::FontWeight;
using settings::CredentialsModel;

// Overwrites a typed text the view no longer needs.
void wipe(std::string& typed) {
  // The fill has to come first: clear() empties the range, and a fill after it would overwrite
  // nothing.
  std::fill(typed.begin(), typed.end(), '\0');
  typed.clear();
}

// Hands the typed text over in wiping storage and overwrites the view's copy.
core::SecretBuffer take(std::string& typed) {
  // The secret is made before the wipe. Afterwards `typed` is empty, so a field built on it later
  // starts without text.
  auto secret = core::SecretBuffer::from_text(typed);
  wipe(typed);
  return secret;
}

WrappingText* sheet_text(const std::string& line, const model::FontSpec& font, model::Color color, QWidget* parent) {
  return new WrappingText(line, font, color, 0, parent);
}

// The frame of a sheet: a column inset 28, fixed size, on the background.
QVBoxLayout* sheet_frame(QWidget& sheet, int width, int height) {
  // Set before the palette is made, because the background below is read back through style_of().
  set_style(sheet, model::Style::moss_on_washi());
  // CredentialSheets::follow() takes the dialog's size from view->size(), so the size must be
  // settled during construction.
  sheet.setFixedSize(width, height);
  // Qt fills a child widget with its palette's Window colour only while this flag is on, so the
  // flag and the palette below belong together.
  sheet.setAutoFillBackground(true);
  QPalette ground = sheet.palette();
  ground.setColor(QPalette::Window, to_qcolor(style_of(&sheet).background));
  sheet.setPalette(ground);
  auto* layout = new QVBoxLayout(&sheet);
  // The outer layout has no margin of its own; the inset of 28 is set on the content widget that
  // fresh_content() puts in it.
  layout->setContentsMargins(0, 0, 0, 0);
  return layout;
}

// Replaces `content` in `sheet`'s layout by a new column inset 28 with 14 between its rows.
QVBoxLayout* fresh_content(QWidget& sheet, QWidget*& content) {
  // `content` refers to the view's own pointer, so after the call content_ names the new column
  // and serves as parent for its rows. On the first build it is null and there is nothing to take
  // away.
  if (content != nullptr) {
    sheet.layout()->removeWidget(content);
    // The old column disappears at once but is deleted later by the event loop, so a handler of
    // one of its widgets that is still running does not lose its widget.
    content->hide();
    content->deleteLater();
  }
  content = new QWidget(&sheet);
  auto* column_layout = column(14);
  column_layout->setContentsMargins(28, 28, 28, 28);
  content->setLayout(column_layout);
  sheet.layout()->addWidget(content);
  // On a rebuild the sheet is already visible, and Qt does not show a child added to a visible
  // parent by itself.
  content->show();
  return column_layout;
}

QWidget* done_row(const std::string& title, QWidget* parent) {
  const auto& style = style_of(parent);
  auto* line = row(10);
  line->addWidget(new SymbolView("checkmark.circle.fill"_sym, 24, style.accent, 24, parent));
  line->addWidget(sheet_text(title, style.font(15, FontWeight::Semibold), style.text, parent), 1);
  return holder(line, parent);
}

}  // namespace

PasswordChangeView::PasswordChangeView(CredentialsModel& credentials, QWidget* parent)
    : QWidget(parent), credentials_(credentials) {
  sheet_frame(*this, 520, 470);
  // The observer captures `this` and only schedules a rebuild; scheduled_ is the flag it shares
  // with rebuild_now(), which clears it. The direct call below fills the sheet before the dialog
  // is shown.
  token_ = credentials_.observe([this] { schedule_once(*this, scheduled_, [this] { rebuild_now(); }); });
  rebuild_now();
}

PasswordChangeView::~PasswordChangeView() {
  // The observer captures `this`, so it has to be gone before the view is. The model must
  // therefore outlive the view.
  credentials_.stop_observing(token_);
  // Covers a sheet closed halfway, when typed texts have not been handed over or wiped by a step
  // change.
  for (auto* typed : {&current_, &new_, &repeated_, &code_}) wipe(*typed);
}

// Runs on each change of a field. It computes the plan again from the typed texts and changes only
// the buttons that exist: next_ is set in the Credentials step, change_ in the SecondFactor step
// when there is a code row, so at least one of them is null. The plan is not given repeated_,
// which reaches the model only through submit_password().
void PasswordChangeView::refresh_buttons() {
  const auto plan = settings::password_sheet(credentials_, current_, new_, code_);
  if (next_ != nullptr) next_->set_disabled(!plan.next_enabled);
  if (change_ != nullptr) change_->set_disabled(!plan.change_enabled);
}

void PasswordChangeView::rebuild_now() {
  // Cleared before anything is read, so a model change from here on can schedule a new rebuild.
  scheduled_ = false;
  using Step = CredentialsModel::PasswordStep;
  const auto& style = style_of(this);
  // Leaving the Credentials step means the model has taken the passwords, so the view's copies go.
  // While the step stays the same, for instance after a refusal, they are kept and the new fields
  // show them again. This runs before the plan is made, which then sees empty texts.
  if (credentials_.password_step() != Step::Credentials) {
    for (auto* typed : {&current_, &new_, &repeated_}) wipe(*typed);
  }
  const auto plan = settings::password_sheet(credentials_, current_, new_, code_);
  auto* layout = fresh_content(*this, content_);
  // The old buttons belong to the content just replaced. Left in place, these pointers would let
  // refresh_buttons() touch deleted widgets in a step that draws no such button.
  next_ = nullptr;
  change_ = nullptr;
  layout->addWidget(sheet_text(model::texts::kChangePassword, style.title(24), style.text, content_));
  auto* block = column(12);
  // Binds a field to one of the view's strings. `typed` is itself a reference, so the inner
  // lambdas refer to the member and stay valid after this call returns. The text thus lives in the
  // view and outlasts the Field, which is replaced at each rebuild.
  const auto bound = [this](std::string& typed) {
    return model::Binding<std::string>{[&typed] { return typed; },
                                       [this, &typed](std::string value) {
                                         typed = std::move(value);
                                         refresh_buttons();
                                       }};
  };
  if (plan.step == Step::Credentials) {
    block->addWidget(sheet_text(std::string(settings::kPasswordExplanation) + "10 tekens.",
                                style.font(13, FontWeight::Regular), style.text_soft, content_));
    block->addWidget(new Field("Huidig wachtwoord", bound(current_), "Je wachtwoord van nu", true, false, true, content_));
    block->addWidget(new Field(model::texts::kNewPassword, bound(new_), model::texts::kYourNewPassword, true, false,
                               true, content_));
    block->addWidget(new Field(model::texts::kOnceMore, bound(repeated_), "Hetzelfde nieuwe wachtwoord", true, false,
                               true, content_));
    auto* buttons = row(8);
    // Cancel is always enabled in this step; in the SecondFactor step the plan decides.
    buttons->addWidget(new StyledButton(
        model::texts::kCancel, std::nullopt, ButtonKind::Text, false, false,
        [this] { settings::close_sheet(credentials_); }, content_));
    buttons->addStretch(1);
    if (plan.spinner) buttons->addWidget(new Spinner(14, content_));
    next_ = new StyledButton("Verder", std::nullopt, ButtonKind::Primary, !plan.next_enabled, false, [this] {
      // The typed passwords stay until the model moved on, so a refused one can be corrected.
      credentials_.submit_password(core::SecretBuffer::from_text(current_), core::SecretBuffer::from_text(new_),
                                   core::SecretBuffer::from_text(repeated_));
    }, content_);
    buttons->addWidget(next_);
    block->addLayout(buttons);
  } else if (plan.step == Step::SecondFactor) {
    block->addWidget(
        sheet_text(model::texts::kShowItsYouPlease, style.font(14, FontWeight::Semibold), style.text, content_));
    block->addWidget(
        sheet_text("Je Kestrove-map gaat daarna even uit je bestandsbeheerder en komt meteen terug. Wat nog "
                   "verstuurd moet worden, blijft klaarstaan.",
                   style.font(12.5, FontWeight::Regular), style.text_soft, content_));
    // Without a code row change_ stays null, and the passkey button below is the way on if the
    // plan offers it.
    if (plan.code_row) {
      auto* code_row = row(10);
      auto* field = new Field(model::texts::kAuthenticatorCode, bound(code_), "123456", false, true, true, content_);
      field->setFixedWidth(180);
      code_row->addWidget(field, 0, Qt::AlignBottom);
      // Unlike the passwords, the code is moved out by take(): code_ is empty once it is handed
      // over, so another attempt needs a newly typed code.
      change_ = new StyledButton("Wijzigen", std::nullopt, ButtonKind::Primary, !plan.change_enabled, false,
                                 [this] { credentials_.finish_password(take(code_)); }, content_);
      code_row->addWidget(change_, 0, Qt::AlignBottom);
      if (plan.spinner) code_row->addWidget(new Spinner(14, content_), 0, Qt::AlignBottom);
      code_row->addStretch(1);
      block->addLayout(code_row);
    }
    auto* buttons = row(8);
    if (plan.passkey) {
      buttons->addWidget(new StyledButton(model::texts::kKeyOrPasskey, "key"_sym, ButtonKind::Quiet, !plan.passkey_enabled,
                                          false, [this] { credentials_.use_passkey_for_password(); }, content_));
    }
    buttons->addStretch(1);
    buttons->addWidget(new StyledButton(
        model::texts::kCancel, std::nullopt, ButtonKind::Text, !plan.cancel_enabled, false,
        [this] { settings::close_sheet(credentials_); }, content_));
    block->addLayout(buttons);
  } else {
    // This branch takes all steps other than Credentials and SecondFactor. A step added to
    // PasswordStep would be shown as done until it gets a branch of its own.
    block->addWidget(done_row("Gewijzigd", content_));
    if (plan.done_hint)
      block->addWidget(sheet_text(*plan.done_hint, style.font(13, FontWeight::Regular), style.text, content_));
    auto* buttons = row(8);
    buttons->addStretch(1);
    buttons->addWidget(new StyledButton(
        model::texts::kDone, std::nullopt, ButtonKind::Primary, false, false,
        [this] { settings::close_sheet(credentials_); }, content_));
    block->addLayout(buttons);
  }
  layout->addLayout(block);
  // The notice stands below the block in whichever step is drawn, and the stretch after it takes
  // the spare height so the rows stay at the top.
  if (plan.notice) layout->addWidget(new Notice(*plan.notice, "exclamationmark.circle"_sym, content_));
  layout->addStretch(1);
}

NewRecoveryCodeView::NewRecoveryCodeView(CredentialsModel& credentials, QWidget* parent)
    : QWidget(parent), credentials_(credentials) {
  sheet_frame(*this, 760, 520);
  // Works as in PasswordChangeView: model changes schedule a rebuild, and the first content is
  // drawn directly.
  token_ = credentials_.observe([this] { schedule_once(*this, scheduled_, [this] { rebuild_now(); }); });
  rebuild_now();
}

NewRecoveryCodeView::~NewRecoveryCodeView() {
  // Stops the observer first, since its callback uses this view.
  credentials_.stop_observing(token_);
  wipe(code_);
}

void NewRecoveryCodeView::rebuild_now() {
  scheduled_ = false;
  using Step = CredentialsModel::CodeStep;
  const auto& style = style_of(this);
  const auto plan = settings::code_sheet(credentials_, code_);
  // The show and check views keep their tick and their answers while only a hint or a message changes; they
  // start afresh each time their step is entered.
  const int step = static_cast<int>(plan.step);
  // drawn_step_ starts at -1, so the first build also comes through here and gives answers_ its
  // two entries. Going from Show to Check and back to Show clears the tick and the answers, while
  // a second rebuild within Check leaves both alone.
  if (step != drawn_step_) {
    written_down_ = false;
    // Each answer is overwritten before assign() replaces the strings, because assign() alone
    // makes no promise about the old characters.
    for (auto& answer : answers_) wipe(answer);
    answers_.assign(2, std::string());
    drawn_step_ = step;
  }
  auto* layout = fresh_content(*this, content_);
  // Null until the code row creates the button; the setter of the code field relies on that.
  confirm_ = nullptr;
  // Starting and SecondFactor share the heading, the explanation and the cancel row; only the
  // middle part differs.
  if (plan.step == Step::Starting || plan.step == Step::SecondFactor) {
    auto* block = column(12);
    block->addWidget(sheet_text(model::texts::kNewRecoveryCode, style.title(24), style.text, content_));
    block->addWidget(
        sheet_text("Kestrove maakt een nieuwe herstelcode. Je vorige werkt daarna niet meer. Laat eerst even "
                   "zien dat jij het bent.",
                   style.font(13, FontWeight::Regular), style.text_soft, content_));
    if (plan.step == Step::Starting) {
      auto* again = row(10);
      if (plan.spinner) again->addWidget(new Spinner(14, content_));
      again->addWidget(new StyledButton(
          model::texts::kAgain, "arrow.clockwise"_sym, ButtonKind::Primary, !plan.again_enabled, false,
          [this] { credentials_.recovery_code().start_code(); }, content_));
      again->addStretch(1);
      block->addLayout(again);
    } else {
      // The field is built before confirm_, hence the null check in its setter. Typing asks for a
      // new plan and passes on only confirm_enabled, so the field being typed in is not replaced.
      if (plan.code_row) {
        auto* code_row = row(10);
        auto* field = new Field(model::texts::kAuthenticatorCode,
                                {[this] { return code_; },
                                 [this](std::string value) {
                                   code_ = std::move(value);
                                   if (confirm_ != nullptr) {
                                     confirm_->set_disabled(!settings::code_sheet(credentials_, code_).confirm_enabled);
                                   }
                                 }},
                                "123456", false, true, true, content_);
        field->setFixedWidth(180);
        code_row->addWidget(field, 0, Qt::AlignBottom);
        // take() empties code_ while handing it over, so a second attempt starts with an empty
        // code.
        confirm_ = new StyledButton("Bevestigen", std::nullopt, ButtonKind::Primary, !plan.confirm_enabled, false,
                                    [this] { credentials_.recovery_code().finish_code(take(code_)); }, content_);
        code_row->addWidget(confirm_, 0, Qt::AlignBottom);
        if (plan.spinner) code_row->addWidget(new Spinner(14, content_), 0, Qt::AlignBottom);
        code_row->addStretch(1);
        block->addLayout(code_row);
      }
      if (plan.passkey) {
        block->addWidget(new StyledButton(model::texts::kKeyOrPasskey, "key"_sym, ButtonKind::Quiet, !plan.passkey_enabled,
                                          false, [this] { credentials_.recovery_code().use_passkey_for_code(); },
                                          content_),
                         0, Qt::AlignLeft);
      }
    }
    auto* buttons = row(8);
    buttons->addStretch(1);
    buttons->addWidget(new StyledButton(
        model::texts::kCancel, std::nullopt, ButtonKind::Text, false, false,
        [this] { settings::close_sheet(credentials_); }, content_));
    block->addLayout(buttons);
    layout->addLayout(block);
  } else if (plan.step == Step::Show) {
    // The tick and the answers are members of this view because the show and check views are made
    // anew at each rebuild and could not keep them.
    layout->addWidget(new RecoveryShowView(credentials_.recovery_code(), written_down_, content_));
  } else if (plan.step == Step::Check) {
    layout->addWidget(new RecoveryCheckView(credentials_.recovery_code(), answers_, content_));
  } else {
    // All remaining steps are drawn as finished, so a new CodeStep value needs its own branch
    // above.
    auto* block = column(12);
    block->addWidget(done_row("Je nieuwe herstelcode staat klaar", content_));
    block->addWidget(sheet_text("Bewaar het papier op een veilige plek. Gooi het papier met de vorige code weg.",
                                style.font(13, FontWeight::Regular), style.text_soft, content_));
    auto* buttons = row(8);
    buttons->addStretch(1);
    buttons->addWidget(new StyledButton(
        model::texts::kDone, std::nullopt, ButtonKind::Primary, false, false,
        [this] { settings::close_sheet(credentials_); }, content_));
    block->addLayout(buttons);
    layout->addLayout(block);
  }
  if (plan.notice) layout->addWidget(new Notice(*plan.notice, "exclamationmark.circle"_sym, content_));
  layout->addStretch(1);
  // Added after the stretch, so this row sits at the bottom edge of the sheet.
  if (plan.close_row) {
    auto* closing = row(10);
    closing->addWidget(new StyledButton(
        model::texts::kClose, std::nullopt, ButtonKind::Text, false, false,
        [this] { settings::close_sheet(credentials_); }, content_));
    // The warning takes the width beside the button; without a warning a stretch does, so the
    // button stays on the left either way.
    if (plan.close_warning) {
      closing->addWidget(
          sheet_text(*plan.close_warning, style.font(11.5, FontWeight::Regular), style.text_soft, content_), 1);
    } else {
      closing->addStretch(1);
    }
    layout->addLayout(closing);
  }
}

namespace {

// A dialog that asks before it lets Escape (or the window manager's close) dismiss it.
class SheetDialog : public QDialog {
 public:
  SheetDialog(QWidget* parent, std::function<bool()> may_dismiss, std::function<void()> dismissed)
      : QDialog(parent), may_dismiss_(std::move(may_dismiss)), dismissed_(std::move(dismissed)) {}

  // QDialog calls this for Escape and for a close request. It does not call QDialog::reject():
  // dismissed_() sets the model's sheet to none, and follow() then hides the dialog, so the model
  // and the screen cannot disagree. When may_dismiss_() says no, nothing changes and the dialog
  // stays open.
  void reject() override {
    if (!may_dismiss_()) return;
    dismissed_();
  }

 private:
  std::function<bool()> may_dismiss_;
  std::function<void()> dismissed_;
};

}  // namespace

CredentialSheets::CredentialSheets(CredentialsModel& credentials, QWidget& window)
    : QObject(&window), credentials_(credentials), window_(window) {
  // Observed without scheduling, unlike in the views. The call below presents a sheet the model
  // already names.
  token_ = credentials_.observe([this] { follow(); });
  follow();
}

CredentialSheets::~CredentialSheets() {
  // Observing ends first, so no model change can reach follow() during the teardown. The dialog's
  // parent is the window, not this object, so it is deleted here explicitly; a null dialog_ is
  // fine.
  credentials_.stop_observing(token_);
  delete dialog_;
}

void CredentialSheets::follow() {
  const auto sheet = credentials_.sheet();
  // The observer also runs for model changes that leave the sheet as it is. Without this return
  // each of them would replace the dialog and lose the typed text.
  if (sheet == shown_) return;
  // Stored before the dialog is touched, so a nested call for the same sheet returns at the check
  // above.
  shown_ = sheet;
  if (dialog_ != nullptr) {
    dialog_->hide();
    // Deleted later because this can be reached from the dialog's own reject() or from a button
    // inside it.
    dialog_->deleteLater();
    dialog_ = nullptr;
  }
  if (!sheet) return;
  // Both lambdas ask the model at the moment of the Escape, so the answer follows the step the
  // sheet is in by then.
  dialog_ = new SheetDialog(&window_, [this] { return settings::may_dismiss(credentials_); },
                            [this] { credentials_.set_sheet(std::nullopt); });
  // Blocks the settings window but not the application's other windows. Qt applies the modality
  // when the dialog is shown, so it is set before show().
  dialog_->setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(dialog_);
  layout->setContentsMargins(0, 0, 0, 0);
  QWidget* view = nullptr;
  if (*sheet == CredentialsModel::Sheet::Password) {
    view = new PasswordChangeView(credentials_, dialog_);
    dialog_->setWindowTitle(QString::fromUtf8(model::texts::kChangePassword));
  } else {
    view = new NewRecoveryCodeView(credentials_, dialog_);
    dialog_->setWindowTitle(QString::fromUtf8(model::texts::kNewRecoveryCode));
  }
  layout->addWidget(view);
  // The layout has no margins, so the dialog is exactly as large as its view, such as 520 by 470
  // for the password sheet.
  dialog_->setFixedSize(view->size());
  // show() returns at once, unlike exec(), so follow() finishes and the model can go on notifying.
  dialog_->show();
}

}  // namespace kestrove::app::ui
