/*
 * Carries out the steps of signing out, while the shared flow decides their order. sign_out takes
 * the core from the sync controller into core_, hands itself to the flow and logs the outcome; the
 * steps read core_ until release_core drops it. From then on resume goes through reopen instead of
 * restarting sync, and steps that need the core return early. stop_sync has to run before
 * wait_for_stabilization, because the two share one time limit through check_started_. Work on the
 * core is handed to workers with their own shared pointer to it.
 */
#include "settings/sign_out_controller.h"

#include <filesystem>
#include <algorithm>
#include <array>
#include <map>
#include <system_error>

#include "kestrove/appshared/signout/copies.h"
#include "kestrove/appshared/signout/core_stop_backend.h"
#include "kestrove/appshared/signout/sign_out_mark.h"
#include "kestrove/core/random.h"
#include "kestrove/platform/log/log.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::settings {
namespace {

namespace signout = appshared::signout;
using kern::error::CoreError;
using platform::loop::on_worker;
using namespace sign_out_limits;

const platform::log::Log kSignOutLog("app");

std::string case_name(const CoreError& error) { return std::string(CoreError::kind_name(error.kind())); }

std::string yes_no(bool value) { return value ? "true" : "false"; }

// Sixteen random bytes written as an uppercase version 4 UUID of 36 characters. Two bytes carry
// fixed bits: a random 0xA7 in byte 6 becomes 0x47 (version 4), and 0xFF in byte 8 becomes 0xBF
// (the standard variant).
std::string random_uuid() {
  std::array<std::uint8_t, 16> bytes{};
  core::system_random().fill(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, which groups the digits as 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

// The core's hash of a copy of `file` made in `temp`; the copy is removed again in every case.
std::optional<std::string> file_hash(const std::filesystem::path& temp, kern::synccore::SyncCoreProtocol& core,
                                     const std::filesystem::path& file) {
  // Errors are collected here instead of thrown. A folder that could not be made shows up as a
  // failed copy below, and the result is then none, just as when the core cannot compute the hash.
  std::error_code error;
  std::filesystem::create_directories(temp, error);
  // The random name keeps comparisons apart: copy_options::none refuses an existing target, so a
  // fixed name would fail on a leftover copy.
  const auto copy = temp / ("vergelijk-" + random_uuid());
  std::optional<std::string> hash;
  if (std::filesystem::copy_file(file, copy, std::filesystem::copy_options::none, error)) {
    if (auto computed = core.content_hash_of_file(copy.string())) hash = std::move(*computed);
  }
  std::filesystem::remove(copy, error);
  return hash;
}

}  // namespace

platform::loop::Task<std::optional<signout::SignOutOutcome>> SignOutController::sign_out() {
  if (running_) co_return std::nullopt;
  auto core = parts_.sync.core();
  if (!core) co_return std::nullopt;
  // Set before the first co_await, so a second call made while this one is suspended gets none. A
  // missing core returns earlier, which leaves the flag untouched.
  running_ = true;
  core_ = std::move(core);
  progress("Even kijken of alles verstuurd is.");
  auto flow = signout::sign_out_flow::run(shared_from_this());
  auto outcome = co_await flow;
  kSignOutLog.info("uitloggen: " + outcome_kind(outcome));
  running_ = false;
  // The flow may have emptied core_ already through release_core. If it did not, this gives up the
  // controller's share, so an idle controller does not keep the core alive.
  core_.reset();
  co_return outcome;
}

platform::loop::Task<void> SignOutController::stop_sync() {
  // The app keeps its running lock: released, it would hand the unsent changes to the extension, which would
  // send them while the user is asked whether to sign out without them.
  check_started_ = parts_.clock.continuous_now();
  auto stopping = parts_.sync.stop(kCheckLimit, false);
  co_await stopping;
}

platform::loop::Task<void> SignOutController::resume() {
  if (core_) {
    // An older extension may still be on its way out: ask again a few times before syncing goes on anyway.
    auto asking = parts_.domain.ensure_once();
    auto state = co_await asking;
    // The first question above counts as attempt 1, so with a limit of 10 there are at most nine
    // more, each after a pause of 3 seconds: about 27 seconds of pauses. Any state other than
    // OlderExtension ends the loop at once.
    for (int attempt = 1; state == model::DomainState::OlderExtension && attempt < kDomainAttempts; ++attempt) {
      auto waiting = platform::loop::after(parts_.loop, kDomainPause);
      co_await waiting;
      auto again = parts_.domain.ensure_once();
      state = co_await again;
    }
    auto starting = parts_.sync.start(core_);
    co_await starting;
    co_return;
  }
  // core_ is empty here because release_core ran, so the owner has to open a core again; without a
  // reopen callback nothing is restarted.
  if (reopen) {
    auto reopening = reopen();
    co_await reopening;
  }
}

platform::loop::Task<bool> SignOutController::wait_for_stabilization() {
  auto looking = parts_.domain.registered();
  const auto registered = co_await looking;
  // Only a definite "not registered" ends here. An unreadable registration is an empty optional,
  // which does not equal false, so the folder is still asked.
  if (registered == false) co_return true;  // nothing can be pending
  // The settling gets what the stop left of the check's time. An extension that does not answer is asked again
  // within that time: one that crashed mid-check is back within seconds, and only its answer says whether the
  // folder settled.
  const auto settle_until = std::min(check_started_ + std::chrono::nanoseconds(kCheckLimit),
                                     parts_.clock.continuous_now() + std::chrono::nanoseconds(kSettleLimit));
  while (true) {
    // If the stop took 12 of the 30 seconds, 18 are left here. Flooring turns 0.4 seconds into 0,
    // and a stop that used up the whole limit gives a negative number, which is raised to 0: the
    // folder is still asked once, without waiting.
    const auto left = std::chrono::floor<std::chrono::seconds>(settle_until - parts_.clock.continuous_now());
    auto waiting = parts_.domain.wait_for_stabilization(std::max(std::chrono::seconds(0), left));
    const auto settled = co_await waiting;
    if (settled) co_return *settled;
    // No answer came. Another attempt is made only if time remains after the pause; otherwise
    // silence counts as not settled.
    if (parts_.clock.continuous_now() + std::chrono::nanoseconds(kAskAgain) >= settle_until) co_return false;
    auto pausing = platform::loop::after(parts_.loop, kAskAgain);
    co_await pausing;
  }
}

platform::loop::Task<std::optional<std::uint64_t>> SignOutController::unsent_count() {
  if (!core_) co_return std::nullopt;
  // The lambda copies the shared pointer, so the core stays alive for the worker even if core_ is
  // reset meanwhile. The other worker calls on core_ do the same.
  auto counting = on_worker(parts_.pool, parts_.loop, [core = core_] { return core->unsent_count(); });
  auto count = co_await counting;
  if (!count) {
    kSignOutLog.error("uitloggen: tellen mislukt (" + count.error().describe() + ")");
    // None means "could not count" and must stay distinct from 0, which would say that everything
    // was sent.
    co_return std::nullopt;
  }
  co_return *count;
}

platform::loop::Task<std::optional<std::vector<signout::CorePendingOp>>> SignOutController::pending_ops() {
  if (!core_) co_return std::nullopt;
  auto listing = on_worker(parts_.pool, parts_.loop, [core = core_] { return core->pending_ops(std::nullopt); });
  auto ops = co_await listing;
  if (!ops) {
    kSignOutLog.error("uitloggen: opdrachten niet te lezen (" + ops.error().describe() + ")");
    co_return std::nullopt;
  }
  co_return std::move(*ops);
}

platform::loop::Task<std::optional<std::vector<std::string>>> SignOutController::system_pending_items() {
  auto looking = parts_.domain.registered();
  const auto registered = co_await looking;
  // Without a domain the answer is known: an empty list. None is kept for an extension that gave
  // no usable answer.
  if (registered == false) co_return std::vector<std::string>{};
  // As for the settling: an extension without an answer is asked again within the limit.
  const auto until = parts_.clock.continuous_now() + std::chrono::nanoseconds(kPendingLimit);
  while (true) {
    const auto left = std::chrono::floor<std::chrono::seconds>(until - parts_.clock.continuous_now());
    auto collecting = parts_.domain.pending_items(std::max(std::chrono::seconds(0), left));
    auto items = co_await collecting;
    // An answer ends the loop even when its list is empty. Once the time for another attempt is
    // gone, items is returned as it is, so the caller gets none.
    if (items || parts_.clock.continuous_now() + std::chrono::nanoseconds(kAskAgain) >= until) co_return items;
    auto pausing = platform::loop::after(parts_.loop, kAskAgain);
    co_await pausing;
  }
}

platform::loop::Task<std::optional<CoreError>> SignOutController::check_connection() {
  if (!core_) co_return std::nullopt;
  progress("Even kijken of er verbinding is met Kestrove.");
  auto probing = on_worker(parts_.pool, parts_.loop, [core = core_, probe = parts_.probe] {
    // A missing probe gives no refusal, so the connection then counts as working. So does a
    // missing core, above.
    return probe ? probe(*core) : std::optional<CoreError>();
  });
  auto refused = co_await probing;
  // Only an unreachable service stops the sign-out; any other refusal counts as a working connection.
  if (refused && (refused->kind() == CoreError::Kind::Offline || refused->kind() == CoreError::Kind::Unavailable)) {
    co_return refused;
  }
  co_return std::nullopt;
}

platform::loop::Task<signout::SignOutChoice> SignOutController::ask(signout::OpenWork work) {
  auto asking = parts_.dialogs.ask(work);
  auto choice = co_await asking;
  co_return choice;
}

platform::loop::Task<signout::StepResult<signout::SavedCopies>> SignOutController::save_copies(
    std::vector<signout::CorePendingOp> ops) {
  // Unlike the counting steps, this one reports a missing core as a failure: a result without
  // copies could pass for nothing needing to be saved.
  if (!core_) co_return std::unexpected(signout::StepFailure(CoreError::storage("io")));
  progress("Kestrove bewaart eerst een kopie van wat nog niet verstuurd is.");
  auto saving = on_worker(parts_.pool, parts_.loop, [core = core_, ops = std::move(ops), places = parts_.places,
                                                      now = parts_.clock.wall_now()]() -> signout::StepResult<signout::SavedCopies> {
    std::map<std::string, std::string> names;
    for (const auto& op : ops) {
      // Several operations can concern one item; once its name is known, it is not looked up
      // again. An item that cannot be read or has no name is left out of the map, and its
      // operation still goes to save_copies.
      if (names.contains(op.item)) continue;
      const auto item = core->item(op.item);
      if (!item || !item->has_value() || (*item)->name.empty()) continue;
      names.emplace(op.item, (*item)->name);
    }
    // The folders are looked up on the worker, and a failure here ends the step before anything is
    // copied.
    const auto where = places();
    if (!where) return std::unexpected(where.error());
    signout::SyncCoreStopBackend backend(core);
    return signout::save_copies(ops, names, backend, {where->temp, where->saved}, now, core::system_random());
  });
  auto saved = co_await saving;
  // The user is asked for a place only when a folder with copies exists; a failure, or a result
  // without a folder, is passed on unchanged.
  if (!saved || !saved->folder) co_return saved;
  auto choosing = parts_.dialogs.place_for_copies(*saved->folder);
  const auto chosen = co_await choosing;
  std::error_code error;
  // rename can replace what is already at its target, so an occupied place is left alone.
  // symlink_status does not follow links, so even a dangling link counts as occupied.
  if (chosen && !std::filesystem::exists(std::filesystem::symlink_status(*chosen, error))) {
    // rename does not copy between file systems, so a place on another disk ends in the error
    // case. On success it clears error, including what the check for a missing target may have
    // left there.
    std::filesystem::rename(*saved->folder, *chosen, error);
    // A move that failed leaves the copies in "Bewaard"; that is where the outcome then points.
    if (!error) co_return signout::SavedCopies{*chosen, saved->without_copy};
  }
  co_return saved;
}

platform::loop::Task<signout::StepResult<std::optional<std::filesystem::path>>> SignOutController::remove_domain() {
  auto looking = parts_.domain.registered();
  // An unregistered domain is a success without a folder, not a failure. An unreadable
  // registration does not equal false, so the removal is still tried.
  if (co_await looking == false) co_return std::optional<std::filesystem::path>();
  progress("De Kestrove-map gaat uit je bestandsbeheerder.");
  auto again = parts_.domain.registered();
  if (co_await again == false) co_return std::optional<std::filesystem::path>();
  auto removing = parts_.domain.remove_keeping_changes();
  auto removed = co_await removing;
  co_return removed;
}

platform::loop::Task<std::optional<std::filesystem::path>> SignOutController::tidy_preserved(
    std::filesystem::path folder) {
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) {
    kSignOutLog.info("uitloggen: geen bewaarde map gemaakt");
    co_return std::nullopt;
  }
  const auto where = parts_.places();
  // Without a core or a temporary folder nothing can be compared, so the whole folder stays and
  // its path is returned.
  if (!core_ || !where) co_return folder;
  progress("Kestrove ruimt de bewaarde map op.");
  auto tidying = on_worker(parts_.pool, parts_.loop, [core = core_, folder, temp = where->temp] {
    return tidy_preserved_folder(folder, *core, temp);
  });
  auto left = co_await tidying;
  kSignOutLog.info(std::string("uitloggen: bewaarde map ") + (left ? "blijft" : "leeg en weg"));
  co_return left;
}

// Only setting the mark can report a write failure; clearing it returns success once the folders
// are known.
signout::StepResult<void> SignOutController::set_signing_out(bool on) {
  const auto where = parts_.places();
  if (!where) return std::unexpected(where.error());
  if (!on) {
    signout::clear(where->group);
    return {};
  }
  if (auto written = signout::set(where->group); !written) return std::unexpected(signout::StepFailure::file(written.error()));
  return {};
}

// Gives up only this controller's share; a worker still running keeps its own copy until it ends.
void SignOutController::release_core() { core_.reset(); }

platform::loop::Task<signout::StepResult<void>> SignOutController::logout(bool discard_pending) {
  progress("Kestrove meldt je af.");
  const auto where = parts_.places();
  if (!where) co_return std::unexpected(where.error());
  // The logout works from the folders and the stored key instead of core_, so it can run after
  // release_core.
  auto loading = on_worker(parts_.pool, parts_.loop, [this] { return parts_.keychain.load_kek(); });
  auto kek = co_await loading;
  if (!kek) co_return std::unexpected(signout::StepFailure(CoreError::storage("keychain")));
  // A keychain that cannot be read and one that holds no key are different failures: the first is
  // a storage error, the second means that nobody is signed in.
  if (!kek->has_value()) co_return std::unexpected(signout::StepFailure(CoreError::of(CoreError::Kind::NotLoggedIn)));
  // The worker gets its own copies of the logout function and the places, and the key is moved in,
  // so the call does not depend on this controller's fields.
  auto leaving = on_worker(parts_.pool, parts_.loop, [logout = parts_.logout, where = *where, key = std::move(**kek),
                                                       discard_pending] {
    return logout(where.home, where.db, key, discard_pending);
  });
  auto left = co_await leaving;
  if (!left) co_return std::unexpected(signout::StepFailure(left.error()));
  co_return signout::StepResult<void>{};
}

signout::StepResult<void> SignOutController::clear_keychain() {
  if (auto cleared = parts_.keychain.delete_all(); !cleared) {
    return std::unexpected(signout::StepFailure(CoreError::storage("keychain")));
  }
  return {};
}

platform::loop::Task<void> SignOutController::pause(double seconds) {
  // The fraction of a millisecond is cut off: 0.25 seconds becomes 250 ms, and 0.0005 becomes 0.
  auto waiting = platform::loop::after(
      parts_.loop, std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
  co_await waiting;
}

std::string outcome_kind(const signout::SignOutOutcome& outcome) {
  using Outcome = signout::SignOutOutcome;
  // The log line holds only kinds, counts and yes or no values. Paths in the outcome are reduced
  // to whether they are there, so no folder or file name reaches the log this way.
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Outcome::SignedOut>) {
          return "uitgelogd bewaard=" + yes_no(value.preserved.has_value()) + " kopie=" + yes_no(value.copies.has_value()) +
                 " sleutelhanger=" + yes_no(value.keychain_cleared) + " zonder-kopie=" + std::to_string(value.without_copy);
        } else if constexpr (std::is_same_v<T, Outcome::CopyFailed>) {
          return "kopie mislukt";
        } else if constexpr (std::is_same_v<T, Outcome::NewWork>) {
          return "nieuw werk " + std::to_string(value.count);
        } else if constexpr (std::is_same_v<T, Outcome::Failed>) {
          return "mislukt " + case_name(value.error);
        } else if constexpr (std::is_same_v<T, Outcome::Interrupted>) {
          // An interrupted outcome wraps another one, so the function calls itself and appends the
          // inner text.
          return "terug na het weghalen van het domein, bewaarde map blijft: " + outcome_kind(*value.inner);
        } else if constexpr (std::is_same_v<T, Outcome::CannotRead>) {
          return "opdrachten niet te lezen";
        } else if constexpr (std::is_same_v<T, Outcome::KeptSending>) {
          return "eerst versturen";
        } else {
          // This branch takes every alternative not named above, so a new kind of outcome would be
          // logged as a lost connection until it gets a branch of its own.
          return "geen verbinding";
        }
      },
      outcome.value);
}

std::optional<std::string> sent_hash(kern::synccore::SyncCoreProtocol& core,
                                     const std::vector<std::string>& components) {
  // An empty path would mean the root itself, which is a folder and has no hash.
  if (components.empty()) return std::nullopt;
  auto root = core.root_item();
  if (!root || !root->has_value()) return std::nullopt;
  auto current = std::move(**root);
  // Goes down one level per component. For {"Werk", "brief.txt"} it finds "Werk" among the root's
  // children and then "brief.txt" among those of "Werk". The match is exact, and a trashed item is
  // passed over, so a live one with the same name is still found.
  for (const auto& component : components) {
    auto children = core.children(current.id);
    if (!children) return std::nullopt;
    const auto found = std::ranges::find_if(*children, [&component](const kern::records::CoreItem& child) {
      return child.name == component && !child.trashed;
    });
    if (found == children->end()) return std::nullopt;
    current = *found;
  }
  // A hash may only be given for content the service holds, since the clean-up compares preserved
  // files against it. An item that is in doubt gives none instead of a hash that could make an
  // unsent file look sent.
  if (current.is_folder || current.corrupt || current.pending || current.version == 0 || current.content_hash.empty()) {
    return std::nullopt;
  }
  return current.content_hash;
}

std::optional<std::filesystem::path> tidy_preserved_folder(const std::filesystem::path& folder,
                                                           kern::synccore::SyncCoreProtocol& core,
                                                           const std::filesystem::path& temp) {
  // The first lambda gives the hash of the sent version and the second that of the preserved file.
  // Both borrow core and temp by reference, so they are valid only during this call.
  return signout::tidy_preserved(
      folder, [&core](const std::vector<std::string>& components) { return sent_hash(core, components); },
      [&core, &temp](const std::filesystem::path& file) { return file_hash(temp, core, file); });
}

}  // namespace kestrove::app::settings

#pragma GCC diagnostic pop
