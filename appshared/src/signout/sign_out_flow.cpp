#include "kestrove/appshared/signout/sign_out_flow.h"

#include <algorithm>
#include <utility>

#include "kestrove/platform/log/log.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::appshared::signout::sign_out_flow {

namespace {

using platform::loop::Task;

struct Ending {
  SignOutOutcome outcome;
  bool signed_out = false;  // else the app is put back with resume()
};

bool no_connection(const CoreError& error) {
  return error.kind() == CoreError::Kind::Offline || error.kind() == CoreError::Kind::Unavailable;
}

// Every step of a run; the caller resumes the app on each ending that is not a sign-out.
// Name every awaited Task before awaiting it (see task.h).
Task<Ending> steps(std::shared_ptr<SignOutEnvironment> env) {
  const platform::log::Log log("uitloggen");

  auto stopping = env->stop_sync();
  co_await stopping;
  auto settling = env->wait_for_stabilization();
  const bool settled = co_await settling;

  auto counting = env->unsent_count();
  const auto unsent = co_await counting;
  auto listing = env->pending_ops();
  const auto ops = co_await listing;
  if (!ops) co_return Ending{SignOutOutcome::CannotRead{}};
  auto reading = env->system_pending_items();
  const auto system = co_await reading;
  const OpenWork work = OpenWork::measure(unsent, ops, system, settled);

  auto checking = env->check_connection();
  const auto unreachable = co_await checking;
  if (unreachable) {
    if (no_connection(*unreachable)) co_return Ending{SignOutOutcome::Offline{}};
    co_return Ending{SignOutOutcome::Failed{*unreachable}};
  }

  bool discard = false;
  if (!work.is_empty()) {
    auto asking = env->ask(work);
    const SignOutChoice choice = co_await asking;
    if (choice == SignOutChoice::SendFirst) co_return Ending{SignOutOutcome::KeptSending{}};
    discard = true;
  }

  auto removing = env->remove_domain();
  const auto removed = co_await removing;
  if (!removed) co_return Ending{SignOutOutcome::Failed{removed.error().core_or(CoreError::internal("domein"))}};
  std::optional<std::filesystem::path> kept;
  if (*removed) {
    auto tidying = env->tidy_preserved(**removed);
    kept = co_await tidying;
  }
  // From here the domain is gone: an ending names the preserved folder that is left, if any.
  const auto late = [&](SignOutOutcome outcome) {
    if (!kept) return Ending{std::move(outcome)};
    return Ending{SignOutOutcome::interrupted(std::move(outcome), *kept)};
  };

  auto listing_again = env->pending_ops();
  const auto after = co_await listing_again;
  if (!after) co_return late(SignOutOutcome::CannotRead{});
  std::optional<std::filesystem::path> copies;
  int without_copy = 0;
  if (discard) {
    auto to_save = ops_to_save(*after);
    if (!to_save.empty()) {
      auto saving = env->save_copies(std::move(to_save));
      const auto saved = co_await saving;
      if (!saved) co_return late(SignOutOutcome::CopyFailed{saved.error().core_or(CoreError::storage("io"))});
      copies = saved->folder;
      without_copy = saved->without_copy;
    }
  } else {
    const auto open = std::ranges::count_if(*after, [](const CorePendingOp& op) { return is_open(op.state); });
    if (open > 0) co_return late(SignOutOutcome::NewWork{static_cast<std::uint64_t>(open)});
  }

  env->release_core();

  for (int attempts = 0;; ++attempts) {
    auto logging_out = env->logout(discard);
    const auto out = co_await logging_out;
    if (out) break;
    const CoreError* error = out.error().core();
    if (error != nullptr && error->kind() == CoreError::Kind::NotLoggedIn) break;  // signed out already
    if (error != nullptr && error->kind() == CoreError::Kind::Busy) {
      const auto* busy = error->get_if<CoreError::Busy>();
      const std::uint64_t waiting = busy != nullptr ? busy->pending : 0;
      if (waiting != 0 && !discard) co_return late(SignOutOutcome::NewWork{waiting});
      if (attempts < kBusyRetries) {
        auto pausing = env->pause(kBusyPauseSeconds);
        co_await pausing;
        continue;
      }
    }
    co_return late(SignOutOutcome::Failed{out.error().core_or(CoreError::internal("uitloggen"))});
  }

  // The server has ended the session. The mark makes the next start finish the keychain should we stop
  // before it is clear; a mark that cannot be written only loses that, as the sign-out itself has happened.
  if (auto marked = env->set_signing_out(true); !marked) {
    log.error("het uitloggen-teken kon niet geschreven worden: " + marked.error().describe());
  }
  const bool cleared = env->clear_keychain().has_value();
  if (cleared) {
    // A mark left behind only makes the next start clear an empty keychain once more.
    if (auto unmarked = env->set_signing_out(false); !unmarked) {
      log.error("het uitloggen-teken kon niet weg: " + unmarked.error().describe());
    }
  }
  co_return Ending{SignOutOutcome::SignedOut{kept, copies, cleared, without_copy}, true};
}

}  // namespace

Task<SignOutOutcome> run(std::shared_ptr<SignOutEnvironment> environment) {
  auto running = steps(environment);
  Ending ending = co_await running;
  if (!ending.signed_out) {
    auto resuming = environment->resume();
    co_await resuming;
  }
  co_return std::move(ending.outcome);
}

}  // namespace kestrove::appshared::signout::sign_out_flow

#pragma GCC diagnostic pop
