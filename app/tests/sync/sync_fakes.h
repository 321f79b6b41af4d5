// The sync controller's world for its tests: a scripted core, domain service, share controller and wake source
// that write what they were asked, in order, into one journal; gates that hold a named call until the test
// opens them; and a fixture that runs the real controller, domain and notification controllers over them on a
// fake loop and clock (the core's calls run on real workers).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kestrove/appshared/container/presence.h"
#include "kestrove/appshared/requests/requests.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/log/log.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/provider/contract.h"
#include "kestrove/test/temp_dir.h"
#include "sync/card_actions.h"
#include "sync/sync_controller.h"
#include "unscripted_core.h"

namespace kestrove::app::sync::fakes {

using kern::error::CoreError;
using Kind = CoreError::Kind;
namespace records = kern::records;

// Makes the error for a kind. Four kinds have factories that take a detail and get a fixed one
// here; the others go through `of`. Tests can compare with these values, such as `busy(0)` for
// Busy.
inline kern::Error refusal(Kind kind) {
  if (kind == Kind::Blocked) return kern::Error(CoreError::blocked("tamper"));
  if (kind == Kind::Busy) return kern::Error(CoreError::busy(0));
  if (kind == Kind::Internal) return kern::Error(CoreError::internal("x"));
  if (kind == Kind::Storage) return kern::Error(CoreError::storage("x"));
  return kern::Error(CoreError::of(kind));
}

// Holds whoever passes it while closed.
class Gate {
 public:
  // Holds those who arrive from now on. Someone already waiting who has not yet woken from an
  // `open()` finds the gate closed again and keeps waiting, since the condition is checked anew
  // under the lock.
  void close() {
    std::scoped_lock lock(mutex_);
    closed_ = true;
  }
  // Lets through everyone waiting, and those who come later, until the next `close()`.
  void open() {
    std::scoped_lock lock(mutex_);
    closed_ = false;
    changed_.notify_all();
  }
  // Counts the caller in before it waits, so `waiting()` turning true proves that the call has
  // arrived. At an open gate the wait returns without giving up the lock, so the count rises and
  // falls unseen.
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !closed_; });
    --waiting_;
  }
  // Tells whether someone stands at the gate now. It does not block, so a test has to poll it, as
  // with `settle`.
  bool waiting() {
    std::scoped_lock lock(mutex_);
    return waiting_ > 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int waiting_ = 0;
};

// What every fake was asked, in order, from any thread; a call named in `gates` waits at its gate.
struct Journal {
  // Guards the entries and the lookup in `gates`. It is never held while a caller waits at a gate.
  std::mutex mutex;
  std::vector<std::string> entries;
  // Keys are complete entries such as "release_unit u1", and an entry without a gate passes
  // freely. The gates are not owned: each must outlive the calls that can reach it.
  std::map<std::string, Gate*> gates;

  // Writes the entry first and waits afterwards, so a held call is already counted.
  void note(const std::string& entry) {
    Gate* gate = nullptr;
    {
      std::scoped_lock lock(mutex);
      entries.push_back(entry);
      if (auto found = gates.find(entry); found != gates.end()) gate = found->second;
    }
    // Outside the lock on purpose: waiting with the mutex held would block every other fake's note
    // and the test's own counts until the gate opened.
    if (gate != nullptr) gate->pass();
  }
  // Returns a copy, so a test can walk through it while workers go on adding entries.
  std::vector<std::string> all() {
    std::scoped_lock lock(mutex);
    return entries;
  }
  // Compares whole entries: "item F" does not count "item F/a".
  std::size_t count(const std::string& entry) {
    std::scoped_lock lock(mutex);
    return static_cast<std::size_t>(std::ranges::count(entries, entry));
  }
  std::size_t size() {
    std::scoped_lock lock(mutex);
    return entries.size();
  }
  // Forgets the entries but leaves the gates in place.
  void clear() {
    std::scoped_lock lock(mutex);
    entries.clear();
  }
};

// Handed out by `FakeCore::watch`; stopping it shows up in the journal, so its place among the
// other calls can be checked.
struct FakeWatch : kern::synccore::WatchHandleProtocol {
  Journal& journal;
  explicit FakeWatch(Journal& j) : journal(j) {}
  void stop() const override { journal.note("watch.stop"); }
};

// The core. Reads answer empty by default; everything the test scripts is guarded by `mutex`.
struct FakeCore : testing::UnscriptedCore {
  // Not owned, and written to by calls still running on workers, so the journal has to outlive the
  // core and those calls.
  Journal& journal;
  explicit FakeCore(Journal& j) : journal(j) {}

  // Mutable because the core's methods are const. The calls take it after their journal note, so
  // one held at a gate leaves it free for the test to change the script.
  mutable std::mutex mutex;
  // Stored as a result, so a test can script either a report or an error for the whole pass.
  kern::Result<records::CoreSyncReport> pass = records::CoreSyncReport{};
  kern::Result<std::vector<records::CoreFolder>> folder_list = std::vector<records::CoreFolder>{};
  // Answers by folder id. An id missing here or in `owned` is refused, whereas a missing item,
  // mount point or split state is an empty success.
  std::map<std::string, records::CoreFolderStatus> statuses;
  std::map<std::string, bool> owned;
  kern::Result<std::vector<records::CorePendingOp>> ops = std::vector<records::CorePendingOp>{};
  kern::Result<std::uint64_t> unsent = std::uint64_t{0};
  std::map<std::string, records::CoreItem> items;
  kern::Result<std::vector<records::CoreItem>> trash = std::vector<records::CoreItem>{};
  // Lists the exceptions: a unit is in the tree unless its id is here.
  std::set<std::string> out_of_tree;
  std::map<std::string, std::string> mount_points;
  std::map<std::string, records::CoreSplitState> splits;
  // The removal each trashed item went with; items trashed together are given the same number.
  std::map<std::string, std::uint64_t> removals;
  std::set<std::string> loose;
  std::map<std::string, std::string> moved;  // trashed items moved to another unit, to the place there
  std::optional<kern::Error> action_error;  // every action's core call fails with it
  std::optional<records::CoreChangedKey> changed;
  // What the latest `watch()` call registered.
  mutable std::shared_ptr<kern::callback::ChangeListener> listener;
  // The change feed: its entries, each at the position of its index + 1 ("g:<n>"); "g" the only generation.
  std::vector<records::CoreChange> feed;

  // The position after the last entry: with three changes in the feed it is "g:3", and reading on
  // from there gives nothing until a fourth is added.
  kern::Result<std::string> current_anchor() const override {
    std::scoped_lock lock(mutex);
    return "g:" + std::to_string(feed.size());
  }
  mutable bool scan_flag_raised = false;  // asked with an anchor of another generation
  // Reads on from the position in `since`. With five entries, "g:2" and a limit of 2, the batch
  // holds entries 2 and 3 counted from 0, its anchor is "g:4" and `more` is true. At the end of
  // the feed the batch is empty and the anchor stays as it was.
  kern::Result<records::CoreChangeBatch> enumerate_changes(const std::string& since, std::uint32_t limit) const override {
    std::scoped_lock lock(mutex);
    // Without the "g:" prefix the anchor belongs to another generation: the caller gets
    // AnchorExpired, and the flag records that it happened.
    if (!since.starts_with("g:")) {
      scan_flag_raised = true;
      return std::unexpected(refusal(Kind::AnchorExpired));
    }
    // What follows the prefix has to be a number, since `stoul` throws on anything else.
    auto from = static_cast<std::size_t>(std::stoul(since.substr(2)));
    records::CoreChangeBatch batch;
    while (from < feed.size() && batch.items.size() < limit) batch.items.push_back(feed[from++]);
    // The next position to read, not the last one read, so passing it back neither repeats nor
    // skips an entry.
    batch.anchor = "g:" + std::to_string(from);
    batch.more = from < feed.size();
    return batch;
  }

  template <class T>
  kern::Result<T> action(const std::string& entry, T value) const {
    // The note comes before the error is read, so a call held at its gate is answered by the
    // `action_error` in force when the gate opens, not by the one from when the call began.
    journal.note(entry);
    std::scoped_lock lock(mutex);
    if (action_error) return std::unexpected(*action_error);
    return value;
  }
  // The same for core calls that return no value; the number of arguments picks the overload.
  kern::Result<void> action(const std::string& entry) const {
    journal.note(entry);
    std::scoped_lock lock(mutex);
    if (action_error) return std::unexpected(*action_error);
    return {};
  }

  // The fixture tells rounds apart by this entry, so it has to be written once for each pass,
  // failing ones included.
  kern::Result<records::CoreSyncReport> sync_all() const override {
    journal.note("sync_all");
    std::scoped_lock lock(mutex);
    return pass;
  }
  // push_now's answers by unit; a unit not named here answers a report of its own without outcomes.
  std::map<std::string, kern::Result<records::CorePushReport>> pushes;
  // The default report carries the id that was asked for, so it can be matched to its unit without
  // being scripted.
  kern::Result<records::CorePushReport> push_now(const std::string& id) const override {
    journal.note("push_now " + id);
    std::scoped_lock lock(mutex);
    if (auto found = pushes.find(id); found != pushes.end()) return found->second;
    records::CorePushReport report;
    report.folder_id = id;
    return report;
  }
  // The number of these entries shows whether a round read the folder list again.
  kern::Result<std::vector<records::CoreFolder>> folders() const override {
    journal.note("folders");
    std::scoped_lock lock(mutex);
    return folder_list;
  }
  // An id without a scripted status is refused, which tests also use to make a known status
  // unreadable by erasing it.
  kern::Result<records::CoreFolderStatus> folder_status(const std::string& id) const override {
    journal.note("folder_status " + id);
    std::scoped_lock lock(mutex);
    if (auto found = statuses.find(id); found != statuses.end()) return found->second;
    return refuse();
  }
  kern::Result<bool> folder_owned(const std::string& id) const override {
    journal.note("folder_owned " + id);
    std::scoped_lock lock(mutex);
    if (auto found = owned.find(id); found != owned.end()) return found->second;
    return refuse();
  }
  // Ignores the unit asked about: every caller gets the whole scripted list.
  kern::Result<std::vector<records::CorePendingOp>> pending_ops(const std::optional<std::string>&) const override {
    journal.note("pending_ops");
    std::scoped_lock lock(mutex);
    return ops;
  }
  // A fixed answer, as is the scan flag below; just the call itself can be observed.
  kern::Result<std::vector<std::string>> units_stalling_scan() const override {
    journal.note("units_stalling_scan");
    return std::vector<std::string>{};
  }
  kern::Result<records::CoreScanFlag> scan_may_touch_copies() const override {
    journal.note("scan_may_touch_copies");
    return records::CoreScanFlag{};
  }
  kern::Result<std::uint64_t> unsent_count() const override {
    journal.note("unsent_count");
    std::scoped_lock lock(mutex);
    return unsent;
  }
  // An unknown id is a success with an empty answer, so callers are tested on "no such item" and
  // not on an error.
  kern::Result<std::optional<records::CoreItem>> item(const std::string& id) const override {
    journal.note("item " + id);
    std::scoped_lock lock(mutex);
    if (auto found = items.find(id); found != items.end()) return std::optional(found->second);
    return std::optional<records::CoreItem>();
  }
  std::set<std::string> evictable_ids;                 // files whose local content may be dropped now
  std::map<std::string, records::Policy> policies;      // effective policies; OnlineOnly for the others
  kern::Result<bool> evictable(const std::string& id) const override {
    journal.note("evictable " + id);
    std::scoped_lock lock(mutex);
    return evictable_ids.contains(id);
  }
  // Not written to the journal, so it cannot be held at a gate and does not show in the entries.
  // The same goes for the other lookups here without a note, such as `unit_in_tree` and
  // `moved_to`.
  kern::Result<records::Policy> effective_policy(const std::string& id) const override {
    std::scoped_lock lock(mutex);
    if (auto found = policies.find(id); found != policies.end()) return found->second;
    return records::Policy::OnlineOnly;
  }
  kern::Result<std::vector<records::CoreItem>> trash_all() const override {
    journal.note("trash_all");
    std::scoped_lock lock(mutex);
    return trash;
  }
  kern::Result<bool> unit_in_tree(const std::string& id) const override {
    std::scoped_lock lock(mutex);
    return !out_of_tree.contains(id);
  }
  kern::Result<std::optional<std::string>> mount_point(const std::string& id) const override {
    std::scoped_lock lock(mutex);
    if (auto found = mount_points.find(id); found != mount_points.end()) return std::optional(found->second);
    return std::optional<std::string>();
  }
  kern::Result<std::optional<records::CoreSplitState>> split_state(const std::string& id) const override {
    std::scoped_lock lock(mutex);
    if (auto found = splits.find(id); found != splits.end()) return std::optional(found->second);
    return std::optional<records::CoreSplitState>();
  }
  // Empty for an item without a scripted removal, which differs from any number a test gave.
  kern::Result<std::optional<std::uint64_t>> trash_removal(const std::string& id) const override {
    std::scoped_lock lock(mutex);
    if (auto found = removals.find(id); found != removals.end()) return std::optional(found->second);
    return std::optional<std::uint64_t>();
  }
  kern::Result<bool> deleted_loose(const std::string& id) const override {
    std::scoped_lock lock(mutex);
    return loose.contains(id);
  }
  kern::Result<std::optional<std::string>> moved_to(const std::string& id) const override {
    std::scoped_lock lock(mutex);
    if (auto found = moved.find(id); found != moved.end()) return std::optional(found->second);
    return std::optional<std::string>();
  }

  // The fingerprint goes into the entry exactly as received, spaces and letter case included, so a
  // test can see which form was sent.
  kern::Result<void> confirm_owner(const std::string& id, const std::string& fingerprint) const override {
    return action("confirm_owner " + id + " " + fingerprint);
  }
  kern::Result<void> release_unit(const std::string& id) const override { return action("release_unit " + id); }
  // Answers false when no error is scripted. That is still a success of the call, and the actions
  // test expects its ordinary feedback for it.
  kern::Result<bool> retry_mount(const std::string& id) const override { return action("retry_mount " + id, false); }
  kern::Result<std::string> restore(const std::string& id) const override {
    return action("restore " + id, std::string("op"));
  }
  // The flag is spelled out, as in "unblock b1 false", so the two variants are separate entries
  // and can have separate gates.
  kern::Result<void> unblock(const std::string& id, bool trust) const override {
    return action("unblock " + id + (trust ? " true" : " false"));
  }
  // Does not go through `action()`: a value passed to that would be read before the note and
  // outside the mutex. Here `changed` is read after the gate and under the lock. A scripted action
  // error takes precedence.
  kern::Result<std::optional<records::CoreChangedKey>> changed_key(const std::string& id) const override {
    journal.note("changed_key " + id);
    std::scoped_lock lock(mutex);
    if (action_error) return std::unexpected(*action_error);
    return changed;
  }
  kern::Result<void> trust_changed_key(const std::string& id, const std::string& fingerprint) const override {
    return action("trust_changed_key " + id + " " + fingerprint);
  }
  kern::Result<records::CoreRepairReport> repair_unit(const std::string& id) const override {
    return action("repair_unit " + id, records::CoreRepairReport{});
  }
  // One entry with all ids in the order given, such as "restore_tree F F/a", so a test checks the
  // set and its order in one comparison. The answer is the number of ids.
  kern::Result<std::uint32_t> restore_tree(const std::vector<std::string>& ids) const override {
    std::string entry = "restore_tree";
    for (const auto& id : ids) entry += " " + id;
    return action(entry, static_cast<std::uint32_t>(ids.size()));
  }
  // Keeps the listener and hands out a new handle for each call, whose stop is noted separately.
  std::shared_ptr<kern::synccore::WatchHandleProtocol> watch(
      const std::shared_ptr<kern::callback::ChangeListener>& registered) const override {
    journal.note("watch");
    listener = registered;
    return std::make_shared<FakeWatch>(journal);
  }
};

// The extension process's domain service: registered and switched on unless told otherwise.
struct FakeService : DomainService {
  Journal& journal;
  explicit FakeService(Journal& j) : journal(j) {}
  // Guards the two switches below, which `list()` may read on a worker while the test changes
  // them.
  std::mutex mutex;
  bool older = false;   // another extension holds the domain
  bool enabled = true;  // the user's switch of the synced folder
  // With `older` set the list is a success without records, so the domain looks unregistered; an
  // attempt to add it then meets the refusal in `add()`.
  ServiceResult<std::vector<DomainRecord>> list() override {
    journal.note("domain.list");
    std::scoped_lock lock(mutex);
    if (older) return std::vector<DomainRecord>{};
    // Starts from the controller's own description of the domain, so the record matches what it
    // looks for, and changes just the user's switch.
    auto record = DomainController::domain();
    record.enabled = enabled;
    return std::vector<DomainRecord>{record};
  }
  // Refuses whatever the switches say. With `older` off, `list()` already reports the domain.
  ServiceResult<void> add(const DomainRecord&) override {
    journal.note("domain.add");
    return std::unexpected(ServiceError::provider(platform::provider::code::kOlderExtensionRunning));
  }
  ServiceResult<std::optional<std::filesystem::path>> remove(RemoveMode) override { return std::nullopt; }
  ServiceResult<void> set_enabled(bool) override { return {}; }
  // Noted, because the order of this signal among the core's calls can matter to a test.
  ServiceResult<void> signal_working_set() override {
    journal.note("domain.signal");
    return {};
  }
  ServiceResult<platform::provider::PendingPage> pending(std::string) override { return platform::provider::PendingPage{}; }
  ServiceResult<bool> wait_for_stabilization(std::chrono::milliseconds) override { return true; }
  ServiceResult<std::filesystem::path> visible_path(std::string_view) override { return std::filesystem::path("/x"); }
};

// Claims success for each request and opens nothing on the machine running the tests.
struct NullOpener : Opener {
  bool open(const std::filesystem::path&) override { return true; }
  bool show_items(const std::vector<std::filesystem::path>&) override { return true; }
};

// Accepts every notice and ignores removals. It has no switches for a missing service, so notices
// posted through it are never refused.
struct RecordingNotifier : Notifier {
  std::vector<Notice> posted;
  platform::loop::Task<bool> available() override { co_return true; }
  platform::loop::Task<bool> post(Notice notice) override {
    posted.push_back(std::move(notice));
    co_return true;
  }
  void remove(const std::string&) override {}
};

// Share controller double. Its jobs, watches and states are plain fields without a mutex, so the
// test and the code under test must use them from one thread; the calls with a note show their
// order among the core's.
struct FakeShare : ShareSide {
  Journal& journal;
  explicit FakeShare(Journal& j) : journal(j) {}
  Hooks hooks;
  std::vector<appshared::sharing::ShareJob> jobs;
  std::vector<appshared::sharing::SplitWatch> split_watches;
  std::map<std::string, records::CoreSplitState> states;
  std::vector<std::string> opened;
  void attach(CorePointer) override { journal.note("share.attach"); }
  void detach() override { journal.note("share.detach"); }
  // Keeps the hooks, so a test can call them as the real share controller would.
  void set_hooks(Hooks given) override { hooks = std::move(given); }
  std::vector<appshared::sharing::ShareJob> job_list() const override { return jobs; }
  std::vector<appshared::sharing::SplitWatch> watches() const override { return split_watches; }
  // Replaces the previous states as a whole: a unit missing from the new map is gone, not left at
  // its old state.
  void set_split_states(std::map<std::string, records::CoreSplitState> given) override {
    journal.note("share.split_states");
    states = std::move(given);
  }
  void run_jobs() override { journal.note("share.run_jobs"); }
  void note_splits(const std::vector<appshared::attention::SplitStatus>&) override { journal.note("share.note_splits"); }
  void open_item(const std::string& item_id) override { opened.push_back(item_id); }
};

// Wake source driven by hand: `wake()` calls the registered handlers, in order of registration, on
// the calling thread.
struct FakeWake : WakeSource {
  std::map<std::uint64_t, std::function<void()>> handlers;
  // Counts up and is not reset, so an id is not handed out twice and a late `cancel` cannot hit a
  // newer handler.
  std::uint64_t next = 1;
  std::uint64_t observe(std::function<void()> woke) override {
    handlers.emplace(next, std::move(woke));
    return next++;
  }
  void cancel(std::uint64_t id) override { handlers.erase(id); }
  void wake() {
    for (auto& [id, handler] : handlers) handler();
  }
};

// Collects the log lines of the "app" category while it lives.
struct LogLines {
  // Shared with the sink's lambda, which holds its own references: a line logged from a worker
  // while this object goes away still has a vector and a mutex to write to.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  LogLines() {
    // The sink is global to the process, so two of these at once would take each other's lines.
    platform::log::set_sink([lines = lines, mutex = mutex](platform::log::Level, std::string_view category,
                                                          std::string_view line) {
      std::scoped_lock lock(*mutex);
      // Other categories are dropped here, so `has` and `count` do not see them.
      if (category == "app") lines->emplace_back(line);
    });
  }
  ~LogLines() { platform::log::set_sink(nullptr); }
  // Counts the lines that contain `part`, not its occurrences; a line with it twice counts once.
  std::size_t count(std::string_view part) const {
    std::scoped_lock lock(*mutex);
    return static_cast<std::size_t>(
        std::ranges::count_if(*lines, [part](const auto& line) { return line.find(part) != std::string::npos; }));
  }
  bool has(std::string_view part) const {
    std::scoped_lock lock(*mutex);
    return std::ranges::any_of(*lines, [part](const auto& line) { return line.find(part) != std::string::npos; });
  }
};

// Members are destroyed in reverse order of declaration, so their order here is part of the
// design: `log` comes first and still collects what the others write while they are taken down.
struct SyncFixture : ::testing::Test {
  LogLines log;
  test::TempDir dir{"sync"};
  platform::clock::FakeClock clock;
  // Built on the fake clock, so timers come due when a test advances the clock and not by waiting.
  platform::loop::FakeLoop loop{clock};
  // The fakes are made before the pool and so outlive it: a round's work still on a worker when the test ends
  // writes to the journal until the pool has joined it.
  Journal journal;
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>(journal);
  FakeService service{journal};
  FakeShare share{journal};
  // Four workers, so that calls held at a gate leave others free to go on. A test that closes
  // several gates at once has to stay below that number.
  platform::loop::WorkerPool pool{4};
  NullOpener opener;
  DomainController domain{service, opener, loop, pool, clock};
  RecordingNotifier notifier;
  platform::settings::SettingsFile settings{dir / "instellingen.json"};
  NotificationController notifications{notifier, settings};
  FakeWake wake;
  platform::signals::MemorySignals signals{loop};
  model::AppModel model;
  int drains = 0;
  int opened_main = 0;
  // Called through this member each time, so a test can replace it even after `make()`.
  std::function<void(const CorePointer&)> retry = [this](const CorePointer&) { journal.note("retry"); };
  std::unique_ptr<SyncController> controller;
  std::unique_ptr<CardActions> cards;

  SyncFixture() { notifications.set_up(); }
  // The actions were given the controller by reference and so go first. The last run lets the loop
  // finish what was already queued while the fakes and the model still exist.
  ~SyncFixture() override {
    cards.reset();
    controller.reset();
    loop.run_ready();
  }

  std::filesystem::path group() const { return dir.path() / "groep"; }
  std::filesystem::path lock_file() const { return group() / "app-draait.slot"; }

  // Builds the controller and its card actions over the fakes. The request folder is created first
  // and may already exist, so this can be called again for a restart on the same files.
  void make() {
    std::filesystem::create_directories(group() / "verzoeken");
    const SyncParts parts{
        .model = model,
        .domain = domain,
        .share = share,
        .notifications = notifications,
        .settings = settings,
        .signals = signals,
        .wake = wake,
        .loop = loop,
        .pool = pool,
        .clock = clock,
        .hold_presence = [this] { return appshared::container::presence::hold_at(lock_file(), 1, {}); },
        .drain_requests =
            [this] {
              // Counted on every call, whether or not any request was waiting.
              ++drains;
              return appshared::requests::drain(group() / "verzoeken", clock.wall_now());
            },
        .layout = [this]() -> appshared::SharedResult<appshared::container::PathLayout> {
          return appshared::container::PathLayout(group());
        },
        .retry_deferred = [this](const CorePointer& held) { retry(held); },
        .open_main = [this] { ++opened_main; },
    };
    // The controller comes first because the card actions are given a reference to it; both get
    // the same parts.
    controller = std::make_unique<SyncController>(parts);
    cards = std::make_unique<CardActions>(*controller, parts);
  }

  template <class T>
  T run(platform::loop::Task<T> task) {
    // Steps of 10 ms, at most 400 of them, allow the task about 4 s of fake time. After a failure
    // here the result is still read, so the task is expected to finish.
    EXPECT_TRUE(drive([&task] { return task.done(); }, std::chrono::milliseconds(10)));
    return std::move(task.result());
  }
  void run(platform::loop::Task<void> task) {
    EXPECT_TRUE(drive([&task] { return task.done(); }, std::chrono::milliseconds(10)));
  }
  // Runs the loop, without moving the fake time, until `done` holds; also for what workers change themselves.
  bool settle(const std::function<bool()>& done) {
    // At most 2000 tries of 5 ms, about 10 s in all. Short tries let it notice a condition that a
    // worker changed without putting anything on the loop.
    for (int i = 0; i < 2000; ++i) {
      if (loop.run_until(done, std::chrono::milliseconds(5))) return true;
    }
    return false;
  }
  // Runs the loop, moving the fake time on by `step` whenever nothing is left to run, until `done`.
  bool drive(const std::function<bool()>& done, std::chrono::milliseconds step = std::chrono::milliseconds(500),
             int steps = 400) {
    // The defaults allow 400 steps of 500 ms, which is 200 s of fake time; a test that must not
    // reach a timeout needs a smaller step or fewer steps.
    for (int i = 0; i < steps; ++i) {
      // Looks before moving the clock, so a condition that already holds costs no fake time.
      if (loop.run_until(done, std::chrono::milliseconds(5))) return true;
      clock.advance(step);
    }
    // One last look after the final advance, without running the loop again.
    return done();
  }
  // The first round has ended: the loop sleeps.
  void start_and_finish_first_round() {
    // Keeps a controller the test has already made, for instance after changing the settings it
    // starts from.
    if (!controller) make();
    auto starting = controller->start(core);
    // Both are needed: `start` finishing does not by itself mean that the round has ended, and
    // `last_checked` shows that it has. A failed ASSERT leaves this helper but not the test that
    // called it.
    ASSERT_TRUE(loop.run_until([&] { return starting.done() && model.last_checked().has_value(); }));
  }
  // Asks for a round and waits until it ended.
  void next_round() {
    // Both values are taken before the request, so an earlier round cannot pass for the new one.
    const auto rounds = journal.count("sync_all");
    const auto checked = model.last_checked();
    controller->request_round();
    // The entry shows that a pass began and the changed `last_checked` that a round ended; either
    // alone could be seen halfway.
    ASSERT_TRUE(drive([&] { return journal.count("sync_all") > rounds && model.last_checked() != checked; }));
  }
  // Writes to the same folder that `drain_requests` empties, stamped with the fake wall time that
  // draining also uses.
  void write_request(const appshared::requests::FinderRequest& request) {
    ASSERT_TRUE(appshared::requests::write(request, group() / "verzoeken", clock.wall_now()));
  }
};

inline records::CoreFolderStatus ok() { return {records::CoreFolderStatus::Ok{}}; }
// The status of an invitation waiting for confirmation: blocked, with the owner's fingerprint as
// the detail a card is compared with.
inline records::CoreFolderStatus invited(std::string fingerprint) {
  return {records::CoreFolderStatus::Blocked{"needs_owner_confirmation", std::move(fingerprint)}};
}
// A folder in good order; a test that needs another status sets it on the result.
inline records::CoreFolder folder(std::string id, std::string name, bool root = false) {
  records::CoreFolder made;
  made.folder_id = std::move(id);
  made.name = std::move(name);
  made.is_root = root;
  made.status = ok();
  return made;
}
// The item's id is derived from the operation's, so `op("7", ...)` concerns item "i-7" and the two
// cannot be mixed up in the journal.
inline records::CorePendingOp op(std::string id, records::CoreOpKind kind, records::CoreOpState state,
                                 std::optional<std::string> error = std::nullopt) {
  records::CorePendingOp made;
  made.op_id = id;
  made.item = "i-" + id;
  made.kind = std::move(kind);
  made.state = state;
  made.error = std::move(error);
  return made;
}
// Parent, trash flag and mount keep their defaults; tests for the trash set them afterwards.
inline records::CoreItem item(std::string id, std::string name, bool folder = false) {
  records::CoreItem made;
  made.id = std::move(id);
  made.name = std::move(name);
  made.is_folder = folder;
  return made;
}

}  // namespace kestrove::app::sync::fakes
