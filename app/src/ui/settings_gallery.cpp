#include "ui/settings_gallery.h"

#include <QApplication>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/platform/settings/settings.h"
#include "ui/qt_main_loop.h"
#include "kestrove/appshared/signout/outcome.h"
#include "ui/settings_window.h"
#include "ui/sign_out_dialogs.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::ui {
namespace {

using settings::Device;
using settings::DevicesModel;

// 5 March 2024 and 12 November 2025, at noon UTC.
constexpr std::int64_t kMarch2024 = 1709640000000;
constexpr std::int64_t kNovember2025 = 1762948800000;

// Answers for the device list. A sign-off takes the next queued result, so a result must be queued
// before the sign-off that is meant to get it. The mutex guards the queue while an entry is taken
// out.
struct ScriptedCore : settings::DevicesCore {
  std::mutex mutex;
  std::deque<kern::Result<settings::RevokeReport>> revokes;
  // The first entry is this device, the second is the one the gallery signs off, and the third has
  // no name, so the list shows its text for a nameless device.
  std::vector<Device> listed = {{"w-1", "Werklaptop", kMarch2024, true},
                                {"w-2", "Desktop thuis", kMarch2024, false},
                                {"w-3", "", kNovember2025, false}};
  kern::Result<std::vector<Device>> devices() override { return listed; }
  kern::Result<settings::RevokeReport> revoke_device(const std::string&) override {
    std::scoped_lock lock(mutex);
    // With nothing queued the sign-off succeeds with an empty report; the finished sign-off relies
    // on this.
    if (revokes.empty()) return settings::RevokeReport{};
    auto next = std::move(revokes.front());
    revokes.pop_front();
    return next;
  }
  kern::Result<std::vector<std::string>> folder_ids() override { return std::vector<std::string>{}; }
  kern::Result<void> repair_unit(const std::string&) override { return {}; }
  kern::Result<settings::ReauthChallenge> reauth_start() override {
    // Offers both second factors, so that the step-up can show the code field as well as the
    // passkey button.
    return settings::ReauthChallenge{{kern::records::Factor::Totp, kern::records::Factor::WebAuthn}, "{}"};
  }
  kern::Result<void> reauth_finish_totp(const core::SecretBuffer&) override { return {}; }
  kern::Result<void> reauth_finish_webauthn(const std::string&) override { return {}; }
};

// Any request for a passkey ends at once with PasskeyUnavailable; no prompt appears.
struct NoPasskeys : settings::PasskeyPrompt {
  platform::loop::Task<appshared::flows::FlowResult<std::string>> assertion(std::string) override {
    co_return std::unexpected(
        appshared::flows::FlowError::of(appshared::flows::AccountFlowError::Kind::PasskeyUnavailable));
  }
};

// Flows that never start: the gallery shows the account tab, not the sheets.
struct NoFlows : settings::CredentialFlows {
  appshared::flows::FlowResult<std::unique_ptr<appshared::flows::PasswordChangeFlow>> password_change(
      std::shared_ptr<appshared::flows::PasswordChangeEnvironment>) override {
    return std::unexpected(appshared::flows::FlowError(kern::error::CoreError::storage("io")));
  }
  appshared::flows::FlowResult<std::optional<core::SecretBuffer>> load_kek() override {
    // Succeeds, but with no key: an empty optional, not an error.
    return std::optional<core::SecretBuffer>();
  }
  appshared::flows::FlowResult<std::unique_ptr<appshared::flows::RecoveryCodeFlow>> recovery_code(
      core::SecretBuffer) override {
    return std::unexpected(appshared::flows::FlowError(kern::error::CoreError::storage("io")));
  }
};

struct NoOutlet : settings::RecoveryCodeOutlet {
  // Refuses the copy and never calls the function it is given.
  bool copy(const std::vector<core::SecretBuffer>&, std::function<void()>) override { return false; }
  void print(const std::vector<core::SecretBuffer>&) override {}
};

// Starts at login when told to; remembers nothing.
struct StillDesktop : settings::StartAtLogin {
  // Stays as it is: both switches report success without changing it, so the general tab shows the
  // same position in each picture.
  bool on = true;
  bool enabled() const override { return on; }
  platform::files::FileResult<void> switch_on() override { return {}; }
  platform::files::FileResult<void> switch_off() override { return {}; }
};

// A settings window with the models it shows; the models live as long as the window.
class GalleryWindow : public QWidget {
 public:
  GalleryWindow()
      : loop_(*this, platform::clock::system_clock()),
        file_(std::filesystem::path("/nonexistent/kestrove-gallery/instellingen.json")),
        login_(desktop_, file_),
        devices_(loop_, pool_, passkeys_),
        updates_(loop_, file_),
        credentials_(loop_, pool_, flows_, passkeys_, outlet_) {
    core_ = std::make_shared<ScriptedCore>();
    // The model gets a function that hands out the core, not the core itself, so core_ is filled
    // first.
    devices_.set_core([this] { return core_; });
    // Read before the window is built, so that its first layout already has the login state.
    login_.refresh();
    window_ = new SettingsWindow(settings_, login_, devices_, &updates_, &credentials_, this);
    // The gallery is exactly as large as the window inside it, so a picture of it has no edge
    // around it.
    setFixedSize(window_->size());
  }

  settings::SettingsModel& settings() { return settings_; }
  DevicesModel& devices() { return devices_; }
  ScriptedCore& core() { return *core_; }
  SettingsWindow& window() { return *window_; }

  // Runs the event loop until `done` holds (or two seconds passed), then once more for the rebuild.
  void until(const std::function<bool()>& done) {
    // Reaching the time limit is not reported: a caller that needs the result must check it
    // afterwards. The short sleep keeps the loop from using a whole processor while a worker is
    // busy.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done() && std::chrono::steady_clock::now() < end) {
      QApplication::processEvents();
      QThread::msleep(2);
    }
    // Lets events that were posted along with the last change run before the window is rebuilt.
    // The direct rebuild does not wait for a scheduled one.
    QApplication::processEvents();
    window_->rebuild_now();
  }

 private:
  QtMainLoop loop_;
  platform::loop::WorkerPool pool_{1};
  platform::settings::SettingsFile file_;
  StillDesktop desktop_;
  NoPasskeys passkeys_;
  settings::SettingsModel settings_;
  settings::LoginItem login_;
  DevicesModel devices_;
  settings::UpdateController updates_;
  NoFlows flows_;
  NoOutlet outlet_;
  settings::CredentialsModel credentials_;
  std::shared_ptr<ScriptedCore> core_;
  SettingsWindow* window_ = nullptr;
};

// Signs the models in, opens the account tab and waits until the device list has finished loading.
// The account states start from here, so what follows can count on the list unless the wait ran
// out of time.
void on_account_tab(GalleryWindow& gallery) {
  gallery.settings().set_signed_in(true);
  gallery.settings().set_email("ada@voorbeeld.nl");
  gallery.settings().set_own_fingerprint("7F3A 91C2 0B5D E684  2A19 C7F0 3E8B 5D26");
  gallery.settings().set_tab(settings::SettingsModel::Tab::Account);
  gallery.devices().refresh();
  gallery.until([&gallery] { return !gallery.devices().loading(); });
}

// The second entry, the first that is not this device. at() throws when the list has not arrived,
// rather than reading past its end. The copy stays valid when the model replaces its list.
Device other(GalleryWindow& gallery) { return gallery.devices().devices().at(1); }

// Starts the sign-off and waits until the model is no longer busy; what came of it is then in the
// model's step, message and hint.
void revoke_and_wait(GalleryWindow& gallery) {
  gallery.devices().revoke(other(gallery));
  gallery.until([&gallery] { return !gallery.devices().busy(); });
}

}  // namespace

// Each name here needs a branch in make_settings_gallery, which answers null for a name it does
// not know.
std::vector<std::string> settings_gallery_states() {
  return {"settings-general",         "settings-space",           "settings-about",
          "settings-devices",         "settings-devices-confirm", "settings-devices-step-up",
          "settings-devices-unfinished", "settings-devices-revoked", "settings-account-signing-out",
          "settings-account",            "settings-account-kept-sending", "settings-account-new-work",
          "settings-account-offline",    "settings-account-failed",       "settings-sign-out-question"};
}

std::unique_ptr<QWidget> make_settings_gallery(const std::string& state) {
  using Tab = settings::SettingsModel::Tab;
  auto gallery = std::make_unique<GalleryWindow>();
  auto& model = gallery->settings();
  if (state == "settings-general") {
    model.set_signed_in(true);
  } else if (state == "settings-space") {
    model.set_tab(Tab::Space);
    model.set_always_local({"Boekhouding 2026", "Foto's vakantie", "offerte-dijkstra.pdf", "Notulen", "Scans",
                            "Belastingaangifte 2025"});
    model.set_always_local_more(true);
  } else if (state == "settings-about") {
    model.set_tab(Tab::About);
  } else if (state == "settings-devices") {
    on_account_tab(*gallery);
  } else if (state == "settings-devices-confirm") {
    on_account_tab(*gallery);
    gallery->devices().ask_revoke(other(*gallery));
  } else if (state == "settings-devices-step-up") {
    on_account_tab(*gallery);
    // Queued before the sign-off starts: the core then refuses the first attempt and asks for a
    // second factor.
    gallery->core().revokes.push_back(std::unexpected(kern::Error(
        kern::error::CoreError::of(kern::error::CoreError::Kind::StepUpRequired))));
    // The question comes before the sign-off, the same order as a user's clicks in the pane.
    gallery->devices().ask_revoke(other(*gallery));
    revoke_and_wait(*gallery);
    // A half-typed code, so the field has content in the picture.
    gallery->devices().set_code("123 4");
  } else if (state == "settings-devices-unfinished") {
    on_account_tab(*gallery);
    // Unlike the empty default, this report names folders in both of its lists, which is what sets
    // this state apart from the finished sign-off.
    gallery->core().revokes.push_back(settings::RevokeReport{{"f1", "f2"}, {"f3"}});
    gallery->devices().ask_revoke(other(*gallery));
    revoke_and_wait(*gallery);
  } else if (state == "settings-account-signing-out") {
    on_account_tab(*gallery);
    // This branch has to stand before the one for the "settings-account-" prefix, which would
    // catch this name too, not find it in its table and return null.
    model.set_signing_out(true);
    model.set_sign_out_status("Wachten tot Kestrove in je bestandsbeheerder klaar is…");
  } else if (state == "settings-account") {
    on_account_tab(*gallery);
  } else if (state.starts_with("settings-account-")) {
    namespace signout = appshared::signout;
    using Outcome = signout::SignOutOutcome;
    // One row for each result of a sign-out. The status text comes from the same function for all
    // of them, so adding a result takes a row here and a name in the list of states.
    const std::pair<const char*, Outcome> outcomes[] = {
        {"settings-account-kept-sending", Outcome(Outcome::KeptSending{})},
        {"settings-account-new-work", Outcome(Outcome::NewWork{2})},
        {"settings-account-offline", Outcome(Outcome::Offline{})},
        {"settings-account-failed", Outcome(Outcome::Failed{kern::error::CoreError::storage("io")})},
    };
    const auto found = std::ranges::find_if(outcomes, [&state](const auto& row) { return state == row.first; });
    // An unknown ending is turned away before any time is spent loading devices.
    if (found == std::end(outcomes)) return nullptr;
    on_account_tab(*gallery);
    model.set_sign_out_status(signout::sign_out_text::result(found->second));
  } else if (state == "settings-sign-out-question") {
    // The question stands alone: the message box as the sign-out asks it, for three unsent changes.
    QAbstractButton* anyway = nullptr;
    // The box has no parent and is returned in place of the gallery, which ends with this call.
    // `anyway` only receives the button that the function hands out.
    auto box = make_sign_out_question(nullptr, appshared::signout::OpenWork{3, 0, true}, &anyway);
    box->adjustSize();
    return box;
  } else if (state == "settings-devices-revoked") {
    on_account_tab(*gallery);
    gallery->devices().ask_revoke(other(*gallery));
    revoke_and_wait(*gallery);
    // Should the sign-off set off a reload of the list, the picture waits for it, so that no
    // spinner is caught in it. The scripted list itself is not shortened by a sign-off.
    gallery->until([&gallery] { return !gallery->devices().loading(); });
  } else {
    return nullptr;
  }
  // Changes made after the last wait, such as a question asked or a status set, have at most
  // scheduled a rebuild; this draws them now.
  gallery->window().rebuild_now();
  return gallery;
}

}  // namespace kestrove::app::ui

#pragma GCC diagnostic pop
