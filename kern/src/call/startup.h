// The start-up check: before the first call into the core, once per process, the bindings make sure the core
// they were linked with is the one they were written for, and only then register the two callback tables.
//   1. The contract version must be kContractVersion.
//   2. Every operation's interface checksum must equal the number the C header gives for it, asked in a fixed
//      order (free functions; methods grouped by object; constructors); the first difference ends the check and
//      no later checksum is asked.
//   3. The ChangeListener table is registered, then the FetchProgress table.
// A failed check stops the process at every later call, so no core operation runs against a mismatched core.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kestrove_ffi.h"

namespace kestrove::kern::call {

inline constexpr std::uint32_t kContractVersion = 30;
static_assert(kContractVersion == KESTROVE_FFI_CONTRACT_VERSION, "the bindings and the C header differ");

struct ChecksumProbe {
  std::string_view name;  // the export's name after "kestrove_ffi_checksum_"
  std::uint16_t (*ask)() noexcept;
  std::uint16_t expected;
};

// Every checksum the bindings check, in the order they are asked.
std::span<const ChecksumProbe> checksum_probes();

enum class StartupOutcome : std::uint8_t { Passed = 0, VersionMismatch = 1, ChecksumMismatch = 2 };

// Runs the whole check against the core now, registering the tables when it passes. Not once: the entry point of
// ensure_core_initialized, and of tests against a scripted core.
StartupOutcome check_core();

// The check, run once per process (concurrent first callers wait for it); stops the process unless it passed.
void ensure_core_initialized();

// The two callback tables, built once; defined with their slots in callback/.
const ChangeListenerVtable& change_listener_vtable();
const FetchProgressVtable& fetch_progress_vtable();

}  // namespace kestrove::kern::call
