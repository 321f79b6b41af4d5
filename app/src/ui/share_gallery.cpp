/*
 * Builds a share window filled with fixed sample data for a named state, so each state can be
 * shown without a real account. make_share_gallery picks any stored job first, because the job
 * list moves into the controller as the Gallery is constructed. It then attaches a SampleCore and
 * opens a folder or item. Gallery::settle runs the event loop until the answers have arrived and
 * the window is redrawn. Changes to the view state come after that and need a rebuild of their
 * own.
 */
#include "ui/share_gallery.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QVBoxLayout>

#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "ui/qt_main_loop.h"
#include "ui/qt_style.h"
#include "ui/share_window.h"

namespace kestrove::app::ui {
namespace {

using appshared::sharing::ShareJob;
using appshared::sharing::ShareRecipient;
using appshared::sharing::ShareRecipientState;
using kern::records::CoreItem;
using kern::records::CoreLinkInfo;
using kern::records::CoreMember;

CoreMember person(std::string user, std::string email, bool owner, bool me, kern::records::Role role,
                  std::string fingerprint, bool verified) {
  CoreMember m;
  m.user_id = std::move(user);
  m.email = std::move(email);
  m.owner = owner;
  m.me = me;
  m.role = role;
  m.fingerprint = std::move(fingerprint);
  m.verified = verified;
  return m;
}

CoreItem item(std::string id, std::optional<std::string> parent, std::string name, bool folder) {
  CoreItem i;
  i.id = std::move(id);
  i.parent = std::move(parent);
  i.name = std::move(name);
  i.is_folder = folder;
  return i;
}

// A small account: unit "u" holds the root, the folder "Verbouwing" mounted from its own unit "v", and a file.
class SampleCore final : public sharing::ShareCore {
 public:
  kern::Result<bool> folder_owned(const std::string&) const override { return true; }
  kern::Result<std::optional<CoreItem>> item(const std::string& id) const override {
    // The ui:: qualifier is needed because this method's own name hides the free function item
    // inside the class.
    if (id == "u/root") return std::optional<CoreItem>(ui::item("u/root", std::nullopt, "Kestrove", true));
    if (id == "u/offerte") return std::optional<CoreItem>(ui::item("u/offerte", "u/root", "Offerte keuken.pdf", false));
    // An unknown id is a successful result holding no item, not an error. "v" ends here too, since
    // just "u/root" and "u/offerte" are known.
    return std::optional<CoreItem>();
  }
  kern::Result<std::optional<CoreItem>> root_item() const override { return item("u/root"); }
  kern::Result<std::vector<CoreItem>> children(const std::string&) const override { return std::vector<CoreItem>{}; }
  kern::Result<std::vector<CoreMember>> members(const std::string&) const override {
    using kern::records::Role;
    // The unit id is ignored, so every unit has these three members. Bram is verified and Cor is
    // not, which puts both cases in one list.
    return std::vector<CoreMember>{
        person("me", "anna@voorbeeld.nl", true, true, Role::Edit, "7F3A 19C2 88B0 4D1E", true),
        person("bram", "bram@voorbeeld.nl", false, false, Role::Edit, "51C0 7E22 9A4B 13F8 C0DE 77A1 5E39 0B62", true),
        person("cor", "cor@voorbeeld.nl", false, false, Role::View, "0B62 5E39 77A1 C0DE 13F8 9A4B 7E22 51C0", false),
    };
  }
  // One link has a password and an expiry, the other has neither but names a node. The list is
  // constant: a link made by link_create is not added, and link_revoke removes nothing.
  kern::Result<std::vector<CoreLinkInfo>> link_list(const std::string&) const override {
    CoreLinkInfo with_password;
    with_password.link_id = "L1";
    with_password.has_password = true;
    with_password.expires_at_ms = 1798718400000;  // 31 december 2026, midday
    CoreLinkInfo open;
    open.link_id = "L2";
    open.node_id = "offerte";
    return std::vector<CoreLinkInfo>{with_password, open};
  }
  kern::Result<kern::records::CoreLink> link_create(const std::string&, const std::optional<std::string>&,
                                                    const std::optional<kern::records::SecretText>&,
                                                    std::optional<std::int64_t>) const override {
    // The password and expiry passed in are ignored; every call returns this same link.
    return kern::records::CoreLink{
        "L3", kern::records::SecretText::from_text("https://kestrove.example/l/Qm9vZ2Vy#k=sample-sleutel-voor-de-foto")};
  }
  kern::Result<void> link_revoke(const std::string&) const override { return {}; }
  kern::Result<void> unshare(const std::string&, const std::string&) const override { return {}; }
  kern::Result<kern::records::CoreRepairReport> repair_unit(const std::string&) const override {
    return kern::records::CoreRepairReport{};
  }
  kern::Result<std::string> make_shareable(const std::string&) const override { return std::string("v"); }
};

// Keeps the jobs in memory for the life of the controller that owns it. load hands out a copy, and
// save replaces the whole list rather than merging into it.
class SampleStore final : public appshared::sharing::ShareJobStore {
 public:
  explicit SampleStore(std::vector<ShareJob> jobs) : jobs_(std::move(jobs)) {}
  std::vector<ShareJob> load() override { return jobs_; }
  void save(const std::vector<ShareJob>& jobs) override { jobs_ = jobs; }

 private:
  std::vector<ShareJob> jobs_;
};

struct NoClipboard final : account::Clipboard {
  void put_secret(std::string_view) override {}
  std::uint64_t change_count() const override { return 0; }
  void clear() override {}
};

// The window with everything it needs, owned together.
class Gallery : public QWidget {
 public:
  explicit Gallery(std::vector<ShareJob> jobs)
      : loop_(*this, platform::clock::system_clock()),
        controller_(sharing::ShareController::Environment{loop_, pool_, platform::clock::system_clock(),
                                                          core::system_random(),
                                                          std::make_unique<SampleStore>(std::move(jobs)), nullptr,
                                                          [] { return std::optional<std::string>(); }}) {
    set_style(*this, model::Style::moss_on_washi());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    window_ = new ShareWindow(controller_, clipboard_, this);
    layout->addWidget(window_);
  }
  // The window observes the controller: it goes before the controller does.
  ~Gallery() override { delete window_; }
  sharing::ShareController& controller() { return controller_; }
  ShareWindow& window() { return *window_; }
  // Runs the event loop until the controller's core calls have answered.
  void settle() {
    // Runs for at least 50 ms, so work that is queued but not yet counted as in flight gets a
    // chance to start, and for at most about 5000 ms, so a stuck call cannot hang the caller. If
    // the calls finish after 20 ms the loop still goes on to 50; if one is still in flight at 5000
    // it stops waiting and draws what is there.
    QElapsedTimer timer;
    timer.start();
    do {
      QApplication::processEvents();
    } while ((controller_.calls().calls_in_flight() > 0 || timer.elapsed() < 50) && timer.elapsed() < 5000);
    // Draws now, so the caller gets the finished picture without another turn of the event loop.
    window_->rebuild_now();
  }

 private:
  // The order of these members matters: the controller is built from the loop and the pool, so
  // they are declared before it and destroyed after it.
  QtMainLoop loop_;
  platform::loop::WorkerPool pool_{1};
  NoClipboard clipboard_;
  sharing::ShareController controller_;
  // Also a Qt child of this widget. Left to the QWidget base destructor it would be deleted after
  // controller_ was already gone, so the destructor deletes it first; that also takes it off the
  // parent's child list, so it is not deleted twice.
  ShareWindow* window_ = nullptr;
};

// The folder id "v" and the name match the open_folder call below, and the first address is that
// of the member marked as me in SampleCore. The job id is fixed, so use at most one such job per
// store.
ShareJob job_with(std::string email, ShareRecipientState state) {
  return ShareJob::make("j1", "anna@voorbeeld.nl", std::nullopt, std::nullopt, "Verbouwing", "v", false,
                        {ShareRecipient::make(std::move(email), appshared::sharing::ShareJobRole::Edit, state)}, {});
}

}  // namespace

// Each name here needs a branch in make_share_gallery, which returns null for a name it does not
// know.
std::vector<std::string> share_gallery_states() {
  return {"share-folder", "share-extra-certainty", "share-confirm-key", "share-link-card", "share-file-link",
          "share-not-possible", "share-loading"};
}

std::unique_ptr<QWidget> make_share_gallery(const std::string& state) {
  std::vector<ShareJob> jobs;
  if (state == "share-folder") jobs.push_back(job_with("dirk@voorbeeld.nl", ShareRecipientState{}));
  if (state == "share-confirm-key") {
    jobs.push_back(job_with("dirk@voorbeeld.nl",
                            ShareRecipientState{ShareRecipientState::ConfirmKey{"9A4B 13F8 C0DE 77A1 5E39 0B62 51C0 7E22"}}));
  }
  auto gallery = std::make_unique<Gallery>(std::move(jobs));
  auto& controller = gallery->controller();
  // Returns before a core is attached or anything is opened, so the window stays as it was
  // constructed.
  if (state == "share-loading") return gallery;
  controller.attach(std::make_shared<SampleCore>(), nullptr);
  if (state == "share-folder" || state == "share-extra-certainty" || state == "share-confirm-key" ||
      state == "share-link-card") {
    controller.open_folder("v", "Verbouwing");
    gallery->settle();
    if (state == "share-extra-certainty") {
      // settle has already drawn the window, so this change shows only after another rebuild.
      gallery->window().view_state().people.codes_open = true;
      gallery->window().rebuild_now();
    }
    if (state == "share-link-card") {
      controller.links().create_link("v", std::nullopt, "keukenkastjes", 30);
      // The new link has to arrive through the event loop before the card that shows it is opened.
      gallery->settle();
      gallery->window().view_state().link_card_open = true;
      gallery->window().rebuild_now();
    }
    return gallery;
  }
  if (state == "share-file-link") {
    controller.open_item("u/offerte");
    gallery->settle();
    return gallery;
  }
  if (state == "share-not-possible") {
    // The root is the one sample item without a parent.
    controller.open_item("u/root");
    gallery->settle();
    return gallery;
  }
  return nullptr;
}

}  // namespace kestrove::app::ui
