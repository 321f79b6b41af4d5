// Renders named states of the app's windows to PNG files, for a developer to look at: the gallery of every
// component in each state, and the attention lines of every kind of item. Run through scripts/screenshots, on
// Qt's offscreen platform unless told otherwise.
//
// Usage: kestrove_screenshots <output folder> [state name …]   (no names: every state)
#include <QAbstractButton>
#include <QLineEdit>
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "model/app_model.h"
#include "model/texts.h"
#include "ui/gallery.h"
#include "ui/key_dialogs.h"
#include "ui/main_window.h"
#include "ui/panel.h"
#include "ui/qt_style.h"
#include "ui/settings_gallery.h"
#include "ui/share_gallery.h"
#include "ui/recovery_print.h"

namespace {

using namespace kestrove::app;

// Returns only whether the PNG was written; the caller keeps ownership of the window, which is
// closed either way.
bool save(QWidget& window, const QString& path) {
  window.show();
  // Wrapping texts learn their width from the first layout and then ask for the height it needs; a few rounds
  // settle every size.
  for (int round = 0; round < 12; ++round) {
    window.adjustSize();
    // Delivers the layout events that the resize has posted, so that the next adjustSize() works
    // from updated size hints instead of the old ones.
    QApplication::processEvents();
  }
  // The result is kept rather than returned at once, because the window still has to be closed
  // when the write fails. grab() renders the widget itself and not the screen, so it also works on
  // the offscreen platform.
  const bool saved = window.grab().save(path, "PNG");
  window.close();
  return saved;
}

// A moment on one fixed day, 18 December 2026, so pictures do not change with the clock: at(13,
// 15) is 13:15 on that day. No time zone offset is applied, which fits the "UTC" that the windows
// with a zone argument are given. The arguments are not range-checked; at(24, 0) would land on the
// 19th.
model::Date at(int hour, int minute) {
  return model::Date(std::chrono::sys_days{std::chrono::year{2026} / 12 / 18}) + std::chrono::hours{hour} +
         std::chrono::minutes{minute};
}

// The model of a signed-in device after a round at 13:15.
void signed_in(model::AppModel& model) {
  // All states share one model, so the reset has to come before the setters: it keeps an earlier
  // picture's data from showing up in this one, and run later it could undo them.
  model.reset_after_sign_out();
  // The signed-out panel state sets this warning and the list of other copies on the shared model,
  // and in name order it runs before the other signed-in panel states, so both are cleared by hand
  // here.
  model.set_copy_warning(std::nullopt);
  model.set_other_copies({});
  model.set_phase(model::AppModel::Phase::Ready);
  model.set_domain(model::DomainState::Ready);
  model.set_last_checked(at(13, 15));
}

// Adds the entries from oldest to newest, the last one a minute before the 13:15 check of
// signed_in(). One call carries two names, to show files that arrived together.
void recent(model::AppModel& model) {
  model.note_recent({"Offerte Dijkstra.pdf"}, at(11, 2));
  model.note_recent({"Notulen ledenvergadering november 2026 definitief.docx"}, at(12, 40));
  model.note_recent({"begroting.ods", "foto-001.jpg"}, at(13, 5));
  model.note_recent({"planning.txt"}, at(13, 14));
}

model::ShareJobLine share_line(std::string job, std::string name, std::optional<double> progress) {
  return model::ShareJobLine{job, name, name + " wordt gedeeld",
                             "Met " + std::string(progress ? "3 mensen" : "bram@example.nl") + ". Nog even geduld.",
                             progress};
}

model::PendingInvite invite(std::string folder, std::string name, bool in_tree = false) {
  return model::PendingInvite{std::move(folder), std::move(name), "7F3A 19C2 88B0 4D1E  A6F5 0C93 2B7D E410",
                              "anna@example.nl", in_tree};
}

// The grid's sample: one card of each look.
std::vector<model::AttentionItem> grid_items() {
  using namespace model;
  // Returned by value, so a state can add to its own list. The ids matter to callers: "f2" is the
  // folder for which overview-grid sets a changed key, and "r1" is the item that
  // overview-confirming marks as being worked on.
  return {
      attention::Blocked{BlockInfo{"f1", "Foto's 2026", BlockInfo::Reason::Tamper, {}}, true},
      attention::SendFailed{{"a", "b", "c"}},
      attention::Blocked{BlockInfo{"f2", "Boekhouding", BlockInfo::Reason::KeyChanged, {}}, false},
      attention::ShareIssue{ShareJobIssue{.job_id = "j1",
                                          .name = "Projecten",
                                          .email = "bram@example.nl",
                                          .item_id = "i1",
                                          .unit_id = {},
                                          .kind = ShareJobIssue::Kind::ConfirmKey,
                                          .kind_text = "51C0 7E22 9A4B 13F8  C0DE 77A1 5E39 0B62",
                                          .title = "Delen van Projecten met bram@example.nl wacht",
                                          .detail = "De controlecode van bram@example.nl is veranderd."}},
      attention::Splitting{SplitWatch{"u1", "i2", "Verbouwing"}, CoreSplitState{CoreSplitState::Moving{3, 12}}},
      attention::Notice{ExtensionNotice::MoveRefused},
      attention::NeedsRepair{"r1", "Vereniging"},
  };
}

std::unique_ptr<QWidget> panel(model::AppModel& model) {
  auto widget = std::make_unique<ui::MenuBarPanel>(model, model::HostWindows{}, "UTC");
  ui::set_style(*widget, model::Style::moss_on_washi());
  return widget;
}

// A recovery code of eight groups, as the core makes them.
std::vector<kestrove::core::SecretBuffer> sample_code() {
  // Built anew on each call and returned by value, so the print sheet can be handed the buffers as
  // a temporary.
  std::vector<kestrove::core::SecretBuffer> groups;
  for (const char* group : {"7KQ2", "M9XD", "4T1V", "ZP8R", "H3NW", "C6YF", "Q0JB", "E5GS"}) {
    groups.push_back(kestrove::core::SecretBuffer::from_text(group));
  }
  return groups;
}

// Clicks the first button whose text equals the title exactly. When none matches, nothing happens
// and nothing is reported: the picture simply shows the window unclicked, so titles passed here
// have to follow the labels in the app. The window need not be visible yet, but a disabled button
// ignores click().
void click_button(QWidget& window, const QString& title) {
  for (auto* button : window.findChildren<QAbstractButton*>()) {
    if (button->text() == title) {
      button->click();
      // Leaving the loop at once also matters for safety of the list: a click handler may rebuild
      // the window, after which the remaining pointers could refer to deleted buttons.
      break;
    }
  }
  // Lets updates that the click has queued run before the caller clicks again or takes the
  // picture.
  for (int round = 0; round < 3; ++round) QApplication::processEvents();
}

using States = std::map<std::string, std::function<std::unique_ptr<QWidget>()>>;

// The galleries, the main window and the menu-bar panel.
States window_and_panel_states(model::AppModel& model) {
  // Nothing is built here; each entry makes its window only when called. The lambdas hold the
  // model by reference, so it has to outlive the map. The map sorts by name, so a run without
  // names follows that order and not the order written below.
  return {
      {"components-gallery", [] { return ui::make_component_gallery(); }},
      {"attention-lines", [&model] { return ui::make_attention_gallery(model); }},
      {"symbol-table", [] { return ui::make_symbol_sheet(); }},
      // The main window over the model in a few states; each state sets the model as a round or the coordinator
      // would, then draws the window.
      {"main-window-up-to-date",
       [&model] {
         model.reset_after_sign_out();
         model.set_last_checked(model::Date(std::chrono::sys_days{std::chrono::year{2026} / 12 / 18}) +
                                std::chrono::hours{13} + std::chrono::minutes{15});
         return ui::make_main_window(model);
       }},
      {"main-window-sending",
       [&model] {
         model.reset_after_sign_out();
         model.set_status(model::SyncStatus{model::sync_status::Syncing{3}});
         return ui::make_main_window(model);
       }},
      {"main-window-link-off",
       [&model] {
         model.reset_after_sign_out();
         model.set_domain(model::DomainState::ExtensionOff);
         return ui::make_main_window(model);
       }},
      // The menu-bar panel.
      {"panel-signed-out",
       [&model] {
         // Uses the bare reset instead of signed_in(), so the phase is not set to Ready.
         model.reset_after_sign_out();
         model.set_copy_warning(
             "Er staat nog een oudere Kestrove op dit systeem. Gooi die weg, dan raken ze elkaar "
             "niet kwijt.");
         model.set_other_copies({"/opt/kestrove-oud/kestrove"});
         return panel(model);
       }},
      {"panel-syncing",
       [&model] {
         signed_in(model);
         // The calls below describe one moment and have to agree: the count 4 returns in the
         // status, the unsent count and the progress, and the same file name is both in the
         // progress and the current name.
         model.set_status(model::SyncStatus{model::sync_status::Syncing{4}});
         model.set_unsent(4);
         model.set_progress(model::UploadProgress{4, 0.125, "Notulen ledenvergadering november 2026 definitief.docx"});
         model.set_current_name("Notulen ledenvergadering november 2026 definitief.docx");
         model.set_resumed_after_crash(2);
         recent(model);
         return panel(model);
       }},
      {"panel-warning",
       [&model] {
         signed_in(model);
         // One block feeds both the status and the attention list, so the two parts of the panel
         // speak of the same folder.
         const model::BlockInfo block{"f1", "Foto's 2026", model::BlockInfo::Reason::Tamper, {}};
         model.set_status(model::SyncStatus{model::sync_status::Blocked{block}});
         model.set_attention({model::attention::Blocked{block, true}, model::attention::NeedsRepair{"r", "Werk"}});
         model.set_notifications_off(true);
         return panel(model);
       }},
      {"panel-attention-sharing",
       [&model] {
         signed_in(model);
         // The middle sharing line has no progress and the two around it do, so both forms of
         // share_line() appear in one picture.
         model.set_attention({
             model::attention::Invite{invite("v1", "Vakantie Ardennen"), false, false},
             model::attention::SendFailed{{"a"}},
             model::attention::Sharing{share_line("j1", "Projecten", 0.4)},
             model::attention::Sharing{share_line("j2", "Boekhouding", std::nullopt)},
             model::attention::Sharing{share_line("j3", "Recepten", 0.9)},
             model::attention::NeedsRepair{"r", "Vereniging"},
         });
         recent(model);
         return panel(model);
       }},
      {"panel-extension-off",
       [&model] {
         signed_in(model);
         // Has to follow signed_in(), which sets the domain to Ready.
         model.set_domain(model::DomainState::ExtensionOff);
         model.set_attention({model::attention::ExtensionOff{}});
         return panel(model);
       }},
  };
}

// The attention overview, the security-key ceremony's dialogs and the recovery code's print sheet.
States overview_and_dialog_states(model::AppModel& model) {
  return {
      // The attention overview, in the main window.
      {"overview-empty",
       [&model] {
         signed_in(model);
         model.set_feedback(model::texts::kFolderRepaired);
         return ui::make_main_window(model, nullptr, "UTC");
       }},
      {"overview-invite-grid-trash",
       [&model] {
         signed_in(model);
         auto items = grid_items();
         // Goes in front of the seven grid items, which makes the invite the first of eight.
         items.insert(items.begin(), model::attention::Invite{invite("v1", "Vakantie Ardennen"), false, true});
         model.set_attention(items);
         model.set_failed_sends({{"op1", "i-a", "Offerte Dijkstra.pdf", {}, false},
                                 {"op2", "i-b", "b.txt", {}, false},
                                 {"op3", "i-c", "c.txt", {}, false}});
         model.set_notifications_off(true);
         model.set_trashed({{"t1", "Oude plannen", true},
                            {"t2", "Jaarverslag 2025 concept versie 3 met opmerkingen van de kascommissie.pdf", false},
                            {"t3", "logo.svg", false},
                            {"t4", "x", false},
                            {"t5", "y", false}});
         auto window = ui::make_main_window(model, nullptr, "UTC");
         click_button(*window, QStringLiteral("Extra zekerheid"));
         return window;
       }},
      {"overview-grid",
       [&model] {
         signed_in(model);
         model.set_attention(grid_items());
         model.set_failed_sends({{"op1", "i-a", "Offerte Dijkstra.pdf", {}, false},
                                 {"op2", "i-b", "b.txt", {}, false},
                                 {"op3", "i-c", "c.txt", {}, false}});
         // Keyed by "f2", the id of the folder that grid_items() blocks with reason KeyChanged.
         model.set_changed_keys({{"f2", {"carla@example.nl", "0A1B 2C3D 4E5F 6071  8293 A4B5 C6D7 E8F9"}}});
         return ui::make_main_window(model, nullptr, "UTC");
       }},
      {"overview-confirming",
       [&model] {
         signed_in(model);
         model.set_attention(grid_items());
         model.set_failed_sends({{"op1", "i-a", "Offerte Dijkstra.pdf", {}, false}});
         model.set_feedback(model::texts::kRetried);
         auto window = ui::make_main_window(model, nullptr, "UTC");
         // Both titles come from the app's own text constants, so these clicks keep finding their
         // buttons when the wording changes.
         click_button(*window, QString::fromUtf8(model::texts::kReleaseFolder));
         click_button(*window, QString::fromUtf8(model::texts::kStopSending));
         // An action of another card runs meanwhile: the confirm buttons and the busy buttons wait.
         model.set_working("herstel-r1");
         return window;
       }},
      // The security-key ceremony's own dialogs, and the recovery code's print sheet.
      {"key-dialog-touch",
       [] { return std::make_unique<ui::KeyDialog>(webauthn::Purpose::Register, webauthn::KeyStage::Touch, [] {}); }},
      {"key-dialog-insert",
       [] { return std::make_unique<ui::KeyDialog>(webauthn::Purpose::Assert, webauthn::KeyStage::Insert, [] {}); }},
      {"pin-dialog",
       [] { return std::make_unique<ui::PinDialog>(false, [](std::optional<kestrove::core::SecretBuffer>) {}); }},
      {"pin-dialog-wrong",
       [] {
         auto dialog = std::make_unique<ui::PinDialog>(true, [](std::optional<kestrove::core::SecretBuffer>) {});
         // Fills the field before the dialog is shown, so the picture has an entry in it next to
         // the state for a wrong PIN.
         dialog->entry()->setText(QStringLiteral("1234"));
         return dialog;
       }},
      {"print-sheet", [] { return std::make_unique<ui::RecoveryPrintSheet>(sample_code()); }},
  };
}

// The panel's host where no tray answers: the main window offers the menu button, and the panel drops from it.
// Under a real X server (SCREENSHOTS_XVFB=1) the whole screen is recorded.
bool shoot_tray_fallback(model::AppModel& model, const QDir& out) {
  // Kept apart from the state map because an entry there returns a single widget, while this
  // picture also needs a PanelHost that stays alive beside the window.
  signed_in(model);
  model.set_status(model::SyncStatus{model::sync_status::Syncing{2}});
  model.set_progress(model::UploadProgress{2, 0.6, "begroting.ods"});
  model.set_current_name("begroting.ods");
  recent(model);
  // Declared before the window, which receives its address, so the window is destroyed first.
  ui::PanelHost host(model, {});
  auto window = ui::make_main_window(model, &host, "UTC");
  window->move(40, 40);
  window->resize(820, 420);
  window->show();
  // Lets the window appear and lay itself out before its button is looked up and clicked.
  for (int round = 0; round < 4; ++round) QApplication::processEvents();
  // Found by object name, not by label. The result is null when the window has no such button; the
  // picture is then taken without a click.
  auto* button = window->findChild<QAbstractButton*>(QString::fromLatin1(ui::kPanelButtonName));
  std::printf("tray: %s\n", host.has_tray() ? "answers" : "none, the panel opens from the main window");
  if (button != nullptr) button->click();
  // Ten rounds with 20 ms of sleep give at least 200 ms, because a real window system puts windows
  // on screen asynchronously.
  for (int round = 0; round < 10; ++round) {
    QApplication::processEvents();
    QThread::msleep(20);
  }
  const auto path = out.filePath(QStringLiteral("tray-fallback.png"));
  QPixmap shot;
  // Window id 0 stands for the whole screen, so a panel in a window of its own is recorded too. On
  // other platforms only the main window is rendered.
  if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
    shot = QGuiApplication::primaryScreen()->grabWindow(0);
  } else {
    shot = window->grab();
  }
  if (!shot.save(path, "PNG")) return false;
  std::printf("%s\n", path.toLocal8Bit().constData());
  return true;
}

// Saves the window as <name>.png in `out` and names the file; false when it could not be written.
bool shoot(QWidget& window, const std::string& name, const QDir& out) {
  const auto path = out.filePath(QString::fromStdString(name) + QStringLiteral(".png"));
  if (!save(window, path)) {
    std::fprintf(stderr, "could not write %s\n", path.toLocal8Bit().constData());
    return false;
  }
  // Written paths go to standard output and failures to standard error, so a calling script can
  // tell them apart.
  std::printf("%s\n", path.toLocal8Bit().constData());
  return true;
}
}  // namespace

// Exits with 2 when the output folder argument is missing, 1 when that folder cannot be made or at
// least one picture failed, and 0 otherwise.
int main(int argc, char** argv) {
  // Has to precede the QApplication, which picks its platform plugin while being constructed. A
  // value already in the environment wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  // Checked after the QApplication is made, because that takes argc by reference and removes the
  // options Qt itself handles, such as -platform.
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output folder> [state name ...]\n", argv[0]);
    return 2;
  }
  // Missing fonts or translations only give a warning; the pictures are still made, though they
  // may look different.
  if (!ui::install_fonts()) std::fprintf(stderr, "warning: a pinned font is missing; Qt substitutes another\n");
  if (!ui::install_dutch_qt_texts())
    std::fprintf(stderr, "warning: Qt's Dutch texts are missing; its dialogs speak English\n");
  const QDir out(QString::fromLocal8Bit(argv[1]));
  // Creates the folder itself together with missing parents, and also succeeds when it already
  // exists.
  if (!out.mkpath(QStringLiteral("."))) {
    std::fprintf(stderr, "cannot make %s\n", argv[1]);
    return 1;
  }

  // Declared before the map, whose lambdas refer to it, so it is destroyed after them.
  model::AppModel model;
  auto states = window_and_panel_states(model);
  // merge() keeps the entry already present when a name occurs in both maps, and the second is
  // dropped without notice, so names have to be unique across the two functions.
  states.merge(overview_and_dialog_states(model));
  // With only the folder given, argc is 2 and the range is empty. The check on argc above keeps
  // argv + 2 from passing the end.
  std::vector<std::string> wanted(argv + 2, argv + argc);
  if (wanted.empty()) {
    for (const auto& [name, make] : states) wanted.push_back(name);
    for (const auto& name : ui::settings_gallery_states()) wanted.push_back(name);
    for (const auto& name : ui::share_gallery_states()) wanted.push_back(name);
  }
  // A failure is counted and the loop goes on, so one bad name does not cost the other pictures. A
  // name given twice is rendered twice, into the same file.
  int failures = 0;
  for (const auto& name : wanted) {
    // This name is not a key of the state map, so it is handled before the lookup.
    if (name == "tray-fallback") {
      if (!shoot_tray_fallback(model, out)) ++failures;
      continue;
    }
    // These prefixes are routed to the galleries before the map is consulted, so a map entry whose
    // name starts with one of them would not be reached.
    if (name.starts_with("share-") || name.starts_with("settings-")) {
      const auto window = name.starts_with("share-") ? ui::make_share_gallery(name) : ui::make_settings_gallery(name);
      if (window == nullptr) std::fprintf(stderr, "could not make %s\n", name.c_str());
      // The null test comes first and short-circuits, so the window is only dereferenced when it
      // was made.
      if (window == nullptr || !shoot(*window, name, out)) ++failures;
      continue;
    }
    const auto state = states.find(name);
    if (state == states.end()) {
      std::fprintf(stderr, "no state named %s\n", name.c_str());
      ++failures;
      continue;
    }
    // The window is a temporary that lives until this condition has been evaluated, so it is gone
    // before the next state resets the shared model.
    if (!shoot(*state->second(), name, out)) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
