// The one-way channel from the extension to the app. The extension writes each request as a small JSON file
// into the container's "verzoeken" directory and posts the signal "nl.kestrove.verzoek"; the app, on that
// signal and once when it starts syncing, drains the directory: every request file is deleted, and the valid
// ones are acted on oldest first. The signal "nl.kestrove.werk" carries no file: local changes wait to be
// sent.
//
// A request file: "<random UUID, upper case>.json", 0600 from its creation, holding the envelope
// {"created": seconds since 1970, "request": <case object>}. Only entries whose extension is exactly
// "json" belong to the channel; nothing else in the directory is read, moved or deleted. A file is valid
// when, in this order: it is a regular file of ours (lstat; links, FIFOs, directories and files of another
// user fail); it holds at most 4096 bytes (checked before a byte is read); it reads as an envelope; its
// "created" lies at most an hour from now either way; and its request is valid. The directory holds files
// of another process: they are opened with O_NOFOLLOW and without blocking, never trusted further.
//
// Nothing here reports an error except write(); drain() and prune() skip or delete what they cannot use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/error.h"
#include "kestrove/core/random.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/signals/signals.h"

namespace kestrove::appshared::requests {

// What the extension asks the app to tell the user. The raw value (the case name) is its form on the
// channel; the texts live with the extension's decisions.
enum class ExtensionNotice : std::uint8_t {
  ReadOnlyRefused,
  OwnerMustUseSharing,
  MemberLeftShare,
  ContentLost,
  MoveRefused,
  OwnerStoppedSharing,
  StopSharingFailed,
  MoveNotPossible,
  PhoneNoFolders,
  PhoneNotAllowed,
};
std::string_view raw_value(ExtensionNotice notice);
// Exactly the ten raw values, case-sensitive.
std::optional<ExtensionNotice> notice_from_raw(std::string_view raw);

struct Share {
  std::string item_id;  // a unit id and a node id joined by "/"
  friend bool operator==(const Share&, const Share&) = default;
};
struct ShowStatus {
  friend bool operator==(const ShowStatus&, const ShowStatus&) = default;
};
struct Notice {
  ExtensionNotice notice;
  friend bool operator==(const Notice&, const Notice&) = default;
};
using FinderRequest = std::variant<Share, ShowStatus, Notice>;

// A share request's item id must be exactly two UUIDs (either letter case) joined by "/"; the others pass.
bool is_valid(const FinderRequest& request);

struct Envelope {
  double created = 0;  // seconds since 1970
  FinderRequest request;
};
std::string write_envelope(const Envelope& envelope);
// Members other than "created" and "request" are ignored; of the request's members only the three case
// names count, and exactly one must be there.
std::optional<Envelope> read_envelope(std::string_view text);

inline constexpr std::string_view kRequestSignal = "nl.kestrove.verzoek";
inline constexpr std::string_view kWorkSignal = "nl.kestrove.werk";
inline constexpr std::uint64_t kMaxFileBytes = 4096;
inline constexpr double kMaxAgeSeconds = 3600;
inline constexpr int kKeepOnWrite = 49;

using Clock = std::chrono::system_clock;

// Makes `dir` owner-only (its error passed on, nothing written), prunes it to the 49 newest valid files,
// then writes the request atomically in a new file created 0600. After success at most 50 valid files
// remain.
[[nodiscard]] platform::files::FileResult<std::filesystem::path> write(const FinderRequest& request,
                                                                      const std::filesystem::path& dir,
                                                                      Clock::time_point now,
                                                                      core::RandomSource& random = core::system_random());
// write() into this user's container; Storage("io") when it cannot be named or the write fails.
[[nodiscard]] SharedResult<void> write(const FinderRequest& request);

// Deletes every invalid channel file, then the oldest valid ones (ties by file name) until at most `keep`
// remain. Failed deletes are left for later.
void prune(const std::filesystem::path& dir, int keep, Clock::time_point now);
// Deletes every channel file and returns the requests of the valid ones whose delete succeeded, oldest
// first (equal times in listing order).
std::vector<FinderRequest> drain(const std::filesystem::path& dir, Clock::time_point now);
std::vector<FinderRequest> drain();

// Posts the two signals; nothing is reported.
void notify_app(platform::signals::Signals& signals);
void notify_work(platform::signals::Signals& signals);

// A registration of a handler for one of the two signals; without id when the registration failed (the
// start's drain still happens).
class RequestObserver {
 public:
  RequestObserver() = default;
  RequestObserver(platform::signals::Signals& signals, std::optional<platform::signals::ObserverId> id)
      : signals_(&signals), id_(id) {}
  bool registered() const { return id_.has_value(); }
  // The handler is not called again; without id it does nothing.
  void cancel();

 private:
  platform::signals::Signals* signals_ = nullptr;
  std::optional<platform::signals::ObserverId> id_;
};

// The handler runs on the signals' main loop.
RequestObserver observe(platform::signals::Signals& signals, std::function<void()> handler);
RequestObserver observe_work(platform::signals::Signals& signals, std::function<void()> handler);

}  // namespace kestrove::appshared::requests
