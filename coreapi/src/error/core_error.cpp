/*
 * Builds CoreError values and gives each kind its text. Every maker sets a kind together with the
 * payload type that belongs to it, so the two stay in step: of serves the kinds without data, and
 * each of the six kinds in has_payload has a maker of its own. from_code picks among these makers
 * by a server's code word.
 */
#include "kestrove/coreapi/error/core_error.h"

#include <array>
#include <cassert>

namespace kestrove::coreapi::error {
namespace {

// Indexed by tag - 1; the order is the wire order.
constexpr std::array<std::string_view, 43> kCodeTexts = {
    "offline",           "unavailable",        "not_logged_in",     "wrong_password",   "wrong_code",
    "rate_limited",      "device_revoked",     "other_account",     "old_password_needed",
    "password_too_short", "invalid_invitation", "needs_confirmation", "blocked",         "read_only",
    "quota_full",        "busy",               "not_found",         "invalid_name",     "too_large",
    "corrupt",           "anchor_expired",     "cancelled",         "storage",          "internal",
    "enrollment_spent",  "step_up_required",   "wrong_kek",         "not_shareable",    "not_owner",
    "not_member",        "already_member",     "unknown_contact",   "share_with_self",  "owner_cannot_leave",
    "not_editor",        "app_keys_active",    "member_deleted",    "invalid_expiry",   "this_device",
    "repair_needed",     "recovery_refused",   "web_access_off",    "web_unavailable",
};

}  // namespace

// Passing a kind that carries data, such as Busy, trips the assert in a debug build; busy() is the
// maker for that one.
CoreError CoreError::of(Kind kind) {
  assert(!has_payload(kind));
  return CoreError{kind, std::monostate{}};
}
CoreError CoreError::rate_limited(std::uint64_t retry_after_s) {
  return CoreError{Kind::RateLimited, RateLimited{retry_after_s}};
}
CoreError CoreError::needs_confirmation(std::string fingerprint, bool changed) {
  return CoreError{Kind::NeedsConfirmation, NeedsConfirmation{std::move(fingerprint), changed}};
}
CoreError CoreError::blocked(std::string reason) { return CoreError{Kind::Blocked, Blocked{std::move(reason)}}; }
CoreError CoreError::busy(std::uint64_t pending) { return CoreError{Kind::Busy, Busy{pending}}; }
CoreError CoreError::storage(std::string kind) { return CoreError{Kind::Storage, Storage{std::move(kind)}}; }
CoreError CoreError::internal(std::string kind) { return CoreError{Kind::Internal, Internal{std::move(kind)}}; }

// Words are compared exactly, case included. An empty or unlisted word becomes internal("server"),
// and the word itself is not kept.
CoreError CoreError::from_code(std::string_view code) {
  if (code == "not_found") return of(Kind::NotFound);
  if (code == "read_only") return of(Kind::ReadOnly);
  if (code == "unauthorized") return of(Kind::NotLoggedIn);
  if (code == "quota_exceeded") return of(Kind::QuotaFull);
  if (code == "step_up_required") return of(Kind::StepUpRequired);
  // The word brings no waiting time, so a fixed 900 seconds (15 minutes) is filled in.
  if (code == "too_many_attempts") return rate_limited(900);
  if (code == "rotation_required") return blocked("rotation_required");
  return internal("server");
}

std::string_view CoreError::code_text(Kind kind) {
  const auto tag = static_cast<std::int32_t>(kind);
  assert(tag >= kFirstTag && tag <= kLastTag);
  // Tag 1 reads index 0, "offline"; tag 43 reads index 42, "web_unavailable".
  return kCodeTexts[static_cast<std::size_t>(tag - 1)];
}

// A new kind with data must be listed here: the default answers false, and of would then accept it
// with an empty payload.
bool CoreError::has_payload(Kind kind) {
  switch (kind) {
    case Kind::RateLimited:
    case Kind::NeedsConfirmation:
    case Kind::Blocked:
    case Kind::Busy:
    case Kind::Storage:
    case Kind::Internal:
      return true;
    default:
      return false;
  }
}

}  // namespace kestrove::coreapi::error
