/*
 * Passes requests between processes as small JSON files in a private directory. A writer prunes
 * the directory and then adds one file; a reader drains it by checking, deleting and returning the
 * requests in order of creation. Writing and draining share one validity check, so stale or
 * malformed channel files are cleared from either side. The signals at the end only announce that
 * there is something to look at and carry no request themselves.
 */
#include "kestrove/appshared/requests/requests.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kestrove/core/json.h"
#include "kestrove/core/id16.h"
#include "kestrove/platform/json/conventions.h"
#include "kestrove/platform/log/log.h"

namespace kestrove::appshared::requests {
namespace {

// Indexed by the value of ExtensionNotice in both directions, so the order must follow the enum.
// The texts go into the files, so changing one makes files already written with the old text
// unreadable.
constexpr std::array<std::string_view, 10> kNoticeRaw = {
    "readOnlyRefused", "ownerMustUseSharing", "memberLeftShare", "contentLost",      "moveRefused",
    "ownerStoppedSharing", "stopSharingFailed", "moveNotPossible", "phoneNoFolders", "phoneNotAllowed",
};
// The positions are the case numbers in read_envelope, and the names must equal those in
// write_envelope.
constexpr std::array<std::string_view, 3> kCases = {"share", "showStatus", "notice"};

// The length test refuses a file named just ".json", which has exactly 5 characters.
bool is_channel_name(std::string_view name) { return name.size() > 5 && name.ends_with(".json"); }

double seconds(Clock::time_point now) { return platform::json::seconds_since_1970(now); }

// A channel file that passed the five rules.
struct ValidFile {
  std::string name;
  Envelope envelope;
};

std::optional<Envelope> read_valid(const std::filesystem::path& dir, const platform::files::Entry& entry,
                                   Clock::time_point now) {
  // Rule 1 and 2 from the listing, before the file is opened at all.
  if (entry.kind != platform::files::EntryKind::Regular || entry.owner != ::geteuid()) return std::nullopt;
  if (entry.size > kMaxFileBytes) return std::nullopt;
  // read_file checks kind, owner and size again on the opened file: it may have been swapped meanwhile.
  auto text = platform::files::read_file(dir / entry.name, kMaxFileBytes);
  if (!text) return std::nullopt;
  auto envelope = read_envelope(*text);
  if (!envelope) return std::nullopt;
  // The absolute value refuses times too far ahead as well as too old. The negated form also
  // refuses NaN, for which each ordered comparison is false; written as a plain > it would let NaN
  // through.
  if (!(std::fabs(seconds(now) - envelope->created) <= kMaxAgeSeconds)) return std::nullopt;
  if (!is_valid(envelope->request)) return std::nullopt;
  return envelope;
}

bool delete_entry(const std::filesystem::path& path) { return platform::files::remove_entry(path).has_value(); }

std::string upper_uuid(core::RandomSource& random) {
  auto text = core::Id16::random(random).to_uuid_text();
  // Only a to f are raised, so digits and dashes stay as they are.
  std::ranges::transform(text, text.begin(), [](char c) { return (c >= 'a' && c <= 'f') ? char(c - 'a' + 'A') : c; });
  return text;
}

}  // namespace

std::string_view raw_value(ExtensionNotice notice) { return kNoticeRaw[static_cast<std::size_t>(notice)]; }

std::optional<ExtensionNotice> notice_from_raw(std::string_view raw) {
  for (std::size_t i = 0; i < kNoticeRaw.size(); ++i) {
    if (kNoticeRaw[i] == raw) return static_cast<ExtensionNotice>(i);
  }
  // An unknown text gives nothing, which makes read_envelope refuse the whole file.
  return std::nullopt;
}

// Only a share carries an id that needs checking: it must be a unit and a node, both UUID texts,
// joined by "/". The other requests are valid by their type.
bool is_valid(const FinderRequest& request) {
  const auto* share = std::get_if<Share>(&request);
  if (share == nullptr) return true;
  const std::string_view id = share->item_id;
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) return false;
  const auto unit = id.substr(0, slash);
  const auto node = id.substr(slash + 1);
  // A second "/" makes three pieces; the UUID parser refuses a piece holding it.
  return core::Id16::parse_uuid_text(unit).has_value() && core::Id16::parse_uuid_text(node).has_value();
}

std::string write_envelope(const Envelope& envelope) {
  nlohmann::json request;
  // The visitor's last branch takes whatever is neither Share nor ShowStatus, so a new kind of
  // request needs its own branch here as well as in kCases and read_envelope.
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Share>) {
          request = platform::json::write_case("share", nlohmann::json{{"itemId", value.item_id}});
        } else if constexpr (std::is_same_v<T, ShowStatus>) {
          request = platform::json::write_case("showStatus");
        } else {
          request = platform::json::write_case(
              "notice", nlohmann::json{{std::string(platform::json::kUnnamedPayload), raw_value(value.notice)}});
        }
      },
      envelope.request);
  return nlohmann::json{{"created", envelope.created}, {"request", std::move(request)}}.dump();
}

// Checks shape only: age and ids are left to read_valid. Additional keys beside "created" and
// "request" are ignored.
std::optional<Envelope> read_envelope(std::string_view text) {
  auto document = core::parse_json(text);
  if (!document || !document->root().is_object()) return std::nullopt;
  const auto& root = document->root();
  const auto created = root.find("created");
  const auto request = root.find("request");
  if (created == root.end() || request == root.end()) return std::nullopt;
  auto when = platform::json::read_number(*created);
  if (!when) return std::nullopt;
  auto found = platform::json::read_case(*request, kCases);
  if (!found) return std::nullopt;
  const auto& payload = *found->value;
  Envelope envelope;
  envelope.created = *when;
  switch (found->index) {
    case 0: {
      const auto item = payload.find("itemId");
      if (item == payload.end() || !item->is_string()) return std::nullopt;
      envelope.request = Share{item->get<std::string>()};
      break;
    }
    case 1:
      envelope.request = ShowStatus{};
      break;
    // Index 2, the only one left with three names in kCases. A fourth name would land here unless
    // it gets its own case.
    default: {
      const auto raw = payload.find(platform::json::kUnnamedPayload);
      if (raw == payload.end() || !raw->is_string()) return std::nullopt;
      auto notice = notice_from_raw(raw->get<std::string>());
      if (!notice) return std::nullopt;
      envelope.request = Notice{*notice};
    }
  }
  return envelope;
}

// The directory is made first, because pruning and writing both work in it. Pruning runs before
// the new file exists, so that file is never removed by its own write, and kKeepOnWrite + 1 valid
// files can remain afterwards.
platform::files::FileResult<std::filesystem::path> write(const FinderRequest& request, const std::filesystem::path& dir,
                                                         Clock::time_point now, core::RandomSource& random) {
  if (auto made = platform::files::ensure_private_directory(dir); !made) return std::unexpected(made.error());
  prune(dir, kKeepOnWrite, now);
  // The random name keeps writers from overwriting each other, and the ending is what makes prune
  // and drain pick the file up.
  const auto path = dir / (upper_uuid(random) + ".json");
  // Created 0600 as a temporary file and renamed into place: never readable by others, never seen half.
  if (auto written = platform::files::write_atomic(path, write_envelope(Envelope{seconds(now), request})); !written) {
    return std::unexpected(written.error());
  }
  return path;
}

// A missing layout keeps its own error. A failed write is logged in detail here, since the caller
// gets only a general io error.
SharedResult<void> write(const FinderRequest& request) {
  auto layout = container::paths::layout();
  if (!layout) return std::unexpected(layout.error());
  if (auto written = write(request, layout->requests(), Clock::now()); !written) {
    platform::log::Log("app").error("verzoek niet geschreven: " + written.error().describe());
    return std::unexpected(SharedError::io());
  }
  return {};
}

// Besides trimming to the newest keep files, this deletes each channel file that fails the check,
// even when the count is under the limit. Other names are left alone, and a directory that cannot
// be listed is left as it is.
void prune(const std::filesystem::path& dir, int keep, Clock::time_point now) {
  auto entries = platform::files::list_directory(dir);
  if (!entries) return;
  std::vector<ValidFile> valid;
  for (const auto& entry : *entries) {
    if (!is_channel_name(entry.name)) continue;
    if (auto envelope = read_valid(dir, entry, now)) {
      valid.push_back(ValidFile{entry.name, std::move(*envelope)});
    } else {
      delete_entry(dir / entry.name);
    }
  }
  // Clamped before the cast: -1 would turn into a huge unsigned limit and keep everything, instead
  // of nothing.
  const auto limit = static_cast<std::size_t>(std::max(keep, 0));
  if (valid.size() <= limit) return;
  // Oldest first; the name breaks ties, so the choice does not depend on the listing order.
  std::ranges::sort(valid, [](const ValidFile& a, const ValidFile& b) {
    if (a.envelope.created != b.envelope.created) return a.envelope.created < b.envelope.created;
    return a.name < b.name;
  });
  // The early return above guarantees more files than the limit, so the subtraction cannot wrap.
  // With 5 valid files and a limit of 3, the files at 0 and 1 go.
  for (std::size_t i = 0; i < valid.size() - limit; ++i) delete_entry(dir / valid[i].name);
}

std::vector<FinderRequest> drain(const std::filesystem::path& dir, Clock::time_point now) {
  auto entries = platform::files::list_directory(dir);
  if (!entries) return {};
  std::vector<Envelope> collected;
  for (const auto& entry : *entries) {
    if (!is_channel_name(entry.name)) continue;
    // Read before the deletion, as nothing is left to read afterwards. An invalid file is deleted
    // too, but yields no request.
    auto envelope = read_valid(dir, entry, now);
    // Deletion is the hand-over: a request whose file stays would be acted on twice.
    if (!delete_entry(dir / entry.name)) continue;
    if (envelope) collected.push_back(std::move(*envelope));
  }
  // The listing order carries no meaning, so requests are put in order of creation; equal times
  // keep their listing order.
  std::ranges::stable_sort(collected, {}, &Envelope::created);
  std::vector<FinderRequest> out;
  out.reserve(collected.size());
  for (auto& envelope : collected) out.push_back(std::move(envelope.request));
  return out;
}

// No layout gives an empty list, just as an empty directory does, so the caller sees no error.
std::vector<FinderRequest> drain() {
  auto layout = container::paths::layout();
  if (!layout) return {};
  return drain(layout->requests(), Clock::now());
}

// The post holds only the signal's name, so the request file must be written first or the receiver
// may drain too early.
void notify_app(platform::signals::Signals& signals) { signals.post(kRequestSignal); }
void notify_work(platform::signals::Signals& signals) { signals.post(kWorkSignal); }

void RequestObserver::cancel() {
  // The id is cleared afterwards, so a second cancel does nothing.
  if (signals_ != nullptr && id_) signals_->cancel(*id_);
  id_.reset();
}

RequestObserver observe(platform::signals::Signals& signals, std::function<void()> handler) {
  return RequestObserver(signals, signals.observe(kRequestSignal, std::move(handler)));
}

RequestObserver observe_work(platform::signals::Signals& signals, std::function<void()> handler) {
  return RequestObserver(signals, signals.observe(kWorkSignal, std::move(handler)));
}

}  // namespace kestrove::appshared::requests
