// This device as the account side knows it: whether the profile on disk was made here (the device mark in
// the keychain equals the profile's writer id, letter case aside), the one-time filling-in of a missing
// mark, the names given to this device and its second factors at enrolment, and its biometry (none on this
// platform). None of these fails: a failure makes the answer false.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/appshared/account/session_store.h"

namespace kestrove::appshared::account {

namespace device_mark {
bool profile_is_this_device(const std::filesystem::path& home, SessionStore& store);
// Stores the profile's writer id as the mark when a key is stored and the mark is missing or differs; true
// when it stored one.
bool backfill(const std::filesystem::path& home, SessionStore& store);
}  // namespace device_mark

namespace device_names {
inline constexpr std::string_view kFallback = "Kestrove op dit systeem";
inline constexpr std::string_view kTotp = "Telefoonapp";
inline constexpr std::string_view kPasskey = "YubiKey of passkey";
// The machine's pretty host name (PRETTY_HOSTNAME in /etc/machine-info), else its host name, else kFallback.
std::string device();
// The same rule over given inputs: the text of /etc/machine-info (nothing when unreadable) and the host name.
std::string device_from(std::optional<std::string_view> machine_info, std::string_view host_name);
}  // namespace device_names

enum class Biometry : std::uint8_t { FaceId, TouchId, None };
// No biometric unlock is offered on this platform.
inline Biometry device_biometry() { return Biometry::None; }

}  // namespace kestrove::appshared::account
