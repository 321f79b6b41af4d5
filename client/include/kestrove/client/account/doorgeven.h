// The web hand-over ("doorgeven"): a signed-in device passes its account to the web application in a browser
// without the account secret ever crossing the server readable.
//
// The device draws a 32-byte secret, derives the one-time pass from it (core::Doorgeefpas) and registers the
// pass id with the server; the user opens the link (the web address, "/#doorgeven=" and the secret in unpadded
// base64url: the secret stays in the fragment and never reaches a server). The browser derives the same pass and
// deposits its public key with a MAC made with the pass. The device polls, checks that MAC, seals the account
// secret to the browser's key with the pass's bundle MAC appended, and delivers the bundle.
//
// States: begun (pass registered) → polling (at most one poll per pause) → delivered; or ended by a MAC made with
// another pass, a failure that is not transient, the pass's life (120 s from its registration), the hand-over's
// deadline (150 s from its begin) or the cancel flag. Only a Doorgifte's own thread uses it. The pass secret is
// wiped as soon as the link is made; the account secret and the pass keys when the Doorgifte is released.
//
// A session refresh (after "unauthorized") waits for the profile lock, which the other program may hold. That
// wait runs on a worker thread of its own while the hand-over's thread keeps watching its deadline and the
// cancel flag; a refresh given up on keeps running to its end and takes the connection with it, so every later
// step fails with "doorgeven_verbinding".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "kestrove/client/account/failure.h"
#include "kestrove/client/api/api.h"
#include "kestrove/core/cancel.h"
#include "kestrove/client/profile.h"
#include "kestrove/core/account.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"
#include "kestrove/core/web.h"

namespace kestrove::client::account {

namespace code {
inline constexpr std::string_view kWebAddress = "web_address";
inline constexpr std::string_view kDoorgevenVerbinding = "doorgeven_verbinding";
inline constexpr std::string_view kDoorgevenVerversen = "doorgeven_verversen";
inline constexpr std::string_view kDoorgevenVerlopen = "doorgeven_verlopen";
inline constexpr std::string_view kDoorgevenMac = "doorgeven_mac";
inline constexpr std::string_view kDoorgevenBundel = "doorgeven_bundel";
inline constexpr std::string_view kDoorgevenAfgebroken = "doorgeven_afgebroken";
}  // namespace code

namespace doorgeven {

inline constexpr std::chrono::seconds kPasLeven{120};
inline constexpr std::chrono::seconds kDeadline{150};
inline constexpr std::chrono::seconds kPauze{1};
// What follows the web address in the link, before the secret.
inline constexpr std::string_view kLinkFragment = "/#doorgeven=";

using Clock = std::chrono::steady_clock;

// Time, pauses, randomness and cancellation as a hand-over reaches them; tests pass fakes.
struct Settings {
  // Empty: the steady clock.
  std::function<Clock::time_point()> now;
  // The pause between polls; empty: waits on `cancel` (or sleeps without one). May end early.
  std::function<void(std::chrono::milliseconds)> pause;
  // Raised: the hand-over ends at its next step with Protocol "doorgeven_afgebroken" (a refresh it is waiting
  // for: "doorgeven_verversen"). It stands in for aborting the hand-over's task, whose result nobody reads.
  // May be null.
  std::shared_ptr<const core::CancelFlag> cancel;
  // Requires: outlives the hand-over and every refresh it started (production: core::system_random()).
  core::RandomSource* random = &core::system_random();
  api::ApiOptions api_options{};
};

}  // namespace doorgeven

class Doorgifte {
 public:
  // The hand-over and the link the user opens (it holds the secret: show it, then drop it).
  struct Begun;

  // Begins a hand-over: checks the web address (refused: Protocol "web_address"), loads the profile of `home`
  // (as password::load_profile) and unlocks it with `kek` (Failure::storage), connects to the profile's server,
  // draws the secret, derives the pass and registers it (refreshing once on "unauthorized"). The pass's life
  // counts from its registration; the deadline from the begin.
  [[nodiscard]] static login::Result<Begun> begin(const std::filesystem::path& home, const core::SecretKey32& kek,
                                                  std::string_view web_address, doorgeven::Settings settings = {});

  Doorgifte(Doorgifte&&) noexcept;
  Doorgifte& operator=(Doorgifte&&) noexcept;
  ~Doorgifte();

  // The connection's Api; without the connection, Protocol "doorgeven_verbinding".
  [[nodiscard]] login::Result<api::Api*> api();
  // Renews the connection's session under the profile lock (on a worker thread). The session gone is
  // SessionExpired; the worker given up on (deadline or cancel) is Protocol "doorgeven_verversen".
  [[nodiscard]] login::Result<void> ververs();
  // Polls until the bundle is delivered, the pass's life ends ("doorgeven_verlopen"), or `deadline` passes.
  [[nodiscard]] login::Result<void> loop_tot_bundel(std::optional<doorgeven::Clock::time_point> deadline = {});
  // loop_tot_bundel under the deadline of 150 seconds after the begin.
  [[nodiscard]] login::Result<void> voltooi();

  const std::array<std::uint8_t, 32>& pas_id() const { return pas_id_; }

 private:
  struct Verbinding;
  struct Refresh;

  Doorgifte(doorgeven::Settings settings, std::unique_ptr<Verbinding> verbinding, core::Doorgeefpas pas,
            core::AccountSecret account_secret, core::Id16 user_id);

  doorgeven::Clock::time_point now() const;
  bool cancelled() const;
  // A call through the connection, refreshed once and repeated when refused "unauthorized".
  template <class Call>
  auto with_refresh(Call&& call, std::optional<doorgeven::Clock::time_point> deadline)
      -> login::Result<typename decltype(call(std::declval<api::Api&>()))::value_type>;
  [[nodiscard]] login::Result<void> ververs_until(std::optional<doorgeven::Clock::time_point> deadline);
  [[nodiscard]] login::Result<void> registreer();

  doorgeven::Settings settings_;
  // Absent while a refresh runs, and for good once a refresh was given up on.
  std::unique_ptr<Verbinding> verbinding_;
  doorgeven::Clock::time_point pas_sinds_;
  doorgeven::Clock::time_point begonnen_;
  core::Doorgeefpas pas_;
  std::array<std::uint8_t, 32> pas_id_{};
  core::AccountSecret account_secret_;
  core::Id16 user_id_;
};

struct Doorgifte::Begun {
  Doorgifte doorgifte;
  core::SecretBuffer link;
};

namespace doorgeven {

[[nodiscard]] inline login::Result<Doorgifte::Begun> begin(const std::filesystem::path& home,
                                                           const core::SecretKey32& kek, std::string_view web_address,
                                                           Settings settings = {}) {
  return Doorgifte::begin(home, kek, web_address, std::move(settings));
}

// The link for `web_address` (already checked) and the secret: web address, "/#doorgeven=", the secret in
// unpadded base64url. Built in wiping storage.
core::SecretBuffer link(std::string_view web_address, const core::SecretKey32& secret);

// Whether a poll failure is worth another poll: Offline, RateLimited, and ServerRefused with "internal",
// "unavailable" or "too_many_attempts".
bool tijdelijk(const login::Failure& failure);

}  // namespace doorgeven
}  // namespace kestrove::client::account
