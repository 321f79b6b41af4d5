// The web hand-over: begin, polling, the MAC check, the sealed bundle and the session refresh on a worker.
#include "kestrove/client/account/doorgeven.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include "kestrove/client/account/password.h"
#include "kestrove/client/api/web_handover.h"
#include "kestrove/core/b64.h"
#include "kestrove/client/profile_api.h"
#include "kestrove/client/profile_store.h"
#include "kestrove/client/unlock.h"
#include "account/shared_internal.h"

namespace kestrove::client::account {
namespace {

using login::Failure;

// How long the hand-over's thread waits for a refresh worker before it looks at the clock and the cancel flag
// again.
constexpr std::chrono::milliseconds kWatchInterval{20};

}  // namespace

struct Doorgifte::Verbinding {
  api::Api api;
  ProfileStore store;  // the profile the connection's refreshes save to
  Secrets secrets;
};

// The state a refresh worker shares with the hand-over that started it. The worker owns the connection while it
// runs; a hand-over that stops waiting leaves the connection to it, so nothing the worker touches goes away.
struct Doorgifte::Refresh {
  std::mutex mutex;
  std::condition_variable finished;
  // Guarded by mutex.
  bool done = false;
  std::optional<ClientResult<bool>> outcome;
  std::unique_ptr<Verbinding> verbinding;
};

Doorgifte::Doorgifte(doorgeven::Settings settings, std::unique_ptr<Verbinding> verbinding, core::Doorgeefpas pas,
                     core::AccountSecret account_secret, core::Id16 user_id)
    : settings_(std::move(settings)),
      verbinding_(std::move(verbinding)),
      pas_(std::move(pas)),
      account_secret_(std::move(account_secret)),
      user_id_(user_id) {
  pas_id_ = pas_.pas();
  begonnen_ = now();
  pas_sinds_ = begonnen_;
}

Doorgifte::Doorgifte(Doorgifte&&) noexcept = default;
Doorgifte& Doorgifte::operator=(Doorgifte&&) noexcept = default;
Doorgifte::~Doorgifte() = default;

doorgeven::Clock::time_point Doorgifte::now() const {
  return settings_.now ? settings_.now() : doorgeven::Clock::now();
}

bool Doorgifte::cancelled() const { return settings_.cancel != nullptr && settings_.cancel->is_cancelled(); }

login::Result<Doorgifte::Begun> Doorgifte::begin(const std::filesystem::path& home, const core::SecretKey32& kek,
                                                 std::string_view web_address, doorgeven::Settings settings) {
  const auto begonnen = settings.now ? settings.now() : doorgeven::Clock::now();
  auto web = api::check_server_url(web_address);
  if (!web) return std::unexpected(Failure::protocol(code::kWebAddress));
  auto profile = password::load_profile(home);
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto unlocked = keys::unlock_with_kek(*profile, kek);
  if (!unlocked) return std::unexpected(Failure::storage(std::move(unlocked.error())));

  std::optional<core::SecretBuffer> token;
  if (!unlocked->secrets.access_token.empty()) token = unlocked->secrets.access_token.clone();
  auto bare = api::Api::create(profile->server, std::move(token), settings.api_options);
  if (!bare) return std::unexpected(Failure::from(std::move(bare.error())));
  core::RandomSource& random = *settings.random;
  auto verbinding = std::make_unique<Verbinding>(
      Verbinding{std::move(*bare), ProfileStore(home, *profile, kek.clone(), random), std::move(unlocked->secrets)});

  core::SecretKey32 geheim;
  random.fill(geheim.fill());
  auto pas = core::Doorgeefpas::uit_geheim(geheim);
  Begun begun{Doorgifte(std::move(settings), std::move(verbinding), std::move(pas), std::move(unlocked->account),
                        profile->user_id),
              doorgeven::link(*web, geheim)};
  geheim.wipe();
  begun.doorgifte.begonnen_ = begonnen;

  if (auto registered = begun.doorgifte.registreer(); !registered) return std::unexpected(registered.error());
  // The pass lives from its registration on: a slow registration does not shorten it.
  begun.doorgifte.pas_sinds_ = begun.doorgifte.now();
  return begun;
}

login::Result<void> Doorgifte::registreer() {
  return with_refresh([&](api::Api& api) { return api::web_doorgeven_aanmaken(api, pas_id_); }, std::nullopt);
}

login::Result<api::Api*> Doorgifte::api() {
  if (!verbinding_) return std::unexpected(Failure::protocol(code::kDoorgevenVerbinding));
  return &verbinding_->api;
}

login::Result<void> Doorgifte::ververs() { return ververs_until(std::nullopt); }

login::Result<void> Doorgifte::ververs_until(std::optional<doorgeven::Clock::time_point> deadline) {
  if (!verbinding_) return std::unexpected(Failure::protocol(code::kDoorgevenVerbinding));
  auto job = std::make_shared<Refresh>();
  job->verbinding = std::move(verbinding_);
  try {
    std::thread([job] {
      auto outcome = refresh_and_save(job->verbinding->api, &job->verbinding->store, job->verbinding->secrets);
      {
        std::scoped_lock lock(job->mutex);
        job->outcome = std::move(outcome);
        job->done = true;
      }
      job->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    verbinding_ = std::move(job->verbinding);  // no worker ran: the connection is still whole
    return std::unexpected(Failure::protocol(code::kDoorgevenVerversen));
  }

  std::unique_lock lock(job->mutex);
  while (!job->done) {
    // The worker may be waiting for the other program's profile lock: stop waiting for it, never for the lock.
    // A refresh given up on is a failed refresh, whatever ended the wait; its connection goes with it.
    if (cancelled() || (deadline && now() >= *deadline)) {
      return std::unexpected(Failure::protocol(code::kDoorgevenVerversen));
    }
    job->finished.wait_for(lock, kWatchInterval);
  }
  verbinding_ = std::move(job->verbinding);
  auto outcome = std::move(*job->outcome);
  lock.unlock();
  if (!outcome) return std::unexpected(Failure::from(std::move(outcome.error())));
  if (!*outcome) return std::unexpected(session_gone());
  return {};
}

template <class Call>
auto Doorgifte::with_refresh(Call&& call, std::optional<doorgeven::Clock::time_point> deadline)
    -> login::Result<typename decltype(call(std::declval<api::Api&>()))::value_type> {
  using T = typename decltype(call(std::declval<api::Api&>()))::value_type;
  auto first = api();
  if (!first) return std::unexpected(first.error());
  auto reply = call(**first);
  if (!reply && is_unauthorized(reply.error())) {
    if (auto renewed = ververs_until(deadline); !renewed) return std::unexpected(renewed.error());
    auto again = api();
    if (!again) return std::unexpected(again.error());
    reply = call(**again);
  }
  if (!reply) return std::unexpected(Failure::from(reply.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*reply);
  }
}

login::Result<void> Doorgifte::loop_tot_bundel(std::optional<doorgeven::Clock::time_point> deadline) {
  const auto pause = [&] {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(doorgeven::kPauze);
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now());
      wait = std::clamp(left, std::chrono::milliseconds{0}, wait);
    }
    if (settings_.pause) {
      settings_.pause(wait);
    } else if (settings_.cancel != nullptr) {
      (void)settings_.cancel->wait_for(wait);  // a raised flag is seen at the top of the loop
    } else {
      std::this_thread::sleep_for(wait);
    }
  };

  for (;;) {
    if (cancelled()) return std::unexpected(Failure::protocol(code::kDoorgevenAfgebroken));
    const auto at = now();
    if (deadline && at >= *deadline) return std::unexpected(Failure::protocol(code::kDoorgevenVerlopen));
    if (std::chrono::duration_cast<std::chrono::seconds>(at - pas_sinds_) >= doorgeven::kPasLeven) {
      return std::unexpected(Failure::protocol(code::kDoorgevenVerlopen));
    }

    auto peil = with_refresh([&](api::Api& api) { return api::web_doorgeven_peilen(api, pas_id_); }, deadline);
    if (!peil) {
      if (!doorgeven::tijdelijk(peil.error())) return std::unexpected(std::move(peil.error()));
      pause();
      continue;
    }
    if (!*peil) {
      pause();
      continue;
    }

    const auto& antwoord = **peil;
    if (auto checked = pas_.controleer_mac(antwoord.browser_sleutel, antwoord.mac); !checked) {
      return std::unexpected(Failure::protocol(code::kDoorgevenMac));
    }
    auto bundel = core::web::verzegel_doorgeefbundel(pas_, antwoord.browser_sleutel, user_id_, account_secret_,
                                                     *settings_.random);
    if (!bundel) return std::unexpected(Failure::protocol(code::kDoorgevenBundel));
    // Delivered at most once per answer: a failed delivery ends the hand-over rather than sealing again.
    return with_refresh([&](api::Api& api) { return api::web_doorgeven_bundel(api, pas_id_, *bundel); }, deadline);
  }
}

login::Result<void> Doorgifte::voltooi() { return loop_tot_bundel(begonnen_ + doorgeven::kDeadline); }

namespace doorgeven {

core::SecretBuffer link(std::string_view web_address, const core::SecretKey32& secret) {
  core::SecretBuffer text;
  auto& out = text.storage();
  // Reserved up front: a buffer that grew while the secret was written would leave a copy behind, unwiped.
  out.reserve(web_address.size() + kLinkFragment.size() + 43);
  out.insert(out.end(), web_address.begin(), web_address.end());
  out.insert(out.end(), kLinkFragment.begin(), kLinkFragment.end());
  core::b64::encode_into(secret.view(), out);
  return text;
}

bool tijdelijk(const login::Failure& failure) {
  switch (failure.kind.kind) {
    case AccountError::Kind::Offline:
    case AccountError::Kind::RateLimited:
      return true;
    case AccountError::Kind::ServerRefused:
      return api::is_transient_code(failure.kind.code);
    default:
      return false;
  }
}

}  // namespace doorgeven
}  // namespace kestrove::client::account
