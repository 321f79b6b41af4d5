// One sync round: the core's pass, its report, the folder list, the snapshot, the share and notification
// controllers, the evictions that had to wait, the domain check and the publishing. Every step after a wait
// first asks the round's token whether the round is still current.
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <utility>

#include "kestrove/appshared/extension/remembered_ids.h"
#include "kestrove/appshared/notices/invites.h"
#include "sync/core_calls.h"
#include "sync/sync_controller.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::sync {
namespace {

using platform::loop::Task;
using kern::records::CoreSyncReport;
using Pass = std::expected<CoreSyncReport, kern::error::CoreError>;

constexpr std::string_view kRootName = "Je Kestrove-map";

bool is_pass_through(const kern::error::CoreError& error) {
  return error.kind() == kern::error::CoreError::Kind::Busy || error.kind() == kern::error::CoreError::Kind::Cancelled;
}

}  // namespace

void SyncController::end_round(std::chrono::nanoseconds started) {
  const auto elapsed = std::chrono::duration<double>(parts_.clock.continuous_now() - started).count();
  char text[32];
  // Written the same whatever the process's locale.
  const auto written = std::to_chars(text, text + sizeof text, elapsed, std::chars_format::fixed, 1);
  calls::log().debug("ronde klaar na " + std::string(text, written.ptr) + " s");
  // A round's reads of a large unit free most of what they took; without handing it back the process keeps the
  // high-water mark of every thread's heap resident.
  ::malloc_trim(0);
}

Task<void> SyncController::do_round(appshared::rounds::RoundToken token) {
  if (!core_) co_return;
  if (!token.is_current()) co_return;
  // The round's own hold on the core: a stop or a sign-out cannot free it under a running call.
  const CorePointer core = core_;
  // The round runs to its end on its own, also when the controller is destroyed meanwhile: after every wait it
  // first looks whether the controller is still there.
  const std::weak_ptr<int> life = life_;
  const auto started = parts_.clock.continuous_now();
  calls::log().debug("ronde begint");

  const std::uint64_t notices_before = work_notices_;
  auto passing = platform::loop::on_worker(parts_.pool, parts_.loop,
                                           [core]() -> Pass { return calls::held(core->sync_all(), "sync"); });
  // Ends with the pass: destroyed, it takes its timer and its hold on the core with it.
  std::optional<Task<void>> following(follow_progress(core, token));
  Pass pass = co_await passing;
  following.reset();
  if (life.expired()) co_return;
  if (!token.is_current()) co_return end_round(started);

  // The pass pushed what was queued when it began. When the extension queued more while it ran, those
  // changes go now, once, in this round, rather than after the rest before the next one (whose request the
  // notice made, and which still comes).
  if (pass && work_notices_ != notices_before) {
    auto pushing = platform::loop::on_worker(parts_.pool, parts_.loop, [core] { return push_open_units(*core); });
    following.emplace(follow_progress(core, token));
    SecondPush second = co_await pushing;
    following.reset();
    if (life.expired()) co_return;
    if (!token.is_current()) co_return end_round(started);
    for (const auto& failure : second.failures) {
      if (!is_pass_through(failure)) calls::log().info("ronde: " + kind_name(failure));
    }
    for (auto& push : second.pushes) pass->pushes.push_back(std::move(push));
  }

  if (!pass) {
    if (!is_pass_through(pass.error())) {
      last_error_ = pass.error();
      calls::log().info("ronde: " + kind_name(pass.error()));
    }
  } else {
    const CoreSyncReport& report = *pass;
    last_error_.reset();
    for (const auto& pull : report.pulls) {
      if (!unit_names_.contains(pull.folder_id)) {
        unit_names_.emplace(pull.folder_id, std::string());
        last_folders_.reset();
      }
    }
    std::size_t outcomes = 0;
    for (const auto& push : report.pushes) {
      outcomes += static_cast<std::size_t>(std::ranges::count_if(push.outcomes, [](const auto& outcome) {
        return !std::holds_alternative<kern::records::CoreOpResult::Deferred>(outcome.result.value);
      }));
    }
    if (outcomes > 0) calls::log().info("app-ronde: " + std::to_string(outcomes) + " uitkomsten");
    mounts_refused_ = report.mounts_refused;
    mounts_held_back_ = report.mounts_held_back;
    if (appshared::status::report_has_news(report)) parts_.domain.signal_working_set();
  }

  {
    const auto invites = appshared::notices::pending_invites(snapshot_.units, {}, {});
    const bool wants = parts_.notifications.wants_names(invites, snapshot_.units);
    const bool force = wants || (pass && !pass->mounted.empty());
    auto refreshing = refresh_folders_if_due(core, force, token);
    co_await refreshing;
  }
  if (life.expired()) co_return;
  if (!token.is_current()) co_return end_round(started);

  ReadInputs inputs{.names = unit_names_, .sharers = unit_sharers_};
  if (pass) {
    inputs.changed = appshared::status::changed_item_ids(*pass);
    inputs.mounted = pass->mounted;
  }
  inputs.watches = parts_.share.watches();
  if (auto container = parts_.layout ? parts_.layout() : std::unexpected(appshared::SharedError::io())) {
    auto hidden = appshared::extension::RememberedIds::load(container->group() / appshared::extension::kHiddenTrashFile);
    hidden.prune(parts_.clock.wall_now() - appshared::extension::kHiddenTrashLifetime);
    for (auto& id : hidden.ids()) inputs.hidden_trash.insert(std::move(id));
  }
  for (const auto& job : parts_.share.job_list()) {
    if (std::holds_alternative<appshared::sharing::ShareSplitPhase::Running>(job.split.value) && job.unit_id) {
      inputs.job_units.push_back(*job.unit_id);
    }
  }
  // Changes the core's watch pulled between the rounds are not in the pass's report: the change feed names them.
  auto reading = platform::loop::on_worker(parts_.pool, parts_.loop, [core, inputs = std::move(inputs),
                                                                      previous = snapshot_, anchor = feed_anchor_]() mutable {
    auto next_anchor = follow_feed(*core, anchor, inputs.changed);
    return std::pair(read_round(*core, inputs, previous), std::move(next_anchor));
  });
  auto [next, next_anchor] = co_await reading;
  if (life.expired()) co_return;
  if (!token.is_current()) co_return end_round(started);

  feed_anchor_ = std::move(next_anchor);
  snapshot_ = std::move(next);
  parts_.share.set_split_states(snapshot_.job_splits);
  parts_.share.run_jobs();
  parts_.notifications.note_arrivals(snapshot_.arrived);
  parts_.share.note_splits(snapshot_.splits);

  if (parts_.retry_deferred) {
    auto retrying = platform::loop::on_worker(parts_.pool, parts_.loop,
                                              [core, retry = parts_.retry_deferred] { retry(core); });
    co_await retrying;
    if (life.expired()) co_return;
    if (!token.is_current()) co_return end_round(started);
  }

  const auto now = parts_.clock.continuous_now();
  const bool due = parts_.model.domain() != model::DomainState::Ready || !last_domain_check_ ||
                   now - *last_domain_check_ > kDomainInterval;
  if (due) {
    model::DomainState state = model::DomainState::Unknown;
    for (int attempt = 1;; ++attempt) {
      if (!token.is_current()) {
        state = model::DomainState::Unknown;
        break;
      }
      auto ensuring = parts_.domain.ensure_domain_once();
      state = co_await ensuring;
      if (life.expired()) co_return;
      if (state != model::DomainState::OlderExtension || attempt == DomainController::kDomainAttempts) break;
      auto pausing = platform::loop::after(parts_.loop, DomainController::kDomainPause);
      co_await pausing;
      if (life.expired()) co_return;
    }
    if (!token.is_current()) co_return end_round(started);
    parts_.model.set_domain(state);
    last_domain_check_ = parts_.clock.continuous_now();
  }

  const auto wall = parts_.clock.wall_now();
  parts_.model.set_last_checked(wall);
  parts_.model.note_recent(snapshot_.recent_names, wall);
  for (const auto& op : snapshot_.ops) {
    if (op.state == kern::records::CoreOpState::Failed && appshared::status::lost_its_copy(op) &&
        content_lost_seen_.insert(op.op_id).second) {
      calls::log().error("een opdracht verloor haar kopie van de inhoud");
    }
  }

  parts_.notifications.round_finished();
  parts_.notifications.refresh_permission();
  publish();
  end_round(started);
}

// A long pass (a large upload, a slow server) would otherwise show the state from before it until it ends.
Task<void> SyncController::follow_progress(CorePointer core, appshared::rounds::RoundToken token) {
  const std::weak_ptr<int> life = life_;
  for (;;) {
    auto pausing = platform::loop::after(parts_.loop, kProgressInterval);
    co_await pausing;
    if (life.expired() || !token.is_current()) co_return;
    auto reading = platform::loop::on_worker(parts_.pool, parts_.loop,
                                             [core, units = snapshot_.units] { return read_progress(*core, units); });
    auto progress = co_await reading;
    if (life.expired() || !token.is_current()) co_return;
    if (!progress) continue;
    if (progress->units) snapshot_.units = std::move(*progress->units);
    snapshot_.ops = std::move(progress->ops);
    if (progress->unsent) snapshot_.unsent = *progress->unsent;
    snapshot_.current_name = std::move(progress->current_name);
    publish();
  }
}

std::optional<std::string> follow_feed(kern::synccore::SyncCoreProtocol& core, const std::optional<std::string>& anchor,
                                       std::vector<std::string>& changed) {
  const auto current = [&core]() -> std::optional<std::string> {
    auto now = core.current_anchor();
    return now ? std::optional(*now) : std::nullopt;
  };
  if (!anchor) return current();
  // An anchor of an older generation would make the core raise its scan flag, which is the extension's to
  // handle: the app starts again from the feed's end instead of asking with it.
  const auto now = current();
  if (!now) return anchor;
  const auto generation = [](const std::string& text) { return text.substr(0, text.find(':')); };
  if (generation(*anchor) != generation(*now)) return now;
  std::set<std::string> seen(changed.begin(), changed.end());
  std::string from = *anchor;
  bool more = false;
  for (int batch = 0; batch < kFeedBatches; ++batch) {
    auto changes = core.enumerate_changes(from, kFeedBatch);
    if (!changes) return now;
    for (const auto& change : changes->items) {
      if (change.kind == kern::records::CoreChangeKind::Updated && seen.insert(change.id).second) {
        changed.push_back(change.id);
      }
    }
    from = changes->anchor;
    more = changes->more;
    if (!more) break;
  }
  // More than a round reads (the other program's first load of a unit writes an entry per item): the rest is no
  // recent change of a few items, and reading it round after round would cost each round as much. The next
  // round starts from the feed's end.
  if (more) {
    if (auto end = current()) return end;
  }
  return from;
}

SecondPush push_open_units(kern::synccore::SyncCoreProtocol& core) {
  SecondPush out;
  auto ops = calls::held(core.pending_ops(std::nullopt), "sync");
  if (!ops) {
    out.failures.push_back(ops.error());
    return out;
  }
  std::vector<std::string> seen;
  for (const auto& op : *ops) {
    using State = kern::records::CoreOpState;
    if (op.state != State::Queued && op.state != State::Uploading && op.state != State::Committing) continue;
    std::string unit = op.item.substr(0, op.item.find('/'));
    if (std::ranges::find(seen, unit) != seen.end()) continue;
    seen.push_back(unit);
    auto status = core.folder_status(unit);
    if (!status || !std::holds_alternative<kern::records::CoreFolderStatus::Ok>(status->value)) continue;
    if (auto pushed = calls::held(core.push_now(unit), "sync")) {
      out.pushes.push_back(std::move(*pushed));
    } else {
      out.failures.push_back(pushed.error());
    }
  }
  return out;
}

Task<void> SyncController::refresh_folders_if_due(CorePointer core, bool force, appshared::rounds::RoundToken token) {
  const auto now = parts_.clock.continuous_now();
  if (!force && last_folders_ && now - *last_folders_ < kFolderInterval) co_return;
  const std::weak_ptr<int> life = life_;
  auto listing = platform::loop::on_worker(parts_.pool, parts_.loop, [core] { return core->folders(); });
  auto folders = co_await listing;
  if (life.expired() || !folders) co_return;
  // A round of an older generation must not overwrite what the current one knows.
  if (!token.is_current()) co_return;
  last_folders_ = parts_.clock.continuous_now();
  std::map<std::string, std::string> names;
  std::map<std::string, std::string> sharers;
  for (const auto& folder : *folders) {
    names.emplace(folder.folder_id, folder.is_root ? std::string(kRootName) : folder.name);
    if (folder.sharer) sharers.emplace(folder.folder_id, *folder.sharer);
  }
  unit_names_ = std::move(names);
  unit_sharers_ = std::move(sharers);
}

}  // namespace kestrove::app::sync

#pragma GCC diagnostic pop
