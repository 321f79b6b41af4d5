/*
 * Translates between the client flows' types and this layer's: sign-in results, factor kinds,
 * second-factor answers and the environment.
 */
#include <utility>

#include "account/session_internal.h"

namespace kestrove::coreapi::account {

Session session_from(client::account::login::LoggedIn logged_in) {
  return Session{.user_id = logged_in.user_id.to_uuid_text(),
                 .writer_id = logged_in.writer_id.to_uuid_text(),
                 .email = std::move(logged_in.email),
                 .kek = std::move(logged_in.kek),
                 .new_device = logged_in.new_device,
                 .recovery_check = std::nullopt};
}

std::vector<Factor> factors_of(const std::vector<client::account::FactorKind>& kinds) {
  std::vector<Factor> factors;
  factors.reserve(kinds.size());
  for (const auto kind : kinds) {
    // Whatever is not Totp becomes WebAuthn, so a further factor kind would need its own case
    // here.
    factors.push_back(kind == client::account::FactorKind::Totp ? Factor::Totp : Factor::WebAuthn);
  }
  return factors;
}

client::account::SecondFactor answer_of(Factor kind, core::SecretBuffer& text) {
  client::account::SecondFactor answer(
      kind == Factor::Totp ? client::account::FactorKind::Totp : client::account::FactorKind::Webauthn, text.text());
  // Wiped only after the answer has been built from it; the caller's buffer is the one emptied.
  text.wipe();
  return answer;
}

client::account::login::Environment flow_env(const Environment& env) {
  // The lambda captures the clock pointer, not env: env may go away, but the clock must outlive
  // the returned environment.
  const core::Clock* clock = env.clock;
  return client::account::login::Environment{
      .random = env.random, .now_ms = [clock] { return static_cast<std::uint64_t>(clock->now_ms()); }, .stop = nullptr};
}

}  // namespace kestrove::coreapi::account
