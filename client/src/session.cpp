#include "kestrove/client/session.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <sodium.h>

#include "kestrove/client/events.h"
#include "kestrove/core/utf8.h"
#include "kestrove/core/worker.h"

namespace kestrove::client {
namespace session {

ApiFailure unauthorized() {
  return ApiFailure::Server{std::string(kCodeUnauthorized), std::string(kUnauthorized), std::nullopt, 401};
}

ApiFailure keystore_failure(const StorageError& error) {
  return ApiFailure::Server{"keystore", error.text, std::nullopt, 0, error.failure};
}

bool is_unauthorized(const ApiFailure& failure) {
  const auto* server = failure.server();
  return server != nullptr && server->code == kCodeUnauthorized;
}

}  // namespace session

namespace {

bool same_token(const core::SecretBuffer& a, const core::SecretBuffer& b) {
  return a.size() == b.size() && sodium_memcmp(a.view().data(), b.view().data(), a.size()) == 0;
}

// Ends what reading the refresh token began in the key store (the profile lock) on every path out of a refresh,
// the early ones included: a token that is not text, an error before the request, a request that threw nothing
// but returned early.
class RefreshEnd {
 public:
  explicit RefreshEnd(KeyStore& keys) : keys_(keys) {}
  RefreshEnd(const RefreshEnd&) = delete;
  RefreshEnd& operator=(const RefreshEnd&) = delete;
  ~RefreshEnd() { keys_.abandon_refresh(); }

 private:
  KeyStore& keys_;
};

// Renews a held lease every period on a thread of its own, from construction until finish(), and counts the
// renewals that failed or found the lease gone.
class LeaseKeeper {
 public:
  LeaseKeeper(RefreshLease& lease, std::string holder, std::chrono::milliseconds period)
      : lease_(lease), holder_(std::move(holder)), period_(period), thread_("lease-keeper", [this] { run(); }) {}
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;
  ~LeaseKeeper() { finish(); }

  // Stops the renewals; the number of lost ones.
  std::uint32_t finish() {
    {
      std::scoped_lock lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return lost_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (changed_.wait_for(lock, period_, [&] { return done_; })) return;
      lock.unlock();
      // A lost or failed renewal is only counted: the refresh is never abandoned because of the lease.
      auto renewed = lease_.renew(holder_, session::kLeaseTtlMs);
      lock.lock();
      if (!renewed || !*renewed) ++lost_;
    }
  }

  RefreshLease& lease_;
  const std::string holder_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;       // Guarded by mutex_.
  std::uint32_t lost_ = 0;  // Guarded by mutex_; read after the thread has ended.
  core::Worker thread_;     // Last: starts once the members above exist.
};

}  // namespace

Session::Session(std::shared_ptr<api::TokenApi> inner, std::shared_ptr<KeyStore> keys,
                 std::shared_ptr<RefreshLease> lease, std::string holder, session::Options options)
    : inner_(std::move(inner)),
      keys_(std::move(keys)),
      lease_(std::move(lease)),
      holder_(std::move(holder)),
      options_(std::move(options)) {}

void Session::emit(key_store::Level level, std::string_view text) const {
  if (options_.diagnostics) options_.diagnostics(level, text);
}

ApiResult<std::optional<core::SecretBuffer>> Session::stored(std::string_view name,
                                                             const core::CancelFlag* stop) const {
  auto value = keys_->get_until_stopped(name, stop);
  if (!value) return std::unexpected(session::keystore_failure(value.error()));
  if (!value->has_value()) return std::optional<core::SecretBuffer>{};
  // The store's bytes wipe themselves when `value` goes; the text stays in wiping storage too.
  if (!core::utf8::is_valid((*value)->text())) {
    return std::unexpected(session::keystore_failure(StorageError{std::string(key_store::kTokenNotString)}));
  }
  return std::move(*value);
}

ApiResult<std::optional<core::SecretBuffer>> Session::sync_token(const core::CancelFlag* stop) const {
  // Read before every request: the store may answer from its last read while the profile is unchanged.
  auto stored_token = keys_->get_current(key_store::kAccessToken, stop);
  if (!stored_token) return std::unexpected(session::keystore_failure(stored_token.error()));
  if (stored_token->has_value() && !core::utf8::is_valid((*stored_token)->text())) {
    return std::unexpected(session::keystore_failure(StorageError{std::string(key_store::kTokenNotString)}));
  }
  auto in_memory = inner_->access_token();
  if (!stored_token->has_value()) return in_memory;
  if (in_memory && same_token(*in_memory, **stored_token)) return in_memory;
  inner_->set_access_token((*stored_token)->text());
  return std::move(*stored_token);
}

ApiResult<bool> Session::adopt_if_newer(const std::optional<core::SecretBuffer>& refused,
                                        const core::CancelFlag* stop) const {
  auto current = stored(key_store::kAccessToken, stop);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!current->has_value() || (refused && same_token(*refused, **current))) return false;
  emit(key_store::Level::Debug, "vers toegangstoken van het andere proces overgenomen");
  inner_->set_access_token((*current)->text());
  return true;
}

bool Session::pause(const core::CancelFlag* stop) const {
  if (options_.sleep) {
    options_.sleep(options_.lease_poll);
  } else if (stop != nullptr) {
    return stop->wait_for(options_.lease_poll);
  } else {
    std::this_thread::sleep_for(options_.lease_poll);
  }
  return stop != nullptr && stop->is_cancelled();
}

ApiResult<void> Session::recover(const std::optional<core::SecretBuffer>& refused, const core::CancelFlag* stop) const {
  emit(key_store::Level::Debug, "toegangstoken geweigerd; sessie herstellen");
  const std::string holder = holder_ + "/" + std::to_string(recoveries_.fetch_add(1) + 1);
  const auto stopped = [] { return std::unexpected(api::connection(api::TransportError::Other)); };
  std::chrono::milliseconds waited{0};
  for (;;) {
    if (stop != nullptr && stop->is_cancelled()) return stopped();
    auto acquired = lease_->acquire(holder, session::kLeaseTtlMs);
    if (!acquired) return std::unexpected(session::keystore_failure(acquired.error()));
    if (*acquired) break;
    // The waited time counts the pauses only, not the time spent acquiring and reading.
    if (waited >= options_.lease_wait_limit) {
      emit(key_store::Level::Warning, "verversingslease bleef bezet; opgegeven");
      return std::unexpected(ApiFailure::connection(session::kLeaseHeld));
    }
    if (pause(stop)) return stopped();
    waited += options_.lease_poll;
    auto adopted = adopt_if_newer(refused, stop);
    if (!adopted) {
      return stop != nullptr && stop->is_cancelled() ? stopped() : std::unexpected(std::move(adopted.error()));
    }
    if (*adopted) return {};
  }
  ApiResult<void> result;
  {
    LeaseKeeper keeper(*lease_, holder, options_.heartbeat);
    result = refresh_under_lease(refused, stop);
    // Whatever a stopped wait or request failed with, the caller asked for the stop.
    if (!result && stop != nullptr && stop->is_cancelled()) result = stopped();
    if (keeper.finish() != 0) emit(key_store::Level::Warning, "verversingslease verloren tijdens het verversen");
  }
  if (auto released = lease_->release(holder); !released) {
    emit(key_store::Level::Warning, "verversingslease niet vrijgegeven: " + released.error().text);
  }
  return result;
}

ApiResult<void> Session::refresh_under_lease(const std::optional<core::SecretBuffer>& refused,
                                             const core::CancelFlag* stop) const {
  auto adopted = adopt_if_newer(refused, stop);
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  if (*adopted) return {};

  std::optional<api::TokenPair> pair;
  {
    // Reading the refresh token may keep the profile lock held until the refresh ends; this guard makes sure it
    // ends on every path out of this block.
    RefreshEnd end(*keys_);
    auto refresh_token = stored(key_store::kRefreshToken, stop);
    if (!refresh_token) return std::unexpected(std::move(refresh_token.error()));
    if (!refresh_token->has_value()) return std::unexpected(session::unauthorized());
    auto refreshed = inner_->refresh_with_token(**refresh_token, stop);
    if (!refreshed) {
      const ClientError& error = refreshed.error();
      if (const auto* offline = error.get_if<ClientError::Offline>()) {
        return std::unexpected(ApiFailure::connection(offline->reason));
      }
      if (const auto* server = error.get_if<ClientError::Server>()) {
        return std::unexpected(ApiFailure::Server{server->code, server->message, std::nullopt, 0, server->local});
      }
      return std::unexpected(ApiFailure::Server{"refresh_failed", error.message(), std::nullopt, 0});
    }
    if (!refreshed->has_value()) {
      emit(key_store::Level::Warning, "verversingstoken geweigerd; opnieuw inloggen");
      return std::unexpected(session::unauthorized());
    }
    pair = std::move(**refreshed);
  }
  // The refresh token first: once the server has rotated it, the old one is spent, and losing the new one would
  // lose the session; an access token without its refresh token is worth less.
  if (auto put = keys_->put(key_store::kRefreshToken, pair->refresh_token.view()); !put) {
    return std::unexpected(session::keystore_failure(put.error()));
  }
  if (auto put = keys_->put(key_store::kAccessToken, pair->access_token.view()); !put) {
    return std::unexpected(session::keystore_failure(put.error()));
  }
  inner_->set_access_token(pair->access_token.text());
  emit(key_store::Level::Info, "sessie ververst");
  return {};
}

}  // namespace kestrove::client
