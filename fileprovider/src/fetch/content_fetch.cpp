// Content fetch: the core downloads, checks and decrypts an item's content into a new file of the host's
// temporary directory, reporting progress and honouring cancellation; the host takes the file over with a
// fresh item. A failed fetch leaves no file behind.
#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <random>
#include <system_error>

#include "work/tasks.h"
#include "kestrove/appshared/provider/anchors.h"
#include "kestrove/fileprovider/extension/extension.h"
#include "kestrove/fileprovider/hosting/host_seam.h"
#include "kestrove/kern/callback/callbacks.h"
#include "kestrove/platform/log/log.h"
#include "reader/reader.h"

namespace kestrove::fileprovider::extension {

namespace provider = platform::provider;
namespace records = kern::records;
using appshared::provider::ItemRef;
using appshared::provider::ProviderFailure;
using kern::error::CoreError;

namespace {

platform::log::Log& fetch_log() {
  static platform::log::Log l{"extensie"};
  return l;
}

// A fresh random name (a version-4 UUID in text).
std::string fresh_name() {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::array<std::uint8_t, 16> bytes{};
  {
    std::scoped_lock lock(mutex);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  char hex[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    out += hex;
  }
  return out;
}

constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The core's progress onto the host's: a total of 0 counts as 1, done never passes the total.
class FetchProgressSink final : public kern::callback::FetchProgress {
 public:
  explicit FetchProgressSink(provider::ProgressPtr progress) : progress_(std::move(progress)) {}
  void progressed(std::uint64_t done, std::uint64_t total) override {
    progress_->set_total(std::min(total == 0 ? 1 : total, kLargest));
    progress_->set_completed(std::min(std::min(done, total), kLargest));
  }

 private:
  provider::ProgressPtr progress_;
};

// No item after a NotFound: unknown to the core is gone, anything else (or no answer) passes.
reader::ReadError missing(const reader::Engine& core, const std::string& id) {
  auto state = core.item_state(id);
  if (state && *state == records::CoreItemState::Unknown) return ProviderFailure::NoSuchItem;
  return ProviderFailure::RetryLater;
}

}  // namespace

provider::ProgressPtr FileProviderExtension::fetch_contents(std::string id, std::optional<provider::ItemVersion> version,
                                                            provider::FetchDone done) {
  auto progress = std::make_shared<provider::Progress>();
  progress->set_total(1);
  const auto ref = hosting::ref_of(id);
  if (ref.kind() != ItemRef::Kind::Item) {
    done(std::unexpected(hosting::to_host(*errors::retry_later())));
    return progress;
  }
  auto dir = temp_dir();
  if (!dir) {
    done(std::unexpected(hosting::to_host(*errors::retry_later())));
    return progress;
  }
  auto token = kern::cancel::CancelToken::create();
  const auto key = fresh_name();
  {
    std::scoped_lock lock(fetches_mutex_);
    fetches_.emplace(key, token);
  }
  progress->set_cancellation_handler([token] { token->cancel(); });
  std::optional<std::uint64_t> wanted;
  if (version) {
    auto asked = appshared::provider::requested_version(
        appshared::provider::Bytes(version->metadata.begin(), version->metadata.end()));
    if (asked && *asked > 0) wanted = asked;
  }
  run_task([self = shared_from_this(), id = ref.id(), key, wanted, dir = std::move(*dir), token, progress,
            done = std::move(done)]() mutable {
    self->fetch_on_task(std::move(id), key, wanted, std::move(dir), std::move(token), std::move(progress),
                        std::move(done));
  });
  return progress;
}

void FileProviderExtension::end_fetch(const std::string& key) {
  std::scoped_lock lock(fetches_mutex_);
  fetches_.erase(key);
}

void FileProviderExtension::fetch_on_task(std::string id, std::string key, std::optional<std::uint64_t> version,
                                          std::filesystem::path dir, std::shared_ptr<kern::cancel::CancelToken> token,
                                          provider::ProgressPtr progress, provider::FetchDone done) {
  auto bridge = slot_->get();
  std::optional<std::filesystem::path> destination;
  auto fail = [&](const reader::ReadError& error) {
    // Whatever the core wrote is removed: the host never takes a partial file.
    if (destination) {
      std::error_code ec;
      std::filesystem::remove(*destination, ec);
    }
    auto mapped = reader::host_error_of(error);
    fetch_log().info("fetchContents: " + reader::kind_of(error));
    if (bridge && mapped->domain == errors::kProviderDomain &&
        mapped->code == errors::provider_code::kServerUnreachable) {
      bridge->note_failure(*mapped, std::string(bridge::kItemKey));
    }
    // Out of the map before the host hears the end: what it was told has ended is no longer in flight.
    end_fetch(key);
    done(std::unexpected(hosting::to_host(*mapped)));
  };
  if (!bridge) return fail(ProviderFailure::RetryLater);
  auto core = reader::engine_of(*bridge);
  if (!core) return fail(core.error());
  const auto& engine = **core;

  destination = dir / fresh_name();
  auto sink = std::make_shared<FetchProgressSink>(progress);
  auto fetched = reader::read(engine.fetch_content(id, version, destination->string(), *token, sink));
  if (!fetched) {
    const auto* refusal = std::get_if<CoreError>(&fetched.error());
    if (refusal == nullptr || refusal->kind() != CoreError::Kind::NotFound) return fail(fetched.error());
    auto state = engine.item_state(id);
    if (version && state && *state == records::CoreItemState::Known) {
      // The version asked for is gone: the current content.
      std::error_code ec;
      std::filesystem::remove(*destination, ec);
      fetched = reader::read(engine.fetch_content(id, std::nullopt, destination->string(), *token, sink));
      if (!fetched) return fail(fetched.error());
    } else {
      return fail(missing(engine, id));
    }
  }

  auto root = reader::root_item(*bridge, engine);
  if (!root) return fail(missing(engine, id));
  reader::UnitFlags flags(engine);
  auto item = reader::provider_item(engine, *fetched, root->id, flags, std::nullopt);
  if (!item) return fail(missing(engine, id));

  progress->set_completed(progress->total());
  fetch_log().info("fetchContents gelukt");
  bridge->note_success(std::string(bridge::kItemKey));
  end_fetch(key);
  done(provider::Fetched{*destination, item->to_host()});
}

}  // namespace kestrove::fileprovider::extension
