// What the share-job queue and the share flow need of the core, as two small interfaces, and their
// implementations over an opened core. The implementations add nothing to the core's behaviour: every call
// runs on a worker (the core's calls block, the main loop must not), and its answer or its CoreError comes
// back on the main loop unchanged. Nothing is caught, mapped, logged or retried here; deciding what an
// error means is the callers' work.
//
// The callers run on the main loop and await the returned Tasks there. A Task destroyed while its call runs
// does not cancel the call; its answer is dropped.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kestrove/kern/error/core_error.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/sharing.h"
#include "kestrove/platform/loop/main_loop.h"
#include "kestrove/platform/loop/task.h"
#include "kestrove/platform/loop/worker_pool.h"

namespace kestrove::appshared::sharing {

template <class T>
using CoreResult = std::expected<T, kern::error::CoreError>;

// Everything the queue needs of the core.
class ShareJobBackend {
 public:
  virtual ~ShareJobBackend() = default;
  // Starts turning the folder into a unit of its own; the new unit's id.
  virtual platform::loop::Task<CoreResult<std::string>> make_shareable(std::string item_id) = 0;
  // The split that creates the unit; absent when the core knows none.
  virtual platform::loop::Task<CoreResult<std::optional<kern::records::CoreSplitState>>> split_state(std::string unit_id) = 0;
  // The unit the folder is being or was split into; absent when it never was.
  virtual platform::loop::Task<CoreResult<std::optional<std::string>>> split_unit_of(std::string item_id) = 0;
  virtual platform::loop::Task<CoreResult<kern::records::CoreContactKey>> contact_fingerprint(std::string email) = 0;
  virtual platform::loop::Task<CoreResult<void>> share(std::string folder_id, std::string email,
                                                       kern::records::Role role,
                                                       std::string confirmed_fingerprint) = 0;
  // The repair's report is dropped.
  virtual platform::loop::Task<CoreResult<void>> repair_unit(std::string folder_id) = 0;
};

// The two calls of the share flow.
class ShareBackend {
 public:
  virtual ~ShareBackend() = default;
  virtual platform::loop::Task<CoreResult<kern::records::CoreContactKey>> contact_fingerprint(std::string email) = 0;
  virtual platform::loop::Task<CoreResult<void>> share(std::string folder_id, std::string email,
                                                       kern::records::Role role,
                                                       std::string confirmed_fingerprint) = 0;
};

// The core's sharing calls as the backends use them: blocking, answering a value or the core's error.
template <class Core>
concept SharingCore = requires(Core& core, const std::string& text, kern::records::Role role) {
  { core.make_shareable(text) } -> std::same_as<CoreResult<std::string>>;
  { core.split_state(text) } -> std::same_as<CoreResult<std::optional<kern::records::CoreSplitState>>>;
  { core.split_unit_of(text) } -> std::same_as<CoreResult<std::optional<std::string>>>;
  { core.contact_fingerprint(text) } -> std::same_as<CoreResult<kern::records::CoreContactKey>>;
  { core.share(text, text, role, text) } -> std::same_as<CoreResult<void>>;
  { core.repair_unit(text) } -> std::same_as<CoreResult<kern::records::CoreRepairReport>>;
};

namespace detail {
// One core call on a worker, its answer on the loop. `core` is shared, so the call may outlive the caller.
template <class Call>
auto on_core(platform::loop::WorkerPool& pool, platform::loop::MainLoop& loop, Call call)
    -> platform::loop::Task<std::invoke_result_t<Call&>> {
  auto waiting = platform::loop::on_worker(pool, loop, std::move(call));
  auto answer = co_await waiting;
  co_return answer;
}
}  // namespace detail

// Copies share the core. Requires: `pool` and `loop` outlive every call.
template <SharingCore Core>
class KernShareJobBackend final : public ShareJobBackend {
 public:
  KernShareJobBackend(std::shared_ptr<Core> core, platform::loop::WorkerPool& pool, platform::loop::MainLoop& loop)
      : core_(std::move(core)), pool_(pool), loop_(loop) {}

  platform::loop::Task<CoreResult<std::string>> make_shareable(std::string item_id) override {
    return detail::on_core(pool_, loop_, [core = core_, item_id = std::move(item_id)] { return core->make_shareable(item_id); });
  }
  platform::loop::Task<CoreResult<std::optional<kern::records::CoreSplitState>>> split_state(std::string unit_id) override {
    return detail::on_core(pool_, loop_, [core = core_, unit_id = std::move(unit_id)] { return core->split_state(unit_id); });
  }
  platform::loop::Task<CoreResult<std::optional<std::string>>> split_unit_of(std::string item_id) override {
    return detail::on_core(pool_, loop_, [core = core_, item_id = std::move(item_id)] { return core->split_unit_of(item_id); });
  }
  platform::loop::Task<CoreResult<kern::records::CoreContactKey>> contact_fingerprint(std::string email) override {
    return detail::on_core(pool_, loop_, [core = core_, email = std::move(email)] { return core->contact_fingerprint(email); });
  }
  platform::loop::Task<CoreResult<void>> share(std::string folder_id, std::string email, kern::records::Role role,
                                               std::string confirmed_fingerprint) override {
    return detail::on_core(pool_, loop_,
                           [core = core_, folder_id = std::move(folder_id), email = std::move(email), role,
                            fingerprint = std::move(confirmed_fingerprint)] {
                             return core->share(folder_id, email, role, fingerprint);
                           });
  }
  platform::loop::Task<CoreResult<void>> repair_unit(std::string folder_id) override {
    return detail::on_core(pool_, loop_, [core = core_, folder_id = std::move(folder_id)]() -> CoreResult<void> {
      auto report = core->repair_unit(folder_id);
      if (!report) return std::unexpected(std::move(report.error()));
      return {};
    });
  }

 private:
  std::shared_ptr<Core> core_;
  platform::loop::WorkerPool& pool_;
  platform::loop::MainLoop& loop_;
};

template <SharingCore Core>
class KernShareBackend final : public ShareBackend {
 public:
  KernShareBackend(std::shared_ptr<Core> core, platform::loop::WorkerPool& pool, platform::loop::MainLoop& loop)
      : jobs_(std::move(core), pool, loop) {}

  platform::loop::Task<CoreResult<kern::records::CoreContactKey>> contact_fingerprint(std::string email) override {
    return jobs_.contact_fingerprint(std::move(email));
  }
  platform::loop::Task<CoreResult<void>> share(std::string folder_id, std::string email, kern::records::Role role,
                                               std::string confirmed_fingerprint) override {
    return jobs_.share(std::move(folder_id), std::move(email), role, std::move(confirmed_fingerprint));
  }

 private:
  KernShareJobBackend<Core> jobs_;
};

}  // namespace kestrove::appshared::sharing
