// The app's entry: SIGTERM blocked before any thread starts, one instance per user (a second start hands its
// invitation link, or its request to stop, to the running app over the control socket and exits), then the Qt
// application with the tray icon (or, without a tray, the main window), the settings file, the parts behind the
// coordinator's ports, and the coordinator's launch. SIGTERM and a quit asked over the socket both end in the
// coordinator's orderly stop and exit status 0.
//
// Arguments: an invitation link ("kestrove://uitnodiging#…" from the desktop entry's scheme handler, or the site's
// "https://kestrove.nl/uitnodiging#…"), "--stop" to ask the running app to stop, or "--help" for kHelp below.
//
// Behind the ports (ui/program_ports.h): the sync controller (rounds over the open core, with the share
// controller as its share side), the share controller and its window, the main window (account pages, sharing
// window, recovery-code reminder, overview), the account controller over the core's flows, the settings window
// with the credential sheets and the devices pane, the sign-out controller, and the domain and notification
// controllers.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "account/account_controller.h"
#include "account/kern_flow_maker.h"
#include "account/recovery_output.h"
#include "kestrove/appshared/account/device.h"
#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/account/session_store.h"
#include "kestrove/appshared/container/core_opener.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/kern/functions/functions.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/log/log.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/platform/provider/domain_service.h"
#include "kestrove/platform/provider/supervisor.h"
#include "kestrove/platform/settings/settings.h"
#include "model/app_model.h"
#include "kestrove/platform/fido/fido2.h"
#include "settings/devices_model.h"
#include "settings/file_manager_actions.h"
#include "settings/kern_devices_core.h"
#include "settings/login_item.h"
#include "settings/other_copies.h"
#include "settings/settings_model.h"
#include "settings/update_controller.h"
#include "shell/adapters.h"
#include "shell/control_socket.h"
#include "shell/coordinator.h"
#include "shell/standins.h"
#include "sharing/share_cards.h"
#include "sharing/share_controller.h"
#include "sharing/sync_share_side.h"
#include "pages/kern_reminder_verifier.h"
#include "pages/recovery_reminder.h"
#include "settings/credentials_model.h"
#include "settings/kern_credential_flows.h"
#include "settings/sign_out_controller.h"
#include "settings/sign_out_core_calls.h"
#include "sync/deferred_evictions.h"
#include "sync/sign_out_sync.h"
#include "sync/card_actions.h"
#include "sync/sync_controller.h"
#include "ui/program_ports.h"
#include "ui/share_window.h"
#include "ui/sign_out_dialogs.h"
#include "ui/sleep_watcher.h"
#include "kestrove/appshared/container/presence.h"
#include "kestrove/appshared/reminders/recovery_reminder.h"
#include "kestrove/appshared/requests/requests.h"
#include "kestrove/core/random.h"
#include "kestrove/platform/signals/signals.h"
#include "shell/term_signal.h"
#include "sync/domain_controller.h"
#include "sync/notification_controller.h"
#include "ui/credential_sheets.h"
#include "ui/dbus_notifier.h"
#include "ui/desktop_opener.h"
#include "ui/key_dialogs.h"
#include "ui/main_window.h"
#include "ui/panel.h"
#include "ui/qt_main_loop.h"
#include "ui/qt_messages.h"
#include "ui/qt_style.h"
#include "ui/recovery_print.h"
#include "ui/settings_window.h"
#include "ui/tray_desktop.h"
#include "ui/tray_icon.h"
#include "webauthn/answers.h"
#include "webauthn/core_answers.h"
#include "webauthn/webauthn_controller.h"

namespace {

using namespace kestrove;
using namespace kestrove::app;
const platform::log::Log kLog("app");

constexpr std::string_view kHelp =
    "kestrove [LINK | --stop | --help]\n"
    "  LINK    an invitation link (kestrove://uitnodiging#... or https://kestrove.nl/uitnodiging#...)\n"
    "  --stop  asks the running app to stop\n"
    "Environment:\n"
    "  KESTROVE_SERVER=URL        the service's address (a test server)\n"
    "  KESTROVE_TEST_SIGN_OUT=1   for tests only: signs out (as the settings' button does) as soon as the\n"
    "                             account is open\n"
    "  KESTROVE_TEST_WEB_ACCESS=1 for tests only: opens the web access (as the panel's button does) once, as soon\n"
    "                             as the account is open\n";

struct Arguments {
  std::optional<std::string> link;
  bool stop = false;
  bool help = false;
};

Arguments read_arguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--stop") {
      arguments.stop = true;
    } else if (arg == "--help") {
      arguments.help = true;
    } else if (arg.find("://") != std::string_view::npos && !arguments.link) {
      arguments.link = std::string(arg);
    }
  }
  return arguments;
}

// The account flows as the coordinator drives them. The account window (built beside this program) is drawn over the
// same controller.
class AccountOver final : public shell::AccountPort {
 public:
  AccountOver(account::AccountController& account, std::function<void()> open_main)
      : account_(account), open_main_(std::move(open_main)) {}
  Mode mode() override { return static_cast<Mode>(account_.state().mode); }
  void show_login(std::optional<std::string> email) override { account_.show_login(std::move(email)); }
  void set_hint(std::optional<std::string> hint) override { account_.set_hint(std::move(hint)); }
  void receive_link(const std::string& link) override {
    account_.receive_link(link);
    if (open_main_) open_main_();
  }
  std::optional<std::string> quit_warning() override { return account_.quit_warning(); }
  void set_on_signed_in(std::function<shell::Task<>()> on_signed_in) override {
    account_.on_signed_in = std::move(on_signed_in);
  }
  void set_on_signed_up(std::function<void()> on_signed_up) override { account_.on_signed_up = std::move(on_signed_up); }

 private:
  account::AccountController& account_;
  std::function<void()> open_main_;
};
static_assert(static_cast<int>(account::Mode::Recovery) == static_cast<int>(shell::AccountPort::Mode::Recovery));

// A second start: hands its request to the running app. 0 when the app took it.
int hand_to_running_app(const Arguments& arguments) {
  const auto socket = shell::runtime_socket_path();
  if (!socket) return 1;
  const std::string line = arguments.stop ? "quit" : arguments.link ? "open " + *arguments.link : "show";
  const auto answer = shell::send_request(*socket, line);
  if (answer == "ok") return 0;
  std::fprintf(stderr, "Kestrove draait al, maar nam het verzoek niet aan.\n");
  return 1;
}

// The core of the container, opened off the main loop with the key in the keychain.
shell::Task<kern::Result<shell::CorePointer>> open_app_core(platform::loop::WorkerPool& pool,
                                                            platform::loop::MainLoop& loop,
                                                            appshared::account::Keychain& keychain,
                                                            appshared::container::PathLayout layout) {
  auto temp = layout.app_temp();
  auto opening = appshared::container::open_sync_core(pool, loop, std::move(layout), "app", temp, "",
                                                       [&keychain] { return keychain.load_kek(); });
  auto opened = co_await opening;
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return shell::CorePointer(std::move(*opened));
}

// No tray: the panel drops from a button above the window's content instead.
void add_menu_button(ui::MainWindow& window, ui::PanelHost& panel) {
  using namespace model::symbol_literals;
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* button = new ui::StyledButton(
      "Menu", "chevron.down"_sym, model::ButtonKind::Quiet, false, false, [] {}, &window);
  button->setObjectName(ui::kPanelButtonName);
  QObject::connect(button, &QAbstractButton::clicked, button, [&panel, button] {
    panel.show_panel_under(QRect(button->mapToGlobal(QPoint(0, 0)), button->size()));
  });
  row->addWidget(button, 0, Qt::AlignTop);
  window.content().insertLayout(0, row);
}

// The folder actions in the file managers' menus, for `program`. Blocks.
void install_file_manager_actions(const std::filesystem::path& program) {
  const auto places = settings::file_manager_actions::Places::from_environment();
  if (!places) return;
  if (auto installed = settings::file_manager_actions::install(*places, program); !installed) {
    kLog.error("menu van de bestandsbeheerder: " + installed.error().describe());
  }
}

// The folders a sign-out clears, of this user's container.
appshared::signout::StepResult<settings::SignOutPlaces> sign_out_places() {
  auto layout = appshared::container::paths::layout();
  if (!layout) return std::unexpected(appshared::signout::StepFailure(kern::error::CoreError::storage("io")));
  return settings::SignOutPlaces{layout->group(), layout->home(), layout->db(), layout->app_temp(), layout->saved()};
}

// Hands the session in `home` over to the web application at `web`, with the key in the keychain. Blocks.
shell::HandOver hand_over_session(appshared::account::Keychain& keychain, const std::filesystem::path& home,
                                  const std::string& web) {
  auto kek = keychain.load_kek();
  if (!kek || !*kek) return std::nullopt;
  auto link = kern::functions::web_doorgeven(home.string(), kern::records::Secret(std::move(**kek)), web);
  if (link) return link->buffer().clone();
  if (const auto* core = link.error().core()) return std::unexpected(*core);
  return std::unexpected(kern::error::CoreError::internal("onbekend"));
}

// A request of a second start, over the control socket: open a link, show the window, or stop.
bool answer_request(const shell::Request& request, shell::AppCoordinator& coordinator,
                    const std::function<void()>& open_main) {
  switch (request.kind) {
    case shell::Request::Kind::Open:
      coordinator.open_invitation(request.link);
      return true;
    case shell::Request::Kind::Show:
      open_main();
      return true;
    case shell::Request::Kind::Quit:
      kLog.info("stoppen gevraagd door " + shell::process_name(request.pid));
      coordinator.shutdown([] { QCoreApplication::exit(0); });
      return true;
  }
  return false;
}

// Tests only: when the knob is "1", `act` once as soon as the account is open, with `line` in the log.
void once_ready(model::AppModel& model, QTimer& timer, const char* knob, std::string line, std::function<void()> act) {
  const char* value = std::getenv(knob);
  if (value == nullptr || std::string_view(value) != "1") return;
  QObject::connect(&timer, &QTimer::timeout, [&model, &timer, line = std::move(line), act = std::move(act)] {
    if (model.phase() != model::AppModel::Phase::Ready) return;
    timer.stop();
    kLog.info(line);
    act();
  });
  timer.start(200);
}

// The windows: the main window (account pages, sharing window, reminder, overview), the panel in the tray or else
// behind the main window's menu button, the settings window with the password and recovery-code sheets over it.
// Main thread only; the parts outlive them.
class Windows {
 public:
  struct Parts {
    model::AppModel& model;
    account::AccountController& account;
    pages::RecoveryReminderController& reminder;
    sharing::ShareController& share;
    account::Clipboard& clipboard;
    settings::SettingsModel& settings;
    settings::LoginItem& login_item;
    settings::DevicesModel& devices;
    settings::UpdateController& updates;
    settings::CredentialsModel& credentials;
  };

  explicit Windows(Parts parts)
      : parts_(parts), panel_(parts.model, {[this] { open_main(); }, [this] { open_settings(); }}) {
    auto& share = parts_.share;
    window_ = std::make_unique<ui::MainWindow>(
        ui::MainWindow::Setup{.model = parts_.model,
                              .account = parts_.account,
                              .reminder = parts_.reminder,
                              .share_active = [&share] { return share.active(); },
                              .share_view = [&share, &clipboard = parts_.clipboard](QWidget*) -> QWidget* {
                                return ui::make_share_view(share, clipboard).release();
                              },
                              .now = {},
                              .zone = {}});
    if (!panel_.has_tray()) add_menu_button(*window_, panel_);
    share.actions().open_main = [this] { open_main(); };
    share.actions().close_main = [] { ui::close_main_windows(); };
    share.observe([this] {
      if (window_) window_->refresh();
    });
    if (panel_.tray() != nullptr) tray_binding_ = std::make_unique<ui::TrayIconBinding>(parts_.model, *panel_.tray());
  }
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  void open_main() {
    if (!window_) return;
    window_->show();
    window_->raise();
    window_->activateWindow();
  }
  void open_settings() {
    if (!settings_window_) {
      settings_window_ = std::make_unique<ui::SettingsWindow>(parts_.settings, parts_.login_item, parts_.devices,
                                                              &parts_.updates, &parts_.credentials);
      credential_sheets_ = std::make_unique<ui::CredentialSheets>(parts_.credentials, *settings_window_);
    }
    settings_window_->show();
    settings_window_->raise();
    settings_window_->activateWindow();
  }
  ui::MainWindow& main() { return *window_; }
  ui::PanelHost& panel() { return panel_; }

 private:
  Parts parts_;
  std::unique_ptr<ui::MainWindow> window_;
  std::unique_ptr<ui::SettingsWindow> settings_window_;
  std::unique_ptr<ui::CredentialSheets> credential_sheets_;
  ui::PanelHost panel_;
  std::unique_ptr<ui::TrayIconBinding> tray_binding_;
};

// The extension's side: the client of its control socket, the program beside this one (none when not found), the
// supervisor that starts it again when it crashed and says when its folder is down, and the domain service over
// them. The extension ends itself after the domain's removal; the app starts it again when it adds the domain.
struct ExtensionSide {
  explicit ExtensionSide(const platform::clock::Clock& clock)
      : runtime(platform::files::runtime_directory()),
        client(runtime ? *runtime / platform::provider::kControlSocket : std::filesystem::path(),
               std::string(kern::functions::kKernVersieVanBouw)),
        program(beside_this_program()),
        supervisor({.client = client,
                    .program = program.value_or(std::filesystem::path()),
                    .runtime_dir = runtime ? *runtime : std::filesystem::path(),
                    .mountpoint = home() / "Kestrove",
                    .clock = &clock}),
        service(client, program, &supervisor) {}

  static std::optional<std::filesystem::path> beside_this_program() {
    std::error_code self_error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", self_error);
    return self_error ? std::nullopt : sync::extension_beside(self);
  }
  static std::filesystem::path home() {
    const char* home_env = std::getenv("HOME");
    return std::filesystem::path(home_env != nullptr && *home_env != '\0' ? home_env : "/");
  }

  const platform::files::FileResult<std::filesystem::path> runtime;
  const platform::provider::DomainClient client;
  const std::optional<std::filesystem::path> program;
  platform::provider::Supervisor supervisor;
  sync::ClientDomainService service;
};

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: every thread inherits the blocked SIGTERM, which the main loop reads from a signalfd.
  auto term = shell::TermSignal::block();
  if (!term) {
    std::fprintf(stderr, "SIGTERM kon niet worden opgevangen\n");
    return 1;
  }
  const auto arguments = read_arguments(argc, argv);
  if (arguments.help) {
    std::fputs(std::string(kHelp).c_str(), stdout);
    return 0;
  }
  auto control = shell::ControlServer::bind_in_runtime_directory();
  if (!control && control.error() == shell::ControlServer::BindError::Taken) return hand_to_running_app(arguments);
  if (arguments.stop) {
    std::fprintf(stderr, "Kestrove draait niet.\n");
    return 1;
  }
  if (!control) kLog.error("besturing: geen socket in de runtimemap; een tweede start opent een tweede app");

  // Qt's warnings go to the log without the secrets an address in them may carry.
  ui::install_qt_message_handler();
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kestrove"));
  QApplication::setQuitOnLastWindowClosed(false);
  ui::install_fonts();
  if (!ui::install_dutch_qt_texts()) kLog.info("de Nederlandse teksten van Qt ontbreken: de dialogen van Qt zijn Engels");

  const auto& clock = platform::clock::system_clock();
  ui::QtMainLoop loop(application, clock);
  platform::loop::WorkerPool pool(4);

  const auto settings_path = platform::settings::SettingsFile::standard_path();
  if (!settings_path) {
    std::fprintf(stderr, "geen map voor de instellingen\n");
    return 1;
  }
  platform::settings::SettingsFile defaults(*settings_path);
  auto secrets = platform::keychain::make_secret_service_store(std::string(appshared::account::kService));
  appshared::account::Keychain keychain(*secrets);

  model::AppModel model;
  settings::SettingsModel settings_model;
  auto autostart = settings::AutostartEntry::for_this_program();
  std::optional<settings::AutostartEntry> entry;
  if (autostart) entry.emplace(std::move(*autostart));
  shell::standins::NoStartAtLogin no_autostart;
  settings::StartAtLogin& start_at_login = entry ? static_cast<settings::StartAtLogin&>(*entry) : no_autostart;
  settings::LoginItem login_item(start_at_login, defaults);
  settings::UpdateController updates(loop, defaults);

  // The security-key ceremonies (the devices pane's step-up) and the devices pane.
  auto ceremonies = std::make_shared<webauthn::WebAuthnController>(webauthn::WebAuthnController::Setup{
      loop, pool, std::make_shared<platform::fido::Fido2Authenticator>(), std::make_shared<ui::QtCeremonyPrompts>(),
      std::make_shared<webauthn::CoreAnswers>(),
      webauthn::relying_party_for(appshared::container::server::url()).value_or("")});
  settings::DevicesModel devices(loop, pool, *ceremonies);

  // The account flows, the recovery code's clipboard and printer, the credential sheets' flows.
  ui::QtClipboard clipboard;
  ui::QtPrinter printer;
  auto recovery_output = std::make_shared<account::RecoveryCodeOutput>(loop, clipboard, printer);
  account::AccountController account_controller(account::AccountController::Setup{
      loop, std::shared_ptr<account::FlowMaker>(account::kern_flow_maker({pool, loop}, clock, *secrets)), ceremonies,
      recovery_output});
  settings::KernCredentialFlows credential_flows({pool, loop}, clock, keychain);
  ui::RecoveryOutlet recovery_outlet(recovery_output);
  settings::CredentialsModel credentials_model(loop, pool, credential_flows, *ceremonies, recovery_outlet);

  // The recovery-code reminder, and the share controller with its job file and split watches.
  pages::RecoveryReminderController reminder(
      appshared::reminders::ReminderStore::standard(),
      std::make_shared<pages::KernReminderVerifier>(loop, pool, keychain,
                                                    [] { return appshared::container::paths::layout(); }));
  sharing::ShareController share_controller(sharing::ShareController::Environment{
      loop, pool, clock, core::system_random(), sharing::job_file_of_this_user(clock), &defaults,
      &sharing::profile_email_of_this_user});

  Windows views({.model = model,
                 .account = account_controller,
                 .reminder = reminder,
                 .share = share_controller,
                 .clipboard = clipboard,
                 .settings = settings_model,
                 .login_item = login_item,
                 .devices = devices,
                 .updates = updates,
                 .credentials = credentials_model});
  const auto open_main = [&views] { views.open_main(); };

  // The parts behind the ports.
  ExtensionSide extension(clock);
  // The folder actions in the file managers' menus, for the extension beside this program.
  if (extension.program) pool.submit([program = *extension.program] { install_file_manager_actions(program); });
  ui::DesktopOpener opener;
  sync::DomainController domain_controller(extension.service, opener, loop, pool, clock);
  shell::DomainPortOver domain(domain_controller);
  ui::DbusNotifier notifier;
  sync::NotificationController notification_controller(notifier, defaults);
  notifier.on_click = [&notification_controller](const sync::Notice& notice, std::string_view action) {
    notification_controller.clicked(notice, action);
  };
  shell::NotificationsPortOver notifications(notification_controller);

  // The sync controller over its parts; declared after them, so it goes first.
  auto extension_signals = platform::signals::make_socket_signals(loop);
  ui::SleepWatcher wake;
  sharing::SyncShareSide share_side(share_controller);
  sharing::ShareCards share_cards(share_controller);
  // The evictions that had to wait go to the extension process, after each round.
  sync::DomainManager domain_manager(extension.client);
  const sync::SyncParts sync_parts{
      .model = model, .domain = domain_controller, .share = share_side, .notifications = notification_controller,
      .settings = defaults, .signals = *extension_signals, .wake = wake, .loop = loop, .pool = pool, .clock = clock,
      .hold_presence = [] { return appshared::container::presence::hold(); },
      .drain_requests = [] { return appshared::requests::drain(); },
      .layout = [] { return appshared::container::paths::layout(); },
      .retry_deferred = sync::deferred_retry(domain_manager, clock,
                                             [] { return appshared::container::paths::layout(); }),
      .open_main = open_main};
  sync::SyncController sync_controller(sync_parts);
  // The cards' actions over it; declared after it, so they go first.
  sync::CardActions card_actions(sync_controller, sync_parts);
  // The folder down: the panel's card for a folder that is not there; back: a round asks the domain again.
  extension.supervisor.on_change([&loop, &model, &sync_controller](bool up) {
    loop.post([&model, &sync_controller, up] {
      if (!up) model.set_domain(model::DomainState::ExtensionOff);
      sync_controller.request_round();
    });
  });
  if (extension.program && extension.runtime) extension.supervisor.start();
  // Stops the supervisor before the controllers it posts to go.
  struct SupervisorStop {
    platform::provider::Supervisor& supervisor;
    ~SupervisorStop() { supervisor.stop(); }
  } supervisor_stop{extension.supervisor};
  ui::SyncPortOver sync(sync_controller, card_actions);
  ui::SharePortOver share(share_controller);
  ui::WindowsPortOver windows(reminder, open_main);
  ui::CredentialsPortOver credentials(credentials_model, devices);
  AccountOver account(account_controller, open_main);

  // The sign-out over the sync controller, the domain, the keychain and the core's logout.
  sync::SignOutSyncAdapter sign_out_sync(sync_controller);
  ui::QtSignOutDialogs sign_out_dialogs(&views.main());
  auto sign_out_controller =
      std::make_shared<settings::SignOutController>(settings::SignOutParts{.sync = sign_out_sync,
                                                                           .domain = domain_controller,
                                                                           .dialogs = sign_out_dialogs,
                                                                           .keychain = keychain,
                                                                           .loop = loop,
                                                                           .pool = pool,
                                                                           .clock = clock,
                                                                           .places = sign_out_places,
                                                                           .logout = settings::core_logout,
                                                                           .probe = settings::probe_device_list});
  ui::SignOutPortOver sign_out(sign_out_controller, pool, loop);
  settings::other_copies::SystemCopySource copies;

  std::shared_ptr<shell::AppCoordinator> coordinator;
  ui::TrayDesktop desktop([&coordinator] {
    if (coordinator) coordinator->shutdown([] { QCoreApplication::exit(0); });
  });
  std::error_code no_path;
  const auto own_program = std::filesystem::read_symlink("/proc/self/exe", no_path);

  coordinator = std::make_shared<shell::AppCoordinator>(shell::CoordinatorParts{
      .loop = loop,
      .pool = pool,
      .clock = clock,
      .model = model,
      .settings = settings_model,
      .login_item = login_item,
      .updates = updates,
      .defaults = defaults,
      .sync = sync,
      .share = share,
      .windows = windows,
      .account = account,
      .credentials = credentials,
      .sign_out = sign_out,
      .domain = domain,
      .desktop = desktop,
      .notifications = notifications,
      .copies = copies,
      .own_program = own_program,
      .version = std::string(kern::functions::kKernVersieVanBouw),
      .links = appshared::links::InvitationLinks(),
      .website = appshared::container::server::url(),
      .web_access = std::string(appshared::container::server::kWebAccess),
      .container = {
      .layout = [] { return appshared::container::paths::layout(); },
      .clear_keychain = [&keychain] { return keychain.delete_all().has_value(); },
      .open_core =
          [&pool, &loop, &keychain](appshared::container::PathLayout layout) {
            return open_app_core(pool, loop, keychain, std::move(layout));
          },
      .profile_is_this_device =
          [&keychain](const std::filesystem::path& home) {
            appshared::account::KeychainSessionStore store(keychain, std::nullopt);
            return appshared::account::device_mark::profile_is_this_device(home, store);
          },
      .backfill_device_mark =
          [&keychain](const std::filesystem::path& home) {
            appshared::account::KeychainSessionStore store(keychain, std::nullopt);
            appshared::account::device_mark::backfill(home, store);
          },
      .hand_over = [&keychain](const std::filesystem::path& home,
                               const std::string& web) { return hand_over_session(keychain, home, web); },
      },
  });

  credentials_model.set_environment(coordinator);
  // The cards meet their actions directly: the model's sync and share actions are the card actions and the share
  // cards, and answer only while the coordinator lives (they share its life), as its own actions do.
  model.set_sync_actions(std::shared_ptr<model::SyncActions>(coordinator, &card_actions));
  model.set_share_actions(std::shared_ptr<model::ShareActions>(coordinator, &share_cards));

  // SIGTERM and the control socket, on the main loop.
  QSocketNotifier term_notifier(term->fd(), QSocketNotifier::Read);
  QObject::connect(&term_notifier, &QSocketNotifier::activated, [&] {
    if (term->take()) coordinator->shutdown([] { QCoreApplication::exit(0); });
  });
  std::unique_ptr<QSocketNotifier> control_notifier;
  if (control) {
    control_notifier = std::make_unique<QSocketNotifier>(control->fd(), QSocketNotifier::Read);
    QObject::connect(control_notifier.get(), &QSocketNotifier::activated, [&] {
      control->accept([&](const shell::Request& request) { return answer_request(request, *coordinator, open_main); });
    });
  }

  // Tests only: the sign-out, or the web access, asked once as soon as the account is open (see kHelp).
  QTimer test_sign_out;
  QTimer test_web_access;
  once_ready(model, test_sign_out, "KESTROVE_TEST_SIGN_OUT", "uitloggen gevraagd (KESTROVE_TEST_SIGN_OUT)",
             [&coordinator] { coordinator->sign_out(); });
  once_ready(model, test_web_access, "KESTROVE_TEST_WEB_ACCESS", "webtoegang gevraagd (KESTROVE_TEST_WEB_ACCESS)",
             [&coordinator] { coordinator->open_web_access(); });

  loop.post([&] {
    coordinator->launch();
    if (views.panel().tray() == nullptr) open_main();
    if (arguments.link) coordinator->open_invitation(*arguments.link);
  });
  const int status = QApplication::exec();
  // The stop is complete and the clean-stop mark written: end without tearing down the parts one by one (tasks
  // still waiting on workers would resume into destroyed objects).
  control_notifier.reset();
  if (control) {
    const auto gone = std::move(*control);  // closes and removes the socket, so the next start need not probe
  }
  std::fflush(nullptr);
  std::_Exit(status);
}
