/*
 * Binds the watch loop's functions to the real engine. engine_watch_ops fills every member of
 * WatchOps with a lambda that captures nothing and gets the engine at each call, so the table can
 * be copied into each loop. Only start_source makes an object: an EngineSource, which owns the
 * stream and forwards to it.
 */
#include "engine/watch_ops.h"

#include <utility>

#include "kestrove/sync/watch.h"

namespace kestrove::coreapi::engine {
namespace {

namespace eng = sync::engine;

class EngineSource final : public HintSource {
 public:
  explicit EngineSource(std::unique_ptr<eng::StreamSource> source) : source_(std::move(source)) {}
  std::optional<sync::Result<eng::EventHint>> next_for(std::chrono::milliseconds wait) override {
    return source_->next_for(wait);
  }
  void stop() override { source_->stop(); }

 private:
  std::unique_ptr<eng::StreamSource> source_;
};

}  // namespace

WatchOps engine_watch_ops() {
  WatchOps ops;
  ops.start_source = [](eng::Engine& engine) -> std::unique_ptr<HintSource> {
    return std::make_unique<EngineSource>(eng::StreamSource::start(engine));
  };
  // A hint means news now, so an earlier retry wait does not hold the pull back.
  ops.pull = [](eng::Engine& engine, const core::Id16& unit) {
    return eng::pull_with(engine, unit, eng::PullOptions{.ignore_retry_wait = true, .not_during_push = true});
  };
  ops.unannounced = [](eng::Engine& engine) { return eng::take_unannounced(engine); };
  ops.owed = [](eng::Engine& engine) { return eng::take_owed_pulls(engine); };
  ops.ready_view = [](eng::Engine& engine, const core::Id16& unit) { return eng::ready_view(engine, unit); };
  ops.folders = [](eng::Engine& engine) { return eng::folders(engine); };
  ops.known_seqs = [](eng::Engine& engine) { return eng::known_seqs(engine); };
  // The wait's result goes back as it is: on true the loop ends, on false it starts a new source.
  ops.pause = [](std::chrono::milliseconds duration, const core::CancelFlag& flag) {
    return flag.wait_for(duration);
  };
  return ops;
}

}  // namespace kestrove::coreapi::engine
