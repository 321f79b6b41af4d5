#include "kestrove/coreapi/account/web_handover.h"

#include <array>
#include <system_error>
#include <utility>

#include "kestrove/client/account/doorgeven.h"
#include "kestrove/client/api/api.h"

#include "account/handovers.h"
#include "account/helpers.h"
#include "account/session_internal.h"

namespace kestrove::coreapi::account {

namespace flow = client::account;

namespace {

// A server that refuses the hand-over itself: the web application cannot take it now, or is switched off.
CoreError handover_error(const flow::AccountError& kind) {
  if (kind.kind == flow::AccountError::Kind::ServerRefused) {
    static constexpr std::array<std::string_view, 6> kUnavailable = {"conflict",  "internal",    "not_found",
                                                                     "forbidden", "unavailable", "web_gesloten"};
    for (const auto code : kUnavailable) {
      if (kind.code == code) return CoreError::of(CoreError::Kind::WebUnavailable);
    }
    if (kind.code == "web_toegang_uit") return CoreError::of(CoreError::Kind::WebAccessOff);
  }
  return core_error(kind);
}

flow::doorgeven::Settings settings_of(const Environment& env, std::shared_ptr<const core::CancelFlag> cancel) {
  flow::doorgeven::Settings settings;
  if (env.clock != &core::system_clock()) {
    // An injected clock: the hand-over's deadlines run on it (only differences of its times count).
    const core::Clock* clock = env.clock;
    settings.now = [clock] { return flow::doorgeven::Clock::time_point(std::chrono::milliseconds(clock->now_ms())); };
  }
  settings.pause = env.pause;  // empty: the pause waits on the cancel flag
  settings.cancel = std::move(cancel);
  settings.random = env.random;
  return settings;
}

}  // namespace

std::expected<core::SecretBuffer, CoreError> web_doorgeven(std::string home, std::vector<std::uint8_t>& kek,
                                                           std::string_view web_address, const Environment& env) {
  auto key = kek_from(kek);
  if (!key) return std::unexpected(CoreError::internal("kek_length"));
  auto checked = checked_path(std::move(home));
  if (!checked) return std::unexpected(checked.error());
  if (!client::api::check_server_url(web_address)) return std::unexpected(CoreError::internal("web_address"));
  // The hand-over still running for this home ends now, whatever becomes of this one.
  auto& table = handover::Table::instance();
  table.stop(*checked);

  auto task = std::make_shared<handover::Task>();
  auto begun = flow::Doorgifte::begin(*checked, *key, web_address, settings_of(env, task->cancel));
  if (!begun) return std::unexpected(handover_error(begun.error().kind));

  try {
    // The task's state outlives the thread: the table joins the thread before it lets go of the task.
    auto body = [task_state = task.get(), handover = std::move(begun->doorgifte)]() mutable {
      auto outcome = handover.voltooi();
      std::scoped_lock lock(task_state->mutex);
      task_state->ended = true;
      if (!outcome) task_state->failure = outcome.error().kind;
    };
    task->thread = core::Worker("web-handover", std::move(body));
  } catch (const std::system_error&) {
    return std::unexpected(CoreError::internal("protocol"));
  }
  table.insert(*checked, std::move(task));
  return std::move(begun->link);
}

}  // namespace kestrove::coreapi::account
