#include "ui/share_views.h"

#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>

#include "ui/qt_style.h"
#include "ui/view_parts.h"

namespace kestrove::app::ui {
namespace {

using namespace model::symbol_literals;
using model::ButtonKind;
using appshared::sharing::ShareJobRole;
using model::FontWeight;
using sharing::JobRowPlan;
using sharing::LinkCardPlan;

WrappingText* wrapped(const std::string& line, double size, FontWeight weight, model::Color color, QWidget* parent,
                      std::size_t max_lines = 0) {
  return new WrappingText(line, style_of(parent).font(size, weight), color, max_lines, parent);
}

// A one-line text in the middle of its row's height (the role beside a member or recipient).
WrappingText* centred(const std::string& line, double size, model::Color color, QWidget* parent) {
  auto* text = wrapped(line, size, FontWeight::Regular, color, parent, 1);
  text->set_centred_vertically(true);
  return text;
}

// A one-pixel-high line across the width in the border colour.
class Separator : public QWidget {
 public:
  explicit Separator(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), to_qcolor(style_of(this).border));
  }
};

// A text on a rounded box (the made link, the check code).
class Boxed : public QWidget {
 public:
  Boxed(QWidget* content, model::Color fill, std::optional<model::Color> outline, double radius, int horizontal,
        int vertical, QWidget* parent)
      : QWidget(parent), fill_(fill), outline_(outline), radius_(radius) {
    auto* layout = row(0);
    layout->setContentsMargins(horizontal, vertical, horizontal, vertical);
    layout->addWidget(content, 1);
    setLayout(layout);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
    painter.fillPath(path, to_qcolor(fill_));
    if (outline_) {
      painter.setPen(QPen(to_qcolor(*outline_), style_of(this).line));
      painter.drawPath(path);
    }
  }

 private:
  model::Color fill_;
  std::optional<model::Color> outline_;
  double radius_;
};

model::FontSpec mono(double size) { return {size, FontWeight::Medium, model::FontDesign::Monospaced}; }

// One person with access: initials, name, code and role, the stop button, and the warning of a changed code.
QVBoxLayout* member_entry(sharing::ShareController& share, const sharing::MemberRow& member, QWidget* inner) {
  const auto& style = style_of(inner);
  auto* entry = column(4);
  auto* line = row(10);
  line->addWidget(new Initials(member.line.title, 28, inner));
  auto* texts = column(1);
  texts->addWidget(new OneLineText(member.line.title, style.font(13, FontWeight::Medium), style.text, inner));
  if (member.code) {
    // The whole code, on as many lines as it needs: a code cut in its middle cannot be compared.
    auto* code = new WrappingText(*member.code, {11, FontWeight::Regular, model::FontDesign::Monospaced},
                                  style.text_soft, 0, inner);
    code->setObjectName(share_names::kMemberCode);
    texts->addWidget(code);
  }
  line->addLayout(texts, 1);
  line->addSpacing(4);
  line->addWidget(centred(member.role_text, 12, style.text_soft, inner));
  if (member.stop) {
    auto chosen = member.line;
    auto* stop = new TextButton(
        std::string(sharing::PeopleTexts::kStop), style.font(12, FontWeight::Medium), style.warning,
        [&share, chosen] { share.members().set_pending_revoke(chosen); }, inner);
    stop->setToolTip(to_qstring(sharing::PeopleTexts::kStopTip));
    line->addWidget(stop);
  }
  entry->addLayout(line);
  if (member.warning) {
    auto* warning = row(6);
    warning->addSpacing(38);
    warning->addWidget(new SymbolView("exclamationmark.triangle"_sym, 11, style.warning, 13, inner), 0, Qt::AlignTop);
    auto* words = column(1);
    words->addWidget(wrapped(*member.warning, 11.5, FontWeight::Regular, style.warning, inner));
    if (member.warning_code) {
      auto* code = new WrappingText(*member.warning_code, {11, FontWeight::Regular, model::FontDesign::Monospaced},
                                    style.warning, 0, inner);
      code->setObjectName(share_names::kMemberCode);
      words->addWidget(code);
    }
    warning->addLayout(words, 1);
    entry->addLayout(warning);
  }
  return entry;
}

}  // namespace

// ---- a text button

TextButton::TextButton(std::string title, model::FontSpec font, model::Color color, std::function<void()> action,
                       QWidget* parent)
    : QAbstractButton(parent), title_(std::move(title)), font_(font), color_(color) {
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
}

QSize TextButton::sizeHint() const {
  const QFontMetrics metrics(to_qfont(font_));
  return {metrics.horizontalAdvance(to_qstring(title_)) + 2, metrics.height() + 2};
}

void TextButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(to_qfont(font_));
  painter.setPen(to_qcolor(color_));
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, to_qstring(title_));
}

// ---- the key confirmation

ShareConfirmKeyBlock::ShareConfirmKeyBlock(std::string name, std::string email, std::string fingerprint,
                                           bool compact, model::Binding<bool> acknowledged,
                                           std::function<void()> confirm, std::function<void()> decline,
                                           QWidget* parent)
    : QWidget(parent), acknowledged_(std::move(acknowledged)) {
  const auto& style = style_of(parent);
  const auto plan = sharing::confirm_key_plan(name, email, fingerprint, compact, acknowledged_.get());
  auto* layout = column(8);
  setLayout(layout);
  if (plan.title) {
    auto* header = row(8);
    header->addWidget(new SymbolView("exclamationmark.shield.fill"_sym, 14, style.warning, 16, this));
    header->addWidget(wrapped(*plan.title, 13, FontWeight::Semibold, style.warning, this, 2), 1);
    layout->addLayout(header);
  }
  layout->addWidget(wrapped(plan.detail, 12, FontWeight::Regular, style.warning, this));
  // Selectable, so that it can be read out or compared side by side.
  auto* code = new QLabel(to_qstring(plan.fingerprint), this);
  code->setFont(to_qfont(mono(13)));
  code->setWordWrap(true);
  code->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QPalette ink = code->palette();
  ink.setColor(QPalette::WindowText, to_qcolor(style.text));
  code->setPalette(ink);
  layout->addWidget(new Boxed(code, style.warning_soft, style.warning, style.corner * 0.6, 10, 6, this));
  layout->addWidget(new CheckBox({[this] { return acknowledged_.get(); },
                                  [this](bool on) {
                                    acknowledged_.set(on);
                                    confirm_->set_disabled(!on);
                                  }},
                                 plan.acknowledge, this));
  confirm_ = new StyledButton(std::string(appshared::sharing::ShareIssueTexts::kConfirmAction), "person.badge.plus"_sym,
                              ButtonKind::Danger, !plan.confirm_enabled, false, std::move(confirm), this);
  auto* no = new StyledButton(std::string(appshared::sharing::ShareIssueTexts::kDeclineAction), std::nullopt,
                              ButtonKind::Text, false, false, std::move(decline), this);
  layout->addWidget(new ButtonArea({confirm_, no}, this));
}

// ---- a job row

ShareJobRow::ShareJobRow(sharing::ShareController& share, const sharing::ShareJob& job,
                         const appshared::sharing::ShareRecipient& recipient, ShareViewState& state, QWidget* parent)
    : QWidget(parent) {
  const auto& style = style_of(parent);
  const auto plan = sharing::job_row_plan(job, recipient);
  auto* layout = column(6);
  setLayout(layout);
  auto* line = row(10);
  auto* badge = new Initials(plan.email, 28, this);
  auto* faded = new QGraphicsOpacityEffect(badge);
  faded->setOpacity(0.55);
  badge->setGraphicsEffect(faded);
  line->addWidget(badge);
  auto* texts = column(1);
  texts->addWidget(new OneLineText(plan.email, style.font(13, FontWeight::Medium), style.text, this));
  auto* status = row(5);
  if (plan.spinner) status->addWidget(new Spinner(11, this));
  status->addWidget(wrapped(plan.status, 11.5, FontWeight::Regular, plan.warning ? style.warning : style.text_soft,
                            this, 1),
                    1);
  texts->addLayout(status);
  line->addLayout(texts, 1);
  line->addSpacing(4);
  line->addWidget(centred(plan.role, 12, style.text_soft, this));
  const auto job_id = job.id;
  const auto email = recipient.email;
  if (plan.buttons) {
    line->addWidget(new TextButton(std::string(sharing::JobRowTexts::kRetry), style.font(12, FontWeight::Medium),
                                   style.accent,
                                   [&share, job_id, email] { share.jobs().retry_recipient(job_id, email); }, this));
    line->addWidget(new TextButton(std::string(sharing::JobRowTexts::kDismiss), style.font(12, FontWeight::Medium),
                                   style.text_soft,
                                   [&share, job_id, email] { share.jobs().dismiss_recipient(job_id, email); }, this));
  }
  layout->addLayout(line);
  QWidget* under = nullptr;
  if (plan.under == JobRowPlan::Under::ConfirmKey) {
    const auto key = job_id + "\x1f" + email + "\x1f" + plan.fingerprint;
    const auto fingerprint = plan.fingerprint;
    under = new ShareConfirmKeyBlock(
        job.name, email, fingerprint, true,
        {[&state, key] { return state.acknowledged[key]; }, [&state, key](bool on) { state.acknowledged[key] = on; }},
        [&share, job_id, email, fingerprint] { share.jobs().confirm_key(job_id, email, fingerprint); },
        [&share, job_id, email] { share.jobs().dismiss_recipient(job_id, email); }, this);
  } else if (plan.under == JobRowPlan::Under::Text) {
    under = wrapped(plan.under_text, 11.5, FontWeight::Regular, style.text_soft, this);
  }
  if (under != nullptr) {
    auto* indented = row(0);
    indented->addSpacing(38);
    indented->addWidget(under, 1);
    layout->addLayout(indented);
  }
}

// ---- the people card

PeopleCard::PeopleCard(sharing::ShareController& share, const sharing::FolderTarget& target, ShareViewState& state,
                       Redraw redraw, QWidget* parent)
    : QWidget(parent) {
  const auto& style = style_of(parent);
  const auto plan = sharing::people_plan(share, target, state.people);
  auto* outer = column(0);
  outer->setContentsMargins(0, 0, 0, 0);
  setLayout(outer);
  auto* inner = new QWidget(this);
  auto* layout = column(12);
  inner->setLayout(layout);

  if (plan.add_form) {
    auto* form = column(10);
    form->addWidget(wrapped(std::string(sharing::PeopleTexts::kAddTitle), 15, FontWeight::Semibold, style.text, inner));
    auto* share_button = new StyledButton(
        std::string(sharing::PeopleTexts::kShare), "person.badge.plus"_sym, ButtonKind::Primary, !plan.share_enabled,
        true, [&share, &state] {
          const auto role = state.people.role == 0 ? ShareJobRole::Edit : ShareJobRole::View;
          if (share.jobs().submit(state.people.addresses, role)) state.people.addresses.clear();
        },
        inner);
    share_button->setObjectName(share_names::kShareButton);
    auto* field = new Field(std::string(sharing::PeopleTexts::kAddressesLabel),
                            {[&state] { return state.people.addresses; },
                             [&state, &share, share_button](std::string typed) {
                               state.people.addresses = std::move(typed);
                               share_button->set_disabled(!sharing::addresses_typed(state.people.addresses) ||
                                                          share.jobs().confirmation().has_value());
                             }},
                            std::string(sharing::PeopleTexts::kAddressesPlaceholder), false, false, true, inner);
    if (field->entry() != nullptr) field->entry()->setObjectName(share_names::kAddresses);
    form->addWidget(field);
    auto* controls = row(12);
    controls->addWidget(new SegmentPicker({std::string(sharing::PeopleTexts::kEdit),
                                           std::string(sharing::PeopleTexts::kView)},
                                          {[&state] { return state.people.role; },
                                           [&state, redraw](int chosen) {
                                             state.people.role = chosen;
                                             redraw();
                                           }},
                                          true, inner));
    controls->addStretch(1);
    controls->addSpacing(8);
    controls->addWidget(share_button);
    form->addLayout(controls);
    form->addWidget(wrapped(std::string(appshared::sharing::ShareWindowTexts::kHint), 11.5, FontWeight::Regular,
                            style.text_soft, inner));
    if (plan.space_note) {
      auto* note = row(6);
      note->setAlignment(Qt::AlignTop);
      note->addWidget(new SymbolView("info.circle"_sym, 11, style.accent, 13, inner), 0, Qt::AlignTop);
      note->addWidget(wrapped(*plan.space_note, 11.5, FontWeight::Regular, style.text_soft, inner), 1);
      form->addLayout(note);
    }
    layout->addLayout(form);
  } else {
    layout->addWidget(wrapped(std::string(sharing::WindowTexts::kPeopleWithAccess), 15, FontWeight::Semibold,
                              style.text, inner));
    layout->addWidget(wrapped(std::string(sharing::PeopleTexts::kNotOwner), 12.5, FontWeight::Regular,
                              style.text_soft, inner));
  }
  layout->addWidget(new Separator(inner));

  auto* people = column(10);
  people->addWidget(wrapped(std::string(sharing::WindowTexts::kPeopleWithAccess), 13.5, FontWeight::Semibold,
                            style.text, inner));
  if (plan.progress) {
    auto* progress = row(8);
    progress->addWidget(new Spinner(14, inner), 0, Qt::AlignTop);
    auto* lines = column(4);
    lines->addWidget(wrapped(plan.progress->detail, 12, FontWeight::Regular, style.text_soft, inner));
    if (plan.progress->progress) lines->addWidget(new ProgressBar(*plan.progress->progress, 5, std::nullopt, inner));
    progress->addLayout(lines, 1);
    people->addLayout(progress);
  }
  if (plan.revoke_question) {
    auto* confirm = column(8);
    confirm->addWidget(wrapped(*plan.revoke_question, 13, FontWeight::Semibold, style.text, inner, 2));
    confirm->addWidget(wrapped(std::string(appshared::sharing::ShareTexts::kRevoke), 12, FontWeight::Regular,
                               style.text_soft, inner));
    auto* buttons = row(8);
    const auto unit = target.unit_id;
    buttons->addWidget(new StyledButton(std::string(sharing::PeopleTexts::kStopYes), std::nullopt, ButtonKind::Danger,
                                        !plan.revoke_enabled, false,
                                        [&share, unit] {
                                          if (unit) share.members().confirm_revoke(*unit);
                                        },
                                        inner));
    buttons->addWidget(new StyledButton(std::string(sharing::PeopleTexts::kStopNo), std::nullopt, ButtonKind::Text,
                                        false, false, [&share] { share.members().set_pending_revoke(std::nullopt); },
                                        inner));
    buttons->addStretch(1);
    confirm->addLayout(buttons);
    people->addLayout(confirm);
  } else {
    for (const auto& member : plan.members) people->addLayout(member_entry(share, member, inner));
    for (const auto& pending : plan.pending) people->addWidget(new ShareJobRow(share, pending.job, pending.recipient, state, inner));
    if (plan.rest_line) people->addWidget(wrapped(*plan.rest_line, 12, FontWeight::Regular, style.text_soft, inner));
    if (plan.empty_line) people->addWidget(wrapped(*plan.empty_line, 12.5, FontWeight::Regular, style.text_soft, inner));
    if (plan.extra_section) {
      auto* extra = column(6);
      const bool open = plan.show_codes;
      auto* toggle = row(6);
      toggle->addWidget(new SymbolView(open ? "chevron.down"_sym : "chevron.right"_sym, 10, style.accent, 12, inner));
      toggle->addWidget(new TextButton(std::string(sharing::PeopleTexts::kExtra), style.font(12, FontWeight::Medium),
                                       style.accent,
                                       [&state, open, redraw] {
                                         state.people.codes_open = !open;
                                         redraw();
                                       },
                                       inner));
      toggle->addStretch(1);
      extra->addLayout(toggle);
      if (open) {
        extra->addWidget(wrapped(std::string(appshared::sharing::ShareTexts::kExtraSharing), 11.5, FontWeight::Regular,
                                 style.text_soft, inner));
      }
      people->addLayout(extra);
    }
  }
  layout->addLayout(people);
  outer->addWidget(new Card(std::nullopt, 16, inner, this));
}

// ---- the link form

LinkForm::LinkForm(sharing::ShareController& share, account::Clipboard& clipboard, std::string folder_id,
                   std::optional<std::string> node_id, bool owner, ShareViewState& state, Redraw redraw,
                   QWidget* parent)
    : QWidget(parent) {
  const auto& style = style_of(parent);
  const auto plan = sharing::link_form_plan(share, node_id, owner, state.link);
  auto* layout = column(11);
  setLayout(layout);
  if (plan.owner_only) {
    layout->addWidget(wrapped(std::string(sharing::LinkTexts::kOwnerOnly), 12.5, FontWeight::Regular, style.text_soft,
                              this));
    return;
  }
  if (plan.made_link && share.links().link_text()) {
    auto* made = row(8);
    // Read-only and selectable; the text lives in the entry only while the row is shown.
    auto* address = new QLineEdit(this);
    address->setReadOnly(true);
    address->setFrame(false);
    address->setFont(to_qfont(mono(12)));
    address->setText(QString::fromUtf8(share.links().link_text()->text().data(),
                                       static_cast<qsizetype>(share.links().link_text()->text().size())));
    address->setCursorPosition(0);
    QPalette ink = address->palette();
    ink.setColor(QPalette::Text, to_qcolor(style.text));
    ink.setColor(QPalette::Base, to_qcolor(style.background));
    address->setPalette(ink);
    made->addWidget(new Boxed(address, style.background, std::nullopt, style.corner * 0.5, 10, 8, this), 1);
    auto* copy = new StyledButton(plan.copy_title, plan.copied ? "checkmark"_sym : "doc.on.doc"_sym, ButtonKind::Quiet,
                                  false, false, [&share, &clipboard] { share.links().copy_link(clipboard); }, this);
    copy->setObjectName(share_names::kCopyLink);
    made->addWidget(copy);
    layout->addLayout(made);
  }
  for (const auto& link : plan.rows) {
    auto* line = row(8);
    line->addWidget(new SymbolView("link"_sym, 13, style.accent, 16, this));
    auto* texts = column(1);
    texts->addWidget(wrapped(link.title, 12.5, FontWeight::Regular, style.text, this, 1));
    texts->addWidget(wrapped(link.expiry, 11.5, FontWeight::Regular, style.text_soft, this, 1));
    line->addLayout(texts, 1);
    line->addSpacing(4);
    const auto id = link.link_id;
    auto* revoke = new StyledButton(std::string(sharing::LinkTexts::kRevoke), "xmark.circle"_sym, ButtonKind::Danger,
                                    !link.revoke_enabled, false,
                                    [&share, id, folder_id, node_id] {
                                      share.links().revoke_link(id, folder_id, node_id);
                                    },
                                    this);
    revoke->setObjectName(share_names::kRevokeLink);
    line->addWidget(revoke);
    layout->addLayout(line);
  }
  layout->addWidget(new Separator(this));

  auto* form = column(9);
  form->addWidget(new SwitchRow(std::string(sharing::LinkTexts::kPassword), std::nullopt,
                                {[&state] { return state.link.with_password; },
                                 [&state, redraw](bool on) {
                                   state.link.with_password = on;
                                   redraw();
                                 }},
                                this));
  // The field's binding reaches the create button, made below, through this slot.
  auto create = std::make_shared<StyledButton*>(nullptr);
  if (plan.password_field) {
    auto* field = new Field(std::string(sharing::LinkTexts::kPasswordLabel),
                            {[&state] { return state.link.password; },
                             [&state, &share, create](std::string typed) {
                               state.link.password = std::move(typed);
                               if (*create != nullptr) {
                                 (*create)->set_disabled(share.working() ||
                                                      !appshared::sharing::LinkRules::password_ok(state.link.password));
                               }
                             }},
                            std::string(sharing::LinkTexts::kPasswordPlaceholder), true, false, true, this);
    if (field->entry() != nullptr) field->entry()->setObjectName(share_names::kLinkPassword);
    form->addWidget(field);
  }
  form->addWidget(new SwitchRow(std::string(sharing::LinkTexts::kExpiry), std::nullopt,
                                {[&state] { return state.link.with_expiry; },
                                 [&state, redraw](bool on) {
                                   state.link.with_expiry = on;
                                   redraw();
                                 }},
                                this));
  if (plan.expiry_picker) {
    auto* expiry = new SegmentPicker(plan.expiry_options,
                                     {[&state] { return state.link.expiry_choice; },
                                      [&state, redraw](int chosen) {
                                        state.link.expiry_choice = chosen;
                                        redraw();
                                      }},
                                     true, this);
    expiry->setObjectName(share_names::kExpiry);
    form->addWidget(expiry, 0, Qt::AlignLeft);
  }
  form->addWidget(wrapped(plan.warning, 11.5, FontWeight::Regular, style.warning, this));
  *create = new StyledButton(std::string(sharing::LinkTexts::kCreate), "link.badge.plus"_sym, ButtonKind::Primary,
                            !plan.create_enabled, false,
                            [&share, &state, folder_id, node_id] {
                              const auto request = sharing::link_request(state.link);
                              share.links().create_link(folder_id, node_id, request.password, request.days);
                              std::fill(state.link.password.begin(), state.link.password.end(), '\0');
                              state.link.password.clear();
                            },
                            this);
  (*create)->setObjectName(share_names::kCreateLink);
  form->addWidget(*create, 0, Qt::AlignLeft);
  layout->addLayout(form);
}

// ---- the folder's link card

FolderLinkCard::FolderLinkCard(sharing::ShareController& share, account::Clipboard& clipboard,
                               const sharing::FolderTarget& target, ShareViewState& state, Redraw redraw,
                               QWidget* parent)
    : QWidget(parent) {
  const auto& style = style_of(parent);
  const auto plan = sharing::link_card_plan(share, target);
  auto* outer = column(0);
  setLayout(outer);
  auto* inner = new QWidget(this);
  auto* layout = column(11);
  inner->setLayout(layout);
  const bool open = state.link_card_open;
  auto* header = row(8);
  header->setAlignment(Qt::AlignTop);
  header->addWidget(new SymbolView(open ? "chevron.down"_sym : "chevron.right"_sym, 10, style.accent, 12, inner), 0,
                    Qt::AlignTop);
  auto* titles = column(2);
  auto* title = new TextButton(std::string(sharing::LinkTexts::kCardTitle), style.font(13.5, FontWeight::Semibold),
                               style.text,
                               [&state, redraw] {
                                 state.link_card_open = !state.link_card_open;
                                 // A closed card forgets its form: the next opening starts with the defaults
                                 // and without the password typed before.
                                 if (!state.link_card_open) state.link = {};
                                 redraw();
                               },
                               inner);
  title->setObjectName(share_names::kLinkCardHeader);
  titles->addWidget(title);
  titles->addWidget(wrapped(plan.summary, 12, FontWeight::Regular, style.text_soft, inner));
  header->addLayout(titles, 1);
  layout->addLayout(header);
  if (open) {
    switch (plan.body) {
      case LinkCardPlan::Body::OwnerOnly:
      case LinkCardPlan::Body::WaitsForSplit:
        layout->addWidget(wrapped(plan.body_text, 12.5, FontWeight::Regular, style.text_soft, inner));
        break;
      case LinkCardPlan::Body::Form:
        layout->addWidget(new LinkForm(share, clipboard, plan.folder_id, std::nullopt, true, state, redraw, inner));
        break;
      case LinkCardPlan::Body::NeedsSplit:
        layout->addWidget(wrapped(plan.body_text, 12.5, FontWeight::Regular, style.text_soft, inner));
        layout->addWidget(new StyledButton(std::string(sharing::LinkTexts::kPrepare), "link"_sym, ButtonKind::Quiet,
                                           false, false, [&share] { share.jobs().prepare_for_link(); }, inner),
                          0, Qt::AlignLeft);
        break;
    }
  }
  outer->addWidget(new Card(std::nullopt, 16, inner, this));
  setFixedWidth(330);
}

FairNote::FairNote(std::string text, QWidget* parent) : QWidget(parent) {
  const auto& style = style_of(parent);
  auto* layout = row(10);
  setLayout(layout);
  layout->addWidget(new SymbolView("info.circle"_sym, 15, style.accent, 17, this), 0, Qt::AlignTop);
  layout->addWidget(wrapped(text, 12.5, FontWeight::Regular, style.text_soft, this), 1);
}

}  // namespace kestrove::app::ui
