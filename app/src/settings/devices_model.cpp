/*
 * Lists the account's devices and signs one off, as a chain of coroutines that call the core on a
 * worker and apply the answer on the main loop. refresh(), revoke() and the two answer calls first
 * check that no call of their kind runs, then hand a coroutine to start(), which keeps it alive in
 * tasks_. Every sign-off goes through run(), which may branch into a repair pass or into
 * start_second_factor(); an accepted answer leads back to run(). Each coroutine lowers busy_
 * before it hands over to the next one, which raises it again.
 */
#include "settings/devices_model.h"

#include <algorithm>
#include <cctype>

#include "kestrove/appshared/flows/account_text.h"
#include "kestrove/appshared/texts/user_text.h"
#include "kestrove/platform/log/log.h"
#include "model/recovery_code_presenting.h"
#include "settings/device_text.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::settings {
namespace {

using kern::error::CoreError;
using platform::loop::on_worker;

const platform::log::Log kDevicesLog("app");

// The core's refusal as it is, any other failure as Internal naming the step.
CoreError core_error(const kern::Error& error, std::string_view step) {
  if (const auto* core = error.core()) return *core;
  return CoreError::internal(std::string(step));
}

bool has(const std::vector<kern::records::Factor>& factors, kern::records::Factor factor) {
  return std::ranges::find(factors, factor) != factors.end();
}

}  // namespace

DevicesModel::DevicesModel(platform::loop::MainLoop& loop, platform::loop::WorkerPool& pool, PasskeyPrompt& passkeys)
    : loop_(loop), pool_(pool), passkeys_(passkeys) {}

std::vector<Device> DevicesModel::display_order(std::vector<Device> devices) {
  // Stable, because two devices with the same time would otherwise be free to swap places at a
  // refresh.
  std::ranges::stable_sort(devices, [](const Device& a, const Device& b) {
    if (a.this_device != b.this_device) return a.this_device;
    return a.created_at_ms < b.created_at_ms;
  });
  return devices;
}

bool DevicesModel::code_complete(const std::string& code) {
  return model::numeral_count(code) >= 6;
}

// Finished tasks are dropped here, at the next start, and not by themselves. run() gets here
// through refresh() while its own coroutine is still executing; that one is not done, so it stays.
void DevicesModel::start(platform::loop::Task<void> task) {
  std::erase_if(tasks_, [](const auto& running) { return running.done(); });
  if (!task.done()) tasks_.push_back(std::move(task));
}

void DevicesModel::refresh() {
  auto core = core_();
  if (!core || loading()) return;
  assign(loading_, true);
  start(do_refresh(std::move(core)));
}

void DevicesModel::clear() {
  tasks_.clear();  // each destroyed where it waits: no answer of the earlier account lands
  passkey_request_.reset();
  assign(devices_, std::vector<Device>{});
  // The destroyed tasks can no longer lower these flags, and one left raised would refuse every
  // later refresh or revoke.
  assign(loading_, false);
  assign(busy_, false);
  assign(step_, Step{List{}});
  assign(message_, std::nullopt);
  assign(hint_, std::nullopt);
  assign(code_, std::string());
}

platform::loop::Task<void> DevicesModel::do_refresh(std::shared_ptr<DevicesCore> core) {
  // The lambda holds its own share of the core and nothing of the model, so the worker can finish
  // its call even when clear() destroys this coroutine meanwhile.
  auto waiting = on_worker(pool_, loop_, [core] { return core->devices(); });
  auto listed = co_await waiting;
  assign(loading_, false);
  if (!listed) {
    assign(message_, appshared::texts::user_text(core_error(listed.error(), "apparaten")));
    co_return;
  }
  assign(devices_, display_order(std::move(*listed)));
}

void DevicesModel::ask_revoke(const Device& device) {
  assign(message_, std::nullopt);
  assign(hint_, std::nullopt);
  assign(step_, Confirm{device});
}

void DevicesModel::cancel() {
  assign(step_, List{});
  assign(code_, std::string());
  assign(message_, std::nullopt);
  passkey_request_.reset();
}

void DevicesModel::revoke(const Device& device) {
  if (busy()) return;
  start(run(device, false));
}

// `device` is taken by value because the coroutine can outlive the caller's reference. `repaired`
// limits the repair to one pass: RepairNeeded with false repairs and calls run() with true, and a
// second RepairNeeded then ends as a message. After an accepted second factor run() starts with
// false again, so a repair is possible once more.
platform::loop::Task<void> DevicesModel::run(Device device, bool repaired) {
  auto core = core_();
  // Asked before busy_ is raised, so that a closed core cannot leave the flag standing.
  if (!core) co_return;
  assign(busy_, true);
  assign(message_, std::nullopt);
  auto waiting = on_worker(pool_, loop_, [core, id = device.writer_id] { return core->revoke_device(id); });
  auto revoked = co_await waiting;
  assign(busy_, false);
  if (revoked) {
    show(*revoked, device);
    refresh();
    co_return;
  }
  const auto error = core_error(revoked.error(), "afmelden");
  if (error.kind() == CoreError::Kind::StepUpRequired) {
    auto step_up = start_second_factor(device);
    co_await step_up;
    co_return;
  }
  if (error.kind() == CoreError::Kind::ThisDevice) {
    assign(step_, List{});
    assign(message_, std::string(kThisDevice));
    co_return;
  }
  if (error.kind() == CoreError::Kind::RepairNeeded && !repaired) {
    assign(busy_, true);
    // Every folder once, in the core's order; what each repair answers does not matter, the retry's outcome does.
    auto repairing = on_worker(pool_, loop_, [core] {
      const auto folders = core->folder_ids();
      if (!folders) return;
      for (const auto& folder : *folders) (void)core->repair_unit(folder);
    });
    co_await repairing;
    assign(busy_, false);
    auto again = run(device, true);
    co_await again;
    co_return;
  }
  kDevicesLog.info("afmelden: " + std::string(CoreError::kind_name(error.kind())));
  assign(message_, appshared::texts::user_text(error));
}

// Unfinished keeps the device so that the revoke can be run for it again; one failed or
// unconfirmed folder is enough to end there.
void DevicesModel::show(const RevokeReport& report, const Device& device) {
  if (auto text = device_text::unfinished(report.failed_folders.size(), report.unconfirmed_folders.size())) {
    assign(step_, Unfinished{device});
    assign(message_, std::move(text));
    return;
  }
  assign(step_, List{});
  assign(hint_, device_text::revoked(device.name));
}

// Also fetches the replacement challenge after a refused answer. It leaves message_ alone unless
// the fetch fails, so the line about the wrong code or failed passkey stays beside the new
// challenge.
platform::loop::Task<void> DevicesModel::start_second_factor(Device device) {
  auto core = core_();
  if (!core) co_return;
  assign(busy_, true);
  auto waiting = on_worker(pool_, loop_, [core] { return core->reauth_start(); });
  auto challenge = co_await waiting;
  assign(busy_, false);
  if (!challenge) {
    assign(step_, List{});
    assign(message_, appshared::texts::user_text(core_error(challenge.error(), "tweede stap")));
    co_return;
  }
  passkey_request_ = challenge->webauthn_request_json;
  // WebAuthn listed alone without a request gives passkey false and totp true; with a request it
  // gives passkey true and totp false.
  const bool passkey = passkey_request_.has_value() && has(challenge->factors, kern::records::Factor::WebAuthn);
  // At least one answer is always offered: without a usable passkey request, the code field.
  const bool totp = has(challenge->factors, kern::records::Factor::Totp) || !passkey;
  assign(step_, SecondFactor{std::move(device), passkey, totp});
}

void DevicesModel::finish_code() {
  const auto* step = std::get_if<SecondFactor>(&step_);
  auto core = core_();
  if (step == nullptr || !core || busy()) return;
  // The code leaves the typed text in wiping storage, and the typed text is overwritten before it is emptied.
  const auto kept = static_cast<std::size_t>(
      std::ranges::count_if(code_, [](unsigned char c) { return std::isspace(c) == 0; }));
  // Sized by the same whitespace test as the copy below, so `at` ends exactly at `kept`: "123 456"
  // gives 6 bytes.
  core::SecretBuffer code(kept);
  std::size_t at = 0;
  for (const unsigned char c : code_) {
    if (std::isspace(c) == 0) code.data()[at++] = c;
  }
  auto device = step->device;
  std::fill(code_.begin(), code_.end(), '\0');
  assign(code_, std::string());
  assign(busy_, true);
  assign(message_, std::nullopt);
  start(do_finish_code(std::move(core), std::move(device), std::move(code)));
}

platform::loop::Task<void> DevicesModel::do_finish_code(std::shared_ptr<DevicesCore> core, Device device,
                                                        core::SecretBuffer code) {
  auto waiting = on_worker(pool_, loop_, [core, code = std::make_shared<core::SecretBuffer>(std::move(code))] {
    return core->reauth_finish_totp(*code);
  });
  auto finished = co_await waiting;
  assign(busy_, false);
  if (finished) {
    auto again = run(device, false);
    co_await again;
    co_return;
  }
  // Only a wrong code asks for a new challenge; another failure keeps the present step and shows
  // its message.
  const auto error = core_error(finished.error(), "code");
  if (error.kind() == CoreError::Kind::WrongCode) {
    assign(message_, std::string(kWrongCode));
    auto fresh = start_second_factor(device);
    co_await fresh;
    co_return;
  }
  assign(message_, appshared::texts::user_text(error));
}

void DevicesModel::use_passkey() {
  const auto* step = std::get_if<SecondFactor>(&step_);
  auto core = core_();
  if (step == nullptr || !passkey_request_ || !core || busy()) return;
  assign(busy_, true);
  assign(message_, std::nullopt);
  // The request is copied because cancel() can empty passkey_request_ while the prompt is open.
  start(do_use_passkey(std::move(core), step->device, *passkey_request_));
}

// busy_ stays raised through both waits, the prompt and the core's check. A failure of either ends
// in the same place: its message, then a fresh challenge, whatever the kind.
platform::loop::Task<void> DevicesModel::do_use_passkey(std::shared_ptr<DevicesCore> core, Device device,
                                                        std::string request) {
  auto asking = passkeys_.assertion(std::move(request));
  auto assertion = co_await asking;
  std::optional<appshared::flows::FlowError> failure;
  if (!assertion) {
    failure = assertion.error();
  } else {
    auto waiting = on_worker(pool_, loop_, [core, answer = std::move(*assertion)] {
      return core->reauth_finish_webauthn(answer);
    });
    auto finished = co_await waiting;
    if (!finished) failure = appshared::flows::FlowError::from_bindings(finished.error());
  }
  assign(busy_, false);
  if (failure) {
    assign(message_, appshared::flows::message(*failure));
    auto fresh = start_second_factor(device);
    co_await fresh;
    co_return;
  }
  auto again = run(device, false);
  co_await again;
}

}  // namespace kestrove::app::settings

#pragma GCC diagnostic pop
