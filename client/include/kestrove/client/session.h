// The session layer: token adoption and recovery between the two programs that share one signed-in profile.
//
// Before every server call the access token stored in the profile is read (KeyStore::get_current: the profile
// store answers from its last read while the profile file is unchanged) and, when it differs from the one in
// memory, taken over (the other program may have refreshed). When the server refuses the token ("unauthorized"),
// `recover` either adopts a token the other program stored meanwhile, or refreshes the session itself while
// holding the refresh lease of the state database, so that one refresher at a time spends a refresh token across
// both processes; then the call is made once more. At most one recovery and two requests per call.
//
// A recovery moves through: waiting for the lease (refused acquisitions every 200 ms, polling the stored token,
// giving up after 150 s of waits), then either done by adoption, or holding the lease (checking the stored token
// again, refreshing, storing the new pair), then releasing the lease. The lease is renewed every 10 s from its
// acquisition until its release, so that it outlasts a wait for the profile lock as well as the request. Every
// recovery acquires the lease under a holder of its own (the session's holder with a sequence number): a
// recovery whose lease lapsed cannot renew or release the lease of the one that took it over.
//
// A recovery given a stop signal gives up waiting for the lease as soon as the stop is raised.
//
// The session keeps no state of its own: the token in use lives in the wrapped client, the stored tokens in the
// key store, the lease in the state database. Shared between threads; calls block (key store, lease, network)
// and run on worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/failure.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/key_store.h"
#include "kestrove/core/secret.h"

namespace kestrove::core {
class CancelFlag;
}  // namespace kestrove::core

namespace kestrove::client {

// The cross-process refresh lease as the session layer reaches it (implemented over the state database by the
// sync layer). acquire refuses while any unexpired lease exists, the caller's own included.
class RefreshLease {
 public:
  virtual ~RefreshLease() = default;
  [[nodiscard]] virtual StorageResult<bool> acquire(std::string_view holder, std::int64_t ttl_ms) = 0;
  [[nodiscard]] virtual StorageResult<bool> renew(std::string_view holder, std::int64_t ttl_ms) = 0;
  [[nodiscard]] virtual StorageResult<void> release(std::string_view holder) = 0;
};

namespace session {
inline constexpr std::int64_t kLeaseTtlMs = 30'000;
inline constexpr std::string_view kCodeUnauthorized = "unauthorized";
inline constexpr std::string_view kUnauthorized =
    "De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in.";
inline constexpr std::string_view kLeaseHeld =
    "de sessie kon niet ververst worden: een ander proces houdt de verversing vast";

struct Options {
  std::chrono::milliseconds lease_poll = std::chrono::milliseconds{200};
  std::chrono::milliseconds lease_wait_limit = std::chrono::seconds{150};
  std::chrono::milliseconds heartbeat = std::chrono::seconds{10};
  // The pause after a refused acquisition. Default: the thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
  key_store::DiagnosticSink diagnostics;
};

// Server failure "unauthorized" with the session-expired text, status 401.
ApiFailure unauthorized();
// Server failure "keystore" with the storage error's text, status 0.
ApiFailure keystore_failure(const StorageError& error);
// Whether the failure is the server's refusal with exactly the code "unauthorized".
bool is_unauthorized(const ApiFailure& failure);
}  // namespace session

class Session {
 public:
  Session(std::shared_ptr<api::TokenApi> inner, std::shared_ptr<KeyStore> keys, std::shared_ptr<RefreshLease> lease,
          std::string holder, session::Options options = {});

  // The text stored under `name`; a stored value that is not UTF-8 is a keystore failure. A raised `stop` (may
  // be null) ends a wait for the profile lock (a keystore failure).
  [[nodiscard]] ApiResult<std::optional<core::SecretBuffer>> stored(std::string_view name,
                                                                    const core::CancelFlag* stop = nullptr) const;
  // Token adoption: the token the next request carries (the stored one wins when it differs).
  [[nodiscard]] ApiResult<std::optional<core::SecretBuffer>> sync_token(const core::CancelFlag* stop = nullptr) const;

  // Adoption, the request `op` (ApiResult<T>()), and after "unauthorized" one recovery (which gives up on
  // `stop`, may be null) and one more request.
  template <class Op>
  [[nodiscard]] auto call(Op&& op, const core::CancelFlag* stop = nullptr) const -> std::invoke_result_t<Op&> {
    auto token = sync_token(stop);
    if (!token) return std::unexpected(std::move(token.error()));
    auto first = op();
    if (first || !session::is_unauthorized(first.error())) return first;
    if (auto recovered = recover(*token, stop); !recovered) return std::unexpected(std::move(recovered.error()));
    return op();
  }

  // Makes the session usable again after `refused` was refused: adopts a newer stored token, or refreshes under
  // the lease. A raised `stop` (may be null) ends every wait (for the lease, the profile lock and the refresh
  // request) with a connection failure.
  [[nodiscard]] ApiResult<void> recover(const std::optional<core::SecretBuffer>& refused,
                                        const core::CancelFlag* stop = nullptr) const;

  const api::TokenApi& inner() const { return *inner_; }
  api::TokenApi& inner() { return *inner_; }

 private:
  [[nodiscard]] ApiResult<void> refresh_under_lease(const std::optional<core::SecretBuffer>& refused,
                                                    const core::CancelFlag* stop) const;
  // Waits one poll period; true when `stop` was raised.
  bool pause(const core::CancelFlag* stop) const;
  // Adopts the stored access token when it is present and differs from `refused`; true when it did.
  [[nodiscard]] ApiResult<bool> adopt_if_newer(const std::optional<core::SecretBuffer>& refused,
                                               const core::CancelFlag* stop) const;
  void emit(key_store::Level level, std::string_view text) const;

  // Constant after construction.
  const std::shared_ptr<api::TokenApi> inner_;
  const std::shared_ptr<KeyStore> keys_;
  const std::shared_ptr<RefreshLease> lease_;
  const std::string holder_;
  const session::Options options_;

  // The sequence number of the last recovery's lease holder.
  mutable std::atomic<std::uint64_t> recoveries_{0};
};

}  // namespace kestrove::client
