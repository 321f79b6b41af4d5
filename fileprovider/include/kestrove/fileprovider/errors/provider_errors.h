// The errors the extension hands to the host of the synced folder. The host knows errors by domain and code,
// the way it reports them back to us: its own domain (the host's numbers, kept as the host defines them), the
// general file domain (cancelled, corrupt, "try again later") and the system's errno domain. ProviderErrors is
// the one place where the extension turns a failure into such an error: a core error, a provider failure of
// the shared rules, or an error that already is a host error.
//
// Plain values; safe on every thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/appshared/provider/failure.h"
#include "kestrove/kern/error/core_error.h"
#include "kestrove/platform/provider/contract.h"
#include "kestrove/platform/provider/domain_service.h"

namespace kestrove::fileprovider::errors {

// The host's own error domain and numbers and the general file domain's are the host's (platform/provider)
// definitions under the names the extension uses; the errno domain is the third it uses.
inline constexpr std::string_view kProviderDomain = platform::provider::kProviderDomain;
inline constexpr std::string_view kFileDomain = platform::provider::kFileDomain;
inline constexpr std::string_view kPosixDomain = platform::provider::kPosixDomain;

// The host's own numbers.
namespace provider_code = platform::provider::code;
// The general file domain's numbers.
namespace file_code = platform::provider::file_code;

inline constexpr std::int64_t kPosixAgain = 35;  // "resource temporarily unavailable", as the host numbers it

// One error as the host sees it: domain, code, an optional user text and an optional underlying error.
struct HostError {
  std::string domain;
  std::int64_t code = 0;
  std::optional<std::string> description;
  std::shared_ptr<const HostError> underlying;

  // The key under which an error is remembered: domain, "/", code in decimal.
  std::string key() const;
  // Same domain and code (what the host compares when told an error is resolved).
  bool same_as(const HostError& other) const { return domain == other.domain && code == other.code; }
};

inline constexpr std::string_view kBusy = "Kestrove is nog bezig. Probeer het zo nog eens.";
inline constexpr std::string_view kCorrupt =
    "Dit bestand is beschadigd en kan niet worden geopend. De andere bestanden zijn niet geraakt.";

// The shared "try again later" error: the general domain's 4101 with kBusy, over the errno domain's
// EAGAIN. Made once; every call returns the same object.
const std::shared_ptr<const HostError>& retry_later();

// A provider failure as the host's error.
std::shared_ptr<const HostError> host_error(appshared::provider::ProviderFailure failure);
// A core error as the host's error: a case with a payload retries later, Cancelled is the general domain's
// user-cancelled error, every other case goes through its provider failure (NotFound retries later; callers
// that know an item is gone ask the core and use NoSuchItem themselves).
std::shared_ptr<const HostError> host_error(const kern::error::CoreError& error);
// An error already in host form: the host's own domain and the general file domain pass unchanged, any other
// domain retries later.
std::shared_ptr<const HostError> host_error(const std::shared_ptr<const HostError>& error);

// The errors after which the host stops asking until it hears they are resolved: the host's own -1000,
// -1003, -1004, -2005 and -2010.
bool resolvable(const HostError& error);

// A short name for a log line: the core error's case name, or domain "/" code.
std::string kind(const kern::error::CoreError& error);
std::string kind(const HostError& error);

}  // namespace kestrove::fileprovider::errors
