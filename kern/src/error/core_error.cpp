/*
 * Builds, names, prints and hashes the errors of the core. An error is a kind plus a variant
 * payload that has to match it: six kinds have a payload struct and a factory of their own, and
 * the rest go through of with an empty payload. describe and the hash read the payload by its
 * type, so they rely on the factories for that match. append_quoted serves the binding errors too.
 */
#include "kestrove/kern/error/core_error.h"

#include "error/quote.h"

#include <array>
#include <cassert>

namespace kestrove::kern::error {
namespace {

// The index is the tag minus kFirstTag: Offline is at 0 and RateLimited at 5. The order must
// follow the tags. One name too many does not compile, while a missing one leaves an empty view at
// the end.
constexpr std::array<std::string_view, CoreError::kLastTag> kNames = {
    "Offline",          "Unavailable",     "NotLoggedIn",    "WrongPassword",     "WrongCode",
    "RateLimited",      "DeviceRevoked",   "OtherAccount",   "OldPasswordNeeded", "PasswordTooShort",
    "InvalidInvitation", "NeedsConfirmation", "Blocked",     "ReadOnly",          "QuotaFull",
    "Busy",             "NotFound",        "InvalidName",    "TooLarge",          "Corrupt",
    "AnchorExpired",    "Cancelled",       "Storage",        "Internal",          "EnrollmentSpent",
    "StepUpRequired",   "WrongKek",        "NotShareable",   "NotOwner",          "NotMember",
    "AlreadyMember",    "UnknownContact",  "ShareWithSelf",  "OwnerCannotLeave",  "NotEditor",
    "AppKeysActive",    "MemberDeleted",   "InvalidExpiry",  "ThisDevice",        "RepairNeeded",
    "RecoveryRefused",  "WebAccessOff",    "WebUnavailable",
};

}  // namespace

CoreError CoreError::of(Kind kind) {
  // A kind with a payload must come from its own factory, or describe would print it without its
  // fields. The assert is gone in NDEBUG builds, so callers have to keep this rule.
  assert(!has_payload(kind));
  return CoreError(kind, std::monostate{});
}
CoreError CoreError::rate_limited(std::uint64_t retry_after_s) {
  return CoreError(Kind::RateLimited, RateLimited{retry_after_s});
}
CoreError CoreError::needs_confirmation(std::string fingerprint, bool changed) {
  return CoreError(Kind::NeedsConfirmation, NeedsConfirmation{std::move(fingerprint), changed});
}
CoreError CoreError::blocked(std::string reason) { return CoreError(Kind::Blocked, Blocked{std::move(reason)}); }
CoreError CoreError::busy(std::uint64_t pending) { return CoreError(Kind::Busy, Busy{pending}); }
CoreError CoreError::storage(std::string kind) { return CoreError(Kind::Storage, Storage{std::move(kind)}); }
CoreError CoreError::internal(std::string kind) { return CoreError(Kind::Internal, Internal{std::move(kind)}); }

bool CoreError::has_payload(Kind kind) {
  // A new kind with a payload must be listed here and also handled in Render and in the hash.
  // Because of the default, the compiler does not point out one that is left out.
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

// The view refers to a string literal, so it may be kept for as long as the process runs.
std::string_view CoreError::kind_name(Kind kind) {
  const auto tag = static_cast<std::int32_t>(kind);
  assert(tag >= kFirstTag && tag <= kLastTag);
  return kNames[static_cast<std::size_t>(tag - kFirstTag)];
}

std::string CoreError::describe() const {
  std::string out = "kestrove::kern::error::CoreError::";
  out += kind_name(kind_);
  // One overload for each payload type; a payload without one fails to compile in the visit. The
  // empty payload adds nothing, so Offline ends at its name, while a rate limit of 30 ends in
  // RateLimited(retry_after_s: 30).
  struct Render {
    std::string& out;
    void operator()(std::monostate) const {}
    void operator()(const RateLimited& p) const { out += "(retry_after_s: " + std::to_string(p.retry_after_s) + ")"; }
    void operator()(const NeedsConfirmation& p) const {
      out += "(fingerprint: ";
      append_quoted(out, p.fingerprint);
      out += p.changed ? ", changed: true)" : ", changed: false)";
    }
    void operator()(const Blocked& p) const { labelled("reason", p.reason); }
    void operator()(const Busy& p) const { out += "(pending: " + std::to_string(p.pending) + ")"; }
    void operator()(const Storage& p) const { labelled("kind", p.kind); }
    void operator()(const Internal& p) const { labelled("kind", p.kind); }
    void labelled(std::string_view label, std::string_view text) const {
      out += "(";
      out += label;
      out += ": ";
      append_quoted(out, text);
      out += ")";
    }
  };
  std::visit(Render{out}, payload_);
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    // Plain char may be signed. Without the cast, UTF-8 bytes from 0x80 up would be negative, fall
    // below 0x20 and be escaped; with it they pass unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      // High half first, always two digits: for a tab, 0x09, the halves are 0 and 9, giving \x09.
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace kestrove::kern::error

std::size_t std::hash<kestrove::kern::error::CoreError>::operator()(
    const kestrove::kern::error::CoreError& error) const noexcept {
  using kestrove::kern::error::CoreError;
  // Starting from the tag sets Blocked, Storage and Internal apart when they carry the same text.
  // The variant holds one payload, so at most one of the blocks below applies. Equal errors must
  // hash equally, so mix in only fields that equality compares.
  std::size_t seed = std::hash<std::int32_t>{}(error.tag());
  // The old seed is shifted into the new one, so the order of the mix calls affects the result.
  const auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  if (const auto* p = error.get_if<CoreError::RateLimited>()) mix(std::hash<std::uint64_t>{}(p->retry_after_s));
  if (const auto* p = error.get_if<CoreError::NeedsConfirmation>()) {
    mix(std::hash<std::string>{}(p->fingerprint));
    mix(p->changed ? 1 : 0);
  }
  if (const auto* p = error.get_if<CoreError::Blocked>()) mix(std::hash<std::string>{}(p->reason));
  if (const auto* p = error.get_if<CoreError::Busy>()) mix(std::hash<std::uint64_t>{}(p->pending));
  if (const auto* p = error.get_if<CoreError::Storage>()) mix(std::hash<std::string>{}(p->kind));
  if (const auto* p = error.get_if<CoreError::Internal>()) mix(std::hash<std::string>{}(p->kind));
  return seed;
}
