// The extension object over a FakeEngine, its own bridge and, when a test wants it, our host with the
// extension: what the extension's tests share. Collectors wait (in real time, at most 10 s) for one
// listing, batch, item or fetch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_engine.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/fileprovider/extension/extension.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/provider/host.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::fileprovider::test {

namespace provider = platform::provider;

// Hands one value from a callback, on whatever thread it runs, to a test that waits for it. The
// first value wins and later ones are only counted: after calls with 1 and then 2, wait gives 1
// and extra gives 1. Callbacks made from one Answer share its state.
template <class T>
class Answer {
 public:
  std::function<void(T)> callback() {
    // Captures the shared state and not this, so a callback that comes late, after the Answer is
    // gone, still writes to live memory.
    return [state = state_](T value) {
      std::scoped_lock lock(state->mutex);
      if (state->value) {
        ++state->extra;
        return;
      }
      state->value = std::move(value);
      state->changed.notify_all();
    };
  }
  std::optional<T> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mutex);
    // The result of the wait is not needed: after a timeout value is still empty, and the caller
    // gets nullopt.
    state_->changed.wait_for(lock, limit, [&] { return state_->value.has_value(); });
    // Returns a copy and leaves the value in place, so waiting again gives the same answer at
    // once.
    return state_->value;
  }
  // Does not wait, so it counts only the surplus calls that have arrived so far.
  int extra() const {
    std::scoped_lock lock(state_->mutex);
    return state_->extra;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    int extra = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Each did_enumerate call becomes one group, so a test can check how items were split as well as
// which came. all joins the groups in order of arrival.
struct Listing {
  std::vector<std::vector<provider::Item>> groups;
  std::vector<provider::Item> all() const {
    std::vector<provider::Item> out;
    for (const auto& g : groups) out.insert(out.end(), g.begin(), g.end());
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& i : all()) out.push_back(i.name);
    return out;
  }
};

// Gathers the groups of one enumeration and publishes them through answer when it finishes or
// fails. After an error the groups gathered so far are not part of the answer.
class ListTaker final : public provider::ListObserver {
 public:
  void did_enumerate(std::vector<provider::Item> items) override {
    std::scoped_lock lock(mutex_);
    listing_.groups.push_back(std::move(items));
  }
  void finish(std::optional<std::string> next) override {
    std::scoped_lock lock(mutex_);
    // One listing has to fit in a single page here. The check is non-fatal, so the answer is still
    // delivered below and the waiting test does not run into its time limit.
    EXPECT_FALSE(next.has_value());
    done_(listing_);
  }
  void finish_with_error(provider::Error error) override { done_(std::unexpected(std::move(error))); }
  Answer<std::expected<Listing, provider::Error>> answer;

 private:
  std::mutex mutex_;
  Listing listing_;
  // Initialised from answer, so answer has to stay declared above it: members are initialised in
  // order of declaration.
  std::function<void(std::expected<Listing, provider::Error>)> done_ = answer.callback();
};

// One batch of changes. The call counters stand apart from the lists to show the grouping: updates
// of two items and then one give three entries in updated but update_calls of 2.
struct Changes {
  std::vector<provider::Item> updated;
  std::vector<std::string> deleted;
  std::string anchor;
  bool more = false;
  int update_calls = 0;
  int delete_calls = 0;
  std::vector<std::string> updated_ids() const {
    std::vector<std::string> out;
    for (const auto& i : updated) out.push_back(i.id);
    return out;
  }
};

class ChangeTaker final : public provider::ChangeObserver {
 public:
  void did_update(std::vector<provider::Item> items) override {
    std::scoped_lock lock(mutex_);
    ++changes_.update_calls;
    for (auto& i : items) changes_.updated.push_back(std::move(i));
  }
  void did_delete(std::vector<std::string> ids) override {
    std::scoped_lock lock(mutex_);
    ++changes_.delete_calls;
    for (auto& i : ids) changes_.deleted.push_back(std::move(i));
  }
  void finish_changes(std::string anchor, bool more) override {
    std::scoped_lock lock(mutex_);
    changes_.anchor = std::move(anchor);
    changes_.more = more;
    // Passes a copy, so anything reported after the finish does not alter the published answer.
    done_(changes_);
  }
  void finish_with_error(provider::Error error) override { done_(std::unexpected(std::move(error))); }
  Answer<std::expected<Changes, provider::Error>> answer;

 private:
  std::mutex mutex_;
  Changes changes_;
  // Depends on answer being declared earlier, as in ListTaker.
  std::function<void(std::expected<Changes, provider::Error>)> done_ = answer.callback();
};

// A manager that names a temporary directory and records nothing else (for tests without a host).
class DirManager final : public provider::Manager {
 public:
  explicit DirManager(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::expected<std::filesystem::path, provider::Error> temporary_directory() override { return dir_; }
  std::optional<provider::Error> signal_enumerator(std::string_view) override { return std::nullopt; }
  std::optional<provider::Error> signal_error_resolved(const provider::Error&) override { return std::nullopt; }
  std::unique_ptr<provider::Enumerator> materialized_items() override {
    // The hook lets a test see or count the request; the caller gets a null enumerator either way.
    if (on_materialized_items) on_materialized_items();
    return nullptr;
  }
  std::unique_ptr<provider::Enumerator> pending_items() override { return nullptr; }
  std::optional<provider::Error> download(std::string_view) override { return std::nullopt; }
  std::optional<provider::Error> evict(std::string_view) override { return std::nullopt; }
  bool wait_for_stabilization(std::chrono::milliseconds) override { return true; }
  std::expected<std::filesystem::path, provider::Error> visible_path(std::string_view) override { return dir_; }
  std::expected<std::optional<std::filesystem::path>, provider::Error> remove_domain(provider::RemoveMode) override {
    return std::nullopt;
  }

  // Runs on the caller's thread each time the set of materialized items is asked for.
  std::function<void()> on_materialized_items;

 private:
  std::filesystem::path dir_;
};

// Builds the engine, the bridge over it and the extension over the bridge, but starts nothing: a
// test fills the engine, calls start, then asks through list, changes or item. The order of the
// members matters, since temp is derived from dir and manager from temp.
struct World {
  kestrove::test::TempDir dir;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<bridge::CoreBridge> bridge;
  std::shared_ptr<extension::FileProviderExtension> ext;
  std::filesystem::path temp = dir.path() / "tmp";
  DirManager manager{temp};
  bool app_running = false;

  World() {
    // The initialiser of temp only forms the path; the directory itself is made here.
    std::filesystem::create_directories(temp);
    // The opener captures the engine pointer as it is now, so assigning another engine to the
    // member later does not reach the bridge. app_running is read through this at each call, so a
    // test can change it after construction; that capture is also why World cannot be copied.
    bridge = std::make_shared<bridge::CoreBridge>(bridge::BridgeEnv{
        .clock = platform::clock::system_clock(),
        .open = [e = engine](const std::filesystem::path&) -> bridge::CoreResult<std::shared_ptr<bridge::BridgeCore>> {
          return bridge::bridge_core_over(e);
        },
        .app_running = [this] { return app_running; },
        .signals = nullptr,
        .container = dir.path(),
    });
    ext = std::make_shared<extension::FileProviderExtension>(bridge);
  }
  // Drops the core while the members are still alive, because the bridge holds a lambda that reads
  // app_running through this.
  ~World() { (void)ext->drop_core(std::chrono::seconds(10)); }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // A root "u/root" holding a folder "u/map" with "u/map/in.txt" ... (ids are "<unit>/<node>").
  void small_tree() {
    // The tree is written straight into items, because put would lock the mutex already held here.
    std::scoped_lock lock(engine->mutex);
    engine->root = "u/root";
    auto root = FakeEngine::folder("u/root", "", "");
    // folder always sets a parent, here an empty string; the reset leaves the root with none at
    // all.
    root.parent.reset();
    engine->items[root.id] = root;
    engine->items["u/map"] = FakeEngine::folder("u/map", "u/root", "map");
    engine->items["u/los.txt"] = FakeEngine::file("u/los.txt", "u/root", "los.txt");
    // Ids do not follow the path: this file lies in the folder u/map, yet its id is u/in.txt.
    engine->items["u/in.txt"] = FakeEngine::file("u/in.txt", "u/map", "in.txt");
    // Key 0 is what a fetch without a version reads. The item says version 1, but a fetch that
    // names version 1 gets NotFound unless a test adds content under 1.
    engine->content["u/los.txt"][0] = "los";
    engine->content["u/in.txt"][0] = "binnen";
  }

  // Without a host: the extension over a manager that only names the temporary directory.
  void start() { ext->start(manager); }

  std::expected<Listing, provider::Error> list(const std::string& container) {
    auto e = ext->enumerator(container);
    if (!e) return std::unexpected(e.error());
    auto taker = std::make_shared<ListTaker>();
    (*e)->enumerate_items(taker, "");
    // If no answer comes within 10 s, value() throws, so the test fails and does not hang.
    return taker->answer.wait().value();
  }
  std::expected<Changes, provider::Error> changes(const std::string& anchor) {
    auto e = ext->enumerator(std::string(provider::kWorkingSet));
    auto taker = std::make_shared<ChangeTaker>();
    (*e)->enumerate_changes(taker, anchor);
    // Gives a single batch. When more is set, the rest is had by calling again with the returned
    // anchor.
    return taker->answer.wait().value();
  }
  std::expected<provider::Item, provider::Error> item(const std::string& id) {
    Answer<std::expected<provider::Item, provider::Error>> a;
    // The callback owns a share of the state, so an answer that comes after the wait gave up is
    // harmless to this local.
    ext->item(id, a.callback());
    return a.wait().value();
  }
};

}  // namespace kestrove::fileprovider::test
