#include "call/startup.h"

#include <array>

#include "kestrove/core/fatal.h"

namespace kestrove::kern::call {
namespace {

constexpr std::string_view kChecksumPrefix = "kestrove_ffi_checksum_";

// Every checksum the C header declares, in the header's order (its KESTROVE_FFI_CHECKSUMS list is rendered from
// the C surface's declaration table, so a new export is checked without a row here).
#define KESTROVE_KERN_PROBE(function, value) \
  ChecksumProbe{std::string_view(#function).substr(kChecksumPrefix.size()), &function, value},
constexpr std::array kProbes = {KESTROVE_FFI_CHECKSUMS(KESTROVE_KERN_PROBE)};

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
