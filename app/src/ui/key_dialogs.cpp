/*
 * Shows the dialogs of a ceremony and brings back what the user decides. QtCeremonyPrompts holds a
 * slot for each dialog and empties the other slot before it fills one, so at most one of them is
 * current. Each dialog keeps the callback it was given and empties that member before calling it,
 * so a button press followed by a closed window reports once. Dialogs taken down by the prompts
 * are hidden and deleted later, without reporting anything.
 */
#include "ui/key_dialogs.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QTimer>

#include "ui/qt_style.h"

namespace kestrove::app::ui {

using namespace model::symbol_literals;
namespace prompt = webauthn::prompt_text;

namespace {

constexpr int kDialogWidth = 380;

QWidget* heading(const model::Style& style, std::string_view title, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  // Aligned to the top, the icon stays beside the first line when the title wraps.
  layout->addWidget(new SymbolView("key"_sym, 22, style.accent, 28, row), 0, Qt::AlignTop);
  layout->addWidget(new WrappingText(std::string(title), style.title(18), style.text, 0, row), 1);
  return row;
}

QWidget* buttons(QWidget* parent, std::initializer_list<QWidget*> items) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  // The stretch comes first and pushes the buttons to the far end of the row.
  layout->addStretch(1);
  for (auto* item : items) {
    // The buttons are created without a parent; from here on the row owns them.
    item->setParent(row);
    layout->addWidget(item);
  }
  return row;
}

}  // namespace

KeyDialog::KeyDialog(webauthn::Purpose purpose, webauthn::KeyStage stage, std::function<void()> cancel, QWidget* parent)
    : Window(std::string(prompt::kTitle), model::Style::moss_on_washi(), 22, parent),
      stage_(stage),
      on_cancel_(std::move(cancel)) {
  // With this flag the widget is a window of its own even when it has a parent, instead of being
  // drawn inside it.
  setWindowFlag(Qt::Dialog);
  setFixedWidth(kDialogWidth);
  const auto& style = style_of(this);
  content().setSpacing(12);
  content().addWidget(heading(style, prompt::kTitle, this));
  content().addWidget(new WrappingText(std::string(prompt::purpose(purpose)), style.font(13, model::FontWeight::Regular),
                                       style.text_soft, 0, this));
  stage_text_ = new WrappingText(std::string(prompt::stage(stage)), style.font(14, model::FontWeight::Medium), style.text,
                                 0, this);
  content().addWidget(stage_text_);
  cancel_ = new StyledButton(std::string(prompt::kCancel), std::nullopt, model::ButtonKind::Quiet, false, false,
                             [this] {
                               // on_cancel_ is emptied before the call, because the callback may
                               // take this dialog down or close it; closeEvent then finds nothing
                               // left to run.
                               if (auto cancel_now = std::exchange(on_cancel_, nullptr)) cancel_now();
                             });
  content().addWidget(buttons(this, {cancel_}));
}

void KeyDialog::set_stage(webauthn::KeyStage stage) {
  stage_ = stage;
  stage_text_->set_text(std::string(prompt::stage(stage)));
}

// After the cancel button has been used, on_cancel_ is empty and the window just closes.
void KeyDialog::closeEvent(QCloseEvent* event) {
  // Closing the window is cancelling the ceremony.
  if (auto cancel_now = std::exchange(on_cancel_, nullptr)) cancel_now();
  event->accept();
}

PinDialog::PinDialog(bool wrong, std::function<void(std::optional<core::SecretBuffer>)> answer, QWidget* parent)
    : Window(std::string(prompt::kPinTitle), model::Style::moss_on_washi(), 22, parent), answer_(std::move(answer)) {
  setWindowFlag(Qt::Dialog);
  setFixedWidth(kDialogWidth);
  const auto& style = style_of(this);
  content().setSpacing(12);
  content().addWidget(heading(style, prompt::kPinTitle, this));
  content().addWidget(
      new WrappingText(std::string(prompt::kPin), style.font(13, model::FontWeight::Regular), style.text_soft, 0, this));
  field_ = new Field(std::string(prompt::kPinField), model::Binding<std::string>::to(typed_), "", true, false, true, this);
  content().addWidget(field_);
  // Decided once, here: a dialog cannot gain or lose the notice later, which is why ask_pin builds
  // a new one for each attempt.
  if (wrong) content().addWidget(new Notice(std::string(prompt::kPinWrong), "exclamationmark.triangle"_sym, this));
  auto* cancel = new StyledButton(std::string(prompt::kCancel), std::nullopt, model::ButtonKind::Quiet, false, false,
                                  [this] { this->cancel(); });
  auto* go = new StyledButton(std::string(prompt::kPinGo), std::nullopt, model::ButtonKind::Primary, false, false,
                              [this] { submit(); });
  content().addWidget(buttons(this, {cancel, go}));
  // A field can be without a line edit, so the pointer is checked. Return does the same as the
  // continue button.
  if (auto* line = field_->entry()) {
    QObject::connect(line, &QLineEdit::returnPressed, this, [this] { submit(); });
    line->setFocus();
  }
}

// The body runs before the QWidget base deletes its children, so wipe can still reach field_. No
// answer is given from here.
PinDialog::~PinDialog() { wipe(); }

void PinDialog::wipe() {
  // Overwritten first, since clear() alone resets the length and may leave the characters in the
  // string's storage.
  for (auto& c : typed_) c = '\0';
  typed_.clear();
  if (auto* line = field_->entry()) line->clear();
}

void PinDialog::submit() {
  auto* line = field_->entry();
  // The line edit is the source when there is one, and the bound string otherwise. The length is
  // counted in UTF-8 bytes.
  const QByteArray typed = line != nullptr ? line->text().toUtf8() : QByteArray(typed_.data(), static_cast<int>(typed_.size()));
  // Returns before answer_ is used up, so the dialog stays ready for another try.
  if (typed.isEmpty()) return;
  auto pin = core::SecretBuffer::from_text(std::string_view(typed.constData(), static_cast<std::size_t>(typed.size())));
  // The field is emptied before the receiver runs, as the receiver may retire this dialog.
  wipe();
  answer(std::move(pin));
}

void PinDialog::cancel() {
  wipe();
  answer(std::nullopt);
}

// The first answer wins: closing the window after submit ends here with nullopt, finds answer_
// empty and is dropped.
void PinDialog::answer(std::optional<core::SecretBuffer> pin) {
  if (auto answer_now = std::exchange(answer_, nullptr)) answer_now(std::move(pin));
}

void PinDialog::closeEvent(QCloseEvent* event) {
  wipe();
  answer(std::nullopt);
  event->accept();
}

namespace {
// Hides a dialog and deletes it once control is back in the event loop: the dialog may be the one whose button
// is being handled right now.
template <class Dialog>
void retire(std::unique_ptr<Dialog>& dialog) {
  if (!dialog) return;
  dialog->hide();
  // release() empties the slot at once, so a new dialog can move in while the old one waits for
  // its deletion.
  dialog.release()->deleteLater();
}
}  // namespace

// Goes through close() so that the dialogs get deleteLater; the unique_ptr members alone would
// delete them on the spot, possibly inside their own button handler.
QtCeremonyPrompts::~QtCeremonyPrompts() { close(); }

void QtCeremonyPrompts::show_key(webauthn::Purpose purpose, webauthn::KeyStage stage, std::function<void()> cancel) {
  retire(pin_);
  if (!key_) {
    key_ = std::make_unique<KeyDialog>(purpose, stage, std::move(cancel), parent_);
    key_->show();
    return;
  }
  // A dialog already in the slot keeps the purpose and the cancel callback of the first call; just
  // the stage is replaced.
  key_->set_stage(stage);
}

void QtCeremonyPrompts::ask_pin(bool wrong, std::function<void(std::optional<core::SecretBuffer>)> answer) {
  retire(key_);
  retire(pin_);
  pin_ = std::make_unique<PinDialog>(wrong, std::move(answer), parent_);
  pin_->show();
}

void QtCeremonyPrompts::close() {
  // Hiding is not closing: the dialogs' callbacks do not run.
  retire(key_);
  retire(pin_);
}

}  // namespace kestrove::app::ui
