/*
 * Draws the settings window from its models: a sidebar of tabs, and beside it the chosen tab in a
 * scrolling page. The window observes the models, and a change schedules a rebuild that throws the
 * old sidebar and page away and builds both anew, so the widgets keep almost no state of their
 * own. For most tabs a plan function first turns the models into what to show and which buttons
 * work, and the code here only lays that out. Clicks go back into the models, whose notifications
 * close the circle. Typing a code is kept out of that circle, as a rebuild would take the focus
 * from the field.
 */
#include "ui/settings_window.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPalette>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "model/reworded_texts.h"
#include "model/texts.h"
#include "settings/device_text.h"
#include "settings/account_tab_plan.h"
#include "settings/settings_plan.h"
#include "ui/credential_sheets.h"
#include "ui/components.h"
#include "ui/qt_style.h"
#include "ui/view_parts.h"

namespace kestrove::app::ui {
namespace {

using namespace model::symbol_literals;
using model::ButtonKind;
using model::FontWeight;
using settings::SettingsModel;
using Tab = SettingsModel::Tab;

constexpr int kSettingsWidth = 880;
constexpr int kSettingsHeight = 560;
constexpr int kSidebarWidth = 210;
// Rows of the device list that fit in 250 points even when their names wrap.
constexpr std::size_t kRowsWithoutScrolling = 3;

// `color` laid over `under` at `opacity`, as a colour of its own (a card drawn at that opacity on the window).
model::Color blend(model::Color color, model::Color under, double opacity) {
  // Adding a half before the cut to a whole number rounds to the nearest: 200 over 100 at 0.55 is
  // 110 + 45 + 0.5, cut to 155. The opacity must lie between 0 and 1 for the result to fit in a
  // byte.
  const auto mix = [opacity](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(a * opacity + b * (1 - opacity) + 0.5);
  };
  return {mix(color.red, under.red), mix(color.green, under.green), mix(color.blue, under.blue)};
}

// Font and size follow the style found from `parent` upwards, at the moment of the call.
WrappingText* text(const std::string& line, double size, FontWeight weight, model::Color color, QWidget* parent) {
  const auto& style = style_of(parent);
  return new WrappingText(line, style.font(size, weight), color, 0, parent);
}

// A sidebar row: the tab's symbol, its title, and the selected look.
class TabRow : public QAbstractButton {
 public:
  // Whether the row is selected is fixed for its life; choosing another tab shows because the
  // rebuild makes new rows.
  TabRow(Tab tab, bool selected, std::function<void()> action, QWidget* parent)
      : QAbstractButton(parent), tab_(tab), selected_(selected) {
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(36);
    // paintEvent draws the title itself. The text set here is what Qt knows the button by, for
    // instance as its accessible name.
    setText(to_qstring(SettingsModel::title(tab)));
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& style = style_of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (selected_) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(to_qcolor(style.accent_soft));
      const double radius = 0.6 * style.corner;
      painter.drawRoundedRect(QRectF(rect()), radius, radius);
    }
    const auto color = selected_ ? style.accent : style.text;
    const auto symbol = symbol_pixmap(SettingsModel::symbol(tab_), 14, to_qcolor(color), devicePixelRatioF());
    // The image is measured in device pixels, so dividing by its ratio gives the size on the
    // widget: 28 pixels at a ratio of 2 take up 14.
    const double symbol_side = symbol.height() / symbol.devicePixelRatio();
    // Centred in a slot 20 wide that starts at 12, so symbols of different widths line up: one 14
    // wide starts at 15.
    painter.drawPixmap(QPointF(12 + (20 - symbol.width() / symbol.devicePixelRatio()) / 2,
                               (height() - symbol_side) / 2),
                       symbol);
    painter.setFont(to_qfont(style.font(13.5, selected_ ? FontWeight::Semibold : FontWeight::Regular)));
    painter.setPen(to_qcolor(color));
    // The title starts at 42, after the slot and a gap of 10; taking 44 off the width leaves 2
    // free at the right edge.
    painter.drawText(QRectF(12 + 20 + 10, 0, width() - 44, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     to_qstring(SettingsModel::title(tab_)));
  }

 private:
  Tab tab_;
  bool selected_;
};

// The sidebar's ground: the card colour at 55 %.
class Sidebar : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // The colour is partly see-through, so the window's own background, painted beneath it, shows
    // in the result.
    painter.fillRect(rect(), to_qcolor(style_of(this).card, 0.55));
  }
};

// The divider between the sidebar and the content: a hairline in the border colour.
class SettingsDivider : public QWidget {
 public:
  explicit SettingsDivider(QWidget* parent) : QWidget(parent) { setFixedWidth(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& style = style_of(this);
    QPainter painter(this);
    // The widget is one unit wide, but the line drawn in it is as thick as the style asks.
    painter.fillRect(QRectF(0, 0, style.line, height()), to_qcolor(style.border));
  }
};

// Wraps a layout in a holder and puts that on a Card. Without a `fill` the choice of colour is
// left to the Card.
QWidget* card(QLayout* layout, QWidget* parent, double padding = 16, std::optional<model::Color> fill = std::nullopt) {
  auto* inner = holder(layout, nullptr);
  return new Card(fill, padding, inner, parent);
}

QWidget* choice_card(model::Symbol symbol, const std::string& title, const std::string& body, QWidget* parent) {
  const auto& style = style_of(parent);
  auto* layout = column(8);
  layout->addWidget(new SymbolView(symbol, 22, style.accent, 22, nullptr), 0, Qt::AlignLeft);
  // The texts get `parent` although they end up inside the card, because they look up their style
  // while they are being made.
  layout->addWidget(text(title, 14.5, FontWeight::Semibold, style.text, parent));
  layout->addWidget(text(body, 12.5, FontWeight::Regular, style.text, parent));
  return card(layout, parent, 16, blend(style.accent_soft, style.background, 0.55));
}

// The rule between the about tab's facts and its update block.
class Rule : public QWidget {
 public:
  // Also used in the account tab, above the credential buttons, and between the rows of the device
  // list.
  explicit Rule(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& style = style_of(this);
    QPainter painter(this);
    painter.fillRect(QRectF(0, 0, width(), style.line), to_qcolor(style.border));
  }
};

// Everything the devices pane draws but the typed code.
std::string devices_shown(const settings::DevicesModel& devices) {
  // Serves as a fingerprint of the pane: the window rebuilds only when this string differs from
  // the last one. Whatever make_devices_view comes to draw from the model must be added here too,
  // or a change to it alone would not show.
  std::string shown;
  // The separators keep neighbouring fields apart; without them "ab" followed by "c" would look
  // the same as "a" followed by "bc".
  for (const auto& device : devices.devices()) shown += device.writer_id + '\x1f' + device.name + '\x1f';
  shown += devices.loading() ? 'L' : '-';
  shown += devices.busy() ? 'B' : '-';
  // The place of the step in its variant, as one character: index 2 becomes '2'. This tells apart
  // steps that carry the same device.
  shown += static_cast<char>('0' + devices.step().index());
  std::visit(
      [&shown](const auto& step) {
        // Each step adds only the fields its type has, tested while compiling, so a step without a
        // device or factors adds nothing here.
        if constexpr (requires { step.device; }) shown += step.device.writer_id;
        if constexpr (requires { step.has_totp; }) {
          shown += step.has_totp ? 'T' : '-';
          shown += step.has_passkey ? 'P' : '-';
        }
      },
      devices.step());
  // An absent text counts as an empty one. The separators make a text that moves from message to
  // hint count as a change.
  shown += '\x1e' + devices.message().value_or("") + '\x1e' + devices.hint().value_or("");
  return shown;
}

}  // namespace

// The settings, login item and devices are kept by reference and must outlive the window, whose
// destructor still calls on them. `updates` and `credentials` may be null; the tabs that use them
// take that into account.
SettingsWindow::SettingsWindow(settings::SettingsModel& settings, settings::LoginItem& login_item,
                               settings::DevicesModel& devices, settings::UpdateController* updates,
                               settings::CredentialsModel* credentials, QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      login_item_(login_item),
      devices_(devices),
      updates_(updates),
      credentials_(credentials) {
  // Comes before any building, because the widgets look for their style among their ancestors.
  set_style(*this, model::Style::moss_on_washi());
  setWindowTitle(QStringLiteral("Instellingen"));
  setFixedSize(kSettingsWidth, kSettingsHeight);
  auto* frame = new QHBoxLayout(this);
  frame->setContentsMargins(0, 0, 0, 0);
  frame->setSpacing(0);
  // Each observer is paired with the call that ends it, kept in unsubscribe_ until the destructor
  // runs them all. The token belongs to its source, so both are captured together.
  const auto watch = [this](model::Observable& source) {
    const auto token = source.observe([this] { schedule_rebuild(); });
    unsubscribe_.push_back([&source, token] { source.stop_observing(token); });
  };
  watch(settings_);
  watch(login_item_);
  // Typing a code changes only the code; the pane follows it without a rebuild, so the field keeps its focus.
  const auto token = devices_.observe([this] {
    // The model also reports each typed character of the code. Comparing what is shown filters
    // those out, while a new step, message or list still leads to a rebuild.
    auto shown = devices_shown(devices_);
    if (shown == devices_shown_) return;
    devices_shown_ = std::move(shown);
    schedule_rebuild();
  });
  unsubscribe_.push_back([this, token] { devices_.stop_observing(token); });
  // The starting point for the comparison, taken before the first build. Without it the first
  // notification would always rebuild.
  devices_shown_ = devices_shown(devices_);
  if (updates_ != nullptr) watch(*updates_);
  // Built at once rather than scheduled, so the window has its content when the constructor
  // returns.
  rebuild_now();
}

SettingsWindow::~SettingsWindow() {
  // The observers hold `this`; a model that changes after the window is gone must no longer reach
  // them.
  for (const auto& stop : unsubscribe_) stop();
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Runs each time the window is shown, not only the first time, so state that changed while it
  // was closed can be picked up.
  settings::window_shown(settings_, login_item_);
}

void SettingsWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), to_qcolor(style_of(this).background));
}

// Several changes in a row share one rebuild through the scheduled_ flag, which rebuild_now
// clears.
void SettingsWindow::schedule_rebuild() { schedule_once(*this, scheduled_, [this] { rebuild_now(); }); }

void SettingsWindow::rebuild_now() {
  // Cleared first, so a change reported during the rebuild can schedule the next one.
  scheduled_ = false;
  // The change may come from a click in the very widgets being replaced, so they are deleted
  // later, once that click's handler has returned. Until then they are hidden and out of the
  // layout, so they do not show through the new ones. On the first build both are null.
  for (auto* old : {sidebar_, content_}) {
    if (old == nullptr) continue;
    layout()->removeWidget(old);
    old->hide();
    old->deleteLater();
  }
  sidebar_ = build_sidebar();
  // A tab taller than the window scrolls rather than squeezing its lines.
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The page takes the width of the viewport and may grow taller than it, which is when scrolling
  // starts.
  scroll->setWidgetResizable(true);
  // A scroll area fills its ground from its palette, not from the style, so the window's
  // background is set on it and on its viewport.
  QPalette ground = scroll->palette();
  ground.setColor(QPalette::Window, to_qcolor(style_of(this).background));
  scroll->setPalette(ground);
  scroll->viewport()->setPalette(ground);
  auto* page = build_content();
  page->setAutoFillBackground(false);
  scroll->setWidget(page);
  content_ = scroll;
  // The cast holds because the constructor gave the window a QHBoxLayout. Emptying it deletes only
  // the layout's items, not the widgets in them, so the divider can be put back.
  auto* frame = static_cast<QHBoxLayout*>(layout());
  while (frame->count() > 0) delete frame->takeAt(0);
  // Made once and used again in each rebuild, as it depends on no model.
  if (divider_ == nullptr) divider_ = new SettingsDivider(this);
  // The order of adding is the order from left to right. The stretch of 1 gives the content all
  // the width the sidebar and divider leave.
  frame->addWidget(sidebar_);
  frame->addWidget(divider_);
  frame->addWidget(content_, 1);
  // Widgets added to a window that is already visible do not appear at once by themselves.
  sidebar_->show();
  content_->show();
}

QWidget* SettingsWindow::build_sidebar() {
  const auto& style = style_of(this);
  auto* sidebar = new Sidebar(this);
  sidebar->setFixedWidth(kSidebarWidth);
  auto* layout = column(4);
  layout->setContentsMargins(18, 18, 18, 18);
  sidebar->setLayout(layout);
  auto* header = row(8);
  header->addWidget(new LogoMark(28, sidebar));
  header->addWidget(new WrappingText("Kestrove", style.title(16), style.text, 1, sidebar), 1);
  layout->addLayout(header);
  layout->addSpacing(16);
  for (const auto tab : SettingsModel::kTabs) {
    // The row gets its look from the tab chosen at this moment. A click passes on the choice,
    // together with a way to reload the devices; choose_tab decides whether to use it.
    layout->addWidget(new TabRow(tab, settings_.tab() == tab, [this, tab] {
      settings::choose_tab(settings_, tab, [this] { devices_.refresh(); });
    }, sidebar));
  }
  // Takes up the spare height, so the rows stay together at the top.
  layout->addStretch(1);
  return sidebar;
}

QWidget* SettingsWindow::build_content() {
  const auto& style = style_of(this);
  auto* content = new QWidget(this);
  auto* layout = column(18);
  layout->setContentsMargins(30, 30, 30, 30);
  content->setLayout(layout);
  layout->addWidget(new WrappingText(std::string(SettingsModel::title(settings_.tab())), style.title(24), style.text,
                                     1, content));
  // Each case has to set this, since the lines after the switch use it without a test: a new tab
  // needs a case here as well as its own builder.
  QWidget* tab = nullptr;
  switch (settings_.tab()) {
    case Tab::General: tab = general_tab(); break;
    case Tab::Account: tab = account_tab(); break;
    case Tab::Space: tab = space_tab(); break;
    case Tab::About: tab = about_tab(); break;
  }
  // The builders give their tab this window as parent, so that its widgets find the style while
  // they are made. Here it moves into the page.
  tab->setParent(content);
  layout->addWidget(tab);
  // Keeps a short tab at the top instead of spreading its parts over the page.
  layout->addStretch(1);
  return content;
}

QWidget* SettingsWindow::general_tab() {
  const auto& style = style_of(this);
  const auto plan = settings::general_tab(settings_, login_item_);
  auto* tab = new QWidget(this);
  auto* layout = column(16);
  tab->setLayout(layout);

  auto* folder = column(10);
  folder->addWidget(text("Kestrove-map", 13.5, FontWeight::Medium, style.text, tab));
  auto* line = row(10);
  line->addWidget(new SymbolView("folder.fill"_sym, 14, style.accent, 16, tab));
  line->addWidget(text(std::string(model::reworded::kFolderInFileManager), 13, FontWeight::Regular, style.text, tab), 1);
  line->addWidget(new StyledButton(
      model::texts::kOpenFolder, std::nullopt, ButtonKind::Quiet, !plan.open_folder_enabled, false,
      [this] {
        // The actions are asked for at the click, not when the tab is built. When there are none
        // the click does nothing.
        if (auto actions = settings_.actions()) actions->open_kestrove_folder();
      },
      tab));
  folder->addLayout(line);
  folder->addWidget(text("Hier staan al je bestanden, ook de mappen die anderen met je delen.", 12, FontWeight::Regular,
                         style.text_soft, tab));
  layout->addWidget(card(folder, tab));

  // The switch reads this copy, which every rebuild of the tab takes afresh from the plan.
  login_switch_ = plan.start_at_login;
  auto* login = column(0);
  login->addWidget(new SwitchRow("Kestrove starten bij inloggen",
                                 "Dan worden je wijzigingen ook verstuurd als je de app niet zelf opent.",
                                 {[this] { return login_switch_; },
                                  [this](bool on) {
                                    // The copy changes first, so the switch shows its new position
                                    // straight away. The window watches the login item, so a
                                    // change reported there rebuilds the tab with what the plan
                                    // then says.
                                    login_switch_ = on;
                                    login_item_.set(on);
                                  }},
                                 tab));
  layout->addWidget(card(login, tab));
  return tab;
}

QWidget* SettingsWindow::account_tab() {
  const auto& style = style_of(this);
  // The plan is made with the credentials as they are, null included, and decides whether their
  // two buttons are enabled.
  const auto plan = settings::account_tab(settings_, credentials_);
  auto* tab = new QWidget(this);
  auto* layout = row(18);
  layout->setAlignment(Qt::AlignTop);
  tab->setLayout(layout);

  auto* left = column(14);
  auto* account = column(12);
  auto* who = row(12);
  who->addWidget(new Initials(plan.initials_of, 40, tab));
  auto* lines = column(2);
  lines->addWidget(text("Ingelogd als", 12, FontWeight::Regular, style.text_soft, tab));
  lines->addWidget(new OneLineText(plan.signed_in_as, style.font(14, FontWeight::Semibold), style.text, tab));
  who->addLayout(lines, 1);
  account->addLayout(who);
  // The block with the control code is left out altogether while there is no fingerprint.
  if (plan.fingerprint) {
    auto* code = column(3);
    code->addWidget(text("Jouw controlecode", 12, FontWeight::Regular, style.text_soft, tab));
    auto* shown = new WrappingText(*plan.fingerprint, {12, FontWeight::Medium, model::FontDesign::Monospaced},
                                   style.text, 2, tab);
    code->addWidget(shown);
    code->addWidget(text("Deze code ziet een ander bij Extra zekerheid als je iets deelt. Vergelijken hoeft niet.", 11.5,
                         FontWeight::Regular, style.text_soft, tab));
    account->addLayout(code);
  }
  account->addWidget(new Rule(tab));
  auto* credential_buttons = column(8);
  credential_buttons->addWidget(
      new StyledButton(
          model::texts::kChangePassword, "key"_sym, ButtonKind::Quiet, !plan.credentials_enabled, false,
          [this] {
            // Tested again at the click, although the plan also disables the button, because the
            // pointer may be null for the whole life of the window.
            if (credentials_ != nullptr) credentials_->open_password_change();
          },
          tab),
      0, Qt::AlignLeft);
  credential_buttons->addWidget(new StyledButton(
                                    model::texts::kNewRecoveryCode, "text.badge.checkmark"_sym, ButtonKind::Quiet,
                                    !plan.credentials_enabled, false,
                                    [this] {
                                      if (credentials_ != nullptr) credentials_->recovery_code().open();
                                    },
                                    tab),
                                0, Qt::AlignLeft);
  account->addLayout(credential_buttons);
  left->addWidget(card(account, tab));

  auto* leaving = column(10);
  leaving->addWidget(text("Uitloggen", 13.5, FontWeight::Medium, style.text, tab));
  leaving->addWidget(text(std::string(model::reworded::kSignOutExplanation), 12, FontWeight::Regular, style.text_soft,
                          tab));
  // The spinner sits beside the status text, so a plan that asks for a spinner without a status
  // shows neither.
  if (plan.status) {
    auto* status = row(8);
    status->setAlignment(Qt::AlignTop);
    if (plan.spinner) status->addWidget(new Spinner(12, tab), 0, Qt::AlignTop);
    status->addWidget(text(*plan.status, 12.5, FontWeight::Regular, style.text, tab), 1);
    leaving->addLayout(status);
  }
  leaving->addWidget(new StyledButton("Uitloggen", "rectangle.portrait.and.arrow.right"_sym, ButtonKind::Danger,
                                      !plan.sign_out_enabled, false,
                                      [this] {
                                        if (auto actions = settings_.actions()) actions->sign_out();
                                      },
                                      tab),
                     0, Qt::AlignLeft);
  left->addWidget(card(leaving, tab));
  left->addWidget(text(model::texts::kBothLost, 11.5, FontWeight::Regular, style.text_soft, tab));
  auto* left_holder = holder(left, tab);
  // The page has 880 - 210 - 1 = 669 units beside the sidebar and the divider, and 609 inside its
  // margins of 30. With 290 here and a gap of 18, the devices pane gets 301, less when a scroll
  // bar shows.
  left_holder->setFixedWidth(290);
  layout->addWidget(left_holder, 0, Qt::AlignTop);
  // Part of this tab, so it is rebuilt along with it; the code typed so far comes back from the
  // model.
  layout->addWidget(make_devices_view(devices_, tab), 1, Qt::AlignTop);
  return tab;
}

QWidget* SettingsWindow::space_tab() {
  const auto& style = style_of(this);
  auto* tab = new QWidget(this);
  auto* layout = column(14);
  tab->setLayout(layout);
  layout->addWidget(text(std::string(model::reworded::kSpaceIntroduction), 13.5, FontWeight::Regular, style.text_soft, tab));
  auto* choices = row(14);
  choices->setAlignment(Qt::AlignTop);
  // Both cards have a stretch of 1 and so share the width evenly, about 297 units each. Aligned to
  // the top, the one with less text stays shorter.
  choices->addWidget(choice_card("arrow.down.circle.fill"_sym, model::texts::kAlwaysLocal,
                                 "Staat op dit systeem, ook zonder internet. Fijn voor wat je dagelijks nodig hebt.", tab),
                     1, Qt::AlignTop);
  choices->addWidget(choice_card("cloud"_sym, model::texts::kOnlineOnly,
                                 "Staat veilig bij Kestrove en neemt hier geen ruimte in. Je ziet een wolkje. Zo staat "
                                 "alles, tot je iets anders kiest.",
                                 tab),
                     1, Qt::AlignTop);
  layout->addLayout(choices);

  const auto plan = settings::always_local_card(settings_);
  auto* list = column(8);
  list->addWidget(text("Wat altijd lokaal staat", 13.5, FontWeight::Medium, style.text, tab));
  // The explaining line, the names and the closing line each depend on their own part of the plan;
  // the code here does not check that they fit together.
  if (plan.nothing) list->addWidget(text(*plan.nothing, 12.5, FontWeight::Regular, style.text_soft, tab));
  for (const auto& name : plan.names) {
    auto* line = row(6);
    line->addWidget(new SymbolView("arrow.down.circle"_sym, 12.5, style.text, 16, tab));
    line->addWidget(new OneLineText(name, style.font(12.5, FontWeight::Regular), style.text, tab), 1);
    list->addLayout(line);
  }
  // One line stands for all names left out, without saying how many there are.
  if (plan.and_more) list->addWidget(text("En meer.", 12, FontWeight::Regular, style.text_soft, tab));
  layout->addWidget(card(list, tab));
  layout->addWidget(text(std::string(model::reworded::kSpaceFootnote), 12, FontWeight::Regular, style.text_soft, tab));
  return tab;
}

QWidget* SettingsWindow::about_tab() {
  const auto& style = style_of(this);
  // Works from the pointer itself, so the plan can tell whether there is an update controller at
  // all.
  const auto plan = settings::about_tab(updates_);
  auto* tab = new QWidget(this);
  auto* layout = row(18);
  layout->setAlignment(Qt::AlignTop);
  tab->setLayout(layout);

  auto* identity = column(10);
  identity->setAlignment(Qt::AlignHCenter);
  identity->addWidget(new LogoMark(64, tab), 0, Qt::AlignHCenter);
  auto* name = new WrappingText("Kestrove", style.title(22), style.text, 1, tab);
  identity->addWidget(name, 0, Qt::AlignHCenter);
  identity->addWidget(new WrappingText(plan.version, style.font(12.5, FontWeight::Regular), style.text_soft, 1, tab), 0,
                      Qt::AlignHCenter);
  auto* about = card(identity, tab, 24);
  // With the gap of 18 this leaves 351 of the 609 units for the facts beside it.
  about->setFixedWidth(240);
  layout->addWidget(about, 0, Qt::AlignTop);

  auto* facts = column(12);
  facts->setContentsMargins(0, 8, 0, 0);
  facts->addWidget(new Bullet("globe.europe.africa"_sym, "Je bestanden staan in Europa", tab));
  facts->addWidget(new Bullet("lock"_sym, "Alleen jij en de mensen met wie je deelt kunnen ze lezen", tab));
  facts->addWidget(new Bullet("envelope"_sym, "Vragen? Schrijf ons op hulp@kestrove.nl", tab));
  facts->addWidget(new Rule(tab));
  facts->addWidget(text("Bijwerken", 13.5, FontWeight::Medium, style.text, tab));
  facts->addWidget(text(std::string(model::reworded::kUpdatesBySystem), 12.5, FontWeight::Regular, style.text_soft, tab));
  if (plan.update_button) {
    // The click uses updates_ without a test and so depends on the plan: update_button may be true
    // only when there is a controller.
    facts->addWidget(new StyledButton("Zoek nu naar een nieuwe versie", "arrow.down.circle"_sym, ButtonKind::Quiet,
                                      !plan.update_enabled, false, [this] { updates_->check_now(); }, tab),
                     0, Qt::AlignLeft);
    if (plan.notice) facts->addWidget(text(*plan.notice, 12.5, FontWeight::Regular, style.text_soft, tab));
  }
  layout->addLayout(facts, 1);
  return tab;
}

// Builds the device list, or in its place the question or the second factor that a sign-off needs;
// the model's step decides which. The handlers keep a reference to `devices`, so the model must
// outlive the pane. Nothing here observes the model: apart from the button beside the code field,
// the pane shows the moment it was built, and its owner has to build it again after a change.
QWidget* make_devices_view(settings::DevicesModel& devices, QWidget* parent) {
  using Model = settings::DevicesModel;
  const auto& style = style_of(parent);
  auto* pane = column(12);
  auto* inner = holder(pane, nullptr);

  auto* header = row(8);
  header->addWidget(text("Je apparaten", 13.5, FontWeight::Semibold, style.text, inner), 1);
  if (devices.loading()) header->addWidget(new Spinner(14, inner));
  pane->addLayout(header);

  // Read once for all the buttons below. The start and end of a sign-off change what devices_shown
  // returns, so the settings window then builds the pane again with the new value.
  const bool busy = devices.busy();
  const auto& step = devices.step();
  if (const auto* confirm = std::get_if<Model::Confirm>(&step)) {
    auto* block = column(10);
    // A device without a name is asked about as "Dit apparaat afmelden?".
    const auto name = confirm->device.name.empty() ? std::string("Dit apparaat") : confirm->device.name;
    block->addWidget(text(name + " afmelden?", 13.5, FontWeight::Medium, style.text, inner));
    block->addWidget(text("Het kan daarna niet meer bij je bestanden op Kestrove. Wat het nog niet verstuurd had, komt "
                          "niet meer aan. Gebruik je het weer, dan log je daar opnieuw in.",
                          12.5, FontWeight::Regular, style.text_soft, inner));
    auto* buttons = row(8);
    // The device is copied into the handler. `confirm` points into the model's step, which the
    // sign-off may replace while the handler still runs.
    buttons->addWidget(new StyledButton("Afmelden", std::nullopt, ButtonKind::Danger, busy, false,
                                        [&devices, device = confirm->device] { devices.revoke(device); }, inner));
    // Stays enabled while the model is busy, unlike the button that starts the sign-off.
    buttons->addWidget(new StyledButton(
        model::texts::kDont, std::nullopt, ButtonKind::Text, false, false, [&devices] { devices.cancel(); }, inner));
    buttons->addStretch(1);
    block->addLayout(buttons);
    pane->addLayout(block);
  } else if (const auto* factor = std::get_if<Model::SecondFactor>(&step)) {
    auto* block = column(10);
    block->addWidget(text(model::texts::kShowItsYouPlease, 13.5, FontWeight::Medium, style.text, inner));
    block->addWidget(text("Een apparaat afmelden vraagt je tweede stap, ook als je al ingelogd bent.", 12.5,
                          FontWeight::Regular, style.text_soft, inner));
    // The two factors are independent of each other: the step can show the code field, the passkey
    // button or both. The way out is there in each case.
    if (factor->has_totp) {
      auto* code_row = row(10);
      code_row->setAlignment(Qt::AlignBottom);
      // Made before the field, because the field's handler has to switch it; in the row it comes
      // after the field.
      auto* confirm_button = new StyledButton("Bevestigen", std::nullopt, ButtonKind::Primary,
                                              busy || !Model::code_complete(devices.code()), false,
                                              [&devices] { devices.finish_code(); }, inner);
      // Typing changes only the code: the field stays (and keeps its focus), the button follows it.
      auto* field = new Field(model::texts::kAuthenticatorCode,
                              {[&devices] { return devices.code(); },
                               [&devices, confirm_button](std::string value) {
                                 // Judged by the new value, since the model still holds the old
                                 // code here. It must also come before the next line, which moves
                                 // the value away.
                                 confirm_button->set_disabled(devices.busy() || !Model::code_complete(value));
                                 devices.set_code(std::move(value));
                               }},
                              "123456", false, true, true, inner);
      field->setFixedWidth(160);
      code_row->addWidget(field);
      code_row->addWidget(confirm_button, 0, Qt::AlignBottom);
      code_row->addStretch(1);
      block->addLayout(code_row);
    }
    auto* buttons = row(8);
    if (factor->has_passkey) {
      // Needs no typed code, so only a busy model disables it.
      buttons->addWidget(new StyledButton(model::texts::kKeyOrPasskey, "key"_sym, ButtonKind::Quiet, busy, false,
                                          [&devices] { devices.use_passkey(); }, inner));
    }
    buttons->addWidget(new StyledButton(
        model::texts::kDont, std::nullopt, ButtonKind::Text, false, false, [&devices] { devices.cancel(); }, inner));
    buttons->addStretch(1);
    block->addLayout(buttons);
    pane->addLayout(block);
  } else {
    auto* list = column(10);
    auto* listed = holder(list, nullptr);
    // Shown only when nothing is being loaded; during loading the spinner in the header says
    // enough.
    if (devices.devices().empty() && !devices.loading()) {
      list->addWidget(text("De lijst is er zo.", 12.5, FontWeight::Regular, style.text_soft, listed));
    }
    const auto& all = devices.devices();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& device = all[i];
      auto* line = row(10);
      line->addWidget(new SymbolView(device.this_device ? "laptopcomputer"_sym : "desktopcomputer"_sym, 18,
                                     style.accent, 26, listed));
      auto* names = column(1);
      names->addWidget(text(device.name.empty() ? "Naamloos apparaat" : device.name, 13, FontWeight::Medium,
                            style.text, listed));
      // This device is marked as the one in use, the others by the date they were added.
      names->addWidget(text(device.this_device ? "Dit systeem" : settings::device_text::added(device.created_at_ms),
                            11.5, FontWeight::Regular, style.text_soft, listed));
      line->addLayout(names, 1);
      line->addSpacing(4);
      // This device has no button here; leaving on it goes through "Uitloggen" in the card beside
      // this pane.
      if (!device.this_device) {
        // Captured as a copy, because `device` refers to an entry of the model's list, which a
        // reload can replace before the click.
        line->addWidget(new StyledButton("Afmelden", std::nullopt, ButtonKind::Danger, busy, false,
                                         [&devices, device] { devices.ask_revoke(device); }, listed));
      }
      list->addLayout(line);
      // A line between rows but none after the last: three devices get two. The last row is
      // recognised by its writer_id, so this counts on the ids being different.
      if (device.writer_id != all.back().writer_id) list->addWidget(new Rule(listed));
    }
    // A few rows stand as they are; a longer list scrolls inside 250 points.
    if (all.size() <= kRowsWithoutScrolling) {
      pane->addWidget(listed);
    } else {
      // From the fourth device on the rows go into a scroll area of fixed height, so a long list
      // does not stretch the whole tab.
      auto* scroll = new QScrollArea(inner);
      scroll->setWidget(listed);
      scroll->setWidgetResizable(true);
      scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      scroll->setFrameShape(QFrame::NoFrame);
      // This scroll area lies on a card, so it takes the card's colour rather than the window's
      // background.
      QPalette card_ground = scroll->palette();
      card_ground.setColor(QPalette::Window, to_qcolor(style.card));
      scroll->setPalette(card_ground);
      scroll->viewport()->setPalette(card_ground);
      scroll->setFixedHeight(250);
      pane->addWidget(scroll);
    }
  }
  // Message and hint stand below whatever the step shows, so they appear with the questions as
  // well as with the list.
  if (devices.message()) pane->addWidget(new Notice(*devices.message(), "exclamationmark.circle"_sym, inner));
  if (devices.hint()) pane->addWidget(text(*devices.hint(), 12, FontWeight::Regular, style.text_soft, inner));
  // An unfinished sign-off keeps the list in view and adds its buttons at the bottom, below the
  // message. That is why it is handled here and not in the choice above.
  if (const auto* unfinished = std::get_if<Model::Unfinished>(&step)) {
    auto* buttons = row(8);
    buttons->addWidget(new StyledButton(
        model::texts::kAgain, "arrow.clockwise"_sym, ButtonKind::Primary, busy, false,
        [&devices, device = unfinished->device] { devices.revoke(device); }, inner));
    buttons->addWidget(new StyledButton("Later", std::nullopt, ButtonKind::Text, false, false,
                                        [&devices] { devices.cancel(); }, inner));
    buttons->addStretch(1);
    pane->addLayout(buttons);
  }
  return new Card(std::nullopt, 16, inner, parent);
}

}  // namespace kestrove::app::ui
