#include "call/startup.h"

#include <array>

#include "kestrove/core/fatal.h"

namespace kestrove::kern::call {
namespace {

#define KESTROVE_KERN_PROBE(name, NAME) ChecksumProbe{#name, &kestrove_ffi_checksum_##name, KESTROVE_FFI_CHECKSUM_##NAME}

// Free functions; then methods by object: Enrollment, Login, PasswordChange, Recovery, RecoveryCodeReset,
// CancelToken, FetchProgress, SyncCore, ChangeListener, WatchHandle; then constructors. Each new export of the
// C surface gets its row here, in its place (a test compares this list with the header).
constexpr std::array kProbes = {
    KESTROVE_KERN_PROBE(func_core_version, FUNC_CORE_VERSION),
    KESTROVE_KERN_PROBE(method_canceltoken_cancel, METHOD_CANCELTOKEN_CANCEL),
    KESTROVE_KERN_PROBE(method_canceltoken_is_cancelled, METHOD_CANCELTOKEN_IS_CANCELLED),
    KESTROVE_KERN_PROBE(method_fetchprogress_progressed, METHOD_FETCHPROGRESS_PROGRESSED),
    KESTROVE_KERN_PROBE(method_changelistener_changed, METHOD_CHANGELISTENER_CHANGED),
    KESTROVE_KERN_PROBE(method_changelistener_status_changed, METHOD_CHANGELISTENER_STATUS_CHANGED),
    KESTROVE_KERN_PROBE(constructor_canceltoken_new, CONSTRUCTOR_CANCELTOKEN_NEW),
};

#undef KESTROVE_KERN_PROBE

}  // namespace

std::span<const ChecksumProbe> checksum_probes() { return kProbes; }

StartupOutcome check_core() {
  if (kestrove_ffi_contract_version() != kContractVersion) return StartupOutcome::VersionMismatch;
  for (const auto& probe : kProbes) {
    if (probe.ask() != probe.expected) return StartupOutcome::ChecksumMismatch;
  }
  kestrove_ffi_fn_init_callback_vtable_changelistener(&change_listener_vtable());
  kestrove_ffi_fn_init_callback_vtable_fetchprogress(&fetch_progress_vtable());
  return StartupOutcome::Passed;
}

void ensure_core_initialized() {
  static const StartupOutcome outcome = check_core();
  switch (outcome) {
    case StartupOutcome::Passed:
      return;
    case StartupOutcome::VersionMismatch:
      core::fatal(
          "The core's binding contract version does not match the bindings; clean and rebuild the project");
    case StartupOutcome::ChecksumMismatch:
      core::fatal("An interface checksum of the core does not match the bindings; clean and rebuild the project");
  }
  core::fatal("Unknown start-up outcome");
}

}  // namespace kestrove::kern::call
