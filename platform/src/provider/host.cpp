#include "kestrove/platform/provider/host.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrove/core/worker.h"
#include "kestrove/platform/files/files.h"
#include "provider/replica.h"
#include "provider/waiting.h"

namespace kestrove::platform::provider {

using replica::Change;
using replica::ChangeKind;
using replica::kRootLocal;
using replica::Row;

bool resolvable(const Error& error) { return resolvable(error.domain, error.code); }

bool resolvable(std::string_view domain, std::int64_t number) {
  if (domain != kProviderDomain) return false;
  switch (number) {
    case code::kNotAuthenticated:
    case code::kInsufficientQuota:
    case code::kServerUnreachable:
    case code::kCannotSynchronize:
    case code::kExcludedFromSync:
      return true;
    default:
      return false;
  }
}

bool retry_later(const Error& error) {
  if (error.domain == kFileDomain) return error.code == file_code::kRetryLater;
  return error.domain != kProviderDomain;
}

namespace {

constexpr std::size_t kMaxPages = 100'000;
// How long the step loop's wait goes on after an edit here while more edits follow.
constexpr std::chrono::milliseconds kEditQuiet{30};
// Groups of new items with the extension at once, their answers still to come.
constexpr std::size_t kGroupsInFlight = 4;
constexpr std::size_t kMaxContent = std::size_t{1} << 31;
constexpr const char* kAnchorKey = "anchor";
constexpr const char* kDatesKey = "datums";
// Items of the change feed or of a whole listing taken per transaction, each in a hold of the lock of its own:
// a read waits for one slice at most, not for a batch (the extension's feed brings up to 500 items at once).
constexpr std::size_t kIntakeSlice = 64;

// Reading ahead of a program that reads a folder's files one after another: at most this many files fetched
// ahead of the one it opened (waiting or under way), together at most this many bytes, each at most this large,
// by this many threads of the host's own.
constexpr std::size_t kAheadFiles = 64;
constexpr std::uint64_t kAheadBytes = std::uint64_t{16} << 20;
constexpr std::uint64_t kAheadLargest = std::uint64_t{1} << 20;
constexpr std::size_t kAheadWorkers = 8;

Error file_error(std::int64_t c, std::string text) { return Error{std::string(kFileDomain), c, std::move(text)}; }
Error gone_error() { return file_error(file_code::kNoSuchFile, "het domein is verwijderd"); }
Error no_node() { return file_error(file_code::kNoSuchFile, "niet gevonden"); }
Error not_a_folder() { return file_error(file_code::kInvalidName, "geen map"); }
Error invalid_name() { return file_error(file_code::kInvalidName, "ongeldige naam"); }
Error name_taken() { return file_error(file_code::kFileExists, "bestaat al"); }
// The staged content could not become the file's content.
Error content_not_taken(const std::string& why) { return replica::storage_error("nieuwe inhoud: " + why); }
Error not_a_file() { return file_error(file_code::kInvalidName, "geen bestand"); }
Error the_root() { return file_error(file_code::kInvalidName, "de map zelf"); }

bool container_id(std::string_view id) { return id == kRootContainer || id == kTrashContainer || id == kWorkingSet; }

bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() <= 255;
}

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// A listing of a snapshot of items in pages of kSetPageSize; the page text is the offset.
class SnapshotEnumerator final : public Enumerator {
 public:
  explicit SnapshotEnumerator(std::vector<Item> items) : items_(std::move(items)) {}
  void enumerate_items(std::shared_ptr<ListObserver> observer, std::string page) override {
    std::size_t start = 0;
    if (!page.empty()) {
      try {
        std::size_t used = 0;
        start = std::stoull(page, &used);
        if (used != page.size()) throw std::invalid_argument("page");
      } catch (const std::exception&) {
        observer->finish_with_error(Error::provider(code::kNoSuchItem, "onbekende pagina"));
        return;
      }
    }
    if (start > items_.size()) start = items_.size();
    const std::size_t end = std::min(items_.size(), start + kSetPageSize);
    if (end > start) {
      observer->did_enumerate(std::vector<Item>(items_.begin() + static_cast<std::ptrdiff_t>(start),
                                                items_.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    observer->finish(end < items_.size() ? std::optional<std::string>(std::to_string(end)) : std::nullopt);
  }
  void enumerate_changes(std::shared_ptr<ChangeObserver> observer, std::string) override {
    observer->finish_with_error(Error::provider(code::kSyncAnchorExpired));
  }
  void current_anchor(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }

 private:
  std::vector<Item> items_;
};

struct Retry {
  std::chrono::nanoseconds due{0};
  std::chrono::nanoseconds pause{0};
};

}  // namespace

class Host::Impl {
 public:
  Impl(HostOptions o, std::shared_ptr<Extension> e, replica::Replica r)
      : options(std::move(o)),
        extension(std::move(e)),
        temp_dir(r.temp_dir()),
        content_dir(r.content_dir()),
        replica(std::move(r)),
        readers(replica->database()) {}

  // Constant after construction.
  HostOptions options;
  // A name a new entry may get here: a file name at all, and one the extension takes (its rule, when it has one).
  bool accepts(std::string_view name) const {
    return valid_name(name) && (!options.accepts_name || options.accepts_name(name));
  }
  std::shared_ptr<Extension> extension;

  // One step at a time.
  std::mutex step_mutex;

  // The replica's folder for files on their way in, served without the lock (every fetch asks for it) until
  // the replica goes.
  const std::filesystem::path temp_dir;
  const std::filesystem::path content_dir;  // where a fetch puts its file before it takes the lock
  std::atomic<bool> replica_gone{false};

  // Guarded by mutex.
  mutable std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<replica::Replica> replica;
  // Not guarded: the reads that need nothing kept in memory (a node, a lookup, a listing, the sets the extension
  // asks for), without the lock. Closed before the replica goes (remove_domain), and destroyed before it.
  replica::Readers readers;
  std::map<std::int64_t, Retry> retries;
  bool enumerate_due = true;
  std::optional<Error> enumeration_parked;
  Retry enumeration_retry;
  bool pending_set_changed = true;
  bool materialized_set_changed = true;
  // Counts what gives the step loop work (a signal of the extension, a resolved error, a wake); the count
  // when the last step began tells wait_for_work whether something came since.
  std::uint64_t work_arrived = 0;
  std::uint64_t work_at_step = 0;
  // Likewise the edits made here; a wait they end lasts until no edit came for kEditQuiet (the rest of a save).
  std::uint64_t edits_arrived = 0;
  std::uint64_t edits_at_step = 0;
  void note_edit_locked() {
    ++edits_arrived;
    changed.notify_all();
  }
  // A folder's listing is read from the extension without the lock, while the step may hand it a change and
  // take its answer: a listing read before that answer shows the item as it was before the edit (a folder
  // moved out back in its old folder, a removed file back in place). While listings are out, each answer
  // taken is numbered by the item's id; a listing drops the items answered after it began.
  std::uint64_t answers_taken = 0;
  int listings_out = 0;
  std::map<std::string, std::uint64_t, std::less<>> answered_at;
  void note_answered_locked(const std::string& id) {
    ++answers_taken;
    if (listings_out > 0 && !id.empty()) answered_at[id] = answers_taken;
  }
  void note_work_locked() {
    ++work_arrived;
    changed.notify_all();
  }
  // The extension answers an edit before its own listings and change feed show it: until then they bring the
  // item as it was, still carrying the version it had before the edit (a folder moved out listed in its old
  // folder, a removed file or a folder sent to the trash listed in place). Each edit answered as asked is kept
  // by the item's id with that version; a remote item still carrying it is older than what is here and not
  // taken, unless it bears a decoration the answer did not (the extension reports a failure of the edit).
  // Dropped once the item comes with another version, or when the extension says it is gone.
  struct AnsweredEdit {
    ItemVersion base;
    // Where the answer put the item; none: removed.
    std::optional<std::pair<std::string, std::string>> place;
    std::vector<std::string> decorations;
    std::uint64_t order = 0;
  };
  static constexpr std::size_t kMaxAnsweredEdits = 65'536;
  std::map<std::string, AnsweredEdit, std::less<>> answered_edits;
  std::map<std::uint64_t, std::string> answered_order;  // oldest first, for the bound
  std::uint64_t answered_count = 0;
  void forget_answered_locked(std::string_view id) {
    auto it = answered_edits.find(id);
    if (it == answered_edits.end()) return;
    answered_order.erase(it->second.order);
    answered_edits.erase(it);
  }
  // `answer`: the item as the extension answered it (a removal: as it was here), `stays` false for a removal.
  void keep_answered_locked(const std::string& id, const ItemVersion& base, const Item& answer, bool stays = true) {
    if (id.empty() || container_id(id)) return;
    forget_answered_locked(id);
    AnsweredEdit edit{.base = base, .decorations = answer.decorations, .order = ++answered_count};
    if (stays) edit.place.emplace(answer.parent, answer.name);
    answered_order.emplace(edit.order, id);
    answered_edits.emplace(id, std::move(edit));
    while (answered_edits.size() > kMaxAnsweredEdits) forget_answered_locked(answered_order.begin()->second);
  }
  // Whether `item`, from a listing or the change feed, is older than an edit answered here.
  bool stale_after_answer_locked(const Item& item) {
    auto it = answered_edits.find(item.id);
    if (it == answered_edits.end()) return false;
    const AnsweredEdit& edit = it->second;
    const bool reported = std::ranges::any_of(item.decorations, [&](const std::string& d) {
      return std::ranges::find(edit.decorations, d) == edit.decorations.end();
    });
    if (item.version != edit.base || reported) {
      forget_answered_locked(item.id);
      return false;
    }
    return !edit.place || *edit.place != std::pair(item.parent, item.name);
  }
  // Content files replaced or left; removed after the step (a request in flight may still read one), and
  // only when no row names them (a transaction that rolled back keeps its file).
  std::vector<std::string> superseded;
  // What a front holds open and how often content was replaced under a node, under a lock of their own, so an
  // open of content that is here and its release take no hold of the host's lock. Lock order: mutex ->
  // files_mutex; nothing is taken while it is held but the replica's own connection (an eviction commits its
  // row under it, so an open that pinned after the eviction reads the row without the content).
  mutable std::mutex files_mutex;
  // Nodes a front holds open: not evicted while counted. Guarded by files_mutex.
  std::map<std::int64_t, int> pins;
  // Entries changed since they were last handed to the listener (after each step, and at once after a fetch,
  // an eviction or an answer that changed what a front shows of an item).
  std::vector<NodeEvent> events;
  // How often each file's content was replaced under its node since the host opened (Node::content_generation).
  // Guarded by files_mutex; raised before the row's new version commits, so a read that sees the new row sees
  // the new count.
  std::map<std::int64_t, std::uint32_t> content_generations;
  std::uint32_t content_generation(std::int64_t local) const {
    std::scoped_lock files(files_mutex);
    auto it = content_generations.find(local);
    return it == content_generations.end() ? 0 : it->second;
  }
  void content_replaced(std::int64_t local) {
    std::scoped_lock files(files_mutex);
    ++content_generations[local];
  }
  void pin(std::int64_t local) {
    std::scoped_lock files(files_mutex);
    ++pins[local];
  }
  void unpin(std::int64_t local) {
    std::scoped_lock files(files_mutex);
    auto it = pins.find(local);
    if (it == pins.end()) return;
    if (--it->second <= 0) pins.erase(it);
  }
  bool visible = true;
  // Whether the files to keep here must be looked for again (the listing brought items), and the pauses of
  // those whose fetch failed.
  bool keep_due = true;
  // The rows whose own content policy is not inherited; read from the replica at the first look.
  std::set<std::int64_t> own_policies;
  bool policies_read = false;
  std::map<std::int64_t, Retry> keep_retries;

  // Set once when the host closes; every wait of the keeping thread ends on it.
  std::atomic<bool> closing{false};
  core::Worker keeper;

  // Empty content files made ahead for new files, off the host's lock and off the request that creates the
  // file: allocating the inode is most of what a new file costs the file system. Their names come from the
  // replica's counter like any other; one left by a stop or a crash is named by no row and goes at the next
  // open with every other unrecorded content file. Nothing is made until a front first asks for one.
  // Lock order: mutex -> spare_making -> spare_mutex.
  std::mutex spare_mutex;
  std::condition_variable spare_wake;
  std::vector<std::string> spares;  // Guarded by spare_mutex; taken from the back.
  bool spares_wanted = false;       // Guarded by spare_mutex.
  // Held while a spare is made; the replica's removal waits on it, so no file appears in a folder going away.
  std::mutex spare_making;
  core::Worker spare_maker;
  static constexpr std::size_t kSpares = 64;
  static constexpr std::size_t kSparesLow = 32;

  // A new file's row and its empty content file (a spare one when `spare` and one is ready).
  std::expected<Node, Error> create_file_node(NodeId parent, std::string_view name, bool spare);

  // A spare content file's name, or none when there is none ready (the caller makes its own).
  std::optional<std::string> take_spare() {
    std::scoped_lock l(spare_mutex);
    if (!spares_wanted) {
      spares_wanted = true;
      spare_maker = core::Worker("spare-content", [this] { make_spares(); });
    }
    if (spares.size() < kSparesLow) spare_wake.notify_one();
    if (spares.empty()) return std::nullopt;
    auto name = std::move(spares.back());
    spares.pop_back();
    return name;
  }

  void give_back_spare(std::string name) {
    std::scoped_lock l(spare_mutex);
    spares.push_back(std::move(name));
  }

  void make_spares() {
    std::unique_lock l(spare_mutex);
    for (;;) {
      spare_wake.wait(l, [&] { return closing || spares.size() < kSparesLow; });
      if (closing) break;
      const std::size_t want = kSpares - spares.size();
      l.unlock();
      std::vector<std::string> names;
      {
        std::scoped_lock lock(mutex);
        if (!replica) return;
        for (std::size_t i = 0; i < want; ++i) {
          auto name = replica->new_content_name();
          if (!name) break;
          names.push_back(std::move(*name));
        }
      }
      bool failed = names.empty();
      for (const auto& name : names) {
        std::scoped_lock making(spare_making);
        if (closing || replica_gone) return;
        const int fd = ::open((content_dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
          failed = true;
          break;
        }
        ::close(fd);
        std::scoped_lock s(spare_mutex);
        spares.push_back(name);
      }
      l.lock();
      // A disk that refuses new files: the requests make their own (and see the error) until a while has passed.
      if (failed) spare_wake.wait_for(l, std::chrono::seconds(1), [&] { return closing.load(); });
    }
  }

  // Stops making spares and removes those not taken (at the host's close).
  void stop_spares() {
    {
      std::scoped_lock l(spare_mutex);
      spare_wake.notify_all();
    }
    if (spare_maker.joinable()) spare_maker.join();
    std::scoped_lock making(spare_making);
    std::scoped_lock l(spare_mutex);
    if (replica_gone) return;
    for (const auto& name : spares) (void)::unlink((content_dir / name).c_str());
    spares.clear();
  }

  // -- Reading ahead. A program that reads a folder's files one after another would wait out one fetch for
  // each; once it opens an online-only file, the small online-only files after it in the folder (name order,
  // the order of a listing) are fetched behind it, a few at once, within the bounds above. What is fetched
  // ahead is not pinned: it is evicted as any content is. Opening an online-only file in another folder drops
  // what was ahead in the last one and cancels its fetches; so does the host's end; a failed fetch ends the
  // run (the program's own open fetches again and reports). Guarded by ahead_mutex, which is taken after the
  // lock, never before it.
  struct Ahead {
    std::int64_t folder = 0;
    std::string frontier;  // the name of the last file taken into the run
    bool exhausted = true;  // nothing after the frontier when it was last looked for
    std::deque<std::pair<std::int64_t, std::uint64_t>> queue;  // local and size, waiting for a thread
    std::map<std::int64_t, std::uint64_t> in_flight;            // being fetched by a thread
    std::uint64_t bytes = 0;  // of the waiting and the fetched
  };
  std::mutex ahead_mutex;
  std::condition_variable ahead_work;
  std::condition_variable ahead_done;
  Ahead ahead;
  std::atomic<std::uint64_t> ahead_run{0};  // a new run cancels the fetches of the last one
  std::vector<core::Worker> ahead_workers;

  // The opened `row` (with the lock or without it: the files after it are read through a read-only connection):
  // a first read (`fetching`) starts a run after it, or tops the run up; a read of a file that is here tops the
  // run of its folder up.
  void read_ahead(const Row& row, bool fetching) {
    std::unique_lock ahead_lock(ahead_mutex);
    const bool same = ahead.folder == row.parent;
    if (!same && !fetching) return;
    if (!same) {
      ahead_run.fetch_add(1);
      ahead.queue.clear();
      ahead.bytes = 0;
      for (const auto& [local, size] : ahead.in_flight) ahead.bytes += size;
      ahead.folder = row.parent;
      ahead.frontier = row.name;
      ahead.exhausted = false;
    } else {
      std::erase_if(ahead.queue, [&](const auto& entry) {
        if (entry.first != row.local) return false;
        ahead.bytes -= std::min(ahead.bytes, entry.second);
        return true;
      });
      // A first read the run did not see coming (a file listed since, or one it skipped) goes on from there.
      if (fetching) {
        ahead.frontier = row.name;
        ahead.exhausted = false;
      }
    }
    const std::size_t out = ahead.queue.size() + ahead.in_flight.size();
    if (ahead.exhausted || out >= kAheadFiles / 2 || ahead.bytes >= kAheadBytes / 2 || replica_gone) return;
    auto next = readers.online_files_after(row.parent, ahead.frontier, kAheadFiles - out, kAheadLargest);
    if (!next) return;
    if (next->size() < kAheadFiles - out) ahead.exhausted = true;
    for (auto& file : *next) {
      if (ahead.bytes + file.size > kAheadBytes) {
        ahead.exhausted = false;
        break;
      }
      ahead.frontier = std::move(file.name);
      if (file.local == row.local || ahead.in_flight.contains(file.local) ||
          std::ranges::any_of(ahead.queue, [&](const auto& entry) { return entry.first == file.local; })) {
        continue;
      }
      ahead.queue.emplace_back(file.local, file.size);
      ahead.bytes += file.size;
    }
    ahead_lock.unlock();
    ahead_work.notify_all();
  }

  // Waits while a thread reading ahead fetches `local` (without the lock), so that an open does not fetch it
  // a second time.
  void await_ahead(std::int64_t local, const std::function<bool()>& cancelled) {
    std::unique_lock ahead_lock(ahead_mutex);
    while (ahead.in_flight.contains(local) && !closing && !(cancelled && cancelled())) {
      ahead_done.wait_for(ahead_lock, std::chrono::milliseconds(20));
    }
  }

  void read_ahead_thread() {
    for (;;) {
      std::pair<std::int64_t, std::uint64_t> next;
      std::uint64_t run = 0;
      {
        std::unique_lock ahead_lock(ahead_mutex);
        ahead_work.wait(ahead_lock, [&] { return closing || !ahead.queue.empty(); });
        if (closing) return;
        next = ahead.queue.front();
        ahead.queue.pop_front();
        ahead.in_flight.emplace(next);
        run = ahead_run.load();
      }
      auto fetched = fetch(next.first, [this, run] { return closing.load() || ahead_run.load() != run; });
      {
        std::scoped_lock ahead_lock(ahead_mutex);
        ahead.in_flight.erase(next.first);
        ahead.bytes -= std::min(ahead.bytes, next.second);
        if (!fetched && ahead_run.load() == run) {
          ahead.queue.clear();  // the program's own open fetches again, and says what failed
          ahead.exhausted = true;
        }
      }
      ahead_done.notify_all();
    }
  }

  void supersede_locked(const std::optional<std::string>& name) {
    if (name) superseded.push_back(*name);
  }
  void drop_superseded_locked() {
    if (!replica) return;
    for (const auto& name : superseded) replica->drop_content(name);
    superseded.clear();
  }
  // Removes the superseded files no row names, called by the step without the lock: the names are taken
  // under it, the rows read through a read-only connection after it (a step that superseded hundreds of files
  // held the lock for milliseconds). Safe off the lock: a name is never handed out again, so a row that does
  // not name a superseded file once its transaction is over never will; the replica's folder stays while a
  // step runs (its removal waits for the step).
  void drop_superseded() {
    std::vector<std::string> names;
    {
      std::scoped_lock lock(mutex);
      if (!replica) return;
      names = std::exchange(superseded, {});
    }
    auto unnamed = readers.unnamed(std::move(names));
    if (!unnamed || replica_gone) return;
    for (const auto& name : *unnamed) (void)files::remove_entry(content_dir / name);
  }

  std::chrono::nanoseconds now() const { return options.clock->continuous_now(); }

  // Not guarded by mutex: held while the listener runs, so that once set_listener() returned the old one runs
  // no more (the front it belongs to may be going).
  std::mutex listener_mutex;
  NodeListener listener;  // Guarded by listener_mutex.
  // The entries changed so far, with their nodes' content generations, for the listener.
  std::vector<NodeEvent> take_events_locked() {
    auto out = std::exchange(events, {});
    for (auto& e : out) {
      if (e.node) e.content_generation = content_generation(*e.node);
    }
    return out;
  }
  // Hands what changed to the listener now (called without the lock).
  void tell_listener(std::vector<NodeEvent> news) {
    if (news.empty()) return;
    std::scoped_lock lock(listener_mutex);
    if (listener) listener(news);
  }
  void tell_listener() {
    std::vector<NodeEvent> news;
    {
      std::scoped_lock lock(mutex);
      news = take_events_locked();
    }
    tell_listener(std::move(news));
  }
  // What a front shows of a row changed in place (its size, date or rights, whether its content is here): it
  // drops what it cached of the entry.
  void attributes_changed_locked(const Row& r) { events.push_back({r.parent, r.name, r.local}); }

  // -- Helpers; all need the lock.
  std::expected<Row, Error> resolve_locked(std::string_view path) {
    if (!replica) return std::unexpected(gone_error());
    auto row = replica->get(kRootLocal);
    if (!row) return std::unexpected(row.error());
    Row at = **row;
    for (const auto& part : split(path)) {
      auto next = replica->child(at.local, part);
      if (!next) return std::unexpected(next.error());
      if (!*next) return std::unexpected(file_error(file_code::kNoSuchFile, "niet gevonden: " + std::string(path)));
      at = **next;
    }
    return at;
  }

  // The row of `node`, there and not deleted.
  std::expected<Row, Error> live_locked(NodeId node) {
    if (!replica) return std::unexpected(gone_error());
    auto row = replica->get(node);
    if (!row) return std::unexpected(row.error());
    if (!*row || (*row)->deleted) return std::unexpected(no_node());
    return **row;
  }
  std::expected<Row, Error> live_folder_locked(NodeId node) {
    auto folder = live_locked(node);
    if (folder && folder->kind != ItemKind::Folder) return std::unexpected(not_a_folder());
    return folder;
  }
  // Host::rename_node under the lock (the replica is there).
  std::expected<void, Error> rename_locked(NodeId node, NodeId new_parent, std::string_view name);
  // The rename of `moved` into `folder` under `name`, where `there` is what that name holds now: each row as
  // read in the caller's transaction, which the writes go into (the caller commits them, or rolls them back on
  // an error).
  std::expected<void, Error> rename_rows_locked(const Row& moved, const Row& folder, const std::optional<Row>& there,
                                                std::string_view name);
  // The folder a new entry named `name` goes into: the name is one this host accepts and free there.
  std::expected<Row, Error> new_entry_locked(NodeId parent, std::string_view name) {
    if (!replica) return std::unexpected(gone_error());
    if (!accepts(name)) return std::unexpected(invalid_name());
    auto folder = live_folder_locked(parent);
    if (!folder) return folder;
    auto taken = replica->child(parent, std::string(name));
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::unexpected(name_taken());
    return folder;
  }

  // The folder an entry at `path` is in (or goes into), and its name; the name is one this host accepts.
  std::expected<std::pair<Row, std::string>, Error> place_locked(std::string_view path) {
    auto parts = split(path);
    if (parts.empty() || !accepts(parts.back())) {
      return std::unexpected(invalid_name());
    }
    std::string name = parts.back();
    parts.pop_back();
    std::string parent_path;
    for (const auto& p : parts) parent_path += p + "/";
    auto parent = resolve_locked(parent_path);
    if (!parent) return std::unexpected(parent.error());
    return std::pair{*parent, name};
  }

  std::expected<std::string, Error> path_of_locked(const Row& row) {
    std::vector<std::string> names;
    Row at = row;
    for (std::size_t depth = 0; at.local != kRootLocal; ++depth) {
      if (depth > 10'000) return std::unexpected(replica::storage_error("replica: lus in de boom"));
      names.push_back(at.name);
      auto parent = replica->get(at.parent);
      if (!parent) return std::unexpected(parent.error());
      if (!*parent) return std::unexpected(replica::storage_error("replica: ouder ontbreekt"));
      at = **parent;
    }
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) out += (out.empty() ? "" : "/") + *it;
    return out;
  }

  // Adds `fields` to the item's change (a creation or deletion stays what it is).
  std::expected<void, Error> merge_change_locked(std::int64_t local, ChangeKind kind, Fields fields) {
    auto existing = replica->change(local);
    if (!existing) return std::unexpected(existing.error());
    return merge_change_locked(local, kind, fields, *existing);
  }
  // The same where the caller read the item's change (`existing`) in this transaction.
  std::expected<void, Error> merge_change_locked(std::int64_t local, ChangeKind kind, Fields fields,
                                                 const std::optional<Change>& existing) {
    Change c;
    c.local = local;
    if (existing) {
      c = *existing;
      if (kind == ChangeKind::Delete) {
        c.kind = ChangeKind::Delete;
        c.fields = 0;
        c.parked.reset();
      } else if (c.kind != ChangeKind::Create) {
        c.kind = ChangeKind::Modify;
        c.fields |= fields;
      }
    } else {
      c.kind = kind;
      c.fields = fields;
    }
    ++c.edits;
    pending_set_changed = true;
    // Handed on soon (wait_for_work): what the extension lists before its own reads show an answered edit is
    // held back (stale_after_answer_locked).
    note_edit_locked();
    return replica->put_change(c);
  }

  // The empty content of a file made here: nothing to lose in a crash (the file is dropped at the next open
  // until its first content is committed), so nothing is synced.
  std::expected<void, Error> empty_content_locked(const std::string& name) {
    const int fd = ::open((replica->content_dir() / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(replica::storage_error("inhoud: " + std::string(std::strerror(errno))));
    ::close(fd);
    return {};
  }

  std::expected<void, Error> write_content_locked(const std::string& name, std::string_view bytes) {
    auto written = files::write_atomic(replica->content_dir() / name, bytes, 0600);
    if (!written) return std::unexpected(replica::storage_error("inhoud: " + written.error().describe()));
    return {};
  }

  std::expected<std::vector<Row>, Error> subtree_locked(std::int64_t local) {
    std::vector<Row> out;
    std::vector<std::int64_t> todo{local};
    while (!todo.empty()) {
      const auto at = todo.back();
      todo.pop_back();
      auto kids = replica->children(at, true);
      if (!kids) return std::unexpected(kids.error());
      for (auto& k : *kids) {
        todo.push_back(k.local);
        out.push_back(std::move(k));
      }
    }
    return out;
  }

  // The subtree below `local`, then `local` itself when it still has a row.
  std::expected<std::vector<Row>, Error> subtree_and_self_locked(std::int64_t local) {
    auto rows = subtree_locked(local);
    if (!rows) return rows;
    auto self = replica->get(local);
    if (!self) return std::unexpected(self.error());
    if (*self) rows->push_back(**self);
    return rows;
  }

  // The extension says the item is gone. What has local changes stays as a creation (with its ancestors);
  // the rest leaves the replica. True when something of the subtree stayed.
  std::expected<bool, Error> remote_gone_locked(const Row& row) {
    bool kept = false;
    auto kids = replica->children(row.local, true);
    if (!kids) return std::unexpected(kids.error());
    for (const auto& k : *kids) {
      auto k_kept = remote_gone_locked(k);
      if (!k_kept) return std::unexpected(k_kept.error());
      kept = kept || *k_kept;
    }
    auto c = replica->change(row.local);
    if (!c) return std::unexpected(c.error());
    const bool local_edit = *c && (*c)->kind != ChangeKind::Delete && !row.deleted;
    if (kept || local_edit) {
      Row again = row;
      again.id.reset();
      again.deleted = false;
      if (auto u = replica->update(again); !u) return std::unexpected(u.error());
      Change create{.local = row.local, .kind = ChangeKind::Create, .fields = field::kAll};
      create.edits = (*c ? (*c)->edits : 0) + 1;
      // Changed here while it was deleted there: the extension hears that the creation answers a conflict.
      if (row.id && local_edit) create.options = create_option::kDeletionConflicted;
      if (auto p = replica->put_change(create); !p) return std::unexpected(p.error());
      pending_set_changed = true;
      return true;
    }
    if (row.content) materialized_set_changed = true;
    supersede_locked(row.content);
    if (*c) pending_set_changed = true;
    if (auto e = replica->erase(row.local); !e) return std::unexpected(e.error());
    events.push_back({row.parent, row.name, std::nullopt});
    return false;
  }

  // A remote item as the replica takes it; false when its parent is not known yet.
  std::expected<bool, Error> apply_remote_locked(const Item& item) {
    if (container_id(item.id) || item.id.empty()) return true;
    if (stale_after_answer_locked(item)) return true;
    auto existing = replica->by_id(item.id);
    if (!existing) return std::unexpected(existing.error());
    if (item.parent == kTrashContainer) {
      // Trashed items are not part of the folder here.
      if (!*existing) return true;
      auto kept = remote_gone_locked(**existing);
      if (!kept) return std::unexpected(kept.error());
      return true;
    }
    auto parent = replica->by_id(item.parent);
    if (!parent) return std::unexpected(parent.error());
    if (!*parent) return false;
    if ((*parent)->kind != ItemKind::Folder) return true;  // a parent that is no folder: not taken
    if (*existing) {
      // An item cannot go into itself or below: such an update is not taken.
      Row at = **parent;
      for (std::size_t depth = 0; at.local != kRootLocal; ++depth) {
        if (at.local == (*existing)->local || depth > 10'000) return true;
        auto up = replica->get(at.parent);
        if (!up) return std::unexpected(up.error());
        if (!*up) break;
        at = **up;
      }
      auto c = replica->change((*existing)->local);
      if (!c) return std::unexpected(c.error());
      if (*c) return true;  // the local change wins until it is accepted
      const Row was = **existing;
      Row r = remote_row(was, item, (*parent)->local);
      // A listing names every item of the folder again: one it brings unchanged costs no write, and the
      // front keeps what it cached of it.
      if (r == was) return true;
      if (was.kind == ItemKind::File && was.version.content != item.version.content) content_replaced(r.local);
      if (was.content && was.version.content != item.version.content) {
        supersede_locked(was.content);
        r.content.reset();  // stale here; fetched again when opened
        materialized_set_changed = true;
      }
      events.push_back({was.parent, was.name, r.local});
      if (auto u = replica->update(r); !u) return std::unexpected(u.error());
      note_policy_locked(r.local, r.content_policy);
      events.push_back({r.parent, r.name, r.local});
      return true;
    }
    Row fresh;
    fresh.id = item.id;
    const Row r = remote_row(fresh, item, (*parent)->local);
    auto inserted = replica->insert(r);
    if (!inserted) return std::unexpected(inserted.error());
    note_policy_locked(*inserted, r.content_policy);
    events.push_back({r.parent, r.name, *inserted});
    return true;
  }

  // The row `was` as a remote item in the folder `parent` (a local row number) leaves it.
  static Row remote_row(const Row& was, const Item& item, std::int64_t parent) {
    Row r = was;
    r.parent = parent;
    r.name = item.name;
    r.kind = item.kind;
    r.size = item.size;
    r.version = item.version;
    r.symlink_target = item.symlink_target;
    take_attrs(r, item);
    return r;
  }

  // The items of a listing of `folder` that change something here: those the replica holds in that folder
  // exactly as listed, and those with a local change waiting (it wins until accepted), are left out, read
  // with two queries for the whole folder instead of several per item.
  std::expected<std::vector<Item>, Error> changed_in_listing_locked(std::int64_t folder, std::vector<Item> items) {
    return changed_in_listing(folder, std::move(items), replica->children(folder, true),
                              replica->waiting_children(folder));
  }
  // The same through a read-only connection, without the lock: what it leaves out was so in a committed state;
  // what it keeps is judged again under the lock.
  std::expected<std::vector<Item>, Error> changed_in_listing_read(std::int64_t folder, std::vector<Item> items) {
    return changed_in_listing(folder, std::move(items), readers.children(folder, true), readers.waiting_children(folder));
  }
  static std::expected<std::vector<Item>, Error> changed_in_listing(
      std::int64_t folder, std::vector<Item> items, const std::expected<std::vector<Row>, Error>& rows,
      const std::expected<std::set<std::int64_t>, Error>& waiting) {
    if (!rows) return std::unexpected(rows.error());
    if (!waiting) return std::unexpected(waiting.error());
    std::map<std::string, const Row*, std::less<>> held;
    for (const auto& row : *rows) {
      if (row.id) held.emplace(*row.id, &row);
    }
    std::erase_if(items, [&](const Item& item) {
      auto it = held.find(item.id);
      if (it == held.end()) return false;
      const Row& was = *it->second;
      if (waiting->contains(was.local)) return true;
      return remote_row(was, item, folder) == was;
    });
    return items;
  }

  static void take_attrs(Row& r, const Item& item) {
    r.capabilities = item.capabilities;
    r.content_policy = item.content_policy;
    r.decorations = item.decorations;
    r.user_info = item.user_info;
    // An item that says no date keeps the one it had here.
    if (item.content_modification_date) r.content_modification_date = item.content_modification_date;
  }

  // When content written here was last changed: the new content file's own time (a front that set the
  // time of the file it staged keeps it).
  static std::chrono::system_clock::time_point written_at(const struct stat& st) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }

  // Takes `items` in slices (kIntakeSlice), each in a transaction and a hold of the lock of its own (the lock is
  // taken here); returns those whose parent was not known yet, in their order, for apply_all_locked (moved out
  // of `items`; the others stay as they were). A slice taken stays taken: what brings the items again (the batch
  // after a crash, the next listing) finds them as they are and writes nothing for them.
  std::expected<std::vector<Item>, Error> apply_in_slices(std::vector<Item>& items) {
    std::vector<Item> later;
    for (std::size_t at = 0; at < items.size(); at += kIntakeSlice) {
      const std::size_t end = std::min(items.size(), at + kIntakeSlice);
      std::scoped_lock lock(mutex);
      if (!replica) return std::unexpected(gone_error());
      keep_due = true;
      auto applied = replica->transaction([&]() -> std::expected<void, Error> {
        for (std::size_t i = at; i < end; ++i) {
          auto taken = apply_remote_locked(items[i]);
          if (!taken) return std::unexpected(taken.error());
          if (!*taken) later.push_back(std::move(items[i]));
        }
        return {};
      });
      if (!applied) return std::unexpected(applied.error());
    }
    return later;
  }

  // Items in any order: a child waits for its parent; those whose parent never comes are left out.
  std::expected<void, Error> apply_all_locked(std::vector<Item> items) {
    if (!items.empty()) keep_due = true;
    while (!items.empty()) {
      std::vector<Item> later;
      for (auto& item : items) {
        auto applied = apply_remote_locked(item);
        if (!applied) return std::unexpected(applied.error());
        if (!*applied) later.push_back(std::move(item));
      }
      if (later.size() == items.size()) break;
      items = std::move(later);
    }
    return {};
  }

  std::expected<void, Error> apply_deleted_locked(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      forget_answered_locked(id);
      auto row = replica->by_id(id);
      if (!row) return std::unexpected(row.error());
      if (!*row) continue;
      auto kept = remote_gone_locked(**row);
      if (!kept) return std::unexpected(kept.error());
    }
    return {};
  }

  Item item_of_locked(const Row& row) {
    Item item = item_of(row);
    auto parent = replica->get(row.parent);
    if (parent && *parent) item.parent = (*parent)->id.value_or("");
    return item;
  }
  // The row as an item, all but its parent's id.
  static Item item_of(const Row& row) {
    Item item;
    item.id = row.id.value_or("");
    item.name = row.name;
    item.kind = row.kind;
    item.size = row.size;
    item.version = row.version;
    item.symlink_target = row.symlink_target;
    item.content_modification_date = row.content_modification_date;
    item.content_policy = row.content_policy;
    return item;
  }

  void back_off_locked(std::int64_t local) {
    auto& r = retries[local];
    r.pause = r.pause.count() == 0 ? std::chrono::nanoseconds(kFirstRetry)
                                   : std::min<std::chrono::nanoseconds>(r.pause * 2, kLongestRetry);
    r.due = now() + r.pause;
  }

  // -- Fetching content (no lock held while the extension works). A fetch that comes back after the item's
  // content changed on the server brought the old content: it is dropped and the new one fetched.
  // The item's id and version as the caller read them under the lock, so that the first try need not read them
  // again.
  // It also names the content file the answer goes to, so that the file is put in place before the lock is
  // taken again (a name never given out goes unused when the fetch fails).
  struct FetchFrom {
    std::string id;
    ItemVersion version;
    std::string content_name;
  };
  // What a fetch of `row` starts from (needs the lock).
  std::expected<FetchFrom, Error> fetch_from_locked(const Row& row) {
    auto name = replica->new_content_name();
    if (!name) return std::unexpected(name.error());
    return FetchFrom{row.id.value_or(""), row.version, std::move(*name)};
  }
  // The content file, or none when the item went (or kept changing) while it was fetched. What the fetch changed
  // goes to the listener before it returns.
  std::expected<std::optional<std::filesystem::path>, Error> fetch(std::int64_t local,
                                                                   const std::function<bool()>& cancelled = {},
                                                                   std::optional<FetchFrom> from = std::nullopt) {
    for (int attempt = 0;; ++attempt) {
      bool stale = false;
      std::vector<NodeEvent> news;
      auto fetched = fetch_once(local, cancelled, std::exchange(from, std::nullopt), stale, news);
      tell_listener(std::move(news));
      if (!fetched || !stale) return fetched;
      if (attempt >= 4) return std::optional<std::filesystem::path>();
    }
  }
  std::expected<std::optional<std::filesystem::path>, Error> fetch_once(std::int64_t local,
                                                                        const std::function<bool()>& cancelled,
                                                                        std::optional<FetchFrom> from, bool& stale,
                                                                        std::vector<NodeEvent>& news) {
    if (!from) {
      std::scoped_lock lock(mutex);
      if (!replica) return std::unexpected(gone_error());
      auto row = replica->get(local);
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(no_node());
      if ((*row)->content) return std::optional(replica->content_dir() / *(*row)->content);
      if (!(*row)->id) return std::unexpected(file_error(file_code::kNoSuchFile, "nog niet aangemaakt"));
      auto start = fetch_from_locked(**row);
      if (!start) return std::unexpected(start.error());
      from = std::move(*start);
    }
    const ItemVersion version = from->version;
    waiting::Waiter<std::expected<Fetched, Error>> waiter;
    auto progress = extension->fetch_contents(std::move(from->id), version, waiter.callback());
    auto answer = waiter.wait_unless(options.answer_wait, cancelled);
    if (!answer) {
      if (progress) progress->cancel();
      if (cancelled && cancelled()) return std::unexpected(file_error(file_code::kUserCancelled, "afgebroken"));
      return std::unexpected(Error::retry_later());
    }
    if (!*answer) return std::unexpected(answer->error());
    // The answer's file goes in place first, then one hold of the lock commits its row and takes what changed for
    // the listener. Until a row names it the file is no one's: a commit that does not take it drops it.
    const std::string name = std::move(from->content_name);
    const auto target = content_dir / name;
    std::error_code ec;
    const bool ours = (*answer)->file.parent_path() == temp_dir;
    if (ours && !replica_gone) std::filesystem::rename((*answer)->file, target, ec);
    std::scoped_lock lock(mutex);
    if (!replica) return std::unexpected(gone_error());
    if (!ours || ec) {
      auto bytes = files::read_file((*answer)->file, kMaxContent);
      if (!bytes) return std::unexpected(replica::storage_error("opgehaald: " + bytes.error().describe()));
      if (auto w = write_content_locked(name, *bytes); !w) return std::unexpected(w.error());
      if (ours) (void)files::remove_entry((*answer)->file);
    }
    std::optional<std::filesystem::path> content;
    auto committed = replica->transaction([&]() -> std::expected<void, Error> {
      auto row = replica->get(local);
      if (!row) return std::unexpected(row.error());
      if (!*row || (*row)->content) {
        supersede_locked(name);  // gone or already here: the fetched copy is not needed
        if (*row) content = replica->content_dir() / *(*row)->content;
        return {};
      }
      if ((*row)->version.content != version.content) {
        stale = true;  // changed while it was fetched: this copy is of the content before
        supersede_locked(name);
        return {};
      }
      Row r = **row;
      r.content = name;
      r.version = (*answer)->item.version;
      r.size = (*answer)->item.size;
      materialized_set_changed = true;
      // A front shows the listed size until the content is here, and without a date of the item the content
      // file's own.
      if (r.size != (*row)->size || !r.content_modification_date) attributes_changed_locked(r);
      if (auto u = replica->update_content(local, name, r.version, r.size); !u) return u;
      content = target;
      return {};
    });
    news = take_events_locked();
    if (!committed) return std::unexpected(committed.error());
    return content;
  }

  // -- Keeping content here (ContentPolicy::Eagerly). The rows whose own policy is not inherited, known from one
  // reading of the replica and kept up to date as items arrive, so that looking for what to keep costs what lies
  // below the kept items, not what the replica holds.
  void note_policy_locked(std::int64_t local, ContentPolicy policy) {
    if (!policies_read) return;  // the first look reads every row anyway
    if (policy == ContentPolicy::Inherited) {
      own_policies.erase(local);
    } else {
      own_policies.insert(local);
    }
  }

  // The files below a kept folder, or kept themselves, whose content is not here and not waiting out a pause; each
  // row's policy is its own, else its folder's.
  std::vector<std::int64_t> to_keep_locked() {
    std::vector<std::int64_t> out;
    if (!replica) return out;
    if (!policies_read) {
      auto rows = replica->all();
      if (!rows) return out;
      for (const auto& r : *rows) {
        if (r.content_policy != ContentPolicy::Inherited) own_policies.insert(r.local);
      }
      policies_read = true;
    }
    const auto now = this->now();
    const auto wanted = [&](const Row& r) {
      if (r.kind != ItemKind::File || r.content || !r.id || r.deleted) return;
      if (auto retry = keep_retries.find(r.local); retry != keep_retries.end() && retry->second.due > now) return;
      out.push_back(r.local);
    };
    std::set<std::int64_t> walked;
    for (auto it = own_policies.begin(); it != own_policies.end();) {
      auto root = replica->get(*it);
      if (!root) return out;
      if (!*root || (*root)->content_policy == ContentPolicy::Inherited) {
        it = own_policies.erase(it);  // gone, or no longer a policy of its own
        continue;
      }
      const auto local = *it++;
      if ((*root)->content_policy != ContentPolicy::Eagerly || (*root)->deleted || walked.contains(local)) continue;
      // Down from a kept item; a row below with a policy of its own decides for what lies below it.
      std::vector<Row> pending{**root};
      while (!pending.empty()) {
        Row r = std::move(pending.back());
        pending.pop_back();
        if (!walked.insert(r.local).second) continue;
        if (r.content_policy != ContentPolicy::Inherited && r.content_policy != ContentPolicy::Eagerly) continue;
        wanted(r);
        if (r.kind != ItemKind::Folder) continue;
        auto children = replica->children(r.local, false);
        if (!children) return out;
        for (auto& child : *children) pending.push_back(std::move(child));
      }
    }
    return out;
  }

  // The keeping thread: after each listing that brought items, and when a failed fetch's pause is over, it
  // fetches what must be here, one file after another (1 s doubling to 60 s between failed tries of a file).
  void keep_content() {
    while (!closing) {
      std::vector<std::int64_t> wanted;
      {
        std::unique_lock lock(mutex);
        std::optional<std::chrono::nanoseconds> next;
        for (const auto& [local, retry] : keep_retries) next = next ? std::min(*next, retry.due) : retry.due;
        const auto until_due = next ? std::max<std::chrono::nanoseconds>(*next - now(), std::chrono::milliseconds(10))
                                    : std::chrono::nanoseconds(kLongestRetry);
        changed.wait_for(lock, until_due, [&] { return closing || keep_due; });
        if (closing) return;
        keep_due = false;
        wanted = to_keep_locked();
      }
      for (auto local : wanted) {
        if (closing) return;
        auto fetched = fetch(local, [this] { return closing.load(); });
        std::scoped_lock lock(mutex);
        if (fetched) {
          keep_retries.erase(local);
          continue;
        }
        auto& r = keep_retries[local];
        r.pause = r.pause.count() == 0 ? std::chrono::nanoseconds(kFirstRetry)
                                       : std::min<std::chrono::nanoseconds>(r.pause * 2, kLongestRetry);
        r.due = now() + r.pause;
      }
      std::scoped_lock lock(mutex);
      std::erase_if(keep_retries, [&](const auto& entry) {
        auto row = replica ? replica->get(entry.first) : std::expected<std::optional<Row>, Error>(std::nullopt);
        return !row || !*row || (*row)->content;
      });
    }
  }

  // -- The working set.
  void enumeration_failed_locked(const Error& error) {
    if (resolvable(error)) {
      enumeration_parked = error;
      return;
    }
    enumerate_due = true;
    auto& r = enumeration_retry;
    r.pause = r.pause.count() == 0 ? std::chrono::nanoseconds(kFirstRetry)
                                   : std::min<std::chrono::nanoseconds>(r.pause * 2, kLongestRetry);
    r.due = now() + r.pause;
  }

  void sync_working_set() {
    auto enumerator = extension->enumerator(std::string(kWorkingSet));
    if (!enumerator) {
      std::scoped_lock lock(mutex);
      enumeration_failed_locked(enumerator.error());
      return;
    }
    std::optional<std::string> anchor;
    {
      std::scoped_lock lock(mutex);
      if (!replica) return;
      auto a = replica->state(kAnchorKey);
      if (a) anchor = *a;
    }
    while (anchor) {
      auto collector = std::make_shared<waiting::ChangeCollector>();
      (*enumerator)->enumerate_changes(collector, *anchor);
      auto batch = collector->waiter().wait(options.answer_wait);
      {
        std::scoped_lock lock(mutex);
        if (!replica) return;
        if (!batch) {
          enumeration_failed_locked(Error::retry_later());
          return;
        }
        if (!*batch) {
          if (batch->error().domain == kProviderDomain && batch->error().code == code::kSyncAnchorExpired) {
            (void)replica->set_state(kAnchorKey, std::nullopt);
            anchor.reset();
            break;
          }
          enumeration_failed_locked(batch->error());
          return;
        }
      }
      // The batch's items in slices; the rest (those waiting for a parent), its deletions and the anchor in the
      // last transaction, so the anchor moves only once the whole batch is in.
      auto later = apply_in_slices((*batch)->updated);
      std::scoped_lock lock(mutex);
      if (!replica) return;
      auto applied = !later ? std::expected<void, Error>(std::unexpected(later.error()))
                            : replica->transaction([&]() -> std::expected<void, Error> {
                                if (auto u = apply_all_locked(std::move(*later)); !u) return u;
                                if (auto d = apply_deleted_locked((*batch)->deleted); !d) return d;
                                return replica->set_state(kAnchorKey, (*batch)->anchor);
                              });
      if (!applied) {
        enumeration_failed_locked(applied.error());
        return;
      }
      enumeration_retry = {};
      if (!(*batch)->more) return;
      anchor = (*batch)->anchor;
    }
    relist(**enumerator);
  }

  // The whole working set again: the anchor of now first, so nothing that changes during the listing is missed.
  void relist(Enumerator& enumerator) {
    waiting::Waiter<std::optional<std::string>> anchor_waiter;
    enumerator.current_anchor(anchor_waiter.callback());
    auto current = anchor_waiter.wait(options.answer_wait);
    std::vector<Item> items;
    std::string page(kInitialPage);
    for (std::size_t n = 0;; ++n) {
      if (n == kMaxPages) {
        std::scoped_lock lock(mutex);
        enumeration_failed_locked(Error::retry_later());
        return;
      }
      auto collector = std::make_shared<waiting::ListCollector>();
      enumerator.enumerate_items(collector, page);
      auto listed = collector->waiter().wait(options.answer_wait);
      if (!listed || !*listed) {
        std::scoped_lock lock(mutex);
        enumeration_failed_locked(listed ? listed->error() : Error::retry_later());
        return;
      }
      // The first page as it came (a working set comes in one page): a listing of the whole unit is not copied.
      auto& got = (*listed)->items;
      if (items.empty()) {
        items = std::move(got);
      } else {
        items.insert(items.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
      }
      if (!(*listed)->next_page) break;
      page = *(*listed)->next_page;
    }
    // The items in slices (the whole working set: a hold of the lock of seconds in one); what went there, the
    // rest and the anchor in the last transaction. Without an anchor until then, a crash lists it all again.
    auto later = apply_in_slices(items);
    // What was listed, by id: the ids themselves, moved out of the items, which go now (not a copy of each).
    std::vector<std::string> listed;
    listed.reserve(items.size() + (later ? later->size() : 0));
    for (auto& item : items) {
      if (!item.id.empty()) listed.push_back(std::move(item.id));
    }
    items = {};
    if (later) {
      for (const auto& item : *later) listed.push_back(item.id);
    }
    std::ranges::sort(listed);
    std::scoped_lock lock(mutex);
    if (!replica) return;
    if (!later) {
      enumeration_failed_locked(later.error());
      return;
    }
    auto applied = replica->transaction([&]() -> std::expected<void, Error> {
      if (auto u = apply_all_locked(std::move(*later)); !u) return u;
      auto rows = replica->places();
      if (!rows) return std::unexpected(rows.error());
      std::set<std::int64_t> gone;
      for (const auto& r : *rows) {
        if (r.id && !std::ranges::binary_search(listed, *r.id)) gone.insert(r.local);
      }
      for (const auto& r : *rows) {
        if (!gone.contains(r.local) || gone.contains(r.parent)) continue;
        auto still = replica->get(r.local);
        if (!still) return std::unexpected(still.error());
        if (!*still) continue;
        auto kept = remote_gone_locked(**still);
        if (!kept) return std::unexpected(kept.error());
      }
      return replica->set_state(kAnchorKey, current && *current ? std::optional<std::string>(**current) : std::nullopt);
    });
    if (!applied) {
      enumeration_failed_locked(applied.error());
      return;
    }
    enumeration_retry = {};
  }

  // -- Changes.
  struct Request {
    Change change;
    Item item;
    std::optional<std::filesystem::path> content;
  };

  // The changes due now, in the order they were made; a change waits for its parent's creation.
  std::vector<replica::Replica::Sendable> due_changes_locked() {
    std::vector<replica::Replica::Sendable> out;
    if (!replica) return out;
    auto sendable = replica->sendable_changes();
    if (!sendable) return out;
    const auto at = now();
    for (const auto& due : *sendable) {
      if (auto r = retries.find(due.local); r != retries.end() && r->second.due > at) continue;
      out.push_back(due);
    }
    return out;
  }

  std::optional<Request> prepare_locked(std::int64_t local) {
    auto c = replica->change(local);
    auto row = replica->get(local);
    if (!c || !*c || !row || !*row) return std::nullopt;
    if ((*c)->parked) return std::nullopt;
    Request req{**c, item_of_locked(**row), std::nullopt};
    if ((**row).content && ((*c)->fields & field::kContents) != 0 && (*c)->kind != ChangeKind::Delete) {
      req.content = replica->content_dir() / *(**row).content;
    }
    if (!(*c)->sent) {
      Change marked = **c;
      marked.sent = true;
      if (!replica->put_change(marked)) return std::nullopt;
    }
    return req;
  }

  std::expected<void, Error> accept_locked(const Request& req, const ChangeAnswer& answer) {
    return replica->transaction([&]() -> std::expected<void, Error> {
      auto row = replica->get(req.change.local);
      if (!row) return std::unexpected(row.error());
      if (!*row) {
        // Created there while it was dropped here (a temporary file renamed over another before the
        // answer came): what the extension made must go as well.
        if (req.change.kind != ChangeKind::Create || answer.item.id.empty()) return {};
        auto known = replica->by_id(answer.item.id);
        if (!known) return std::unexpected(known.error());
        if (*known) return {};
        Row gone;
        gone.id = answer.item.id;
        gone.parent = kRootLocal;
        gone.name = answer.item.name;
        gone.kind = answer.item.kind;
        gone.version = answer.item.version;
        gone.deleted = true;
        auto local = replica->insert(gone);
        if (!local) return std::unexpected(local.error());
        pending_set_changed = true;
        Change d{.local = *local, .kind = ChangeKind::Delete, .fields = 0};
        d.options = gone.kind == ItemKind::Folder ? delete_option::kRecursive : 0;
        d.edits = 1;
        return replica->put_change(d);
      }
      Row r = **row;
      bool other_rows = false;  // rows besides this one written in here (the row read stays this row's state)
      if (!answer.item.id.empty() && r.id != answer.item.id) {
        auto other = replica->by_id(answer.item.id);
        if (!other) return std::unexpected(other.error());
        if (*other && (*other)->local != r.local) {
          other_rows = true;
          // The extension answered an item the replica already had from a listing: that copy gives way.
          auto kept = remote_gone_locked(**other);
          if (!kept) return std::unexpected(kept.error());
          if (*kept) {
            auto again = replica->get((*other)->local);
            if (again && *again) {
              Row o = **again;
              o.id.reset();
              (void)replica->update(o);
            }
          }
        }
        r.id = answer.item.id;
        // The materialized set lists items by id: content this row had before it had one was not in it.
        if (r.content) materialized_set_changed = true;
      }
      r.version = answer.item.version;
      // Edited again here while the extension worked (renamed, say): the newer edit's name and date stay
      // until it is answered.
      auto waiting_now = replica->change(r.local);
      const bool newer = waiting_now && *waiting_now && (*waiting_now)->edits != req.change.edits;
      if (!newer && !answer.item.name.empty() && answer.item.name != r.name) {
        events.push_back({r.parent, r.name, r.local});
        r.name = answer.item.name;
        events.push_back({r.parent, r.name, r.local});
      }
      {
        const auto kept = r.content_modification_date;
        take_attrs(r, answer.item);
        if (newer && kept) r.content_modification_date = kept;
      }
      if (answer.fetch_content && r.content) {
        supersede_locked(r.content);
        r.content.reset();
        materialized_set_changed = true;
      }
      const Row& before = **row;
      if (r.capabilities != before.capabilities || r.content_modification_date != before.content_modification_date ||
          r.content != before.content) {
        attributes_changed_locked(r);
      }
      // Saved against the row read above and its change as read above (nothing else wrote them since), unless
      // other rows were written in between.
      if (auto u = other_rows ? replica->update(r) : replica->update(r, before); !u) return u;
      auto now_change = other_rows || !waiting_now ? replica->change(r.local) : waiting_now;
      if (!now_change) return std::unexpected(now_change.error());
      if (!*now_change) return {};
      Change c = **now_change;
      if (c.edits != req.change.edits) {
        // Edited again while the extension worked: the newer state still waits.
        if (c.kind == ChangeKind::Create) c.fields = field::kAll;
        c.kind = c.kind == ChangeKind::Delete ? ChangeKind::Delete : ChangeKind::Modify;
        c.fields |= answer.pending_fields;
        c.sent = false;
        return replica->put_change(c);
      }
      if (answer.pending_fields != 0) {
        c.kind = ChangeKind::Modify;
        c.fields = answer.pending_fields;
        c.sent = false;
        return replica->put_change(c);
      }
      pending_set_changed = true;
      return replica->erase_change(r.local);
    });
  }

  std::expected<void, Error> deletion_done_locked(const Request& req) {
    return replica->transaction([&]() -> std::expected<void, Error> {
      auto rows = subtree_and_self_locked(req.change.local);
      if (!rows) return std::unexpected(rows.error());
      for (const auto& r : *rows) {
        if (r.content) materialized_set_changed = true;
        supersede_locked(r.content);
        if (auto e = replica->erase(r.local); !e) return e;
      }
      pending_set_changed = true;
      return {};
    });
  }

  // The extension refused a deletion: the item and what was in it come back here.
  std::expected<void, Error> restore_locked(const Request& req) {
    return replica->transaction([&]() -> std::expected<void, Error> {
      auto rows = subtree_and_self_locked(req.change.local);
      if (!rows) return std::unexpected(rows.error());
      for (auto r : *rows) {
        if (!r.deleted) continue;
        r.deleted = false;
        if (auto u = replica->update(r); !u) return u;
        events.push_back({r.parent, r.name, r.local});
      }
      pending_set_changed = true;
      enumerate_due = true;
      return replica->erase_change(req.change.local);
    });
  }

  void park_locked(const Request& req, const Error& error) {
    (void)replica->transaction([&]() -> std::expected<void, Error> {
      auto c = replica->change(req.change.local);
      if (!c || !*c) return {};
      Change parked = **c;
      parked.parked = Error{error.domain, error.code, {}};
      return replica->put_change(parked);
    });
  }

  // A modification of an item the extension does not know: it becomes a creation.
  void recreate_locked(const Request& req) {
    (void)replica->transaction([&]() -> std::expected<void, Error> {
      auto row = replica->get(req.change.local);
      if (!row || !*row) return {};
      auto kept = remote_gone_locked(**row);
      if (!kept) return std::unexpected(kept.error());
      return {};
    });
  }

  void send(std::int64_t local) {
    std::optional<Request> req;
    {
      std::scoped_lock lock(mutex);
      if (!replica) return;
      req = prepare_locked(local);
    }
    if (!req) return;
    const auto& c = req->change;
    if (c.kind == ChangeKind::Delete) {
      waiting::Waiter<std::optional<Error>> waiter;
      auto row_version = req->item.version;
      auto progress = extension->delete_item(req->item.id, row_version, c.options, waiter.callback());
      auto answer = waiter.wait(options.answer_wait);
      if (!answer && progress) progress->cancel();
      std::scoped_lock lock(mutex);
      if (!replica) return;
      note_answered_locked(req->item.id);
      if (!answer) {
        back_off_locked(local);
      } else if (!*answer || ((*answer)->domain == kProviderDomain && (*answer)->code == code::kNoSuchItem)) {
        retries.erase(local);
        Item gone = req->item;
        if (auto row = replica->get(local); row && *row) gone.decorations = (*row)->decorations;
        if (deletion_done_locked(*req)) keep_answered_locked(gone.id, gone.version, gone, false);
      } else if (resolvable(**answer)) {
        park_locked(*req, **answer);
      } else if (retry_later(**answer)) {
        back_off_locked(local);
      } else {
        retries.erase(local);
        (void)restore_locked(*req);
      }
      changed.notify_all();
      return;
    }
    waiting::Waiter<std::expected<ChangeAnswer, Error>> waiter;
    ProgressPtr progress;
    if (c.kind == ChangeKind::Create) {
      auto n = new_item(*req);
      progress = extension->create_item(std::move(n.tmpl), n.fields, std::move(n.contents), n.options,
                                        waiter.callback());
    } else {
      progress = extension->modify_item(req->item, req->item.version, c.fields, req->content, 0, waiter.callback());
    }
    auto answer = waiter.wait(options.answer_wait);
    if (!answer && progress) progress->cancel();
    std::scoped_lock lock(mutex);
    if (!replica) return;
    take_answer_locked(*req, answer);
    changed.notify_all();
  }

  // The creation as the extension is asked for it: the host's own id, "may already exist" once it was sent.
  static NewItem new_item(const Request& req) {
    const auto& c = req.change;
    NewItem n;
    n.tmpl = req.item;
    n.tmpl.id = "local-" + std::to_string(c.local);
    n.fields = c.fields;
    n.contents = req.content;
    n.options = c.options | (c.sent ? create_option::kMayAlreadyExist : 0U);
    return n;
  }

  // Creations handed over together: at most this many, and content of about this many bytes (a first larger
  // file goes alone).
  static constexpr std::size_t kGroupCount = 32;
  static constexpr std::uint64_t kGroupBytes = 16ULL << 20;

  // The due changes in hand-over order, runs of creations cut into groups (one change alone otherwise). A
  // change waits for its parent's creation, so no group holds an item with its parent. Nothing is read: the
  // kinds and sizes came with the due changes (a creation edited since goes alone, hand_over_creates).
  static std::vector<std::vector<std::int64_t>> groups_of(const std::vector<replica::Replica::Sendable>& due) {
    std::vector<std::vector<std::int64_t>> out;
    bool open = false;
    std::uint64_t bytes = 0;
    for (const auto& d : due) {
      if (d.kind != ChangeKind::Create || !d.has_row) {
        out.push_back({d.local});
        open = false;
        continue;
      }
      if (!open || out.back().size() >= kGroupCount || bytes + d.size > kGroupBytes) {
        out.push_back({});
        open = true;
        bytes = 0;
      }
      out.back().push_back(d.local);
      bytes += d.size;
    }
    return out;
  }

  // A group of creations handed over, its answers still to come.
  struct HandedOver {
    std::vector<Request> reqs;
    std::vector<waiting::Waiter<std::expected<ChangeAnswer, Error>>> waiters;
    std::vector<ProgressPtr> progress;
    std::chrono::steady_clock::time_point until;
  };

  // A group of creations: marked sent in one transaction and handed over together; none when nothing of it
  // is to go as a creation. A change of the group that is no creation any more (edited since the group was
  // made) goes alone, after `before_alone` (which answers the groups handed over before this one).
  std::optional<HandedOver> hand_over_creates(const std::vector<std::int64_t>& group,
                                              const std::function<void()>& before_alone) {
    HandedOver h;
    std::vector<std::int64_t> alone;
    {
      std::scoped_lock lock(mutex);
      if (!replica) return std::nullopt;
      auto marked = replica->transaction([&]() -> std::expected<void, Error> {
        for (const auto local : group) {
          auto c = replica->change(local);
          if (!c) return std::unexpected(c.error());
          if (!*c) continue;
          if ((*c)->kind != ChangeKind::Create) {
            alone.push_back(local);
          } else if (auto req = prepare_locked(local)) {
            h.reqs.push_back(std::move(*req));
          }
        }
        return {};
      });
      if (!marked) {
        for (const auto local : group) back_off_locked(local);
        return std::nullopt;
      }
    }
    if (!alone.empty()) {
      before_alone();
      for (const auto local : alone) send(local);
    }
    if (h.reqs.empty()) return std::nullopt;
    h.waiters.resize(h.reqs.size());
    std::vector<NewItem> items;
    items.reserve(h.reqs.size());
    for (std::size_t k = 0; k < h.reqs.size(); ++k) {
      items.push_back(new_item(h.reqs[k]));
      items.back().done = h.waiters[k].callback();
    }
    h.progress = extension->create_items(std::move(items));
    // Handed over at once: each has the wait from now.
    h.until = std::chrono::steady_clock::now() + options.answer_wait;
    return h;
  }

  // The answers of a group handed over, each waited for, recorded in one transaction, each judged as a
  // creation handed over alone would be.
  void record_creates(HandedOver& h) {
    std::vector<std::optional<std::expected<ChangeAnswer, Error>>> answers;
    answers.reserve(h.reqs.size());
    for (std::size_t k = 0; k < h.reqs.size(); ++k) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(h.until - std::chrono::steady_clock::now());
      answers.push_back(h.waiters[k].wait(std::max(left, std::chrono::milliseconds(0))));
      if (!answers.back() && k < h.progress.size() && h.progress[k]) h.progress[k]->cancel();
    }
    std::scoped_lock lock(mutex);
    if (!replica) return;
    auto recorded = replica->transaction([&]() -> std::expected<void, Error> {
      for (std::size_t k = 0; k < h.reqs.size(); ++k) take_answer_locked(h.reqs[k], answers[k]);
      return {};
    });
    if (!recorded) {
      // Nothing of the answers stayed: each creation is asked again ("may already exist").
      for (const auto& r : h.reqs) back_off_locked(r.change.local);
    }
    changed.notify_all();
  }

  // The answer to a creation or modification (none: it did not come in time), recorded.
  void take_answer_locked(const Request& req, const std::optional<std::expected<ChangeAnswer, Error>>& answer) {
    const auto& c = req.change;
    const auto local = c.local;
    note_answered_locked(req.item.id);
    if (answer && *answer) note_answered_locked((*answer)->item.id);
    if (!answer) {
      back_off_locked(local);
    } else if (*answer && (*answer)->item.id.empty()) {
      back_off_locked(local);  // an answer without an id names nothing: asked again later
    } else if (*answer) {
      if (accept_locked(req, **answer)) {
        const Item& took = (*answer)->item;
        // A new name or place the extension took as asked (one it refused comes back with the old one, and
        // what it lists next puts the item back there).
        const bool moved = (c.fields & (field::kFilename | field::kParent)) != 0;
        const bool as_asked = took.parent == req.item.parent && took.name == req.item.name;
        if (c.kind == ChangeKind::Modify && took.id == req.item.id && (!moved || as_asked)) {
          keep_answered_locked(took.id, req.item.version, took);
        }
        if ((*answer)->pending_fields != 0) {
          back_off_locked(local);
        } else {
          retries.erase(local);
        }
      } else {
        back_off_locked(local);
      }
    } else if (resolvable(answer->error())) {
      park_locked(req, answer->error());
    } else if (c.kind == ChangeKind::Modify && answer->error().domain == kProviderDomain &&
               answer->error().code == code::kNoSuchItem) {
      recreate_locked(req);
    } else {
      back_off_locked(local);
    }
  }

  void notify_sets() {
    bool pending = false;
    bool materialized = false;
    {
      std::scoped_lock lock(mutex);
      pending = std::exchange(pending_set_changed, false);
      materialized = std::exchange(materialized_set_changed, false);
    }
    if (pending) {
      waiting::Waiter<bool> w;
      auto cb = w.callback();
      extension->pending_items_changed([cb] { cb(true); });
      (void)w.wait(options.answer_wait);
    }
    if (materialized) {
      waiting::Waiter<bool> w;
      auto cb = w.callback();
      extension->materialized_items_changed([cb] { cb(true); });
      (void)w.wait(options.answer_wait);
    }
  }

  // Asked for after every step that fetched or evicted something: only the rows in the set are read, through
  // the read-only connections (what was committed when each read began), holding no lock of the host's.
  std::vector<Item> snapshot(bool want_materialized) {
    std::vector<Item> out;
    if (replica_gone) return out;
    auto rows = want_materialized ? readers.materialized() : readers.waiting();
    if (!rows) return out;
    std::map<std::int64_t, std::string> parent_ids;
    for (const auto& r : *rows) {
      if (!r.id) continue;
      auto [parent, fresh] = parent_ids.try_emplace(r.parent);
      if (fresh) {
        auto row = readers.get(r.parent);
        if (row && *row) parent->second = (*row)->id.value_or("");
      }
      Item item = item_of(r);
      item.parent = parent->second;
      out.push_back(std::move(item));
    }
    return out;
  }

  // Asks the extension to change `wanted` (known at `base`) in the given fields, waiting at most the answer wait,
  // and applies its answer to the replica; `then` runs after that with the lock still held.
  std::expected<void, Error> modify_and_apply(const Item& wanted, const ItemVersion& base, Fields fields,
                                              const std::function<void()>& then) {
    waiting::Waiter<std::expected<ChangeAnswer, Error>> waiter;
    auto progress = extension->modify_item(wanted, base, fields, std::nullopt, 0, waiter.callback());
    auto answer = waiter.wait(options.answer_wait);
    if (!answer) {
      if (progress) progress->cancel();
      return std::unexpected(Error::retry_later());
    }
    if (!*answer) return std::unexpected(answer->error());
    std::scoped_lock lock(mutex);
    if (!replica) return std::unexpected(gone_error());
    note_answered_locked(wanted.id);
    forget_answered_locked(wanted.id);  // the answer is newer than any edit answered before
    auto applied = replica->transaction([&]() -> std::expected<void, Error> {
      auto a = apply_remote_locked((*answer)->item);
      if (!a) return std::unexpected(a.error());
      return {};
    });
    const Item& took = (*answer)->item;
    if (applied && took.id == wanted.id && took.parent == wanted.parent && took.name == wanted.name) {
      keep_answered_locked(took.id, base, took);
    }
    then();
    return applied;
  }
};

std::expected<std::unique_ptr<Host>, Error> Host::open(HostOptions options, std::shared_ptr<Extension> extension) {
  if (options.clock == nullptr) options.clock = &clock::system_clock();
  auto r = replica::Replica::open(options.replica_dir);
  if (!r) return std::unexpected(r.error());
  // A replica from before the items' dates were kept: the working set is listed whole once more, so every
  // item takes its date.
  auto dated = r->state(kDatesKey);
  if (!dated) return std::unexpected(dated.error());
  if (!*dated) {
    auto marked = r->transaction([&]() -> std::expected<void, Error> {
      if (auto a = r->set_state(kAnchorKey, std::nullopt); !a) return a;
      return r->set_state(kDatesKey, "1");
    });
    if (!marked) return std::unexpected(marked.error());
  }
  return std::unique_ptr<Host>(
      new Host(std::make_unique<Impl>(std::move(options), std::move(extension), std::move(*r))));
}

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->keeper = core::Worker("keep-local", [impl = impl_.get()] { impl->keep_content(); });
  for (std::size_t i = 0; i < kAheadWorkers; ++i) {
    impl_->ahead_workers.emplace_back("read-ahead", [impl = impl_.get()] { impl->read_ahead_thread(); });
  }
}
Host::~Host() {
  while (!attachments_.empty()) attachments_.pop_back();
  {
    std::scoped_lock lock(impl_->mutex);
    impl_->closing = true;
    impl_->changed.notify_all();
  }
  impl_->stop_spares();
  {
    std::scoped_lock ahead_lock(impl_->ahead_mutex);
    impl_->ahead_work.notify_all();
  }
  impl_->keeper.join();
  for (auto& worker : impl_->ahead_workers) worker.join();
}

void Host::attach(std::unique_ptr<HostAttachment> attachment) { attachments_.push_back(std::move(attachment)); }

void Host::set_visible(bool visible) {
  std::scoped_lock lock(impl_->mutex);
  impl_->visible = visible;
}

// The path calls are the node calls after the path is looked up: one set of checks, one way in.
std::expected<void, Error> Host::create_file(std::string_view path, std::string_view bytes) {
  std::expected<std::pair<Row, std::string>, Error> place = std::unexpected(gone_error());
  {
    std::scoped_lock lock(impl_->mutex);
    if (impl_->replica) place = impl_->place_locked(path);
  }
  if (!place) return std::unexpected(place.error());
  auto made = impl_->create_file_node(place->first.local, place->second, false);
  if (!made) return std::unexpected(made.error());
  auto written = commit_bytes(made->node, bytes);
  if (!written) (void)remove_node(made->node);  // never handed over: it just leaves
  return written;
}

std::expected<void, Error> Host::create_folder(std::string_view path) {
  std::expected<std::pair<Row, std::string>, Error> place = std::unexpected(gone_error());
  {
    std::scoped_lock lock(impl_->mutex);
    if (impl_->replica) place = impl_->place_locked(path);
  }
  if (!place) return std::unexpected(place.error());
  auto made = create_folder_node(place->first.local, place->second);
  if (!made) return std::unexpected(made.error());
  return {};
}

std::expected<void, Error> Host::write_file(std::string_view path, std::string_view bytes) {
  std::expected<Row, Error> row = std::unexpected(gone_error());
  {
    std::scoped_lock lock(impl_->mutex);
    row = impl_->resolve_locked(path);
  }
  if (!row) return std::unexpected(row.error());
  if (row->kind != ItemKind::File) return std::unexpected(not_a_file());
  return commit_bytes(row->local, bytes);
}

// `bytes` written to a staging file dated now (by the host's clock), then committed as the node's content.
std::expected<void, Error> Host::commit_bytes(NodeId node, std::string_view bytes) {
  auto dir = staging_directory();
  if (!dir) return std::unexpected(dir.error());
  std::string staged = (*dir / ("bytes-" + std::to_string(node) + "-XXXXXX")).string();
  const int fd = ::mkostemp(staged.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(replica::storage_error("inhoud: " + std::string(std::strerror(errno))));
  bool ok = true;
  for (std::size_t at = 0; ok && at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  const auto now = impl_->options.clock->wall_now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                             {.tv_sec = static_cast<std::time_t>(secs.count()),
                              .tv_nsec = static_cast<long>(std::chrono::nanoseconds(now - secs).count())}};
  ok = ok && ::futimens(fd, times) == 0;
  const int error = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(staged.c_str());
    return std::unexpected(replica::storage_error("inhoud: " + std::string(std::strerror(error))));
  }
  auto committed = commit_content(node, staged);
  if (!committed) {
    ::unlink(staged.c_str());
    return std::unexpected(committed.error());
  }
  return {};
}

std::expected<void, Error> Host::rename(std::string_view from, std::string_view to) {
  NodeId node = 0;
  NodeId parent = 0;
  std::string name;
  {
    std::scoped_lock lock(impl_->mutex);
    auto row = impl_->resolve_locked(from);
    if (!row) return std::unexpected(row.error());
    if (row->local == kRootLocal) return std::unexpected(the_root());
    auto parts = split(to);
    if (parts.empty() || !impl_->accepts(parts.back())) {
      return std::unexpected(invalid_name());
    }
    name = parts.back();
    parts.pop_back();
    std::string parent_path;
    for (const auto& p : parts) parent_path += p + "/";
    auto folder = impl_->resolve_locked(parent_path);
    if (!folder) return std::unexpected(folder.error());
    node = row->local;
    parent = folder->local;
  }
  // By node: renaming a file over another is the other's content change (the save of many editors).
  return rename_node(node, parent, name);
}

std::expected<void, Error> Host::remove(std::string_view path) {
  std::scoped_lock lock(impl_->mutex);
  auto row = impl_->resolve_locked(path);
  if (!row) return std::unexpected(row.error());
  if (row->local == kRootLocal) return std::unexpected(the_root());
  return impl_->replica->transaction([&]() -> std::expected<void, Error> {
    auto below = impl_->subtree_locked(row->local);
    if (!below) return std::unexpected(below.error());
    for (auto r : *below) {
      // Whatever is below goes with the folder's deletion; what the extension never had just leaves.
      if (!r.id) {
        impl_->supersede_locked(r.content);
        if (auto e = impl_->replica->erase(r.local); !e) return e;
        continue;
      }
      if (auto e = impl_->replica->erase_change(r.local); !e) return e;
      r.deleted = true;
      if (auto u = impl_->replica->update(r); !u) return u;
    }
    impl_->pending_set_changed = true;
    if (!row->id) {
      if (row->content) impl_->materialized_set_changed = true;
      impl_->supersede_locked(row->content);
      return impl_->replica->erase(row->local);
    }
    Row r = *row;
    r.deleted = true;
    if (auto u = impl_->replica->update(r); !u) return u;
    if (auto m = impl_->merge_change_locked(r.local, ChangeKind::Delete, 0); !m) return m;
    auto c = impl_->replica->change(r.local);
    if (!c || !*c) return {};
    Change d = **c;
    d.options = r.kind == ItemKind::Folder ? delete_option::kRecursive : 0;
    return impl_->replica->put_change(d);
  });
}

std::expected<std::string, Error> Host::read_file(std::string_view path) {
  std::int64_t local = 0;
  {
    std::scoped_lock lock(impl_->mutex);
    auto row = impl_->resolve_locked(path);
    if (!row) return std::unexpected(row.error());
    if (row->kind != ItemKind::File) return std::unexpected(not_a_file());
    local = row->local;
  }
  if (auto fetched = impl_->fetch(local); !fetched) return std::unexpected(fetched.error());
  std::scoped_lock lock(impl_->mutex);
  if (!impl_->replica) return std::unexpected(gone_error());
  auto row = impl_->replica->get(local);
  if (!row) return std::unexpected(row.error());
  if (!*row || !(*row)->content) return std::unexpected(no_node());
  auto bytes = files::read_file(impl_->replica->content_dir() / *(*row)->content, kMaxContent);
  if (!bytes) return std::unexpected(replica::storage_error("inhoud: " + bytes.error().describe()));
  return *bytes;
}

std::expected<void, Error> Host::perform_action(std::string_view action, const std::vector<std::string>& paths) {
  std::vector<std::string> ids;
  {
    std::scoped_lock lock(impl_->mutex);
    for (const auto& path : paths) {
      auto row = impl_->resolve_locked(path);
      if (!row) return std::unexpected(row.error());
      if (row->local == kRootLocal) {
        ids.emplace_back(kRootContainer);
      } else if (!row->id) {
        return std::unexpected(Error::retry_later());  // not created yet
      } else {
        ids.push_back(*row->id);
      }
    }
  }
  waiting::Waiter<std::optional<Error>> waiter;
  impl_->extension->perform_action(std::string(action), std::move(ids), waiter.callback());
  auto answer = waiter.wait(impl_->options.answer_wait);
  if (!answer) return std::unexpected(Error::retry_later());
  if (*answer) return std::unexpected(**answer);
  return {};
}

std::expected<std::vector<std::string>, Error> Host::list(std::string_view path) {
  std::scoped_lock lock(impl_->mutex);
  auto row = impl_->resolve_locked(path);
  if (!row) return std::unexpected(row.error());
  auto kids = impl_->replica->children(row->local, false);
  if (!kids) return std::unexpected(kids.error());
  std::vector<std::string> names;
  for (const auto& k : *kids) names.push_back(k.name);
  return names;
}

bool Host::step() {
  std::scoped_lock step_lock(impl_->step_mutex);
  bool did = false;
  bool enumerate = false;
  {
    std::scoped_lock lock(impl_->mutex);
    if (!impl_->replica) return false;
    impl_->work_at_step = impl_->work_arrived;
    impl_->edits_at_step = impl_->edits_arrived;
    if (impl_->enumerate_due && !impl_->enumeration_parked && impl_->enumeration_retry.due <= impl_->now()) {
      impl_->enumerate_due = false;
      enumerate = true;
    }
  }
  if (enumerate) {
    impl_->sync_working_set();
    did = true;
  }
  std::vector<replica::Replica::Sendable> due;
  {
    std::scoped_lock lock(impl_->mutex);
    due = impl_->due_changes_locked();
  }
  const auto groups = Impl::groups_of(due);
  // Groups of creations go over while the ones before them are still with the extension (every item of this
  // step's changes has its parent answered already, so they do not wait on each other), at most
  // kGroupsInFlight at once. Any other change goes once every group before it is answered: the order of the
  // rest stays the order they were made.
  std::deque<Impl::HandedOver> in_flight;
  const auto answer_all = [&] {
    for (; !in_flight.empty(); in_flight.pop_front()) impl_->record_creates(in_flight.front());
  };
  for (const auto& group : groups) {
    if (group.size() > 1) {
      if (auto handed = impl_->hand_over_creates(group, answer_all)) in_flight.push_back(std::move(*handed));
      if (in_flight.size() >= kGroupsInFlight) {
        impl_->record_creates(in_flight.front());
        in_flight.pop_front();
      }
    } else {
      answer_all();
      impl_->send(group.front());
    }
    did = true;
  }
  answer_all();
  impl_->drop_superseded();
  std::vector<NodeEvent> events;
  {
    std::scoped_lock lock(impl_->mutex);
    impl_->changed.notify_all();
    events = impl_->take_events_locked();
  }
  impl_->tell_listener(std::move(events));
  impl_->notify_sets();
  return did;
}

std::size_t Host::run_until_idle(std::size_t passes) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < passes && step(); ++i) ++n;
  return n;
}

void Host::wait_for_work(std::chrono::nanoseconds limit) {
  std::unique_lock lock(impl_->mutex);
  auto& i = *impl_;
  const auto until = std::chrono::steady_clock::now() + limit;
  const auto signalled = [&] { return i.work_arrived != i.work_at_step; };
  i.changed.wait_until(lock, until, [&] { return signalled() || i.edits_arrived != i.edits_at_step; });
  // Ended by an edit here: what the program does right after it (the rest of a save, the next command's first
  // calls) goes with it, so the wait goes on until no edit came for a moment.
  while (!signalled() && i.edits_arrived != i.edits_at_step) {
    const auto seen = i.edits_arrived;
    const auto quiet_until = std::min(until, std::chrono::steady_clock::now() + kEditQuiet);
    if (!i.changed.wait_until(lock, quiet_until, [&] { return signalled() || i.edits_arrived != seen; })) break;
  }
}

void Host::rest(std::chrono::nanoseconds limit) {
  std::unique_lock lock(impl_->mutex);
  auto& i = *impl_;
  i.changed.wait_for(lock, limit, [&] { return i.work_arrived != i.work_at_step; });
}

void Host::wake() {
  std::scoped_lock lock(impl_->mutex);
  impl_->note_work_locked();
}

std::optional<std::chrono::nanoseconds> Host::next_due() const {
  std::scoped_lock lock(impl_->mutex);
  if (!impl_->replica) return std::nullopt;
  std::optional<std::chrono::nanoseconds> due;
  auto take = [&](std::chrono::nanoseconds t) { due = due ? std::min(*due, t) : t; };
  if (impl_->enumerate_due && !impl_->enumeration_parked) take(impl_->enumeration_retry.due);
  auto all = impl_->replica->changes();
  if (!all) return due;
  for (const auto& c : *all) {
    if (c.parked) continue;
    auto r = impl_->retries.find(c.local);
    take(r == impl_->retries.end() ? std::chrono::nanoseconds(0) : r->second.due);
  }
  return due;
}

std::expected<std::vector<PendingChange>, Error> Host::pending() const {
  std::scoped_lock lock(impl_->mutex);
  if (!impl_->replica) return std::unexpected(gone_error());
  auto all = impl_->replica->changes();
  if (!all) return std::unexpected(all.error());
  std::vector<PendingChange> out;
  for (const auto& c : *all) {
    auto row = impl_->replica->get(c.local);
    if (!row || !*row) continue;
    PendingChange p;
    auto path = impl_->path_of_locked(**row);
    p.path = path ? *path : std::string();
    p.id = (*row)->id;
    p.kind = static_cast<PendingChange::Kind>(c.kind);
    p.fields = c.fields;
    p.sent = c.sent;
    p.parked = c.parked;
    out.push_back(std::move(p));
  }
  return out;
}

std::expected<std::vector<std::string>, Error> Host::materialized() const {
  std::scoped_lock lock(impl_->mutex);
  if (!impl_->replica) return std::unexpected(gone_error());
  auto rows = impl_->replica->all();
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) {
    if (!r.content || r.deleted) continue;
    auto path = impl_->path_of_locked(r);
    if (path) out.push_back(*path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> Host::anchor() const {
  std::scoped_lock lock(impl_->mutex);
  if (!impl_->replica) return std::nullopt;
  auto a = impl_->replica->state(kAnchorKey);
  return a ? *a : std::nullopt;
}

std::expected<std::filesystem::path, Error> Host::temporary_directory() {
  if (impl_->replica_gone) return std::unexpected(gone_error());
  return impl_->temp_dir;
}

std::optional<Error> Host::signal_enumerator(std::string_view) {
  std::scoped_lock lock(impl_->mutex);
  if (!impl_->replica) return gone_error();
  impl_->enumerate_due = true;
  impl_->note_work_locked();
  return std::nullopt;
}

std::optional<Error> Host::signal_error_resolved(const Error& error) {
  std::scoped_lock lock(impl_->mutex);
  if (!impl_->replica) return gone_error();
  if (auto n = impl_->replica->unpark(error); !n) return n.error();
  if (impl_->enumeration_parked && impl_->enumeration_parked->same_as(error)) {
    impl_->enumeration_parked.reset();
    impl_->enumerate_due = true;
  }
  impl_->note_work_locked();
  return std::nullopt;
}

std::unique_ptr<Enumerator> Host::materialized_items() {
  return std::make_unique<SnapshotEnumerator>(impl_->snapshot(true));
}

std::unique_ptr<Enumerator> Host::pending_items() { return std::make_unique<SnapshotEnumerator>(impl_->snapshot(false)); }

std::optional<Error> Host::download(std::string_view id) {
  std::int64_t local = 0;
  {
    std::scoped_lock lock(impl_->mutex);
    if (!impl_->replica) return gone_error();
    auto row = impl_->replica->by_id(std::string(id));
    if (!row) return row.error();
    if (!*row) return Error::provider(code::kNoSuchItem);
    local = (*row)->local;
  }
  if (auto fetched = impl_->fetch(local); !fetched) return fetched.error();
  return std::nullopt;
}

std::optional<Error> Host::evict(std::string_view id) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->replica) return gone_error();
  auto row = impl_->replica->by_id(std::string(id));
  if (!row) return row.error();
  if (!*row) return Error::provider(code::kNoSuchItem);
  auto c = impl_->replica->change((*row)->local);
  if (!c) return c.error();
  if (*c) return file_error(file_code::kRetryLater, "nog niet overgedragen");
  if (!(*row)->content) return std::nullopt;
  Row r = **row;
  {
    // The check and the commit in one hold of the pins' lock: an open that pins after it reads the row without
    // the content.
    std::scoped_lock files(impl_->files_mutex);
    if (impl_->pins.contains(r.local)) return file_error(file_code::kRetryLater, "geopend");
    impl_->supersede_locked(r.content);
    r.content.reset();
    if (auto u = impl_->replica->update(r); !u) return u.error();
  }
  impl_->materialized_set_changed = true;
  impl_->drop_superseded_locked();
  impl_->attributes_changed_locked(r);
  auto changed = impl_->take_events_locked();
  lock.unlock();
  impl_->tell_listener(std::move(changed));
  return std::nullopt;
}

bool Host::wait_for_stabilization(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    if (!impl_->replica) return true;
    auto all = impl_->replica->changes();
    return all && all->empty() && (!impl_->enumerate_due || impl_->enumeration_parked);
  });
}

std::expected<std::filesystem::path, Error> Host::visible_path(std::string_view id) {
  std::scoped_lock lock(impl_->mutex);
  if (!impl_->replica) return std::unexpected(gone_error());
  if (!impl_->visible) return std::unexpected(file_error(file_code::kNoSuchFile, "de map is niet zichtbaar"));
  if (id == kRootContainer) return impl_->options.visible_root;
  auto row = impl_->replica->by_id(std::string(id));
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->deleted) return std::unexpected(Error::provider(code::kNoSuchItem));
  auto path = impl_->path_of_locked(**row);
  if (!path) return std::unexpected(path.error());
  return impl_->options.visible_root / *path;
}

std::expected<std::optional<std::filesystem::path>, Error> Host::remove_domain(RemoveMode mode) {
  std::scoped_lock step_lock(impl_->step_mutex);
  std::scoped_lock lock(impl_->mutex);
  if (!impl_->replica) return std::unexpected(gone_error());
  auto& rep = *impl_->replica;
  std::optional<std::filesystem::path> kept_in;
  if (mode != RemoveMode::Discard) {
    auto rows = rep.all();
    if (!rows) return std::unexpected(rows.error());
    for (const auto& r : *rows) {
      if (r.deleted) continue;
      auto c = rep.change(r.local);
      if (!c) return std::unexpected(c.error());
      const bool dirty = *c && (*c)->kind != ChangeKind::Delete;
      const bool keep = mode == RemoveMode::PreserveDirty ? dirty : (dirty || r.content.has_value());
      if (!keep) continue;
      if (r.kind == ItemKind::File && !r.content) continue;  // changed metadata only: nothing here to keep
      auto rel = impl_->path_of_locked(r);
      if (!rel) return std::unexpected(rel.error());
      if (!kept_in) {
        const auto base = impl_->options.container / kPreservedFolder;
        if (auto made = files::ensure_private_directory(base); !made) {
          return std::unexpected(replica::storage_error("Bewaard: " + made.error().describe()));
        }
        const std::time_t t = std::chrono::system_clock::to_time_t(impl_->options.clock->wall_now());
        std::tm tm{};
        gmtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &tm);
        std::filesystem::path folder = base / stamp;
        for (int n = 2; files::exists(folder); ++n) folder = base / (std::string(stamp) + " (" + std::to_string(n) + ")");
        if (auto made = files::ensure_private_directory(folder); !made) {
          return std::unexpected(replica::storage_error("Bewaard: " + made.error().describe()));
        }
        kept_in = folder;
      }
      const auto target = *kept_in / *rel;
      if (r.kind == ItemKind::Folder) {
        if (auto made = files::ensure_private_directory(target); !made) {
          return std::unexpected(replica::storage_error("Bewaard: " + made.error().describe()));
        }
        continue;
      }
      if (r.kind != ItemKind::File) continue;
      if (auto made = files::ensure_private_directory(target.parent_path()); !made) {
        return std::unexpected(replica::storage_error("Bewaard: " + made.error().describe()));
      }
      std::error_code ec;
      std::filesystem::rename(rep.content_dir() / *r.content, target, ec);
      if (ec) {
        auto bytes = files::read_file(rep.content_dir() / *r.content, kMaxContent);
        if (!bytes) return std::unexpected(replica::storage_error("Bewaard: " + bytes.error().describe()));
        if (auto w = files::write_atomic(target, *bytes, 0600); !w) {
          return std::unexpected(replica::storage_error("Bewaard: " + w.error().describe()));
        }
      }
    }
  }
  // Everything kept is in place; only now the replica goes.
  const auto dir = rep.dir();
  impl_->replica_gone = true;
  { std::scoped_lock making(impl_->spare_making); }  // no spare is made in the folder from here on
  impl_->readers.close();  // once the reads under way are done
  impl_->replica.reset();
  if (auto removed = files::remove_entry(dir); !removed) {
    return std::unexpected(replica::storage_error("replica: " + removed.error().describe()));
  }
  impl_->changed.notify_all();
  return kept_in;
}


// -- By node.

namespace {

Node node_of(Row r, const std::filesystem::path& content_dir, std::uint32_t generation) {
  Node n;
  n.content_generation = generation;
  n.node = r.local;
  n.parent = r.parent;
  n.name = std::move(r.name);
  n.kind = r.kind;
  n.size = r.size;
  n.local = r.content.has_value();
  n.id = std::move(r.id);
  n.symlink_target = std::move(r.symlink_target);
  n.capabilities = r.capabilities;
  n.decorations = std::move(r.decorations);
  n.user_info = std::move(r.user_info);
  n.content_modification_date = r.content_modification_date;
  if (r.content) n.content = content_dir.native() + "/" + *r.content;
  return n;
}

}  // namespace

// A node, a lookup and a listing read committed rows through the read-only connections, without the host's
// lock: every edit of a front commits before it returns, so each reads what the front was last told.
std::expected<Node, Error> Host::node(NodeId node) {
  if (impl_->replica_gone) return std::unexpected(gone_error());
  auto row = impl_->readers.get(node);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->deleted) return std::unexpected(no_node());
  return node_of(std::move(**row), impl_->content_dir, impl_->content_generation(node));
}

std::expected<std::optional<Node>, Error> Host::lookup(NodeId parent, std::string_view name) {
  if (impl_->replica_gone) return std::unexpected(gone_error());
  auto row = impl_->readers.child(parent, std::string(name));
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Node>();
  const auto generation = impl_->content_generation((*row)->local);
  return std::optional<Node>(node_of(std::move(**row), impl_->content_dir, generation));
}

std::expected<std::vector<Node>, Error> Host::children(NodeId folder) {
  if (impl_->replica_gone) return std::unexpected(gone_error());
  auto self = impl_->readers.get(folder);
  if (!self) return std::unexpected(self.error());
  if (!*self || (*self)->deleted) return std::unexpected(no_node());
  auto kids = impl_->readers.listing(folder);
  if (!kids) return std::unexpected(kids.error());
  std::vector<Node> out;
  out.reserve(kids->size());
  for (auto& k : *kids) {
    const auto generation = impl_->content_generation(k.local);
    out.push_back(node_of(std::move(k), impl_->content_dir, generation));
  }
  return out;
}

std::expected<std::filesystem::path, Error> Host::open_content(NodeId node, const std::function<bool()>& cancelled) {
  return open_content(node, cancelled, {});
}

std::expected<std::filesystem::path, Error> Host::open_content(NodeId node, const std::function<bool()>& cancelled,
                                                               const std::function<bool(const Node&)>& accept) {
  impl_->await_ahead(node, cancelled);
  // Content that is here (also what was fetched ahead) takes no hold of the host's lock: the pin first, then the
  // row through a read-only connection. An eviction commits under the pins' lock, so the row read after the pin
  // either still names the content, which then stays, or is read without it.
  if (impl_->replica_gone) return std::unexpected(gone_error());
  impl_->pin(node);
  {
    auto row = impl_->readers.get(node);
    if (row && *row && !(*row)->deleted && (*row)->kind == ItemKind::File && (*row)->content) {
      if (accept && !accept(node_of(**row, impl_->content_dir, impl_->content_generation(node)))) {
        impl_->unpin(node);
        return std::unexpected(Error::provider(code::kNoSuchItem));
      }
      impl_->read_ahead(**row, false);
      return impl_->content_dir / *(*row)->content;
    }
  }
  impl_->unpin(node);
  // Not here: the lock, and one more hold of it once the fetch is back.
  std::optional<Impl::FetchFrom> from;
  {
    std::scoped_lock lock(impl_->mutex);
    if (!impl_->replica) return std::unexpected(gone_error());
    auto row = impl_->replica->get(node);
    if (!row) return std::unexpected(row.error());
    if (!*row || (*row)->deleted) return std::unexpected(no_node());
    if (accept && !accept(node_of(**row, impl_->content_dir, impl_->content_generation(node)))) {
      return std::unexpected(Error::provider(code::kNoSuchItem));
    }
    if ((*row)->kind != ItemKind::File) return std::unexpected(not_a_file());
    impl_->read_ahead(**row, !(*row)->content && (*row)->id);
    if (!(*row)->content && (*row)->id) {
      auto start = impl_->fetch_from_locked(**row);
      if (!start) return std::unexpected(start.error());
      from = std::move(*start);
    }
    impl_->pin(node);
    if ((*row)->content) return impl_->replica->content_dir() / *(*row)->content;
  }
  auto fetched = impl_->fetch(node, cancelled, std::move(from));
  if (fetched && *fetched) return **fetched;
  unpin(node);
  return std::unexpected(fetched ? no_node() : fetched.error());
}

void Host::unpin(NodeId node) { impl_->unpin(node); }

std::expected<Node, Error> Host::create_file_node(NodeId parent, std::string_view name) {
  return impl_->create_file_node(parent, name, true);
}

std::expected<Node, Error> Host::Impl::create_file_node(NodeId parent, std::string_view name, bool spare) {
  auto content = spare ? take_spare() : std::nullopt;
  // Made a while ago, it takes the time of the creation, as a file made now would (else the kernel's first
  // write moves the file's time and its close sends that back, one more request per new file).
  if (content) (void)::utimensat(AT_FDCWD, (content_dir / *content).c_str(), nullptr, 0);
  std::scoped_lock lock(mutex);
  if (!replica) {
    if (content) give_back_spare(std::move(*content));
    return std::unexpected(gone_error());
  }
  const bool from_spare = content.has_value();
  if (!content) {
    // Named outside the transaction, where names are set aside in runs (one is lost if the checks fail).
    auto fresh = replica->new_content_name();
    if (!fresh) return std::unexpected(fresh.error());
    content = std::move(*fresh);
  }
  Row r;
  r.parent = parent;
  r.name = std::string(name);
  r.kind = ItemKind::File;
  r.content = *content;
  // The checks' reads and the insert in one transaction: one read of the log's index, not one each.
  auto done = replica->transaction([&]() -> std::expected<void, Error> {
    if (auto folder = new_entry_locked(parent, name); !folder) return std::unexpected(folder.error());
    if (!from_spare) {
      if (auto w = empty_content_locked(*content); !w) return w;
    }
    // No change yet: commit_content() makes it a creation.
    auto local = replica->insert(r);
    if (!local) return std::unexpected(local.error());
    r.local = *local;
    return {};
  });
  if (!done) {
    if (from_spare) give_back_spare(std::move(*content));
    return std::unexpected(done.error());
  }
  return node_of(r, content_dir, content_generation(r.local));
}

std::expected<Node, Error> Host::create_folder_node(NodeId parent, std::string_view name) {
  std::scoped_lock lock(impl_->mutex);
  if (auto folder = impl_->new_entry_locked(parent, name); !folder) return std::unexpected(folder.error());
  Row r;
  r.parent = parent;
  r.name = std::string(name);
  r.kind = ItemKind::Folder;
  auto done = impl_->replica->transaction([&]() -> std::expected<void, Error> {
    auto local = impl_->replica->insert(r);
    if (!local) return std::unexpected(local.error());
    r.local = *local;
    return impl_->merge_change_locked(*local, ChangeKind::Create, field::kFilename | field::kParent);
  });
  if (!done) return std::unexpected(done.error());
  return node_of(r, impl_->content_dir, impl_->content_generation(r.local));
}

std::expected<std::filesystem::path, Error> Host::staging_directory() { return temporary_directory(); }

std::expected<void, Error> Host::make_durable() {
  std::scoped_lock lock(impl_->mutex);
  if (!impl_->replica) return std::unexpected(gone_error());
  return impl_->replica->make_durable();
}

std::expected<Node, Error> Host::commit_content(NodeId node, const std::filesystem::path& staged) {
  // The staged file is the caller's until it is taken: it is looked at before the lock.
  struct stat st{};
  const int unseen = ::stat(staged.c_str(), &st) != 0 ? errno : 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto written_at = Impl::written_at(st);
  std::scoped_lock lock(impl_->mutex);
  if (!impl_->replica) return std::unexpected(gone_error());
  auto& rep = *impl_->replica;
  const auto& content_dir = impl_->content_dir;
  // A new name, when the staged file is not one of the content files (only a new file's own empty content
  // file, written in place, is): taken outside the transaction, where names are set aside in runs.
  std::optional<std::string> fresh;
  if (staged.parent_path() != content_dir) {
    auto name = rep.new_content_name();
    if (!name) return std::unexpected(name.error());
    fresh = std::move(*name);
  }
  // The reads in the transaction as well: one read of the log's index for all of them, not one each.
  Row r;
  std::string name;
  bool moved = false;
  auto done = rep.transaction([&]() -> std::expected<void, Error> {
    auto row = impl_->live_locked(node);
    if (!row) return std::unexpected(row.error());
    if (row->kind != ItemKind::File) return std::unexpected(not_a_file());
    if (unseen != 0) return std::unexpected(content_not_taken(std::strerror(unseen)));
    // A new file's first content, written into its own empty content file (nothing read that file before its
    // creation is handed over), stays where it is.
    const bool in_place = row->content && staged == content_dir / *row->content;
    if (in_place) {
      name = *row->content;
    } else {
      if (!fresh) {
        auto another = rep.new_content_name();
        if (!another) return std::unexpected(another.error());
        fresh = std::move(*another);
      }
      name = *fresh;
      std::error_code ec;
      std::filesystem::rename(staged, content_dir / name, ec);
      if (ec) return std::unexpected(content_not_taken(ec.message()));
      moved = true;
    }
    auto existing = rep.change(node);
    if (!existing) return std::unexpected(existing.error());
    r = *row;
    if (!r.content) impl_->materialized_set_changed = true;
    if (moved) impl_->supersede_locked(r.content);
    r.content = name;
    r.size = size;
    r.content_modification_date = written_at;
    if (auto u = rep.update(r); !u) return u;
    if (!r.id && !*existing) {
      impl_->materialized_set_changed = true;
      return impl_->merge_change_locked(r.local, ChangeKind::Create,
                                        field::kContents | field::kFilename | field::kParent);
    }
    return impl_->merge_change_locked(r.local, ChangeKind::Modify, field::kContents | field::kModificationDate);
  });
  if (!done) {
    if (moved) impl_->supersede_locked(name);
    return std::unexpected(done.error());
  }
  return node_of(std::move(r), content_dir, impl_->content_generation(node));
}

std::expected<void, Error> Host::set_modification_date(NodeId node, std::chrono::system_clock::time_point when) {
  std::scoped_lock lock(impl_->mutex);
  auto row = impl_->live_locked(node);
  if (!row) return std::unexpected(row.error());
  if (node == kRootLocal || row->content_modification_date == when) return {};
  auto existing = impl_->replica->change(node);
  if (!existing) return std::unexpected(existing.error());
  return impl_->replica->transaction([&]() -> std::expected<void, Error> {
    Row r = *row;
    r.content_modification_date = when;
    if (auto u = impl_->replica->update(r); !u) return u;
    // A new file whose first content has not come yet: the date goes with its creation.
    if (!r.id && !*existing) return {};
    return impl_->merge_change_locked(r.local, ChangeKind::Modify, field::kModificationDate);
  });
}

std::expected<void, Error> Host::rename_node(NodeId node, NodeId new_parent, std::string_view name) {
  std::scoped_lock lock(impl_->mutex);
  if (!impl_->replica) return std::unexpected(gone_error());
  return impl_->rename_locked(node, new_parent, name);
}

std::expected<bool, Error> Host::rename_entry(NodeId parent, std::string_view name, NodeId new_parent,
                                              std::string_view new_name, const RenameCheck& accept) {
  std::scoped_lock lock(impl_->mutex);
  if (!impl_->replica) return false;
  auto& rep = *impl_->replica;
  // The reads, the check and the writes in one transaction: a rename costs one commit and no read of a row twice.
  bool accepted = false;
  auto done = rep.transaction([&]() -> std::expected<void, Error> {
    auto row = rep.child(parent, std::string(name));
    if (!row || !*row) return {};
    auto folder = rep.get(new_parent);
    if (!folder || !*folder || (*folder)->deleted) return {};
    auto there = rep.child(new_parent, std::string(new_name));
    if (!there) return {};
    const auto& dir = impl_->content_dir;
    const Node moved = node_of(**row, dir, impl_->content_generation((*row)->local));
    const Node into = node_of(**folder, dir, impl_->content_generation((*folder)->local));
    std::optional<Node> standing;
    if (*there) standing = node_of(**there, dir, impl_->content_generation((*there)->local));
    if (!accept(moved, into, standing ? &*standing : nullptr)) return {};
    accepted = true;
    if ((*folder)->kind != ItemKind::Folder) return std::unexpected(not_a_folder());
    return impl_->rename_rows_locked(**row, **folder, *there, new_name);
  });
  if (!done) return std::unexpected(done.error());
  return accepted;
}

std::expected<void, Error> Host::Impl::rename_locked(NodeId node, NodeId new_parent, std::string_view name) {
  auto& rep = *replica;
  if (node == kRootLocal) return std::unexpected(the_root());
  if (!accepts(name)) return std::unexpected(invalid_name());
  return rep.transaction([&]() -> std::expected<void, Error> {
    auto row = live_locked(node);
    if (!row) return std::unexpected(row.error());
    auto folder = live_folder_locked(new_parent);
    if (!folder) return std::unexpected(folder.error());
    auto there = rep.child(new_parent, std::string(name));
    if (!there) return std::unexpected(there.error());
    return rename_rows_locked(*row, *folder, *there, name);
  });
}

std::expected<void, Error> Host::Impl::rename_rows_locked(const Row& moved, const Row& folder,
                                                         const std::optional<Row>& there, std::string_view name) {
  auto& rep = *replica;
  const NodeId node = moved.local;
  const NodeId new_parent = folder.local;
  if (node == kRootLocal) return std::unexpected(the_root());
  if (!accepts(name)) return std::unexpected(invalid_name());
  // Only a folder moved to another folder can go into itself.
  if (moved.kind == ItemKind::Folder && new_parent != moved.parent) {
    for (auto at = folder; at.local != kRootLocal;) {
      if (at.local == node) return std::unexpected(file_error(file_code::kInvalidName, "in zichzelf"));
      auto up = rep.get(at.parent);
      if (!up || !*up) break;
      at = **up;
    }
  }
  if (there && there->local == node) return {};
  if (there && there->kind == ItemKind::File && moved.kind == ItemKind::File) {
    // The save of many editors: the file there keeps its identity and takes the new content.
    const Row& target = *there;
    content_replaced(target.local);
    Row t = target;
    if (!t.content) materialized_set_changed = true;
    supersede_locked(t.content);
    t.content = moved.content;
    t.size = moved.size;
    t.content_modification_date = moved.content_modification_date;
    if (auto u = rep.update(t, target); !u) return u;
    Row m = moved;
    m.content.reset();
    if (auto u = rep.update(m, moved); !u) return u;
    auto target_change = rep.change(t.local);
    if (!target_change) return std::unexpected(target_change.error());
    if (!t.id && !*target_change) {
      if (auto c = merge_change_locked(t.local, ChangeKind::Create, field::kContents | field::kFilename | field::kParent,
                                       *target_change);
          !c) {
        return c;
      }
    } else if (auto c = merge_change_locked(t.local, ChangeKind::Modify, field::kContents | field::kModificationDate,
                                            *target_change);
               !c) {
      return c;
    }
    if (!moved.id) {
      pending_set_changed = true;
      return rep.erase(moved.local);
    }
    Row gone = m;
    gone.deleted = true;
    if (auto u = rep.update(gone, m); !u) return u;
    return merge_change_locked(m.local, ChangeKind::Delete, 0);
  }
  if (there) {
    if (there->kind != ItemKind::Folder || moved.kind != ItemKind::Folder) return std::unexpected(name_taken());
    auto kids = rep.children(there->local, false);
    if (!kids) return std::unexpected(kids.error());
    if (!kids->empty()) return std::unexpected(file_error(file_code::kNotEmpty, "map niet leeg"));
    if (!there->id) {
      if (auto e = rep.erase(there->local); !e) return e;
    } else {
      Row gone = *there;
      gone.deleted = true;
      if (auto u = rep.update(gone, *there); !u) return u;
      if (auto m = merge_change_locked(gone.local, ChangeKind::Delete, 0); !m) return m;
    }
  }
  Row r = moved;
  Fields fields = 0;
  if (r.name != name) fields |= field::kFilename;
  if (r.parent != new_parent) fields |= field::kParent;
  r.name = std::string(name);
  r.parent = new_parent;
  if (auto u = rep.update(r, moved); !u) return u;
  auto change = rep.change(r.local);
  if (!change) return std::unexpected(change.error());
  // A file still being written for the first time has no change yet: its commit makes the creation.
  if (!r.id && !*change) return {};
  return merge_change_locked(r.local, ChangeKind::Modify, fields, *change);
}

std::expected<void, Error> Host::remove_node(NodeId node) {
  std::string path;
  {
    std::scoped_lock lock(impl_->mutex);
    auto row = impl_->live_locked(node);
    if (!row) return std::unexpected(row.error());
    auto p = impl_->path_of_locked(*row);
    if (!p) return std::unexpected(p.error());
    path = *p;
  }
  return remove(path);
}

std::expected<void, Error> Host::trash_node(NodeId node) {
  Item item;
  {
    std::scoped_lock lock(impl_->mutex);
    auto row = impl_->live_locked(node);
    if (!row) return std::unexpected(row.error());
    if (row->local == kRootLocal) return std::unexpected(the_root());
    bool waiting = !row->id;
    auto rows = impl_->subtree_and_self_locked(row->local);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& r : *rows) {
      auto c = impl_->replica->change(r.local);
      if (!c) return std::unexpected(c.error());
      waiting = waiting || *c;
    }
    // A change of its own must reach the extension first; the deletion keeps it in order.
    if (waiting) item.id.clear();
    else item = impl_->item_of_locked(*row);
  }
  if (item.id.empty()) return remove_node(node);
  Item moved = item;
  moved.parent = std::string(kTrashContainer);
  return impl_->modify_and_apply(moved, item.version, field::kParent, [this] {
    impl_->pending_set_changed = true;
    impl_->changed.notify_all();
  });
}

std::expected<void, Error> Host::enumerate_folder(NodeId folder) {
  std::string container;
  std::uint64_t since = 0;
  {
    std::scoped_lock lock(impl_->mutex);
    if (!impl_->replica) return std::unexpected(gone_error());
    auto row = impl_->replica->get(folder);
    if (!row) return std::unexpected(row.error());
    if (!*row || (*row)->deleted || (*row)->kind != ItemKind::Folder) return std::unexpected(no_node());
    if (!(*row)->id) return {};  // not created yet: nothing to list there
    container = *(*row)->id;
    since = impl_->answers_taken;
    ++impl_->listings_out;
  }
  struct Returned {
    Impl& impl;
    ~Returned() {
      std::scoped_lock lock(impl.mutex);
      if (--impl.listings_out == 0) impl.answered_at.clear();
    }
  } returned{*impl_};
  auto enumerator = impl_->extension->enumerator(container);
  if (!enumerator) return std::unexpected(enumerator.error());
  std::vector<Item> items;
  std::string page(kInitialPage);
  for (std::size_t n = 0;; ++n) {
    if (n == kMaxPages) return std::unexpected(Error::retry_later());
    auto collector = std::make_shared<waiting::ListCollector>();
    (*enumerator)->enumerate_items(collector, page);
    auto listed = collector->waiter().wait(impl_->options.answer_wait);
    if (!listed) return std::unexpected(Error::retry_later());
    if (!*listed) return std::unexpected(listed->error());
    for (auto& item : (*listed)->items) items.push_back(std::move(item));
    if (!(*listed)->next_page) break;
    page = *(*listed)->next_page;
  }
  // A folder a program keeps opening is mostly listed as the replica holds it: that is found without the lock
  // (with thousands of entries a hold of a tenth of a second, in the way of the intake and of every open).
  std::erase_if(items, [&](const Item& item) { return item.parent != container; });
  auto unsure = impl_->changed_in_listing_read(folder, std::move(items));
  if (!unsure) return std::unexpected(unsure.error());
  if (unsure->empty()) return {};
  items = std::move(*unsure);
  std::scoped_lock lock(impl_->mutex);
  if (!impl_->replica) return std::unexpected(gone_error());
  std::erase_if(items, [&](const Item& item) {
    // Answered after the listing began: the replica holds the newer state.
    auto answered = impl_->answered_at.find(item.id);
    return answered != impl_->answered_at.end() && answered->second > since;
  });
  // Listed again while nothing in it changed (a program opening the folder now and then): no write, and the
  // keeping thread is not woken.
  auto changed = impl_->changed_in_listing_locked(folder, std::move(items));
  if (!changed) return std::unexpected(changed.error());
  if (changed->empty()) return {};
  return impl_->replica->transaction([&]() { return impl_->apply_all_locked(std::move(*changed)); });
}

void Host::set_listener(NodeListener listener) {
  std::scoped_lock lock(impl_->listener_mutex);
  impl_->listener = std::move(listener);
}

std::expected<std::vector<Item>, Error> Host::trash_items() {
  auto enumerator = impl_->extension->enumerator(std::string(kTrashContainer));
  if (!enumerator) return std::unexpected(enumerator.error());
  std::vector<Item> items;
  std::string page(kInitialPage);
  for (std::size_t n = 0; n < kMaxPages; ++n) {
    auto collector = std::make_shared<waiting::ListCollector>();
    (*enumerator)->enumerate_items(collector, page);
    auto listed = collector->waiter().wait(impl_->options.answer_wait);
    if (!listed) return std::unexpected(Error::retry_later());
    if (!*listed) return std::unexpected(listed->error());
    for (auto& item : (*listed)->items) items.push_back(std::move(item));
    if (!(*listed)->next_page) return items;
    page = *(*listed)->next_page;
  }
  return std::unexpected(Error::retry_later());
}

std::expected<void, Error> Host::restore_trashed(const Item& item, NodeId parent, std::string_view name) {
  if (!impl_->accepts(name)) return std::unexpected(invalid_name());
  Item moved = item;
  {
    std::scoped_lock lock(impl_->mutex);
    auto folder = impl_->live_folder_locked(parent);
    if (!folder) return std::unexpected(folder.error());
    if (!folder->id) return std::unexpected(Error::retry_later());  // the folder is not created yet
    auto taken = impl_->replica->child(parent, std::string(name));
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::unexpected(name_taken());
    moved.parent = *folder->id;
  }
  Fields fields = field::kParent;
  if (moved.name != name) fields |= field::kFilename;
  moved.name = std::string(name);
  return impl_->modify_and_apply(moved, item.version, fields, [this] {
    impl_->enumerate_due = true;  // what was inside comes with the next listing
    impl_->note_work_locked();
  });
}

std::expected<void, Error> Host::remove_trashed(const Item& item) {
  waiting::Waiter<std::optional<Error>> waiter;
  const std::uint32_t options = item.kind == ItemKind::Folder ? delete_option::kRecursive : 0;
  auto progress = impl_->extension->delete_item(item.id, item.version, options, waiter.callback());
  auto answer = waiter.wait(impl_->options.answer_wait);
  if (!answer) {
    if (progress) progress->cancel();
    return std::unexpected(Error::retry_later());
  }
  if (*answer) return std::unexpected(**answer);
  return {};
}

void Host::write_refused(std::string id) { impl_->extension->write_refused(std::move(id)); }

std::expected<void, Error> Host::perform_action_ids(std::string_view action, std::vector<std::string> ids) {
  waiting::Waiter<std::optional<Error>> waiter;
  impl_->extension->perform_action(std::string(action), std::move(ids), waiter.callback());
  auto answer = waiter.wait(impl_->options.answer_wait);
  if (!answer) return std::unexpected(Error::retry_later());
  if (*answer) return std::unexpected(**answer);
  return {};
}

}  // namespace kestrove::platform::provider
