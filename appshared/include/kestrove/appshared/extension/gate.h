// ExtensionGate: whether the extension may serve a request now, for an app lock over the device-owner unlock
// window. While the window is closed it refuses, and says whether the decrypted local content must be
// evicted first: content was handed out since the last eviction. It records every admitted request as a
// delivery and every successful eviction, in an EvictionMark that both programs can read.
//
// Nothing calls the gate yet; it is kept small and complete for the app lock that will.
// MemoryEvictionMark and GroupEvictionMark are safe on every thread; a gate is as safe as its window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "kestrove/platform/settings/settings.h"

namespace kestrove::appshared::extension {

using WallClock = std::chrono::system_clock;
using Moment = WallClock::time_point;

// The two moments the gate's decision rests on.
class EvictionMark {
 public:
  virtual ~EvictionMark() = default;
  // The delivery stamp for which the last successful eviction ran.
  virtual std::optional<Moment> last_evicted_for() const = 0;
  virtual void mark(Moment stamp) = 0;
  // The time of the last delivery.
  virtual std::optional<Moment> last_delivered() const = 0;
  virtual void delivered(Moment at) = 0;
};

class MemoryEvictionMark : public EvictionMark {
 public:
  std::optional<Moment> last_evicted_for() const override;
  void mark(Moment stamp) override;
  std::optional<Moment> last_delivered() const override;
  void delivered(Moment at) override;

 private:
  // Guarded by mutex_, held for one read or write.
  mutable std::mutex mutex_;
  std::optional<Moment> evicted_;
  std::optional<Moment> delivered_at_;
};

// The marks in the settings file both programs share, so that a delivery one program records and an eviction
// the other records see each other. Each moment is a number of seconds since 1970 under its key; a missing
// key, or a value that is not a number, reads as absent. Without a file (none could be named) every read is
// absent and every write does nothing; a write that fails is dropped, like a lost delivery.
class GroupEvictionMark : public EvictionMark {
 public:
  static constexpr std::string_view kEvictedKey = "ontruimdVoor";
  static constexpr std::string_view kDeliveredKey = "geleverdOp";

  explicit GroupEvictionMark(std::optional<platform::settings::SettingsFile> settings)
      : settings_(std::move(settings)) {}

  std::optional<Moment> last_evicted_for() const override { return read(kEvictedKey); }
  void mark(Moment stamp) override { write(kEvictedKey, stamp); }
  std::optional<Moment> last_delivered() const override { return read(kDeliveredKey); }
  void delivered(Moment at) override { write(kDeliveredKey, at); }

 private:
  std::optional<Moment> read(std::string_view key) const;
  void write(std::string_view key, Moment at);
  std::optional<platform::settings::SettingsFile> settings_;
};

// What the gate needs of the device-owner unlock window.
class GateWindow {
 public:
  virtual ~GateWindow() = default;
  virtual bool is_open() const = 0;
  // Whether the app lock is switched on at all.
  virtual bool face_id_enabled() const = 0;
  // The window's own clock.
  virtual Moment now() const = 0;
  // Moves the end of the window to `until`.
  virtual void extend(Moment until) = 0;
};

struct GateDecision {
  enum class Kind : std::uint8_t { Refuse, Allow };
  Kind kind = Kind::Refuse;
  bool evict_first = false;  // for Refuse: evict the local content first

  friend bool operator==(const GateDecision&, const GateDecision&) = default;
};

class ExtensionGate {
 public:
  static constexpr std::chrono::seconds kExtension{300};

  // Requires: `window` and `evicted` outlive the gate.
  ExtensionGate(GateWindow& window, EvictionMark& evicted, std::function<Moment()> now)
      : window_(window), evicted_(evicted), now_(std::move(now)) {}

  // Closed window: refuse, evicting first when an eviction is due. Open: with `extending` and the app lock
  // on, the window is moved to 300 s past its clock; the request is recorded as a delivery and allowed.
  GateDecision admit(bool extending);
  // Never while the window is open; always when no eviction was ever recorded; otherwise when a delivery
  // was recorded after the stamp of the last eviction (none recorded: not due).
  bool eviction_due() const;
  // Runs the eviction. The stamp is taken before it starts (the last delivery, else now), so a delivery
  // recorded while it runs keeps the next eviction due; it is stored only when `run` succeeds.
  bool evict(const std::function<bool()>& run);
  void delivered();

 private:
  GateWindow& window_;
  EvictionMark& evicted_;
  std::function<Moment()> now_;
};

}  // namespace kestrove::appshared::extension
