#include "ui/program_ports.h"

#include "settings/kern_devices_core.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::ui {

namespace {

// The devices pane's core, held weakly: the pane's finished tasks keep their adapter until its next action, and a
// strong hold there would keep the core open after the sync controller and the sign-out let go of it (the
// logout then finds an open core and refuses). Each call holds the core only while it runs; once the core is
// gone a call answers NotLoggedIn.
class WeakDevicesCore final : public settings::DevicesCore {
 public:
  explicit WeakDevicesCore(const shell::CorePointer& core) : core_(core) {}
  kern::Result<std::vector<settings::Device>> devices() override {
    return with([](settings::KernDevicesCore& c) { return c.devices(); });
  }
  kern::Result<settings::RevokeReport> revoke_device(const std::string& writer_id) override {
    return with([&](settings::KernDevicesCore& c) { return c.revoke_device(writer_id); });
  }
  kern::Result<std::vector<std::string>> folder_ids() override {
    return with([](settings::KernDevicesCore& c) { return c.folder_ids(); });
  }
  kern::Result<void> repair_unit(const std::string& folder_id) override {
    return with([&](settings::KernDevicesCore& c) { return c.repair_unit(folder_id); });
  }
  kern::Result<settings::ReauthChallenge> reauth_start() override {
    return with([](settings::KernDevicesCore& c) { return c.reauth_start(); });
  }
  kern::Result<void> reauth_finish_totp(const core::SecretBuffer& code) override {
    return with([&](settings::KernDevicesCore& c) { return c.reauth_finish_totp(code); });
  }
  kern::Result<void> reauth_finish_webauthn(const std::string& assertion_json) override {
    return with([&](settings::KernDevicesCore& c) { return c.reauth_finish_webauthn(assertion_json); });
  }

 private:
  template <class Call>
  auto with(Call call) -> std::invoke_result_t<Call&, settings::KernDevicesCore&> {
    auto open = core_.lock();
    if (!open) return std::unexpected(kern::Error(kern::error::CoreError::of(kern::error::CoreError::Kind::NotLoggedIn)));
    settings::KernDevicesCore adapter(std::move(open));
    return call(adapter);
  }
  std::weak_ptr<kern::synccore::SyncCoreProtocol> core_;
};

}  // namespace

void CredentialsPortOver::set_devices_core(std::function<shell::CorePointer()> core) {
  devices_.set_core([core = std::move(core)]() -> std::shared_ptr<settings::DevicesCore> {
    auto open = core();
    if (!open) return nullptr;
    return std::make_shared<WeakDevicesCore>(open);
  });
}

std::shared_ptr<settings::DevicesCore> weak_devices_core(const shell::CorePointer& core) {
  return std::make_shared<WeakDevicesCore>(core);
}

shell::Task<std::optional<std::filesystem::path>> SignOutPortOver::tidy(std::filesystem::path folder,
                                                                        shell::CorePointer core,
                                                                        std::filesystem::path temp) {
  if (!core) co_return folder;
  auto tidying = platform::loop::on_worker(pool_, loop_, [folder, core, temp] {
    return settings::tidy_preserved_folder(folder, *core, temp);
  });
  co_return co_await tidying;
}

}  // namespace kestrove::app::ui

#pragma GCC diagnostic pop
