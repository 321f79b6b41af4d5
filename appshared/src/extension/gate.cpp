/*
 * Decides whether an extension request is let through and whether an eviction is still due.
 * Admitting a request stamps a delivery time; a successful eviction records the delivery time it
 * covers, and the two stamps are compared once the window is closed. MemoryEvictionMark keeps both
 * stamps under one mutex, while GroupEvictionMark reads and writes times in the settings as
 * seconds since 1970.
 */
#include "kestrove/appshared/extension/gate.h"

#include "kestrove/platform/json/conventions.h"

namespace kestrove::appshared::extension {

std::optional<Moment> MemoryEvictionMark::last_evicted_for() const {
  std::scoped_lock lock(mutex_);
  return evicted_;
}

void MemoryEvictionMark::mark(Moment stamp) {
  std::scoped_lock lock(mutex_);
  evicted_ = stamp;
}

std::optional<Moment> MemoryEvictionMark::last_delivered() const {
  std::scoped_lock lock(mutex_);
  return delivered_at_;
}

void MemoryEvictionMark::delivered(Moment at) {
  std::scoped_lock lock(mutex_);
  delivered_at_ = at;
}

std::optional<Moment> GroupEvictionMark::read(std::string_view key) const {
  if (!settings_) return std::nullopt;
  const auto seconds = settings_->number(key);
  if (!seconds) return std::nullopt;
  return platform::json::from_seconds_since_1970(*seconds);
}

void GroupEvictionMark::write(std::string_view key, Moment at) {
  if (!settings_) return;
  // A lost mark only makes the gate ask for one eviction more, or one less after a crash; nobody to tell.
  (void)settings_->set(key, platform::json::seconds_since_1970(at));
}

GateDecision ExtensionGate::admit(bool extending) {
  if (!window_.is_open()) return {GateDecision::Kind::Refuse, eviction_due()};
  if (extending && window_.face_id_enabled() && window_.is_open()) {
    window_.extend(window_.now() + kExtension);
  }
  evicted_.delivered(now_());
  return {GateDecision::Kind::Allow, false};
}

bool ExtensionGate::eviction_due() const {
  if (window_.is_open()) return false;
  const auto evicted_for = evicted_.last_evicted_for();
  if (!evicted_for) return true;
  const auto delivered_at = evicted_.last_delivered();
  if (!delivered_at) return false;
  // Unequal stamps mean a delivery came after the one last covered: delivered at 100 and marked
  // 100 is not due, a new delivery at 130 is.
  return *evicted_for != *delivered_at;
}

bool ExtensionGate::evict(const std::function<bool()>& run) {
  // Taken before run(), so a delivery made during the eviction leaves the stamps unequal and
  // another eviction due.
  const auto stamp = evicted_.last_delivered().value_or(now_());
  const bool done = run();
  if (done) evicted_.mark(stamp);
  return done;
}

void ExtensionGate::delivered() { evicted_.delivered(now_()); }

}  // namespace kestrove::appshared::extension
